/*
 * Drives the jobs of a frame as a graph. The runners wait for the done events of an action's
 * prerequisites, then the action works on its target buffer, stores m_Result and sets its own
 * event through Finish. RunActionList handles processing jobs and RunDmaActions the transfers of
 * one link, so lists walked by different threads meet at those events. ResetActionLists has to
 * re-arm the events between frames, or waiters would take the last frame's completion for the new
 * one. Transfers move the target through an HdChannel, while the init action fills it with blank
 * content.
 */
#include "Matrix/MxAction.h"

#include <algorithm>
#include <cstring>

#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/HdChannel.h"
#include "Channel/Sdi/IAncCache.h"
#include "KvFrameBufTrPars.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "VidStd/MxFramePropsSdi.h"
#include "Xp/Xp.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kMxDmaTimeout = 200;

// Codes up to 4095 count as success, so a nonzero result is not by itself a failure.
bool IsMxError(KVAPI_RESULT r)
{
    return static_cast<int>(r) > 4095;
}

} // namespace

MxAction::MxAction(int32_t kind) : m_Kind(kind)
{
    // m_pDone is set only when both the object and its Create succeed. A null m_pDone therefore
    // marks an action nobody can wait on, which AllocBuffer and WaitPrereqs test for.
    std::unique_ptr<IXpEvent> event(Xp::Instance().CreateEvent());
    if (event != nullptr && event->Create(true) == KVAPI_OK)
        m_pDone = std::move(event);
}

MxAction::~MxAction()
{
    MxReleaseRef(m_pBuf);
    if (m_pDone != nullptr)
        m_pDone->Close();
}

void MxAction::Reset()
{
    if (m_pDone != nullptr)
        m_pDone->Reset();
}

void MxAction::SetBuffer(MxDataBuf* buffer)
{
    MxReleaseRef(m_pBuf);
    m_pBuf = buffer;
    if (m_pBuf != nullptr)
        m_pBuf->AddRef();
}

void MxAction::SetBufferRegistered(MxDataBuf* buffer)
{
    // Null skips the registration but still reaches SetBuffer, where it clears the target.
    if (buffer != nullptr)
        buffer->RegisterUse(1, 1, -1);
    SetBuffer(buffer);
}

KVAPI_RESULT MxAction::AllocBuffer(IMxFrame& frame)
{
    // The event is checked before the buffer, so even an action that needs no memory fails here
    // without one. A missing target is no error at this point.
    if (m_pDone == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    if (m_pBuf != nullptr && m_pBuf->m_State != MxDataBuf::kMemory)
        return m_pBuf->AllocFromFrame(frame);
    return KVAPI_OK;
}

bool MxAction::WaitPrereqs() const
{
    // The loop goes on after a failure, so on return every prerequisite that has an event has been
    // waited for. A prerequisite must stand earlier in the same list or be run by another thread,
    // otherwise the caller waits for work it has yet to start.
    bool ok = true;
    for (const MxAction* p : m_Prereqs) {
        // A prerequisite without an event cannot have run.
        if (p->m_pDone == nullptr || p->m_pDone->Wait() != KVAPI_OK)
            ok = false;
        else if (IsMxError(p->m_Result))
            ok = false;
    }
    return ok;
}

// Callers store m_Result while forming the argument, before the event is set. A waiter that wakes
// up can therefore read m_Result of the finished action.
KVAPI_RESULT MxAction::Finish(KVAPI_RESULT result)
{
    if (m_pDone != nullptr)
        m_pDone->Set();
    return result;
}

KVAPI_RESULT MxAction::NotRunCode() const
{
    switch (m_Kind) {
    case kAncDec:
    case kAudioPostProc:
    case kWssDec:
    case kWssEnc:
    case kLine21Dec:
    case kLine21Enc:
        return KVAPI_E_INVALID_BUF;
    default:
        return KVAPI_E_INTERNAL;
    }
}

// --- DMA ---

MxActionDma::MxActionDma() : MxAction(kDma) {}

// Defined here because the header only forward-declares KvFrameBufTrPars, and the unique_ptr needs
// the complete type to delete it.
MxActionDma::~MxActionDma() = default;

void MxActionDma::SetTransferPars(KvFrameBufTrPars* pars)
{
    m_pTrPars.reset(pars);
}

// Refuses unless the target already has memory and a transfer record exists. The unchecked variant
// below ignores the buffer and answers OK even when there is no record to change.
KVAPI_RESULT MxActionDma::SetFrameNumber(int64_t frame)
{
    if (m_pBuf == nullptr || m_pBuf->m_State != MxDataBuf::kMemory || m_pTrPars == nullptr)
        return KVAPI_E_INVALID_BUF;
    m_pTrPars->m_Frame = frame;
    return KVAPI_OK;
}

KVAPI_RESULT MxActionDma::SetFrameNumberUnchecked(int64_t frame)
{
    if (m_pTrPars != nullptr)
        m_pTrPars->m_Frame = frame;
    return KVAPI_OK;
}

// Every exit goes through Finish, so dependents wake up whether the transfer ran, failed or was
// skipped. The channel direction decides between writing the buffer out and reading into it.
KVAPI_RESULT MxActionDma::Transfer(HdChannel& channel, int /*unused*/, bool prereqsOk)
{
    if (!prereqsOk)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    if (m_pBuf == nullptr || m_pTrPars == nullptr)
        return Finish(m_Result = KVAPI_E_INVALID_BUF);
    const bool out = channel.IsOutput();
    // The buffer completes the record before the channel sees it, and an error here ends the
    // transfer before any channel call.
    m_Result = m_pBuf->PrepareTransfer(m_pTrPars.get(), out);
    if (IsMxError(m_Result))
        return Finish(m_Result);
    switch (m_pTrPars->m_Kind) {
    case KvFrameBufTrPars::kRaw: {
        auto* raw = dynamic_cast<KvFrameBufTrParsRaw*>(m_pTrPars.get());
        if (raw == nullptr)
            m_Result = KVAPI_E_INVALID_TYPE;
        else
            m_Result = out ? channel.WriteLines(*raw, kMxDmaTimeout) : channel.ReadLines(*raw, kMxDmaTimeout);
        break;
    }
    case KvFrameBufTrPars::kAnc2: {
        auto* anc = dynamic_cast<KvFrameBufTrParsAnc2*>(m_pTrPars.get());
        if (anc == nullptr) {
            m_Result = KVAPI_E_INVALID_TYPE;
            break;
        }
        if (out) {
            m_Result = channel.WriteAncArea(*anc, kMxDmaTimeout);
            break;
        }
        m_Result = channel.ReadAncArea(*anc, kMxDmaTimeout);
        if (auto* buf = dynamic_cast<MxDataBufAnc*>(m_pBuf)) {
            // A failed read sets the used size to zero, so the buffer does not keep the count of
            // an earlier frame.
            if (IsMxError(m_Result)) {
                buf->SetUsedSymbols(0);
            } else {
                // Flag 0x80 wins over 0x140, and with neither set a symbol takes 8 bits. Both
                // buffer sizes are added, negative ones as zero, and the count is rounded down to
                // even: 1004 bytes of 10 bits give 8032 / 10 = 803, stored as 802.
                const int bits = (anc->m_DataFormat & 0x80) != 0 ? 16 : (anc->m_DataFormat & 0x140) != 0 ? 10 : 8;
                const int64_t bytes = int64_t(std::max(anc->m_BufSize, 0)) + std::max(anc->m_BufSize2, 0);
                buf->SetUsedSymbols(static_cast<int32_t>((bytes * 8 / bits) & ~int64_t(1)));
            }
        }
        break;
    }
    // Any other kind is handled as video, and the cast rejects records that are not.
    default: {
        auto* video = dynamic_cast<KvFrameBufTrParsVideo*>(m_pTrPars.get());
        if (video == nullptr)
            m_Result = KVAPI_E_INVALID_TYPE;
        else
            m_Result = out ? channel.WriteVideo(*video, kMxDmaTimeout) : channel.ReadVideo(*video, kMxDmaTimeout);
        break;
    }
    }
    return Finish(m_Result);
}

// --- one-shot fill ---

namespace {

/// Packs 10-bit words of one raw line into the raw format's bytes, never past end.
class MxRawLineWriter
{
public:
    MxRawLineWriter(uint8_t* line, uint8_t* end, int32_t format) : m_P(line), m_End(end), m_Format(format) {}

    void Put(uint32_t w)
    {
        // Formats 0 and 4 keep the upper eight bits, so 0x200 becomes 0x80. Formats 2 and 6 store
        // the low byte first and write a word whole or not at all.
        switch (m_Format) {
        case 0:
        case 4:
            if (m_P < m_End)
                *m_P++ = static_cast<uint8_t>(w >> 2);
            break;
        case 2:
        case 6:
            if (m_End - m_P >= 2) {
                m_P[0] = static_cast<uint8_t>(w);
                m_P[1] = static_cast<uint8_t>(w >> 8);
                m_P += 2;
            }
            break;
        case 3:  // most significant bit first
            // Bits already written stay in the accumulator, and the cast to a byte drops them. The
            // words 0x200 and 0x040 give the bytes 0x80 and 0x04 and leave four bits pending.
            m_Acc = (m_Acc << 10) | (w & 0x3FF);
            m_Bits += 10;
            while (m_Bits >= 8) {
                m_Bits -= 8;
                if (m_P < m_End)
                    *m_P++ = static_cast<uint8_t>(m_Acc >> m_Bits);
            }
            break;
        default:  // 1, 5: least significant bit first
            // New bits go above the pending ones. The words 0x200 and 0x040 give 0x00 and 0x02 and
            // leave the four bits 0x1. Bytes past the end are dropped but still drained, so fewer
            // than eight bits remain.
            m_Acc |= uint64_t(w & 0x3FF) << m_Bits;
            m_Bits += 10;
            while (m_Bits >= 8) {
                if (m_P < m_End)
                    *m_P++ = static_cast<uint8_t>(m_Acc);
                m_Acc >>= 8;
                m_Bits -= 8;
            }
            break;
        }
    }
    // Writes pending bits as a last byte padded with zeros. Format 3 moves them to the top of the
    // byte, the other packed formats leave them at the bottom.
    void Flush()
    {
        if (m_Bits > 0 && m_P < m_End) {
            *m_P++ = m_Format == 3 ? static_cast<uint8_t>(m_Acc << (8 - m_Bits)) : static_cast<uint8_t>(m_Acc);
        }
        m_Bits = 0;
        m_Acc = 0;
    }
    uint8_t* Pos() const { return m_P; }

private:
    uint8_t* m_P;
    uint8_t* m_End;
    int32_t m_Format;
    uint64_t m_Acc = 0;
    int m_Bits = 0;
};

int64_t MxRawLineBytes(int64_t words, int32_t format)
{
    switch (format) {
    case 0:
    case 4:
        return words;
    case 2:
    case 6:
        return words * 2;
    default:
        // Packed lines round up to whole bytes: 25 words are 250 bits and take 32 bytes.
        return (words * 10 + 7) / 8;
    }
}

} // namespace

KVAPI_RESULT WriteBlankRawLines(uint8_t* data, int32_t bufSize, int32_t stride, int32_t firstLine,
                                int32_t numLines, int32_t rawFormat, int32_t hancSyms,
                                int32_t videoSyms, const MxFramePropsSdi& props)
{
    if (data == nullptr || numLines < 0 || hancSyms < 0 || videoSyms < 0)
        return KVAPI_E_INVALID_BUF;
    // The 24 fixed words are the 16 written before the horizontal blanking and the 8 after it. The
    // picture part is rounded up to an even count, matching the pairs written below.
    const int64_t words = 24 + int64_t(hancSyms) + 2 * ((videoSyms + 1) / 2);
    const int64_t lineBytes = MxRawLineBytes(words, rawFormat);
    // A negative stride means the lines lie back to back. A bufSize of zero or less means no limit
    // is known, and then just the computed line length bounds the writer.
    const int64_t step = stride < 0 ? lineBytes : stride;
    uint8_t* const bufEnd = bufSize > 0 ? data + bufSize : nullptr;
    for (int32_t i = 0; i < numLines; ++i) {
        uint8_t* line = data + step * i;
        uint8_t* end = line + lineBytes;
        if (bufEnd != nullptr) {
            if (line >= bufEnd)
                break;
            end = std::min(end, bufEnd);
        }
        const int L = firstLine + i;
        MxRawLineWriter w(line, end, rawFormat);
        const uint32_t eav = static_cast<uint32_t>(props.GetXyzWord(L, true));
        const uint32_t sav = static_cast<uint32_t>(props.GetXyzWord(L, false));
        const uint32_t ln0 = (uint32_t(L & 0x7F) << 2) | ((L & 0x40) == 0 ? 0x200u : 0u);
        const uint32_t ln1 = 0x200u | (uint32_t((L >> 7) & 0xF) << 2);
        // Words come in pairs because the two interleaved streams carry the same timing reference
        // and line number.
        for (uint32_t v : {0x3FFu, 0x3FFu, 0u, 0u, 0u, 0u, eav, eav, ln0, ln0, ln1, ln1, 0u, 0u, 0u, 0u})
            w.Put(v);
        for (int32_t p = 0; p < hancSyms; p += 2) {
            w.Put(0x200);
            // An odd count ends on a lone 0x200, so exactly hancSyms words are written.
            if (p + 1 < hancSyms)
                w.Put(0x040);
        }
        for (uint32_t v : {0x3FFu, 0x3FFu, 0u, 0u, 0u, 0u, sav, sav})
            w.Put(v);
        for (int32_t p = 0; p < (videoSyms + 1) / 2; ++p) {
            w.Put(0x200);
            w.Put(0x040);
        }
        w.Flush();
    }
    return KVAPI_OK;
}

namespace {

KVAPI_RESULT MxInitAncBuffer(IMxFrame& frame, MxDataBufAnc& buf)
{
    const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
    AncCacheEmpty cache(props);
    std::unique_ptr<AncBuilder> builder = AncBuilder::Create(props, buf.m_AncType);
    if (builder == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Format 0x80 means 16-bit symbols, which is why the used count below is the byte count
    // divided by two.
    KVAPI_RESULT r = builder->Prepare(0x80);
    if (IsMxError(r))
        return r;
    if (buf.m_AncType == 2)
        r = builder->BuildFrame(cache, false, 0, KvVideoStandard(), -1);
    else
        r = builder->BuildLines(cache, buf.m_FirstLine, buf.m_NumLines);
    if (IsMxError(r))
        return r;
    uint8_t* data = nullptr;
    int bytes = 0;
    r = builder->GetResult(data, bytes, 32);
    if (IsMxError(r))
        return r;
    MxAncPlane& plane = buf.m_Planes[0];
    if (plane.m_pData == nullptr)
        return KVAPI_E_INVALID_BUF;
    // The image is cut to the plane size, and the symbol count follows the cut size.
    bytes = std::min(bytes, plane.m_Size);
    std::memcpy(plane.m_pData, data, static_cast<size_t>(bytes));
    buf.SetUsedSymbols(bytes / 2);
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT MxActionInit::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    m_Result = KVAPI_OK;
    // Reset does nothing for this class, so m_Done and the set event outlast the frame. Later
    // frames leave the memory alone and dependents do not block.
    if (m_Done)
        return Finish(m_Result);
    if (m_pBuf == nullptr)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    // m_Done stays false on this way out, so the fill is tried again in a later frame.
    if (m_pBuf->m_State != MxDataBuf::kMemory && m_pBuf->m_Kind != MxDataBuf::kAudio)
        return Finish(m_Result = KVAPI_E_INVALID_BUF);  // filled once memory comes
    switch (m_pBuf->m_Kind) {
    case MxDataBuf::kVideo: {
        auto* video = dynamic_cast<MxDataBufVideo*>(m_pBuf);
        m_Result = video != nullptr ? FillVideoBuffer(*video->m_pDesc, KV_MXCOLOUR_BLACK) : KVAPI_E_INTERNAL;
        break;
    }
    case MxDataBuf::kAnc: {
        auto* anc = dynamic_cast<MxDataBufAnc*>(m_pBuf);
        m_Result = anc != nullptr ? MxInitAncBuffer(frame, *anc) : KVAPI_E_INTERNAL;
        break;
    }
    case MxDataBuf::kRawSdi: {
        auto* raw = dynamic_cast<MxDataBufRawSdi*>(m_pBuf);
        if (raw == nullptr) {
            m_Result = KVAPI_E_INTERNAL;
            break;
        }
        const KvMxRawBuf& d = *raw->m_pDesc;
        const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
        m_Result = WriteBlankRawLines(d.m_pBuf, d.m_BufSize, d.m_Pitch, d.m_StartLine, d.m_NumLines,
                                      d.m_PixelFormat, props.GetNumSymsHanc(false),
                                      props.GetNumSymsVideo2(), props);
        break;
    }
    default:
        return Finish(m_Result = KVAPI_E_INTERNAL);
    }
    m_Done = true;
    return Finish(m_Result);
}

// --- runners ---

void RunActionList(const std::vector<MxAction*>& list, IMxFrame& frame)
{
    for (MxAction* a : list) {
        // The wait also happens for a DMA action, which holds this thread until that transfer's
        // prerequisites are done although the transfer itself runs elsewhere.
        const bool ok = a->WaitPrereqs();
        if (a->m_Kind != MxAction::kDma)
            a->Execute(frame, ok);
    }
}

KVAPI_RESULT RunDmaActions(const std::vector<MxAction*>& list, HdChannel& channel, int32_t link)
{
    KVAPI_RESULT last = KVAPI_OK;
    for (MxAction* a : list) {
        if (a->m_Kind != MxAction::kDma)
            continue;
        auto* dma = static_cast<MxActionDma*>(a);
        // The link is compared before waiting, so a thread does not block on transfers of another
        // link.
        if (dma->m_Link != link)
            continue;
        // A failed transfer does not stop the list, and the last error seen is the one returned.
        const KVAPI_RESULT r = dma->Transfer(channel, 0, dma->WaitPrereqs());
        if (IsMxError(r))
            last = r;
    }
    return last;
}

// Call this only while no thread is working on the lists. Resetting an action that has already
// finished would leave its waiters blocked.
void ResetActionLists(const std::vector<std::vector<MxAction*>>& lists)
{
    for (const auto& list : lists)
        for (MxAction* a : list)
            a->Reset();
}

void ReleaseActionLists(std::vector<std::vector<MxAction*>>& lists)
{
    // Prerequisite pointers are not counted references, so they dangle once their action is gone.
    // The order of release does not matter because the destructors here do not follow them.
    for (auto& list : lists)
        for (MxAction*& a : list)
            MxReleaseRef(a);
    lists.clear();
}

} // namespace Kvapi::Hlm1_0
