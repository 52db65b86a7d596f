/*
 * Builds and recycles sets of video frames, one frame per row of a description, together with the
 * DMA, decode and encode data each frame needs. The collection constructor creates the frames
 * first and then attaches their data in stages: common data, input transfers, decode data, output
 * transfers and encode data. Afterwards Prepare arms the set for one frame time, and each release
 * counts down until the last one hands the set back to its owner. The ancillary packet calls check
 * their arguments against the row configuration and video standard before they touch the packet
 * tables in the common data.
 */
#include "Matrix/MxFrameImpl.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "KvMxAncPacket.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImplData.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxFramePropsSdi.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kMxAncHanc = 2;
constexpr int kMxAncVanc = 4;

bool IsMxFailure(KVAPI_RESULT r)
{
    // The limit is exclusive: a result of 4095 still lets the caller go on, 4096 stops it.
    return static_cast<int>(r) > 4095;
}

} // namespace

// --- DMA data ---

MxDmaData::~MxDmaData()
{
    for (MxAction*& a : m_Actions)
        MxReleaseRef(a);
}

void MxDmaData::Reset()
{
    for (MxAction* a : m_Actions)
        a->Reset();
}

// Stops at the first action whose buffer cannot be allocated and returns that result, so later
// actions are left without a buffer. DMA actions start with frame number 0.
KVAPI_RESULT MxDmaData::PrepareActions()
{
    for (MxAction* a : m_Actions) {
        const KVAPI_RESULT r = a->AllocBuffer(*m_pFrame);
        if (IsMxFailure(r))
            return r;
        // The kind tag is what makes the static_cast valid, so only real MxActionDma objects may
        // carry kDma.
        if (a->m_Kind == MxAction::kDma)
            static_cast<MxActionDma*>(a)->SetFrameNumber(0);
    }
    return KVAPI_OK;
}

void MxDmaData::SetFrameNumber(int32_t frame)
{
    for (MxAction* a : m_Actions)
        if (a->m_Kind == MxAction::kDma)
            static_cast<MxActionDma*>(a)->SetFrameNumberUnchecked(int64_t(frame));
}

// --- frame ---

MxFrameImpl::MxFrameImpl(IMxRowSides* process, MxFrameCollection* collection, int32_t rowIndex,
                         const KvVideoStandard& standard, int32_t linkStd)
    : IMxFrame(collection, rowIndex, standard, linkStd), m_pProcess(process), m_pOwnCollection(collection)
{
}

MxFrameImpl::~MxFrameImpl()
{
    // Input DMA data can be shared by several frames of a collection. Each frame drops its own
    // reference here, so the data lives until the last of them lets go.
    MxReleaseRef(m_pInputDma);
    for (MxDmaData*& d : m_OutputDma)
        MxReleaseRef(d);
    m_OutputDma.clear();
    if (m_pHeldFrame != nullptr) {
        m_pHeldFrame->Release();
        m_pHeldFrame = nullptr;
    }
}

const MxRowConfig* MxFrameImpl::GetMxRowConfig() const
{
    // Gives null both for a missing configuration and for one of another type; BuildFrameData
    // treats either like a disabled row.
    return dynamic_cast<const MxRowConfig*>(m_pRowConfig);
}

IMxInputSide* MxFrameImpl::GetRowInputSide() const
{
    return m_pProcess != nullptr ? m_pProcess->GetRowInputSide(m_RowIndex) : nullptr;
}

IMxOutputEncode* MxFrameImpl::GetRowOutputEncode() const
{
    return m_pProcess != nullptr ? m_pProcess->GetRowOutputEncode(m_RowIndex) : nullptr;
}

std::vector<IMxOutputSide*> MxFrameImpl::GetRowOutputSides() const
{
    return m_pProcess != nullptr ? m_pProcess->GetRowOutputSides(m_RowIndex) : std::vector<IMxOutputSide*>{};
}

const std::vector<MxFrameImpl*>& MxFrameImpl::GetCollectionFrames() const
{
    return m_pOwnCollection->m_Frames;
}

int MxFrameImpl::GetAudioCadencePos()
{
    const int64_t n = int64_t(m_Props.GetFrameProps().GetAudioCadence().size());
    // An empty cadence would otherwise lead to a modulo by zero below.
    if (n == 0)
        return 1;
    // The sign is dropped so the remainder cannot be negative. With a cadence of 5 entries, frames
    // 7 and -7 both give 7 % 5 + 1 = 3, and frame 0 gives 1.
    const int64_t f = m_FrameNumber < 0 ? -m_FrameNumber : m_FrameNumber;
    return static_cast<int>(f % n) + 1;
}

// Runs from Prepare for every frame of the set. Frame number and status are not touched here,
// since Prepare has stored them just before. Input DMA data shared between frames is reset once
// for each frame that holds it.
void MxFrameImpl::Reset()
{
    if (m_pCommonData != nullptr)
        m_pCommonData->Reset();
    if (m_pInputDma != nullptr)
        m_pInputDma->Reset();
    if (m_pDecData != nullptr)
        m_pDecData->Reset();
    if (m_pEncData != nullptr)
        m_pEncData->Reset();
    for (MxDmaData* d : m_OutputDma)
        d->Reset();
    m_TransferDone = false;
    m_Unused = false;
    m_BufIdx = -1;
    m_Skip = false;
    // A held frame is kept past the release of this one, until the next reset or destruction. The
    // member is cleared before Release, so code run by that release no longer finds the old
    // pointer here.
    if (m_pHeldFrame != nullptr) {
        IMxFrame* held = m_pHeldFrame;
        m_pHeldFrame = nullptr;
        held->Release();
    }
    // The content flags follow the row configuration at every reset; without a configuration they
    // keep their previous values.
    if (m_pRowConfig != nullptr) {
        const KvMxRowConfig& c = *m_pRowConfig;
        m_HasAudio = c.m_Audio.m_Enable;
        m_HasAux = c.m_Aux.m_Enable;
        m_HasRaw = c.m_Raw.m_Enable;
        m_HasVideo = c.m_Video.m_Enable;
        m_RawType = c.m_Raw.m_Type;
    }
    m_Wss1.Clear();
    m_Wss2.Clear();
    m_Line21_1.Clear();
    m_Line21_2.Clear();
    m_UserData.clear();
    m_UserFlag = false;
}

// --- ANC packets ---

namespace {

// Accepts exactly one stream, not a mask: -1 for SD, a single bit out of 1, 2, 4, 8 for 3G level
// B, and 1 or 2 otherwise. A combination such as 3 is refused.
KVAPI_RESULT CheckMxAncStream(const MxFramePropsSdi& props, int stream)
{
    if (props.IsSd())
        return stream == -1 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
    if (props.Is3gLevelB())
        return stream == 1 || stream == 2 || stream == 4 || stream == 8 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
    return stream == 1 || stream == 2 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
}

} // namespace

KVAPI_RESULT MxFrameImpl::AddAncPacket(KvMxAncPacket& packet, int ancType, int stream, int link)
{
    if (m_pRowConfig == nullptr || !m_pRowConfig->m_Aux.m_Enable || m_pRowConfig->m_Aux.m_Anc.m_Mode != 0)
        return KVAPI_E_CONFIG;
    if (ancType != kMxAncHanc && ancType != kMxAncVanc)
        return KVAPI_E_INVALID_ANC;
    const MxFramePropsSdi& props = m_Props.GetFrameProps();
    const int lines = props.CountLines();
    if (packet.m_Line < 1 || packet.m_Line > lines)
        return KVAPI_E_INVALID_LINE;
    if (packet.m_NumWords > 255 || packet.m_NumWords < 0)
        return KVAPI_E_INVALID_SIZE;
    if (CheckMxAncStream(props, stream) != KVAPI_OK)
        return KVAPI_E_INVALID_STREAM;
    const int subImages = m_Props.GetNumSubImages();
    // -1 is only accepted when there is no choice to make. With 4 sub-images the caller must name
    // a link from 0 to 3.
    if ((link == -1 && subImages > 1) || (link != -1 && (link < 0 || link >= subImages)))
        return KVAPI_E_INVALID_LINK;
    if (m_pCommonData == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_pCommonData->m_AncToc[link < 0 ? 0 : link].AddPacket(packet, ancType, stream, *m_pCommonData);
}

// On entry count is the capacity of the array, on return the number of matches found. With a null
// array the call only counts, so a caller can ask for the size first and fetch afterwards.
KVAPI_RESULT MxFrameImpl::GetAncPackets(int did, int sdid, KvMxAncPacket* packets, int32_t& count,
                                        int ancTypeMask, int streamMask, int link, int firstLine,
                                        int numLines)
{
    if (m_pRowConfig == nullptr || !m_pRowConfig->m_Aux.m_Enable ||
        !(m_pRowConfig->m_Aux.m_DecodeAll || m_pRowConfig->m_Aux.m_Anc.m_Enable))
        return KVAPI_E_CONFIG;
    if (did < -1 || did > 255 || sdid < -1 || sdid > 255)
        return KVAPI_E_INVALID_ARG;
    if ((ancTypeMask & ~(kMxAncHanc | kMxAncVanc)) != 0)
        return KVAPI_E_INVALID_ANC;
    const MxFramePropsSdi& props = m_Props.GetFrameProps();
    const int lines = props.CountLines();
    // With firstLine at -1 the whole frame is searched and numLines is ignored.
    if (firstLine != -1) {
        if (firstLine < 1 || firstLine > lines)
            return KVAPI_E_INVALID_LINE;
        // The sum is formed in 64 bits so a huge numLines cannot overflow. With 1125 lines and
        // firstLine 1120, numLines 6 ends at 1125 and passes, while 7 ends at 1126 and is refused.
        if (numLines != -1 && (numLines < 1 || int64_t(firstLine) + numLines - 1 > lines))
            return KVAPI_E_INVALID_LINE;
    }
    // Here the stream is a mask: outside SD at least one bit valid for the format must be set, and
    // other bits do not matter to this check.
    if (props.IsSd()) {
        if (streamMask != -1)
            return KVAPI_E_INVALID_STREAM;
    } else if ((streamMask & (props.Is3gLevelB() ? 0xF : 0x3)) == 0) {
        return KVAPI_E_INVALID_STREAM;
    }
    if (link != -1 && (link < 0 || link >= m_Props.GetNumSubImages()))
        return KVAPI_E_INVALID_LINK;
    if (m_pCommonData == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int first = 1, last = lines;
    if (firstLine != -1) {
        first = firstLine;
        last = numLines == -1 ? lines : firstLine + numLines - 1;
    }
    const MxAncToc& toc = m_pCommonData->m_AncToc[link < 0 ? 0 : link];
    // The capacity has to be read before count is zeroed below; a negative count is taken as no
    // room.
    const int capacity = packets != nullptr ? std::max(count, 0) : 0;
    int total = 0;
    int copied = 0;
    KVAPI_RESULT result = KVAPI_OK;
    count = 0;
    if ((ancTypeMask & kMxAncHanc) != 0) {
        int n = capacity;
        result = toc.GetPackets(did, sdid, packets, n, kMxAncHanc, streamMask, first, last);
        total += n;
        // The number of matches may exceed the room given, so the copied amount is capped before
        // it is used as an offset into the array.
        copied = std::min(n, capacity);
        if (IsMxFailure(result)) {
            count = total;
            return result;
        }
    }
    if ((ancTypeMask & kMxAncVanc) != 0) {
        // The second pass writes behind the first, or only counts once the array is full. With
        // room for 10, if the first pass reports 4 and the second 8, the second gets the 6 slots
        // from index 4, count becomes 12 and the call returns the buffer error.
        const int remaining = capacity - copied;
        KvMxAncPacket* rest = packets != nullptr && remaining > 0 ? packets + copied : nullptr;
        int n = rest != nullptr ? remaining : 0;
        result = toc.GetPackets(did, sdid, rest, n, kMxAncVanc, streamMask, first, last);
        total += n;
    }
    count = total;
    // Counting without an array never fails; with one, every match must have fitted.
    if (packets != nullptr && total > capacity)
        return KVAPI_E_BUF_TOO_SMALL;
    return result;
}

KVAPI_RESULT MxFrameImpl::DeleteAncPackets(int did, int sdid, int firstLine, int numLines, int ancType,
                                           int stream, int mode, int link)
{
    if (m_pRowConfig == nullptr || !m_pRowConfig->m_Aux.m_Enable ||
        !(m_pRowConfig->m_Aux.m_DecodeAll || m_pRowConfig->m_Aux.m_Anc.m_Enable) ||
        m_pRowConfig->m_Aux.m_Anc.m_Mode != 0)
        return KVAPI_E_CONFIG;
    // Unlike GetAncPackets, did must be given here; only sdid may be -1.
    if (did < 0 || did > 255 || sdid < -1 || sdid > 255)
        return KVAPI_E_INVALID_ARG;
    if (ancType != kMxAncHanc && ancType != kMxAncVanc)
        return KVAPI_E_INVALID_ANC;
    const MxFramePropsSdi& props = m_Props.GetFrameProps();
    if (CheckMxAncStream(props, stream) != KVAPI_OK)
        return KVAPI_E_INVALID_STREAM;
    if (mode != 1 && mode != 2)
        return KVAPI_E_INVALID_MODE;
    const int lines = props.CountLines();
    if (firstLine < 1 || firstLine > lines)
        return KVAPI_E_INVALID_LINE;
    if (numLines != -1 && (numLines < 1 || int64_t(firstLine) + numLines - 1 > lines))
        return KVAPI_E_INVALID_LINE;
    if (link != -1 && (link < 0 || link >= m_Props.GetNumSubImages()))
        return KVAPI_E_INVALID_LINK;
    if (m_pCommonData == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const int last = numLines == -1 ? lines : firstLine + numLines - 1;
    return m_pCommonData->m_AncToc[link < 0 ? 0 : link].MarkPackets(did, sdid, firstLine, last, ancType,
                                                                    stream, mode);
}

// --- collection ---

MxFrameCollection::MxFrameCollection(IMxRowSides* process, int32_t kind, const MxFrameDesc& desc,
                                     IMxCollectionOwner* owner)
    : m_pOwner(owner), m_Version(desc.m_Version), m_Kind(kind)
{
    m_Frames.reserve(desc.m_Rows.size());
    for (const MxFrameDescRow& row : desc.m_Rows) {
        // The unique_ptr list owns the frames; m_Frames holds plain pointers to them in the order
        // of the description rows.
        m_OwnedFrames.push_back(std::make_unique<MxFrameImpl>(process, this, row.m_RowIndex, desc.m_VidStd,
                                                              desc.m_LinkStd));
        MxFrameImpl* frame = m_OwnedFrames.back().get();
        if (row.m_pConfig != nullptr) {
            row.m_pConfig->AddRef();
            frame->m_pRowConfig = row.m_pConfig;
        }
        m_Frames.push_back(frame);
    }
    // Must follow the loop, because the builders can reach all sibling frames through
    // GetCollectionFrames.
    BuildFrameData(process, kind);
}

MxFrameCollection::~MxFrameCollection()
{
    // Frames go before the blocks, so their data objects can still use pool memory while they are
    // destroyed.
    m_Frames.clear();
    m_OwnedFrames.clear();
    for (void* b : m_Blocks)
        AlignedFree(b);
}

void MxFrameCollection::BuildFrameData(IMxRowSides* process, int32_t kind)
{
    (void)process;
    // Runs parallel to m_Frames: configs[i] belongs to m_Frames[i] and is null where the row has
    // no MxRowConfig.
    std::vector<MxRowConfig*> configs;
    for (MxFrameImpl* f : m_Frames)
        configs.push_back(const_cast<MxRowConfig*>(f->GetMxRowConfig()));
    // Done for every frame, disabled rows included, and before any transfer, decode or encode
    // builder runs.
    for (MxFrameImpl* f : m_Frames) {
        auto* common = new MxFrameImpl::CommonData(f);
        f->AddFrameData(common);
        common->Build();
    }
    // The first frame's input side serves the whole set, since rows in one description share an
    // input. Kind 2 skips the input and decode stages.
    IMxInputSide* input = m_Frames.empty() ? nullptr : m_Frames.front()->GetRowInputSide();
    if (input != nullptr && kind != 2) {
        MxDmaData* shared = nullptr;
        for (size_t i = 0; i < m_Frames.size(); ++i) {
            MxFrameImpl* f = m_Frames[i];
            if (configs[i] == nullptr || !configs[i]->m_Enable)
                continue;
            // The first enabled row builds the transfers for all rows, and the others share them.
            // With three enabled rows there is one MxDmaData, and the two later frames each add a
            // reference, matching the release in each frame's destructor.
            if (shared == nullptr) {
                shared = new MxDmaData(f);
                input->BuildFrameTransfers(*f, configs, shared->m_Actions, kind == 1);
                shared->PrepareActions();
                f->m_pInputDma = shared;
            } else {
                shared->AddRef();
                f->m_pInputDma = shared;
            }
        }
        // A separate loop, so every enabled frame already has its input DMA data when the first
        // decode builder runs.
        for (size_t i = 0; i < m_Frames.size(); ++i) {
            MxFrameImpl* f = m_Frames[i];
            if (configs[i] == nullptr || !configs[i]->m_Enable)
                continue;
            auto* dec = new MxFrameImpl::DecData(f);
            f->AddFrameData(dec);
            dec->Build(*configs[i], *input, *f);
        }
    }
    for (size_t i = 0; i < m_Frames.size(); ++i) {
        MxFrameImpl* f = m_Frames[i];
        IMxOutputEncode* encode = f->GetRowOutputEncode();
        if (encode == nullptr || configs[i] == nullptr || !configs[i]->m_Enable)
            continue;
        // Stays empty when the frame has no input DMA data, as with kind 2.
        std::vector<MxAction*> inputActions;
        if (f->m_pInputDma != nullptr)
            inputActions = f->m_pInputDma->m_Actions;
        for (IMxOutputSide* side : f->GetRowOutputSides()) {
            // An entry is added even for a null side, which keeps the indexes of m_OutputDma equal
            // to those of the output sides.
            auto* dma = new MxDmaData(f);
            f->m_OutputDma.push_back(dma);
            if (side != nullptr)
                side->BuildFrameTransfers(*f, *configs[i], dma->m_Actions, kind == 1 || kind == 2, inputActions);
        }
        auto* enc = new MxFrameImpl::EncData(f);
        f->AddFrameData(enc);
        // The encode builder receives the finished output transfer lists; their buffers are
        // allocated only after it returns.
        enc->BuildActions(*configs[i], *f, *encode, f->m_OutputDma, kind);
        for (MxDmaData* dma : f->m_OutputDma)
            dma->PrepareActions();
    }
    for (MxFrameImpl* f : m_Frames)
        f->m_DataBuilt = true;
}

void* MxFrameCollection::Allocate(int32_t size, int32_t alignment)
{
    // Blocks are never freed one by one; they stay in m_Blocks until the collection is destroyed.
    if (size <= 0 || alignment <= 0)
        return nullptr;
    void* block = AlignedAlloc(size_t(alignment), size_t(size));
    if (block == nullptr)
        return nullptr;
    m_Blocks.push_back(block);
    // Map every page now, in the cache thread, rather than in the frame's first run. A
    // write: reading a fresh page maps only the shared zero page, and the first write
    // would still fault.
    volatile uint8_t* p = static_cast<uint8_t*>(block);
    // One byte per 4096 is enough to touch each page: a size of 10000 writes offsets 0, 4096 and
    // 8192. The rest of the block is not cleared, and volatile keeps the compiler from dropping
    // the stores.
    for (int32_t off = 0; off < size; off += 4096)
        p[off] = 0;
    return block;
}

void MxFrameCollection::AddRef()
{
    m_RefCount.fetch_add(1, std::memory_order_relaxed);
}

KVAPI_RESULT MxFrameCollection::Prepare(int64_t frameNumber, int32_t status)
{
    // One reference per frame, so each frame has to be released once before the set goes back to
    // its owner.
    m_RefCount.store(static_cast<int32_t>(m_Frames.size()));
    m_InUse = true;
    for (MxFrameImpl* f : m_Frames) {
        f->m_Status = status;
        f->m_FrameNumber = frameNumber;
        f->Reset();
    }
    return KVAPI_OK;
}

int32_t MxFrameCollection::ReleaseFrame()
{
    // fetch_sub returns the value before the decrement, so 1 marks the last reference. For a set
    // of three frames the calls return 0, 0 and 1. The acquire-release order makes work done by
    // the other releasing threads visible to the last one.
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return 0;
    // Cleared before the hand-over, because the owner may reuse or delete the collection inside
    // ReturnFrameCollection. No member may be touched after that call.
    m_InUse = false;
    if (m_pOwner != nullptr)
        m_pOwner->ReturnFrameCollection(this);
    return 1;
}

void MxFrameCollection::Release()
{
    ReleaseFrame();
}

} // namespace Kvapi::Hlm1_0
