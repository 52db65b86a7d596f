/*
 * Moves frame data between a port's frame memory and host buffers through the IKvaHal of the
 * channel. Each parameter record is turned into a DmaTransferDesc; the same descriptor first asks
 * the driver for the size and then runs the transfer, so both concern the same data. Attach comes
 * first, as it makes the channel HAL that the DMA calls go through. Start, SetNextFrame and Stop
 * steer the DMA, while GetFrameRange and WaitFrame tell the host which frames it can work on. The
 * direction is fixed at construction: an input only reads and an output only writes.
 */
#include "Channel/Sdi/HdChannelPcie.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Caps/IoConfigTable.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Device/Hal/IKvaHal.h"
#include "KvChannelInt.h"
#include "KvFrameBufTrPars.h"

namespace Kvapi {

namespace {

constexpr int kHdPcieCategory = 0;
constexpr uint8_t kHdCreateChannelHal = 1;
// The request's kinds.
constexpr int kHdKindAncOther = 0;
constexpr int kHdKindHanc = 1;
constexpr int kHdKindVideo = 2;
constexpr int kHdKindLines = 4;

// Integer division drops the remainder, so adding 31 first rounds up: 1 gives 32, 32 stays 32 and
// 33 gives 64. The 64-bit type lets a size near INT32_MAX round up without overflow.
int64_t HdRoundUp32(int64_t bytes)
{
    return (bytes + 31) / 32 * 32;
}

// Fills the fields common to ANC, video and line requests; the words that differ between them are
// left to HdSetWords. By-mode requests fill these fields themselves, because their record keeps
// the values in arrays.
DmaTransferDesc HdBaseRequest(const KvFrameBufTrPars& pars, int kind, int callerWord)
{
    DmaTransferDesc d;
    d.m_Word0 = static_cast<uint64_t>(pars.m_Frame);
    d.m_Word2 = static_cast<uint32_t>(pars.m_StartLine);
    d.m_Word3 = static_cast<uint32_t>(pars.m_NumLines);
    d.m_Type = kind;
    d.m_Unit = pars.m_DataFormat;
    d.m_Word10 = static_cast<uint32_t>(callerWord);
    return d;
}

// The parameters follow word positions, while the descriptor's fields carry other names. Note that
// m_Kind is word 8 and not the request's kind, which is in m_Type.
void HdSetWords(DmaTransferDesc& d, int w6, int w7, int w8, int w9)
{
    d.m_Mode = w6;
    d.m_Order = w7;
    d.m_Kind = w8;
    d.m_Word9 = static_cast<uint32_t>(w9);
}

} // namespace

HdChannelPcie::HdChannelPcie(bool output) : HdChannel(output) {}

HdChannelPcie::~HdChannelPcie()
{
    // Releases the claim and the HAL while this class is still alive; the base destructor then
    // finds nothing left to detach.
    Detach();
}

DmaTransferDesc HdChannelPcie::AncRequest(const KvFrameBufTrParsAnc2& pars, int callerWord)
{
    // Area 4 shares the kind of video requests; an area other than 2 and 4 falls to kind 0.
    const int kind = pars.m_AncArea == 2 ? kHdKindHanc
                     : pars.m_AncArea == 4 ? kHdKindVideo
                                           : kHdKindAncOther;
    DmaTransferDesc d = HdBaseRequest(pars, kind, callerWord);
    // The ANC mode takes the word that the other requests set to 0, and -1 stands where they put
    // the stride.
    HdSetWords(d, 0, 1, pars.m_AncMode, -1);
    return d;
}

DmaTransferDesc HdChannelPcie::VideoRequest(const KvFrameBufTrParsVideo& pars, int callerWord)
{
    DmaTransferDesc d = HdBaseRequest(pars, kHdKindVideo, callerWord);
    // Scaling travels in the word that ANC and line requests fix at 1.
    HdSetWords(d, pars.m_VideoOption, pars.m_Scaling, 0, pars.m_Stride);
    return d;
}

DmaTransferDesc HdChannelPcie::LinesRequest(const KvFrameBufTrParsRaw& pars, int callerWord)
{
    DmaTransferDesc d = HdBaseRequest(pars, kHdKindLines, callerWord);
    HdSetWords(d, pars.m_RawMode, 1, 0, pars.m_Stride);
    return d;
}

DmaTransferDesc HdChannelPcie::ByModeRequest(const KvFrameBufTrParsSect& pars, int callerWord)
{
    // Transfer modes 0..3 select HANC, video, lines and the fourth kind.
    static constexpr int kinds[] = {1, 2, 4, 3};
    DmaTransferDesc d;
    d.m_Word0 = static_cast<uint64_t>(pars.m_Frame);
    // m_Format holds the start line, the line count and the data format in that order; m_Extra
    // holds the stride first and then words 6 and 7.
    d.m_Word2 = static_cast<uint32_t>(pars.m_Format[0]);
    d.m_Word3 = static_cast<uint32_t>(pars.m_Format[1]);
    // A mode outside 0..3 gets a kind the HAL refuses.
    d.m_Type = pars.m_Value >= 0 && pars.m_Value <= 3 ? kinds[pars.m_Value] : -1;
    d.m_Unit = pars.m_Format[2];
    d.m_Word10 = static_cast<uint32_t>(callerWord);
    HdSetWords(d, pars.m_Extra[1], pars.m_Extra[2], 0, pars.m_Extra[0]);
    return d;
}

// Yields null without a channel HAL, since a dynamic_cast of null is null, and also for a HAL that
// does not offer IKvaHal. Only Prepare tells the two cases apart.
IKvaHal* HdChannelPcie::Kva() const
{
    return dynamic_cast<IKvaHal*>(m_ChannelHal.get());
}

// Device, firmware and port are checked before a member changes, so a refusal there leaves the
// channel as it was. The steps after that build on each other: device reference, channel HAL, port
// claim, Prepare.
KVAPI_RESULT HdChannelPcie::Attach(Device* device, int port, int bufferIndex, int outputDelay,
                                   uint8_t noExclusive)
{
    if (m_ChannelHal)
        return KVAPI_E_ATTACHED;
    if (device == nullptr || device->Category() != kHdPcieCategory)
        return KVAPI_E_DEVICE;
    if (const KVAPI_RESULT r = device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    if (port < 1 || port > device->PortCount())
        return KVAPI_E_NO_SUCH_PORT;
    m_Port = port;
    m_BufferIndex = bufferIndex;
    // An input keeps -1 whatever delay the caller passes.
    m_OutputDelay = m_Output ? outputDelay : -1;
    m_Device = device;
    // The reference keeps the device alive while m_Device points to it; Detach gives it back.
    m_Device->AddRef();

    IKvHal* hal = device->GetHal();
    std::unique_ptr<IKvHal> channelHal;
    // Ports count from 1 here and from 0 in the HAL, so port 1 is asked for as index 0.
    const KVAPI_RESULT made = hal != nullptr
                                  ? hal->CreateChannelHal(&channelHal, port - 1, kHdCreateChannelHal)
                                  : KVAPI_E_NOT_SUPPORTED;
    // Success without a HAL counts as a failure too and becomes KVAPI_E_INTERNAL. The reference
    // has to be dropped here, because m_ChannelHal is still empty and Detach would return before
    // reaching it.
    if (made != KVAPI_OK || !channelHal) {
        channelHal.reset();
        m_Device->Release();
        m_Device = nullptr;
        return made != KVAPI_OK ? made : KVAPI_E_INTERNAL;
    }
    m_ChannelHal = std::move(channelHal);

    if (const KVAPI_RESULT r = ClaimPortAndKeepIdentity(device, port, noExclusive); r != KVAPI_OK)
        return r;
    return Prepare(device, port, bufferIndex, outputDelay, noExclusive);
}

// GetFlags reports no flags for this channel, so there is nothing to clear and the result only
// tells whether a HAL is there.
KVAPI_RESULT HdChannelPcie::ClearFlags(int)
{
    return m_ChannelHal ? KVAPI_OK : KVAPI_E_NOT_ATTACHED;
}

// Works from the members that Attach has set; the arguments are ignored.
KVAPI_RESULT HdChannelPcie::Prepare(Device*, int, int, int, uint8_t)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return m_ChannelHal ? KVAPI_E_NOT_SUPPORTED : KVAPI_E_NOT_ATTACHED;
    // Genlock timing concerns only an output whose port has the cap. It comes before the buffer
    // index is set, and a failure ends the preparation there.
    if (m_Output && m_PortCaps.Has(CAP_GENLOCKED) && m_Device != nullptr)
        if (const KVAPI_RESULT r = m_Device->ApplyGenlockTiming(m_Port - 1); r != KVAPI_OK)
            return r;
    return kva->DmaSetValueE(m_BufferIndex);
}

KVAPI_RESULT HdChannelPcie::DetectVidStd(KvVideoStandard* standard)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (standard == nullptr)
        return KVAPI_E_INVALID_ARG;
    int pair[2] = {-1, 0};
    uint32_t v1 = 0, v2 = 0;
    int link = 0;
    // A failed query returns before the caller's record is touched.
    if (const KVAPI_RESULT r = kva->GetPortVidStd(m_Port - 1, pair, &v1, &v2, &link);
        r != KVAPI_OK)
        return r;
    standard->m_VidStd = pair[0];
    standard->m_Variant = 0;
    return KVAPI_OK;
}

// 0 stands for a missing HAL as well as a failed query, so it must not be taken for a real count.
// GetFrameRange refuses it together with 1.
int HdChannelPcie::GetNumFrames()
{
    IKvaHal* kva = Kva();
    int vidStd = -1, frames = 0;
    if (kva == nullptr || kva->DmaGetStatus(&vidStd, &frames) != KVAPI_OK)
        return 0;
    return frames;
}

KVAPI_RESULT HdChannelPcie::GetCurFrame(int64_t* frame)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    uint8_t out[8] = {};
    if (const KVAPI_RESULT r = kva->DmaGetFrameCounter(out); r != KVAPI_OK)
        return r;
    // The counter arrives as eight raw bytes; memcpy turns them into an int64_t without alignment
    // or aliasing problems.
    if (frame != nullptr)
        std::memcpy(frame, out, 8);
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::GetFlags(int* flags, int* latched)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (flags != nullptr)
        *flags = 0;
    if (latched != nullptr)
        *latched = 0;
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::GetFrameInfo(int64_t frame, int* notReady, int* rxMode,
                                         int64_t* time1, int64_t* time2)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // These two answers come from the channel itself, so they are set even when the time query
    // below fails.
    if (notReady != nullptr)
        *notReady = 0;
    if (rxMode != nullptr)
        *rxMode = m_RxMode;
    // The frame number goes over as two 32-bit halves, low half first: 0x100000002 becomes 2 and
    // 1. The unsigned type keeps sign bits out of the shift.
    const uint64_t f = static_cast<uint64_t>(frame);
    uint8_t t1[8] = {}, t2[8] = {};
    if (const KVAPI_RESULT r = kva->DmaGetPairs(static_cast<int>(static_cast<uint32_t>(f)),
                                                static_cast<int>(static_cast<uint32_t>(f >> 32)),
                                                t1, t2);
        r != KVAPI_OK)
        return r;
    if (time1 != nullptr)
        std::memcpy(time1, t1, 8);
    if (time2 != nullptr)
        std::memcpy(time2, t2, 8);
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::GetPortStatus(HdPortStatus* status)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    KvaDmaRecord record;
    if (const KVAPI_RESULT r = kva->GetDmaRecord(m_Port - 1, &record); r != KVAPI_OK)
        return r;
    if (status != nullptr)
        *status = {record.m_A, record.m_B, record.m_C};
    return KVAPI_OK;
}

// Asks the driver how many bytes a request covers and rounds the answer up to a multiple of 32.
// size must not be null, which the public size calls check; it is 0 after a failure.
KVAPI_RESULT HdChannelPcie::QuerySize(const DmaTransferDesc& request, int* size) const
{
    *size = 0;
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    int bytes = 0;
    if (const KVAPI_RESULT r = kva->DmaPrepare(request, &bytes); r != KVAPI_OK)
        return r;
    // The driver's answer sizes host buffers: a negative one, or one that cannot be
    // rounded up within an int, is not believed.
    const int64_t rounded = HdRoundUp32(bytes);
    // The sign is tested on bytes because rounding can hide it: -5 would become 26 / 32 * 32 = 0.
    // At the other end 2147483640 rounds to 2147483648, one more than an int holds.
    if (bytes < 0 || rounded > INT32_MAX)
        return KVAPI_E_INVALID_SIZE;
    *size = static_cast<int>(rounded);
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::GetVideoSize(KvFrameBufTrParsVideo& pars, int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    return QuerySize(VideoRequest(pars, -1), size);
}

KVAPI_RESULT HdChannelPcie::GetAncAreaSize(KvFrameBufTrParsAnc2& pars, int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    *size = 0;
    // Refused as in both ANC transfers, so no size is given for a request that they would turn
    // down.
    if (pars.m_Flag != 0)
        return KVAPI_E_NOT_SUPPORTED;
    return QuerySize(AncRequest(pars, -1), size);
}

KVAPI_RESULT HdChannelPcie::GetLinesSize(KvFrameBufTrParsRaw& pars, int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    return QuerySize(LinesRequest(pars, -1), size);
}

// A read on an output or a write on an input is stopped here, before the driver is asked anything.
KVAPI_RESULT HdChannelPcie::CheckTransfer(bool write) const
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (write != m_Output)
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

// The common path of the reads and writes: get the size, test the buffer by the rule, run one DMA
// call. bufSize is the caller's own field; it enters as the room or amount offered and leaves as
// the result, or as the size needed where the rule says so.
KVAPI_RESULT HdChannelPcie::Transfer(bool write, const DmaTransferDesc& request, uint8_t* buffer,
                                     int32_t& bufSize, SizeRule rule)
{
    int required = 0;
    if (const KVAPI_RESULT r = QuerySize(request, &required); r != KVAPI_OK)
        return r;
    const bool anc = rule == SizeRule::Anc || rule == SizeRule::AncWrite;
    // Under the ANC rules a null buffer is a question for the size, and the caller shows that by
    // passing size 0 with it.
    if (anc && buffer == nullptr) {
        if (bufSize != 0)
            return KVAPI_E_INVALID_BUF;
        bufSize = required;
        return KVAPI_OK;
    }
    int transfer = required;
    // Only this rule lets less than the whole area go out: with 4096 required, an offer of 1024 is
    // sent as 1024 and one of 5000 is refused.
    if (rule == SizeRule::AncWrite) {
        if (bufSize > required)
            return KVAPI_E_BUF_TOO_LARGE;
        if (bufSize < 0)
            return KVAPI_E_INVALID_SIZE;
        transfer = bufSize;
    } else if (bufSize < required) {
        // Anc and ByMode hand back the size needed, so the caller can retry with a larger buffer;
        // Plain leaves bufSize as it was.
        if (rule != SizeRule::Plain)
            bufSize = required;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    int length = std::min(transfer, kMaxTransferBytes);
    // Needs no null test, because QuerySize has already failed if there is no IKvaHal.
    IKvaHal* kva = Kva();
    // The step through uintptr_t widens a 32-bit pointer without sign extension.
    const uint64_t host = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer));
    const KVAPI_RESULT r = write ? kva->DmaWriteChunk(host, &length, request)
                                 : kva->DmaReadChunk(host, &length, request);
    if (r != KVAPI_OK)
        return r;
    bufSize = static_cast<int32_t>(HdRoundUp32(length));
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(false); r != KVAPI_OK)
        return r;
    if (pars.m_Flag != 0)
        return KVAPI_E_NOT_SUPPORTED;
    return Transfer(false, AncRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::Anc);
}

KVAPI_RESULT HdChannelPcie::WriteAncArea(KvFrameBufTrParsAnc2& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(true); r != KVAPI_OK)
        return r;
    if (pars.m_Flag != 0)
        return KVAPI_E_NOT_SUPPORTED;
    // A non-zero ANC mode permits a partial write; mode 0 demands a buffer for the whole area.
    return Transfer(true, AncRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    pars.m_AncMode != 0 ? SizeRule::AncWrite : SizeRule::Anc);
}

KVAPI_RESULT HdChannelPcie::ReadLines(KvFrameBufTrParsRaw& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(false); r != KVAPI_OK)
        return r;
    // A null buffer is no size question here; GetLinesSize answers that.
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Transfer(false, LinesRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::Plain);
}

KVAPI_RESULT HdChannelPcie::WriteLines(KvFrameBufTrParsRaw& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(true); r != KVAPI_OK)
        return r;
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Transfer(true, LinesRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::Plain);
}

KVAPI_RESULT HdChannelPcie::ReadVideo(KvFrameBufTrParsVideo& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(false); r != KVAPI_OK)
        return r;
    // As with lines, the size has its own call, GetVideoSize.
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Transfer(false, VideoRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::Plain);
}

KVAPI_RESULT HdChannelPcie::WriteVideo(KvFrameBufTrParsVideo& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(true); r != KVAPI_OK)
        return r;
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Transfer(true, VideoRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::Plain);
}

KVAPI_RESULT HdChannelPcie::ReadByMode(KvFrameBufTrParsSect& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(false); r != KVAPI_OK)
        return r;
    // By-mode transfers have no size call of their own; a caller learns the size from the refusal
    // of a buffer that is too small.
    return Transfer(false, ByModeRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::ByMode);
}

KVAPI_RESULT HdChannelPcie::WriteByMode(KvFrameBufTrParsSect& pars, int callerWord)
{
    if (const KVAPI_RESULT r = CheckTransfer(true); r != KVAPI_OK)
        return r;
    return Transfer(true, ByModeRequest(pars, callerWord), pars.m_Buffer, pars.m_BufSize,
                    SizeRule::ByMode);
}

KVAPI_RESULT HdChannelPcie::Resync()
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Bit 0 of the channel's register 4 restarts the frame synchronisation.
    kva->ClearRxReg4Bit0();
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::SetPortMapping()
{
    // Ports 1 and 3 use block 0x304, ports 2 and 4 block 0x504; 3 and 4 are flagged.
    if (m_Port < 1 || m_Port > 4)
        return KVAPI_E_INTERNAL;
    const int block = m_Port % 2 == 1 ? 0x304 : 0x504;
    // The mapping call belongs to IKvHalInt, another interface of the same HAL object, so Kva does
    // not serve here.
    auto* hal = dynamic_cast<IKvHalInt*>(m_ChannelHal.get());
    if (hal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return hal->SetPortMapping(block, 256, 8, 1, m_Port > 2);
}

KVAPI_RESULT HdChannelPcie::SetIoConfig(IoConfigRecord& record)
{
    return ApplyIoConfig(record);
}

// The mode is kept for GetFrameInfo to report and is not passed to the driver; switchFrame gets -1
// in place of a frame number.
KVAPI_RESULT HdChannelPcie::SetRxMode(int mode, int64_t* switchFrame)
{
    m_RxMode = mode;
    if (switchFrame != nullptr)
        *switchFrame = -1;
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::Start(int64_t frame, uint8_t flagA, uint8_t flagB, int valueA,
                                  int valueB, int valueC, uint8_t flagC)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // The cast keeps the bits of a negative frame number, so -1 goes over as all ones.
    return kva->DmaConfigure(static_cast<uint64_t>(frame), flagA, flagB, valueA, valueB, valueC,
                             flagC);
}

KVAPI_RESULT HdChannelPcie::SetNextFrame(int64_t frame)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return kva->DmaSetValue64(static_cast<uint64_t>(frame));
}

KVAPI_RESULT HdChannelPcie::Stop()
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return kva->DmaStop();
}

// Works out the window from the driver's current frame and the number of frames in the memory;
// either pointer may be null.
KVAPI_RESULT HdChannelPcie::GetFrameRange(int64_t* first, int64_t* last)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    uint8_t out[8] = {};
    if (const KVAPI_RESULT r = kva->DmaQuery(m_Port - 1, out, kFrameWaitMs); r != KVAPI_OK)
        return r;
    int64_t current = 0;
    std::memcpy(&current, out, 8);
    const int64_t n = GetNumFrames();
    // A memory of fewer than two frames leaves no window beside the frame in transfer; a
    // frame number so near the ends of the range that the window leaves it is no frame.
    if (n < 2)
        return KVAPI_E_DEV_DRIVER;
    // The limits are moved to the other side of the comparison because current + n could itself
    // overflow.
    if (current > INT64_MAX - n || current < INT64_MIN + n)
        return KVAPI_E_DEV_DRIVER;
    // With 8 frames and current at 100, an output gets 102 to 108 and an input 94 to 100. Both
    // windows span n - 1 frames and leave out 101, the next one. With the minimum of 2 frames each
    // shrinks to a single frame.
    const int64_t lo = m_Output ? current + 2 : current - n + 2;
    const int64_t hi = m_Output ? current + n : current;
    if (first != nullptr)
        *first = lo;
    if (last != nullptr)
        *last = hi;
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelPcie::WaitFrame(int64_t* frame, int64_t* time1, int64_t* time2,
                                      int64_t* lastSeen, int* value)
{
    IKvaHal* kva = Kva();
    if (kva == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Unlike the other pointers this one may not be null, since the wait starts from its value.
    if (lastSeen == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Results are gathered in locals, so a failed wait leaves all the caller's values, lastSeen
    // included, as they were and the call can be repeated.
    uint64_t f = 0, t1 = 0, t2 = 0, seen = static_cast<uint64_t>(*lastSeen);
    uint32_t e = 0;
    if (const KVAPI_RESULT r = kva->DmaQueryEx(m_Port - 1, &f, kFrameWaitMs, &t1, &t2, &seen, &e);
        r != KVAPI_OK)
        return r;
    if (frame != nullptr)
        *frame = static_cast<int64_t>(f);
    if (time1 != nullptr)
        *time1 = static_cast<int64_t>(t1);
    if (time2 != nullptr)
        *time2 = static_cast<int64_t>(t2);
    *lastSeen = static_cast<int64_t>(seen);
    if (value != nullptr)
        *value = static_cast<int>(e);
    return KVAPI_OK;
}

} // namespace Kvapi
