/*
 * Turns a row configuration into the DMA transfers of one output frame, starts the output channels
 * with their threads, and shares the encoding of a frame among worker threads. CheckRowConfig
 * tests a configuration against the port's standard; BuildFrameTransfers then appends actions for
 * raw lines, video, VBI lines and ancillary data, plus fill pieces when the whole frame has to be
 * written. InitEmptyFrameBuffer writes a black frame with empty ancillary data into a device
 * buffer through the same channels that Start sets running. Finished transfers and finished
 * encodes come back to the engine as control messages that carry the object's index.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/HdChannel.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "IoConfigRecord.h"
#include "KvFrameBufTrPars.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxEngineThreads.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/SdiVideoProps.h"
#include "VidStd/VidStdChecks.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi::Hlm1_0 {

namespace {

// The first constant is the record group that InitEmptyFrameBuffer reads and writes. The four
// kMxOutpIo values from 31 to 40 are compared with, or stored in, the m_Value of that record.
constexpr int kMxOutpIoStd = 1;
constexpr int kMxOutpTimeoutMs = 200;
constexpr int kMxOutpIo12g = 31;
constexpr int kMxOutpIo3g = 32;
constexpr int kMxOutpIo6g = 33;
constexpr int kMxOutpIoHd = 40;

// The DMA pixel format of a video section's pixel format on one link.
int MxOutpDmaFormat(int pixelFormat, bool is3g)
{
    switch (pixelFormat) {
    case 1: case 2: case 5: case 16: return 1;
    case 6: case 10: case 12: return is3g ? 1 : 2;
    default: return 0;
    }
}

// Differs from MxOutpDmaFormat only for pixel format 2: on a link that is not 3G it gives 2 here
// and 1 there. On a 3G link both functions give 1 for every format they list, and unlisted formats
// give 0 in both.
int MxOutp4LinkDmaFormat(int pixelFormat, bool is3g)
{
    switch (pixelFormat) {
    case 1: case 5: case 16: return 1;
    case 2: case 6: case 10: case 12: return is3g ? 1 : 2;
    default: return 0;
    }
}

// A line of -1 passes for either field, so a configuration may leave the line unset. Any other
// line must be a VBI line and lie in the given field.
bool MxOutpIsVbiLineOfField(const MxFramePropsSdi& props, int line, int field)
{
    return line == -1 || (props.IsVbiLine(line) && props.GetFieldOfLine(line) == field);
}

// Turns the count -1 into "up to the last line", with both ends included: start 5 of 10 lines
// gives 10 - 5 + 1 = 6. Other counts, 0 among them, pass unchanged.
int MxOutpResolveCount(int start, int count, int total)
{
    return count == -1 ? total - start + 1 : count;
}

// A line range of 1-based lines within total lines: start in 1..total, end within unless
// the count is -1.
bool MxOutpRangeOk(int start, int count, int total)
{
    // An empty range is accepted whatever its start is, so code that later uses the start of an
    // empty range must clamp it, as AddVideoTransfers does.
    if (count == 0)
        return true;
    if (start < 1 || start > total)
        return false;
    return count == -1 || (count > 0 && start + count - 1 <= total);
}

// Memory from std::aligned_alloc must go back through std::free; the default deleter of unique_ptr
// would call delete on it.
struct MxAlignedFree
{
    void operator()(uint8_t* p) const { std::free(p); }
};

std::unique_ptr<uint8_t, MxAlignedFree> MxOutpAlloc(size_t bytes)
{
    // The size is rounded up to a multiple of 32, as aligned_alloc expects a multiple of the
    // alignment: 33 bytes become 64. A request for 0 bytes takes 32, so a null result means that
    // memory ran out.
    const size_t n = (bytes + 31) / 32 * 32;
    return std::unique_ptr<uint8_t, MxAlignedFree>(static_cast<uint8_t*>(std::aligned_alloc(32, n == 0 ? 32 : n)));
}

// The video record of a DMA action, null for any other.
const KvFrameBufTrParsVideo* MxOutpVideoPars(const MxAction* a)
{
    // Both casts are static, so the two kind tests must come before them. Callers rely on this as
    // well: a non-null result tells them that the action itself may be cast to MxActionDma.
    if (a == nullptr || a->m_Kind != MxAction::kDma)
        return nullptr;
    const auto* dma = static_cast<const MxActionDma*>(a);
    if (dma->m_pTrPars == nullptr || dma->m_pTrPars->m_Kind != KvFrameBufTrPars::kVideo)
        return nullptr;
    return static_cast<const KvFrameBufTrParsVideo*>(dma->m_pTrPars.get());
}

} // namespace

MxOutpDma::MxOutpDma() : MxDmaProcess(false) {}

MxOutpDma::~MxOutpDma()
{
    // The interrupt thread uses raw pointers to the channels, so it has to end while the members
    // of this object still exist.
    StopOwnThreads();
}

std::unique_ptr<HdChannel> MxOutpDma::MakeChannel(Device& device)
{
    // USB devices have no output channel.
    if (device.TypeNumber() >= 700 && device.TypeNumber() <= 799)
        return nullptr;
    return std::make_unique<HdChannelPcie>(true);
}

// Picks the frame's DMA data for this output by m_OutputIndex. An index that is unset or beyond
// the frame's list gives null instead of a read outside the vector.
MxDmaData* MxOutpDma::SelectDmaData(MxFrameImpl& frame)
{
    if (m_OutputIndex < 0 || size_t(m_OutputIndex) >= frame.m_OutputDma.size())
        return nullptr;
    return frame.m_OutputDma[size_t(m_OutputIndex)];
}

void MxOutpDma::StopOwnThreads()
{
    // The thread is stopped before it is destroyed, and the pointer is then cleared, so a second
    // call does nothing.
    if (m_pIntThread != nullptr) {
        m_pIntThread->Stop();
        m_pIntThread.reset();
    }
}

void MxOutpDma::OnTransferDone(uint64_t time)
{
    // CompleteTransfer runs first in any case, so its bookkeeping also happens without an engine.
    // The message is posted only when it returns true and there is an engine to receive it.
    if (!CompleteTransfer() || m_pProcess == nullptr)
        return;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kOutpDmaDone;
    msg.m_Index = m_Index;
    msg.m_Extra = int64_t(time);
    m_pProcess->PostControlMessage(msg);
}

// Tests a configuration before any transfer is built from it. Raw output excludes audio, auxiliary
// data and video, since raw lines already hold the complete line. The line limits come from the
// port's video and link standard, so an invalid pair of these is refused before the limits are
// used.
KVAPI_RESULT MxOutpDma::CheckRowConfig(const KvMxRowConfig& config) const
{
    if (!config.m_Enable)
        return KVAPI_E_NOT_SUPPORTED;
    if (config.m_Raw.m_Enable && (config.m_Audio.m_Enable || config.m_Aux.m_Enable || config.m_Video.m_Enable))
        return KVAPI_E_CONFIG;
    const MxVidStdPropsSdi props(m_PortData.m_VidStd, m_PortData.m_LinkStd);
    if (!props.IsValid())
        return KVAPI_E_INVALID_VIDSTD;
    const MxFramePropsSdi& geo = props.GetFrameProps();
    // The frame properties describe a single link of a four-link standard, while video lines are
    // configured for the full picture. Hence the doubling: 1080 lines on a link allow start lines
    // up to 2160.
    const int pictureLines = IsVidStd4Link(m_PortData.m_VidStd.m_VidStd) ? 2 : 1;
    if (config.m_Raw.m_Enable) {
        const KvMxRawSdiConfig& sdi = config.m_Raw.m_Sdi;
        if (config.m_Raw.m_Type != 0 || !MxOutpRangeOk(sdi.m_StartLine, sdi.m_NumLines, geo.GetNumLines()) ||
            !MxIsAlignment(sdi.m_LineAlignment, 512) || (sdi.m_PixelFormat != 1 && sdi.m_PixelFormat != 2))
            return KVAPI_E_CONFIG;
    }
    if (config.m_Video.m_Enable) {
        const KvMxVideoConfig& v = config.m_Video;
        const int f1 = geo.GetNumVideoLines(1) * pictureLines;
        const int f2 = geo.GetNumVideoLines(2) * pictureLines;
        const int pf = v.m_PixelFormat;
        // Only unscaled video is accepted. The second field's range is tested for interlaced
        // standards alone, so its values do not matter in progressive ones. Pixel formats run from
        // 0 to 16, without 3, 7, 8 and 15.
        if (v.m_Scaling != 1 || !MxOutpRangeOk(v.m_StartLine1, v.m_NumLines1, f1) ||
            (geo.IsInterlaced() && !MxOutpRangeOk(v.m_StartLine2, v.m_NumLines2, f2)) ||
            !MxIsAlignment(v.m_LineAlignment, 512) || !MxIsAlignment(v.m_BufAlignment, 4096) || pf < 0 ||
            pf > 16 || pf == 3 || pf == 7 || pf == 8 || pf == 15 || v.m_Reserved)
            return KVAPI_E_CONFIG;
    }
    if (config.m_Audio.m_Enable) {
        // With a link standard set, the channels of four links add up, so the limit is four times
        // that of a single one.
        const int n = geo.GetNumAudioChannels() * (m_PortData.m_LinkStd != -1 ? 4 : 1);
        if (!MxAudioChannelsValid(config.m_Audio, n))
            return KVAPI_E_CONFIG;
    }
    if (config.m_Aux.m_Enable) {
        const KvMxAuxConfig& a = config.m_Aux;
        const int links = m_PortData.m_LinkStd != -1 ? 4 : 1;
        // Modes above 2 are refused for each item. The VPID list may be empty; otherwise it needs
        // exactly one entry per link, four with a link standard and one without.
        if (a.m_Type != 0 || a.m_Anc.m_Mode > 2 || a.m_VidIndex.m_Mode > 2 || a.m_Wss.m_Mode > 2 ||
            a.m_Line21.m_Mode > 2 || a.m_Teletext.m_Mode > 2 || a.m_Vitc.m_Mode > 2 ||
            (!a.m_Vpid.empty() && a.m_Vpid.size() != size_t(links)))
            return KVAPI_E_CONFIG;
        for (const KvMxAuxLineItemConfig* item : {&a.m_VidIndex, &a.m_Vitc})
            if (item->m_Mode == 0 && (!MxOutpIsVbiLineOfField(geo, item->m_Line1, 1) ||
                                      !MxOutpIsVbiLineOfField(geo, item->m_Line2, 2)))
                return KVAPI_E_CONFIG;
    }
    return KVAPI_OK;
}

// Fills one buffer of one channel with an empty picture in three steps: HANC for all lines, VANC
// for the lines around the active video, then black video. Each step stops at its first failure,
// so after an error the buffer may be only partly written. The props must describe the signal of a
// single link, not the full four-link picture.
KVAPI_RESULT MxOutpDma::InitEmptyChannel(HdChannel& channel, int bufIndex, const MxFramePropsSdi& props)
{
    // HANC of every line.
    {
        AncCacheEmpty cache(props);
        std::unique_ptr<AncBuilder> builder = AncBuilder::Create(props, 2);
        if (builder == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        KVAPI_RESULT r = builder->Prepare(0x80);
        if (!KvapiFailed(r))
            r = builder->BuildFrame(cache, false, 0, KvVideoStandard(), -1);
        uint8_t* data = nullptr;
        int bytes = 0;
        if (!KvapiFailed(r))
            r = builder->GetResult(data, bytes, 32);
        if (KvapiFailed(r))
            return r;
        KvFrameBufTrParsAnc2 pars(2, 1, 0);
        pars.Init(bufIndex, data, bytes, 128, 1, props.GetNumLines());
        if (r = channel.WriteAncArea(pars, kMxOutpTimeoutMs); KvapiFailed(r))
            return r;
    }
    const int fields = props.IsInterlaced() ? 2 : 1;
    // VANC of the lines outside the active video.
    {
        AncCacheEmpty cache(props);
        std::unique_ptr<AncBuilder> builder = AncBuilder::Create(props, 4);
        if (builder == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        KVAPI_RESULT r = builder->Prepare(0x80);
        if (!KvapiFailed(r))
            r = builder->BuildFrame(cache, false, 0, KvVideoStandard(), -1);
        uint8_t* data = nullptr;
        int bytes = 0;
        if (!KvapiFailed(r))
            r = builder->GetResult(data, bytes, 32);
        if (KvapiFailed(r))
            return r;
        const int lineBytes = 2 * props.GetNumSymsVideo();
        // The builder returns the VANC lines of the whole frame in one block, one run after the
        // other. The offset therefore runs on across runs and fields, and the runs have to be
        // visited in frame order.
        int offset = 0;
        for (int f = 1; f <= fields; ++f) {
            const int runs[2][2] = {{props.GetFirstLine(f), props.GetFirstVideoLine(f) - props.GetFirstLine(f)},
                                    {props.GetLastVideoLine(f) + 1, props.GetLastLine(f) - props.GetLastVideoLine(f)}};
            for (const auto& run : runs) {
                if (run[1] <= 0)
                    continue;
                const int n = run[1] * lineBytes;
                // Makes sure the block really holds this run before a pointer into it is handed to
                // the channel. A mismatch between builder and geometry ends here as an internal
                // error.
                if (data == nullptr || offset + n > bytes)
                    return KVAPI_E_INTERNAL;
                KvFrameBufTrParsAnc2 pars(4, 0, 0);
                pars.Init(bufIndex, data + offset, n, 128, run[0], run[1]);
                if (r = channel.WriteAncArea(pars, kMxOutpTimeoutMs); KvapiFailed(r))
                    return r;
                offset += n;
            }
        }
    }
    // Black video of every field.
    for (int f = 1; f <= fields; ++f) {
        // The shift gives 1 for field 1 and 2 for field 2, the argument GetNumVideoLines takes for
        // a field.
        const int lines = props.GetNumVideoLines(1 << (f - 1));
        const size_t bytes = (size_t(props.GetNumSymsVideo()) * size_t(lines) + 31) / 32 * 32;
        auto video = MxOutpAlloc(bytes);
        if (video == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        // The byte pair 0x80, 0x10 is black in 8-bit 4:2:2 video: neutral chroma followed by the
        // lowest nominal luma. The size is a multiple of 32 and thus even, so the pairs fill the
        // buffer to its end, padding included.
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            video.get()[i] = 0x80;
            video.get()[i + 1] = 0x10;
        }
        KvFrameBufTrParsVideo pars(f, 1, -1, 0);
        pars.Init(bufIndex, video.get(), int(bytes), 32, props.GetFirstVideoLine(f), lines);
        if (const KVAPI_RESULT r = channel.WriteVideo(pars, kMxOutpTimeoutMs); KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

// Writes the empty frame on each channel with the geometry of its link. A port running as 12G or
// 6G is switched to a single-link 1080-line standard for the writes and set back afterwards.
KVAPI_RESULT MxOutpDma::InitEmptyFrameBuffer(int bufIndex)
{
    int linkCode = -1, linkOfLink = -1;
    if (const KVAPI_RESULT r =
            VideoStandardToLinkStandard(m_PortData.m_VidStd, m_PortData.m_LinkStd, &linkCode, &linkOfLink);
        KvapiFailed(r))
        return r;
    const int code = m_PortData.m_VidStd.m_VidStd;
    for (auto& c : m_Channels) {
        IKvHal* hal = c->GetChannelHal();
        if (hal == nullptr)
            return KVAPI_E_NOT_ATTACHED;
        IoConfigRecord before;
        before.m_Port = c->GetPort();
        before.m_Group = kMxOutpIoStd;
        if (const KVAPI_RESULT r = hal->GetIoConfig(&before, 1); KvapiFailed(r))
            return r;
        // Port and group are set again after the read because this record is later written back as
        // it stands to restore the port.
        before.m_Port = c->GetPort();
        before.m_Group = kMxOutpIoStd;
        int writeCode = linkCode;
        bool switched = false;
        if (before.m_Value == kMxOutpIo12g || before.m_Value == kMxOutpIo6g) {
            if (!IsVidStd4Link(code))
                return KVAPI_E_NOT_SUPPORTED;
            // Keeps the distance from the first code of the group, so KVAPI_VIDSTD_2160P50 becomes
            // KVAPI_VIDSTD_1080P50 and the next code becomes the one after that. The second branch
            // does the same for the group that starts at KVAPI_VIDSTD_2160P23_98.
            writeCode = code <= KVAPI_VIDSTD_2160P60B ? code - KVAPI_VIDSTD_2160P50 + KVAPI_VIDSTD_1080P50
                                                      : code - KVAPI_VIDSTD_2160P23_98 + KVAPI_VIDSTD_1080P23_98;
            int value = -1, subValue = -1;
            if (const KVAPI_RESULT r = KvapiVidStdToIoStd(KvVideoStandard{writeCode, 0}, &value, &subValue);
                KvapiFailed(r))
                return r;
            IoConfigRecord single = before;
            // A 12G port is set to 3G and a 6G port to HD for the time of the writes. The sub
            // value comes from the mapped 1080-line standard, so that it fits the new value.
            single.m_Value = before.m_Value == kMxOutpIo12g ? kMxOutpIo3g : kMxOutpIoHd;
            single.m_SubValue = subValue;
            single.m_ParXtra0 = single.m_ParXtra1 = -1;
            if (const KVAPI_RESULT r = hal->SetIoConfig(&single, 1); KvapiFailed(r))
                return r;
            switched = true;
        }
        const MxFramePropsSdi props(KvVideoStandard{writeCode, m_PortData.m_VidStd.m_Variant});
        const KVAPI_RESULT written = props.IsValid() ? InitEmptyChannel(*c, bufIndex, props) : KVAPI_E_INVALID_VIDSTD;
        // The old setting is restored before the result of the writes is looked at, so a failed
        // write does not leave the port in the temporary standard. If the restore fails too, its
        // error is the one returned.
        if (switched)
            if (const KVAPI_RESULT r = hal->SetIoConfig(&before, 1); KvapiFailed(r))
                return r;
        if (KvapiFailed(written))
            return written;
    }
    return KVAPI_OK;
}

// Starts the channels on the given buffer first, then the DMA threads, and on the reference output
// also the interrupt thread. payloadIds is both input and output: with one pair per channel it is
// used as given, otherwise it is replaced by computed pairs that the caller gets back.
KVAPI_RESULT MxOutpDma::Start(int bufIndex, std::vector<std::pair<uint32_t, uint32_t>>& payloadIds, bool flag)
{
    if (payloadIds.size() != m_Channels.size()) {
        payloadIds.clear();
        for (size_t i = 0; i < m_Channels.size(); ++i)
            payloadIds.emplace_back(
                ComputeSdiPayloadId(m_PortData.m_VidStd, m_PortData.m_LinkStd, int(i), false),
                ComputeSdiPayloadId(m_PortData.m_VidStd, m_PortData.m_LinkStd, int(i), true));
    }
    for (size_t i = 0; i < m_Channels.size(); ++i) {
        HdChannel& c = *m_Channels[i];
        // The channel gets the m_Value2 of the physical port it sits on, or 0 if the port data has
        // no such port.
        int value2 = 0;
        for (const MxPhysPort& p : m_PortData.m_Ports)
            if (p.m_Port == c.GetPort()) {
                value2 = p.m_Value2;
                break;
            }
        if (const KVAPI_RESULT r = c.Start(int64_t(bufIndex), 0, m_Channels.size() > 1 ? 1 : 0, value2,
                                           int(payloadIds[i].first), int(payloadIds[i].second), flag ? 1 : 0);
            KvapiFailed(r))
            return r;
    }
    CreateDmaThreads();
    // Static because settings refers into it for as long as this call runs without an engine.
    static const KvMxProcessOptions kDefaultOptions;
    const KvMxThreadSettings& settings =
        (m_pProcess != nullptr ? m_pProcess->GetProcessOptions() : kDefaultOptions).m_DmaThreads;
    // Only the reference output runs an interrupt thread. That thread receives plain pointers
    // while m_Channels keeps ownership, so it must be stopped before the channels are released.
    if (m_IsReference) {
        m_pIntThread = std::make_unique<MxThreadOutpInt>(m_pProcess);
        std::vector<HdChannel*> channels;
        for (auto& c : m_Channels)
            channels.push_back(c.get());
        m_pIntThread->SetChannels(std::move(channels));
        XpSleep(50);
        if (const KVAPI_RESULT r = m_pIntThread->Start(settings); KvapiFailed(r))
            return r;
    }
    return StartDmaThreads(settings);
}

KVAPI_RESULT MxOutpDma::AddFillPiece(const MxVidStdPropsSdi& props, int field, int link, int first, int last,
                                     const std::vector<MxAction*>& inputs, std::vector<MxAction*>& actions) const
{
    if (last < first)
        return KVAPI_OK;
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const int frameFirst = geo.GetFirstVideoLine(field) + first - 1;
    const int frameLast = geo.GetFirstVideoLine(field) + last - 1;
    int dataFormat = 32, stride = -1, mode = 0;
    // The piece takes data format, stride and video option from the first input transfer of the
    // same field and link that overlaps it by at least one line. Without such a transfer the
    // defaults 32, -1 and 0 stay.
    for (const MxAction* a : inputs) {
        const KvFrameBufTrParsVideo* in = MxOutpVideoPars(a);
        if (in == nullptr || in->m_Field != field || static_cast<const MxActionDma*>(a)->m_Link != link)
            continue;
        const int inLast = in->m_StartLine + in->m_NumLines - 1;
        if (in->m_StartLine <= frameLast && inLast >= frameFirst) {
            dataFormat = in->m_DataFormat;
            stride = in->m_Stride;
            mode = in->m_VideoOption;
            break;
        }
    }
    MxActionDma* dma = MakeVideoDma(props, field, link, frameFirst, last - first + 1, dataFormat, 1, stride, mode);
    if (dma == nullptr)
        return KVAPI_E_INTERNAL;
    actions.push_back(dma);
    return KVAPI_OK;
}

KVAPI_RESULT MxOutpDma::AddVideoTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool whole,
                                          const std::vector<MxAction*>& inputs, std::vector<MxAction*>& actions) const
{
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const KvMxVideoConfig& v = config.m_Video;
    const int fields = geo.IsInterlaced() ? 2 : 1;
    if (whole) {
        for (int f = 1; f <= fields; ++f) {
            const int active = geo.GetNumVideoLines(1 << (f - 1));
            // With video disabled the fill takes the whole field, and the start and count in the
            // configuration are not read.
            if (!v.m_Enable) {
                if (const KVAPI_RESULT r = AddFillPiece(props, f, 0, 1, active, inputs, actions); KvapiFailed(r))
                    return r;
                continue;
            }
            const int start = f == 1 ? v.m_StartLine1 : v.m_StartLine2;
            const int count = MxOutpResolveCount(start, f == 1 ? v.m_NumLines1 : v.m_NumLines2, active);
            if (start > 1)
                if (const KVAPI_RESULT r = AddFillPiece(props, f, 0, 1, std::min(start - 1, active), inputs, actions);
                    KvapiFailed(r))
                    return r;
            if (const KVAPI_RESULT r = AddFillPiece(props, f, 0, std::max(start + count, 1), active, inputs, actions);
                KvapiFailed(r))
                return r;
        }
    }
    if (!v.m_Enable)
        return KVAPI_OK;
    const int dmaFormat = MxOutpDmaFormat(v.m_PixelFormat, geo.Is3g());
    // A line alignment of -1 passes on as stride -1. Otherwise the stride is computed from the
    // pixels in a line, which are half its symbols because 4:2:2 video has two symbols per pixel.
    const int stride = v.m_LineAlignment != -1
                           ? MxUtility::GetLineSize(dmaFormat, false, geo.GetNumSymsVideo() / 2, v.m_LineAlignment)
                           : -1;
    for (int f = 1; f <= fields; ++f) {
        const int active = geo.GetNumVideoLines(1 << (f - 1));
        const int start = f == 1 ? v.m_StartLine1 : v.m_StartLine2;
        const int count = MxOutpResolveCount(start, f == 1 ? v.m_NumLines1 : v.m_NumLines2, active);
        if (count <= 0)
            continue;
        MxActionDma* dma = MakeVideoDma(props, f, 0, geo.GetFirstVideoLine(f) + start - 1, count,
                                        MxUtility::GetDmaDataFormat(dmaFormat), v.m_Scaling, stride, 0);
        if (dma == nullptr)
            return KVAPI_E_INTERNAL;
        actions.push_back(dma);
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxOutpDma::AddVbiTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config,
                                        std::vector<MxAction*>& actions) const
{
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const int code = props.GetVidStd().m_VidStd;
    const bool line21 = code == KVAPI_VIDSTD_525I59_94 && config.m_Aux.m_Line21.m_Mode == 0;
    const bool wss = code == KVAPI_VIDSTD_625I50 && config.m_Aux.m_Wss.m_Mode == 0;
    if (!line21 && !wss)
        return KVAPI_OK;
    const int stride = MxUtility::GetLineSize(0, false, geo.GetNumSymsVideo() / 2, 32);
    for (int f = 1; f <= (geo.IsInterlaced() ? 2 : 1); ++f) {
        const int line = geo.GetFirstVideoLine(f) + (line21 ? 1 : 0);
        MxActionDma* dma = MakeVideoDma(props, f, 0, line, 1, 32, 1, stride, 0);
        if (dma == nullptr)
            return KVAPI_E_INTERNAL;
        // The flag in the buffer is what sets this transfer apart from ordinary picture video.
        auto* buf = static_cast<MxDataBufVideo*>(dma->m_pBuf);
        (line21 ? buf->m_IsLine21 : buf->m_IsWss) = 1;
        actions.push_back(dma);
    }
    return KVAPI_OK;
}

// Adds raw transfers of complete lines, blanking included, so the range counts frame lines rather
// than picture lines. An empty range adds nothing at all, even for a whole frame.
KVAPI_RESULT MxOutpDma::AddRawTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool whole,
                                        std::vector<MxAction*>& actions) const
{
    const KvMxRawSdiConfig& sdi = config.m_Raw.m_Sdi;
    if (sdi.m_NumLines == 0)
        return KVAPI_OK;
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const int lines = geo.GetNumLines();
    const int stride = sdi.m_LineAlignment != -1
                           ? MxUtility::GetLineSize(sdi.m_PixelFormat, false, geo.GetNumSymsPerLine() / 2,
                                                    sdi.m_LineAlignment)
                           : -1;
    const int dataFormat = MxUtility::GetDmaDataFormat(sdi.m_PixelFormat);
    const int code = props.GetVidStd().m_VidStd;
    const int linkStd = props.GetLinkStd();
    std::vector<int> links;
    if (IsVidStd4Link(code) && (linkStd == 0 || linkStd == 2 || linkStd == 3))
        links = {0, 1, 2, 3};
    else if (IsVidStd4Link(code))
        links = {0};
    else
        links = {-1};
    const int start = sdi.m_StartLine;
    const int count = MxOutpResolveCount(start, sdi.m_NumLines, lines);
    for (const int link : links) {
        std::vector<std::pair<int, int>> pieces;
        // For a whole frame, the lines before and after the range become pieces of their own,
        // ahead of the range itself. With 1125 lines, start 10 and count 100, the pieces are 1 to
        // 9, 110 to 1125 (1016 lines) and 10 to 109. The two tests keep empty pieces out.
        if (whole && start > 1)
            pieces.emplace_back(1, start - 1);
        if (whole && start + count - 1 < lines)
            pieces.emplace_back(start + count, lines - (start + count) + 1);
        pieces.emplace_back(start, count);
        for (const auto& [first, n] : pieces) {
            MxActionDma* dma = MakeRawDma(props, link, 0, stride, dataFormat, first, n);
            if (dma == nullptr)
                return KVAPI_E_INTERNAL;
            actions.push_back(dma);
        }
    }
    return KVAPI_OK;
}

// Splits a picture of 2 * L lines over four links that carry L lines each. In the square division
// links 0 and 1 hold the upper half and links 2 and 3 the lower one; otherwise each link takes
// part in the whole height and two picture lines share one link line.
KVAPI_RESULT MxOutpDma::Add4LinkTransfers(const MxVidStdPropsSdi& props, const MxRowConfig& config, bool whole,
                                          const std::vector<MxAction*>& inputs, std::vector<MxAction*>& actions) const
{
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const KvMxVideoConfig& v = config.m_Video;
    const int L = geo.GetNumVideoLines(1);
    int f = v.m_StartLine1;
    int count = MxOutpResolveCount(f, v.m_NumLines1, 2 * L);
    // Start 1 with count 0 makes the fill code below cover all lines of all links, as no
    // configured range is left to spare.
    if (!v.m_Enable && whole) {
        f = 1;
        count = 0;
    }
    const bool square = props.GetLinkStd() == KVAPI_VIDLNK_4K_SMPTE425B;
    auto fill = [&](std::initializer_list<int> links, int first, int last) -> KVAPI_RESULT {
        for (const int link : links)
            if (const KVAPI_RESULT r = AddFillPiece(props, 1, link, first, last, inputs, actions); KvapiFailed(r))
                return r;
        return KVAPI_OK;
    };
    if (whole) {
        KVAPI_RESULT r = KVAPI_OK;
        if (square) {
            if (f >= 2 && !KvapiFailed(r))
                r = fill({0, 1}, 1, std::min(L, f - 1));
            if (f - 1 > L && !KvapiFailed(r))
                r = fill({2, 3}, 1, f - 1 - L);
            if (f + count <= L && !KvapiFailed(r))
                r = fill({0, 1}, f + count, L);
            if (f + count <= 2 * L && !KvapiFailed(r))
                r = fill({2, 3}, std::max(1, f + count - L), L);
        } else {
            if (f >= 2 && !KvapiFailed(r))
                r = fill({0, 1, 2, 3}, 1, f / 2);
            if (f + count <= 2 * L && !KvapiFailed(r))
                r = fill({0, 1, 2, 3}, (f + count + 1) / 2, L);
        }
        if (KvapiFailed(r))
            return r;
    }
    if (v.m_Enable && count >= 1) {
        const int dataFormat = MxUtility::GetDmaDataFormat(MxOutp4LinkDmaFormat(v.m_PixelFormat, geo.Is3g()));
        const int base = geo.GetFirstVideoLine(1);
        auto link = [&](std::initializer_list<int> links, int first, int n) -> KVAPI_RESULT {
            for (const int k : links) {
                MxActionDma* dma = MakeVideoDma(props, 1, k, base + first - 1, n, dataFormat, 1, -1, 0);
                if (dma == nullptr)
                    return KVAPI_E_INTERNAL;
                actions.push_back(dma);
            }
            return KVAPI_OK;
        };
        KVAPI_RESULT r = KVAPI_OK;
        if (square) {
            if (f <= L)
                r = link({0, 1}, f, std::min(count, L - f + 1));
            if (f + count - 1 > L && !KvapiFailed(r))
                r = link({2, 3}, std::max(1, f - L), f + count - 1 - L - std::max(1, f - L) + 1);
        } else {
            r = link({0, 1, 2, 3}, (f + 1) / 2, count / 2);
        }
        if (KvapiFailed(r))
            return r;
    }
    const KvMxAuxConfig& a = config.m_Aux;
    // Ancillary data goes out on all four links or on none. A whole frame requires it even when
    // audio and auxiliary data are disabled.
    const bool anc = (a.m_Enable && (a.m_Anc.m_Mode != 2 || a.m_VidIndex.m_Mode != 2 || a.m_Vitc.m_Mode != 2)) ||
                     config.m_Audio.m_Enable || whole;
    if (anc)
        for (int k = 0; k < 4; ++k)
            if (const KVAPI_RESULT r = AddAncTransfers(geo, k, false, actions); KvapiFailed(r))
                return r;
    return KVAPI_OK;
}

// Appends the transfers of one frame to actions and returns at the first error. A disabled
// configuration adds nothing, and an unresolved one is resolved in place, so the caller's config
// changes. Raw output and four-link standards have their own paths; the rest combines video, VBI
// lines and one ancillary step. inputActions serves only to choose the format of fill pieces.
KVAPI_RESULT MxOutpDma::BuildFrameTransfers(MxFrameImpl& frame, MxRowConfig& config, std::vector<MxAction*>& actions,
                                            bool wholeFrame, std::vector<MxAction*> inputActions)
{
    if (!config.m_Enable)
        return KVAPI_OK;
    const MxVidStdPropsSdi& props = frame.m_Props;
    if (!config.IsResolved())
        config.Resolve(props);
    if (config.m_Raw.m_Enable)
        return AddRawTransfers(props, config, wholeFrame, actions);
    if (IsVidStd4Link(props.GetVidStd().m_VidStd))
        return Add4LinkTransfers(props, config, wholeFrame, inputActions, actions);
    if (config.m_Video.m_Enable || wholeFrame)
        if (const KVAPI_RESULT r = AddVideoTransfers(props, config, wholeFrame, inputActions, actions); KvapiFailed(r))
            return r;
    const KvMxAuxConfig& a = config.m_Aux;
    bool needed = config.m_Audio.m_Enable;
    bool always = false;
    if (a.m_Enable) {
        if (const KVAPI_RESULT r = AddVbiTransfers(props, config, actions); KvapiFailed(r))
            return r;
        if (a.m_Anc.m_Mode != 2 || a.m_VidIndex.m_Mode != 2)
            needed = true;
        if (props.GetVidStd().m_VidStd == KVAPI_VIDSTD_625I50 && a.m_Teletext.m_Mode == 0)
            needed = true;
        always = a.m_Vitc.m_Mode != 2;
    }
    if (always || needed || wholeFrame)
        return AddAncTransfers(props.GetFrameProps(), 0, false, actions);
    return KVAPI_OK;
}

// Chooses the number of worker threads from the video standard, with the CPU list as a guide
// capped at 8. Four-link standards take one per listed CPU, or 3 without a list. The 1080P50 to
// 1080P60B codes take at most 2, so a list of six CPUs still gives 2. Other standards use a single
// worker whatever the list says.
int MxChooseNumWorkers(const KvMxThreadSettings& settings, int vidStd)
{
    const int cpus = int(std::min<size_t>(settings.m_Cpus.size(), 8));
    if (IsVidStd4Link(vidStd))
        return cpus > 0 ? cpus : 3;
    if (vidStd >= KVAPI_VIDSTD_1080P50 && vidStd <= KVAPI_VIDSTD_1080P60B)
        return cpus > 0 ? std::min(cpus, 2) : 2;
    return 1;
}

MxOutpEncode::MxOutpEncode() = default;

MxOutpEncode::~MxOutpEncode()
{
    StopThreads();
}

void MxOutpEncode::Init()
{
    m_pProcess = nullptr;
    m_Index = -1;
}

void MxOutpEncode::SetProcess(IMxEngine* process, int index)
{
    m_pProcess = process;
    m_Index = index;
}

// Creates the workers with the engine's processing settings, or defaults without an engine. The
// build states are allocated before the first thread starts, so a worker finds them in place.
// SetProcess has to come first, because each worker keeps the engine pointer it is given here.
KVAPI_RESULT MxOutpEncode::StartThreads(int numThreads)
{
    m_NumThreads = numThreads;
    m_pBuildStates = std::make_unique<std::vector<MxAncBuildState>>(4);
    static const KvMxProcessOptions kDefaultEncodeOptions;
    const KvMxThreadSettings& settings =
        (m_pProcess != nullptr ? m_pProcess->GetProcessOptions() : kDefaultEncodeOptions).m_ProcThreads;
    for (int i = 0; i < numThreads; ++i) {
        m_EncodeThreadList.push_back(std::make_unique<MxThreadOutpEncode>(m_pProcess, this, i));
        if (const KVAPI_RESULT r = m_EncodeThreadList.back()->Start(settings); KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

// Builds a new set of states, one per sub-image and at least one, and swaps it in only when all
// are configured. The old set is freed by that swap, so no worker may be using it during this
// call.
void MxOutpEncode::RebuildAncBuildStates(const MxVidStdPropsSdi& props, const MxRowConfig* config)
{
    auto states = std::make_unique<std::vector<MxAncBuildState>>(size_t(std::max(props.GetNumSubImages(), 1)));
    for (size_t i = 0; i < states->size(); ++i)
        (void)MxAncBuilder::Configure((*states)[i], props, config, int(i), true);
    m_pBuildStates = std::move(states);
}

void MxOutpEncode::StartEncode(MxFrameImpl& frame)
{
    // The count is set before any worker gets the frame. A fast worker could otherwise finish and
    // count down before the total was there.
    m_NumPendingEncodes.exchange(int32_t(m_EncodeThreadList.size()));
    for (auto& t : m_EncodeThreadList)
        t->SetWork(&frame);
}

void MxOutpEncode::OnEncodeDone()
{
    // fetch_sub returns the value before the subtraction, so only the worker that finds 1 is the
    // last. With three workers the calls see 3, 2 and 1, and just the third posts the message.
    if (m_NumPendingEncodes.fetch_sub(1) != 1 || m_pProcess == nullptr)
        return;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kEncodeDone;
    msg.m_Index = m_Index;
    m_pProcess->PostControlMessage(msg);
}

KVAPI_RESULT MxOutpEncode::StopThreads()
{
    // All workers are stopped before any is destroyed, since they hold a pointer to this object
    // and share its state. Calling this again with an empty list does nothing.
    for (auto& t : m_EncodeThreadList)
        t->Stop();
    m_EncodeThreadList.clear();
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
