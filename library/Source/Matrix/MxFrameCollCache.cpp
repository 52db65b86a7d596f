#include "Matrix/MxFrameCollCache.h"

#include <cstring>
#include <stdexcept>

#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "Xp/IXpCritSec.h"
#include "Xp/Xp.h"
#include "Xp/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

class MemlessCacheLock
{
public:
    explicit MemlessCacheLock(IXpCritSec& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~MemlessCacheLock() { m_Lock.Unlock(); }
    MemlessCacheLock(const MemlessCacheLock&) = delete;
    MemlessCacheLock& operator=(const MemlessCacheLock&) = delete;

private:
    IXpCritSec& m_Lock;
};

} // namespace

void MxFrameCollection::FreeBlock::operator()(void* p) const
{
    AlignedFree(p);
}

MxFrameCollection::MxFrameCollection(MxFrameCollCache* cache, const std::vector<MxFrameCollRow>& rows,
                                     const MxVidStdPropsSdi& props)
    : m_pCache(cache)
{
    std::vector<MxFrame*> frames;
    for (const MxFrameCollRow& row : rows) {
        auto frame = std::make_unique<MxFrame>(this, row.m_RowIndex, props);
        if (row.m_pConfig != nullptr) {
            row.m_pConfig->AddRef();
            frame->m_pRowConfig = row.m_pConfig;
        }
        frames.push_back(frame.get());
        m_Frames.push_back(std::move(frame));
    }
    // A failed set-up leaves the frames uninitialised; they still circulate.
    MxFrame::SetupFrames(frames);
}

MxFrameCollection::~MxFrameCollection()
{
    // Frames first: their buffers point into the blocks.
    m_Frames.clear();
    m_MemBlocks.clear();
}

void* MxFrameCollection::Allocate(int32_t size, int32_t alignment)
{
    if (size <= 0 || alignment <= 0)
        return nullptr;
    void* block = AlignedAlloc(size_t(alignment), size_t(size));
    if (block == nullptr)
        return nullptr;
    m_MemBlocks.emplace_back(block);
    // Cleared here: a frame sent before anything was written into it carries zeros, never
    // what the heap held. Writing (not reading) every page also maps it now, so the first
    // write of a running frame does not fault and flush the other cores' TLBs.
    std::memset(block, 0, size_t(size));
    return block;
}

KVAPI_RESULT MxFrameCollection::Prepare(int64_t frameNumber, int32_t status)
{
    m_RefCount.exchange(int32_t(m_Frames.size()));
    m_InUse = true;
    for (const auto& frame : m_Frames) {
        if (status != 0)
            frame->SetStatusNoData(status);
        else
            frame->SetStatusWithData(0);
        frame->m_FrameNumber = frameNumber;
        frame->Reset();
    }
    return KVAPI_OK;
}

int32_t MxFrameCollection::ReleaseRef()
{
    if (m_RefCount.fetch_sub(1) - 1 != 0)
        return 0;
    m_InUse = false;
    if (m_pCache != nullptr)
        m_pCache->Return(this);
    return 1;
}

int32_t MxFrameCollection::GetPoolKind() const
{
    return m_Frames.empty() ? MxFrame::kNormalPool : m_Frames.front()->m_PoolKind;
}

MxFrameCollCache::MxFrameCollCache()
    : m_VidStdProps(KvVideoStandard(), -1), m_Lock(Xp::Instance().CreateCritSec())
{
    if (m_Lock != nullptr)
        m_Lock->Create();
}

MxFrameCollCache::~MxFrameCollCache()
{
    Reset();
    if (m_Lock != nullptr)
        m_Lock->Close();
}

void MxFrameCollCache::Clear()
{
    MemlessCacheLock guard(*m_Lock);
    while (!m_Cached.empty())
        m_Cached.erase(m_Cached.begin());
}

void MxFrameCollCache::Reset()
{
    for (MxFrameCollRow& row : m_Rows)
        if (row.m_pConfig != nullptr)
            row.m_pConfig->Release();
    m_Rows.clear();
    Clear();
    m_NumTotal = 0;
}

void MxFrameCollCache::AddRow(MxRowConfig* config, int32_t rowIndex)
{
    if (config != nullptr)
        config->AddRef();
    m_Rows.push_back({config, rowIndex});
}

std::unique_ptr<MxFrameCollection> MxFrameCollCache::Create(int64_t frameNumber, int32_t status)
{
    auto collection = std::make_unique<MxFrameCollection>(this, m_Rows, m_VidStdProps);
    collection->Prepare(frameNumber, status);
    return collection;
}

KVAPI_RESULT MxFrameCollCache::Init(int32_t numNormal, int32_t numReserve)
{
    MemlessCacheLock guard(*m_Lock);
    Clear();
    const int64_t total = int64_t(numNormal) + numReserve;
    if (total > kMaxCollections)
        throw std::length_error("vector::reserve");
    m_NumTotal = int32_t(total);
    m_Cached.reserve(size_t(std::max<int64_t>(total, 0)));
    for (int32_t i = 0; i < m_NumTotal; i++) {
        std::unique_ptr<MxFrameCollection> c;
        try {
            c = Create(0, 0);
        } catch (const std::bad_alloc&) {
            return KVAPI_E_OUT_OF_MEM;
        }
        const int32_t kind = i >= numNormal ? MxFrame::kReservePool : MxFrame::kNormalPool;
        MxFrameCollection* raw = c.release();  // back in m_Cached on the last release below
        for (size_t k = 0; k < raw->GetNumFrames(); k++) {
            MxFrame& frame = *raw->GetFrame(k);
            frame.m_PoolKind = kind;
            if (kind == MxFrame::kReservePool && frame.m_pEncData != nullptr) {
                const MxEncData& enc = *frame.m_pEncData;
                if (enc.m_pRaw != nullptr) {
                    const bool valid = frame.m_Props.IsValid();
                    frame.m_RawBuf.Generate(KV_MXCOLOUR_BLACK, valid ? frame.m_Props.GetVidStd() : KvVideoStandard(),
                                            valid ? frame.m_Props.GetLinkStd() : -1);
                } else {
                    for (MxDataBufVideo* video : enc.m_pVideo)
                        if (video != nullptr && video->m_State == MxDataBuf::kMemory)
                            FillVideoBuffer(*video->m_pDesc, KV_MXCOLOUR_BLACK);
                }
            }
        }
        if (raw->GetNumFrames() == 0)
            Return(raw);
        else
            for (size_t k = 0; k < raw->GetNumFrames(); k++)
                raw->GetFrame(k)->Release();
    }
    return KVAPI_OK;
}

MxFrameCollection* MxFrameCollCache::Get(int64_t frameNumber, int32_t status, int32_t poolKind)
{
    MemlessCacheLock guard(*m_Lock);
    for (auto it = m_Cached.begin(); it != m_Cached.end(); ++it) {
        if ((*it)->GetPoolKind() != poolKind)
            continue;
        MxFrameCollection* c = it->release();
        m_Cached.erase(it);
        c->Prepare(frameNumber, status);
        return c;
    }
    return nullptr;
}

void MxFrameCollCache::Return(MxFrameCollection* collection)
{
    MemlessCacheLock guard(*m_Lock);
    m_Cached.emplace_back(collection);
}

int32_t MxFrameCollCache::GetNumCached() const
{
    MemlessCacheLock guard(*m_Lock);
    return int32_t(m_Cached.size());
}

} // namespace Kvapi
