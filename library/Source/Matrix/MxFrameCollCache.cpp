/*
 * Builds frame collections ahead of time and recycles them through two first-in, first-out pools.
 * Rows and standard properties must be set before Init, because the constructor of a collection
 * reads them. Get takes a collection out and prepares it with one reference per frame; the last
 * release sends it back through Return. Get never creates a collection. The lock guards the pool
 * links and the cached count. Collections hold a plain pointer to the cache, so it must outlive
 * those still out.
 */
#include "Matrix/MxFrameCollCache.h"

#include <cstring>
#include <stdexcept>

#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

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
            // The frame's destructor releases this reference; it is separate from the one the
            // cache holds for the row.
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
    // Blocks are freed together with the collection, never one by one.
    m_MemBlocks.emplace_back(block);
    // Cleared here: a frame sent before anything was written into it carries zeros, never
    // what the heap held. Writing (not reading) every page also maps it now, so the first
    // write of a running frame does not fault and flush the other cores' TLBs.
    std::memset(block, 0, size_t(size));
    return block;
}

KVAPI_RESULT MxFrameCollection::Prepare(int64_t frameNumber, int32_t status)
{
    // Frames forward Release to the collection, so with two rows the count starts at 2 and the
    // second release returns it. The exchange overwrites any earlier count, so nobody may still
    // hold a reference.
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
    // fetch_sub gives the value before the subtraction: 2 means one reference is left, 1 means
    // this was the last.
    if (m_RefCount.fetch_sub(1) - 1 != 0)
        return 0;
    m_InUse = false;
    // Once returned, another thread may take the collection at once, so its members must not be
    // touched after this call.
    if (m_pCache != nullptr)
        m_pCache->Return(this);
    return 1;
}

int32_t MxFrameCollection::GetPoolKind() const
{
    // Init gives the frames of a collection the same kind, so the first one speaks for all.
    return m_Frames.empty() ? MxFrame::kNormalPool : m_Frames.front()->m_PoolKind;
}

MxFrameCollCache::MxFrameCollCache() : m_VidStdProps(KvVideoStandard(), -1) {}

MxFrameCollCache::~MxFrameCollCache()
{
    Reset();
}

void MxFrameCollCache::Clear()
{
    MxFrameCollection* cached[2];
    {
        // The lists are detached under the lock and deleted after it, so freeing large blocks does
        // not hold up Get or Return.
        std::lock_guard<std::mutex> guard(m_Lock);
        for (int k = 0; k < 2; k++) {
            cached[k] = m_Pools[k].m_pHead;
            m_Pools[k] = Pool();
        }
        m_NumCached = 0;
    }
    for (MxFrameCollection* c : cached) {
        while (c != nullptr) {
            const std::unique_ptr<MxFrameCollection> owned(c);
            // Must step on before owned goes out of scope and deletes the collection holding the
            // link.
            c = c->m_pNextCached;
        }
    }
}

void MxFrameCollCache::Reset()
{
    // Cached frames have their own references on the configurations, so the rows can go first.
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
    Clear();
    // Added in 64 bits: two counts of 2^30 would overflow an int32_t before the limit is checked.
    const int64_t total = int64_t(numNormal) + numReserve;
    if (total > kMaxCollections)
        throw std::length_error("vector::reserve");
    m_NumTotal = int32_t(total);
    for (int32_t i = 0; i < m_NumTotal; i++) {
        std::unique_ptr<MxFrameCollection> c;
        try {
            c = Create(0, 0);
        } catch (const std::bad_alloc&) {
            return KVAPI_E_OUT_OF_MEM;
        }
        // With 3 normal and 2 reserve collections, indexes 0 to 2 are normal, 3 and 4 reserve. The
        // kind must be set before the releases below, since Return picks the pool by it.
        const int32_t kind = i >= numNormal ? MxFrame::kReservePool : MxFrame::kNormalPool;
        MxFrameCollection* raw = c.release();  // in its pool after the last release below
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
                    // Fields without memory of their own are passed over, as there is nothing to
                    // fill.
                    for (MxDataBufVideo* video : enc.m_pVideo)
                        if (video != nullptr && video->m_State == MxDataBuf::kMemory)
                            FillVideoBuffer(*video->m_pDesc, KV_MXCOLOUR_BLACK);
                }
            }
        }
        // Without frames there is no reference whose release could bring the collection into its
        // pool.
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
    // PoolOf maps every value other than the reserve kind to the normal pool, so unknown kinds are
    // refused first.
    if (poolKind != MxFrame::kNormalPool && poolKind != MxFrame::kReservePool)
        return nullptr;
    MxFrameCollection* c = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        Pool& pool = PoolOf(poolKind);
        c = pool.m_pHead;
        if (c == nullptr)
            return nullptr;
        pool.m_pHead = c->m_pNextCached;
        // A stale tail would make the next Return link onto a collection that has been handed out.
        if (pool.m_pHead == nullptr)
            pool.m_pTail = nullptr;
        m_NumCached--;
    }
    // Out of every pool now: no other thread reaches it.
    c->m_pNextCached = nullptr;
    c->Prepare(frameNumber, status);
    return c;
}

void MxFrameCollCache::Return(MxFrameCollection* collection)
{
    const int32_t kind = collection->GetPoolKind();
    std::lock_guard<std::mutex> guard(m_Lock);
    Pool& pool = PoolOf(kind);
    collection->m_pNextCached = nullptr;
    // Appending at the tail while Get takes from the head gives every collection the longest rest
    // before reuse.
    if (pool.m_pTail != nullptr)
        pool.m_pTail->m_pNextCached = collection;
    else
        pool.m_pHead = collection;
    pool.m_pTail = collection;
    m_NumCached++;
}

int32_t MxFrameCollCache::GetNumCached() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_NumCached;
}

} // namespace Kvapi
