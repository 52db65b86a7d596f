/*
 * Turns the needs of the enabled rows into the DMA transfers that fetch a frame time, and builds
 * the graph of transforms and decoders that runs on the fetched buffers. A row is first checked
 * against the port's standard, which also selects the receive mode; Start then brings up the
 * channels before the threads. BuildFrameTransfers merges the rows and delegates to the raw,
 * four-link or per-field builder, and BuildDecodeActions later recognises those transfers by the
 * kind in their parameters. Completion returns as control messages: one when a transfer set is
 * complete, one when the last decode worker has finished.
 */
#include "Matrix/MxInpDma.h"

#include <algorithm>

#include "Channel/Sdi/HdChannel.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Channel/Sdi/HdChannelUsbMx.h"
#include "Device/Core/Device.h"
#include "KvFrameBufTrPars.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxAction4k.h"
#include "Matrix/MxActionAnc.h"
#include "Matrix/MxActionTf.h"
#include "Matrix/MxActionVbi.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/VidStdChecks.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kMxInpType786 = 786;
constexpr int kMxInpType5086 = 5086;

// These are the formats for which CheckRowConfig picks an 8-bit receive mode and which a widened
// four-link transfer replaces by format 1.
bool MxInpIs8Bit(int pixelFormat)
{
    switch (pixelFormat) {
    case 0: case 4: case 7: case 9: case 11: case 13: case 14: return true;
    default: return false;
    }
}

// Lines count from 1. A count of 0 passes with any start, and -1 means up to the last line. With a
// total of 1125, start 1121 and count 5 ends on 1125 and passes, while count 6 fails.
bool MxInpRangeOk(int start, int count, int total)
{
    if (count == 0)
        return true;
    if (start < 1 || start > total)
        return false;
    return count == -1 || (count > 0 && start + count - 1 <= total);
}

// A line of -1 passes as unset; any other line must be a VBI line and lie in the given field.
bool MxInpIsVbiLineOfField(const MxFramePropsSdi& props, int line, int field)
{
    return line == -1 || (props.IsVbiLine(line) && props.GetFieldOfLine(line) == field);
}

// Resolves the count -1: start 11 of 540 lines gives 530. The range must already have passed
// MxInpRangeOk, as nothing is checked here.
int MxInpCount(int start, int count, int total)
{
    return count == -1 ? total - start + 1 : count;
}

} // namespace

// The frame properties start as 1080i50, so there is a geometry to read before OnPortsPrepared
// sets the real one.
MxPreProcess::MxPreProcess() : MxDmaProcess(true), m_FrameProps(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}) {}

MxPreProcess::~MxPreProcess()
{
    // The USB channels are bound to the frame properties: they go first.
    StopThreads();
    // The channels are inherited while m_FrameProps belongs to this class, and C++ destroys a
    // derived class's members before its base. Left to the base destructor, a USB channel would
    // outlive the properties it is bound to.
    Reset();
}

// Puts the 1080i50 geometry back, so nothing from an earlier port remains until OnPortsPrepared
// runs.
void MxPreProcess::OnAttaching()
{
    m_FrameProps.Init(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
}

std::unique_ptr<HdChannel> MxPreProcess::MakeChannel(Device& device)
{
    // Type numbers 700 to 799 get the USB channel, which works on this object's m_FrameProps;
    // other devices get the PCIe channel.
    if (device.TypeNumber() >= 700 && device.TypeNumber() <= 799)
        return std::make_unique<HdChannelUsbMx>(m_FrameProps);
    return std::make_unique<HdChannelPcie>(false);
}

// Judged by the first channel alone, and false while there are no channels.
bool MxPreProcess::IsUsb() const
{
    return !m_Channels.empty() && dynamic_cast<const HdChannelUsbMx*>(m_Channels[0].get()) != nullptr;
}

KVAPI_RESULT MxPreProcess::PrepareVidStd()
{
    return MxDmaProcess::PrepareVidStd();
}

// Translates the row's standard and link standard into the standard that a single link carries.
// For a four-link row m_FrameProps therefore describes one link, not the whole picture.
KVAPI_RESULT MxPreProcess::OnPortsPrepared()
{
    int linkCode = -1, linkOfLink = -1;
    if (KvapiFailed(VideoStandardToLinkStandard(m_PortData.m_VidStd, m_PortData.m_LinkStd, &linkCode, &linkOfLink)))
        return KVAPI_E_INTERNAL;
    // One link's geometry.
    if (!m_FrameProps.Init(KvVideoStandard{linkCode, m_PortData.m_VidStd.m_Variant}))
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

// Only the first channel is switched; without channels the call does nothing.
void MxPreProcess::SetRxMode(int mode)
{
    if (!m_Channels.empty())
        m_Channels[0]->SetRxMode(mode, nullptr);
}

// Besides checking, this switches the receive mode as soon as the raw or video part has passed.
// The audio and auxiliary checks come after that, so a row refused there has already changed the
// mode.
KVAPI_RESULT MxPreProcess::CheckRowConfig(const KvMxRowConfig& config)
{
    if (!config.m_Enable)
        return KVAPI_E_NOT_SUPPORTED;
    // Raw capture excludes audio, auxiliary data and video within the same row. Separate rows may
    // still mix them, which BuildFrameTransfers handles by widening the raw transfer.
    if (config.m_Raw.m_Enable && (config.m_Audio.m_Enable || config.m_Aux.m_Enable || config.m_Video.m_Enable))
        return KVAPI_E_CONFIG;
    const MxVidStdPropsSdi props(m_PortData.m_VidStd, m_PortData.m_LinkStd);
    if (!props.IsValid())
        return KVAPI_E_INVALID_VIDSTD;
    const MxFramePropsSdi& geo = props.GetFrameProps();
    if (config.m_Raw.m_Enable) {
        const KvMxRawSdiConfig& sdi = config.m_Raw.m_Sdi;
        if (config.m_Raw.m_Type != 0 || !MxInpRangeOk(sdi.m_StartLine, sdi.m_NumLines, geo.GetNumLines()) ||
            !MxIsAlignment(sdi.m_LineAlignment, 512) || (sdi.m_PixelFormat != 1 && sdi.m_PixelFormat != 2))
            return KVAPI_E_CONFIG;
        SetRxMode(kRxRaw);
    }
    const KvMxAuxConfig& a = config.m_Aux;
    bool anc = config.m_Audio.m_Enable ||
               (a.m_Enable && a.m_Type == 0 &&
                (a.m_DecodeAll || a.m_Anc.m_Enable || a.m_VidIndex.m_Enable || a.m_Teletext.m_Enable));
    if (a.m_Enable && a.m_Type == 0 && (a.m_Vitc.m_Enable || a.m_RawVbi.m_Enable))
        anc = true;
    if (config.m_Video.m_Enable) {
        const KvMxVideoConfig& v = config.m_Video;
        // A four-link picture is twice as high as one link's geometry, so 1080 lines per link
        // allow ranges up to 2160.
        const int pictureLines = IsVidStd4Link(m_PortData.m_VidStd.m_VidStd) ? 2 : 1;
        auto fieldOk = [&](int start, int count, int field) {
            // The argument is a field mask: field 1 gives 1 and field 2 gives 2.
            const int total = geo.GetNumVideoLines(1 << (field - 1)) * pictureLines;
            if (count == 0)
                return true;
            if (!MxInpRangeOk(start, count, total))
                return false;
            // Scaling needs the full field. A partial range passes only with scaling 1; a count of
            // 0 was accepted above whatever the scaling.
            return v.m_Scaling == 1 || (start == 1 && (count == -1 || count == total));
        };
        const int pf = v.m_PixelFormat;
        // The second field's range is checked only for interlaced standards, so its values do not
        // matter otherwise. Pixel formats run from 0 to 16 without 3 and 15.
        if (v.m_Scaling < 1 || v.m_Scaling > 3 || !fieldOk(v.m_StartLine1, v.m_NumLines1, 1) ||
            (geo.IsInterlaced() && !fieldOk(v.m_StartLine2, v.m_NumLines2, 2)) ||
            !MxIsAlignment(v.m_LineAlignment, 512) || !MxIsAlignment(v.m_BufAlignment, 4096) || pf < 0 ||
            pf > 16 || pf == 3 || pf == 15 || v.m_Reserved)
            return KVAPI_E_CONFIG;
        const bool is8 = MxInpIs8Bit(pf);
        SetRxMode(anc ? (is8 ? kRxVideo8Anc : kRxVideoAnc) : (is8 ? kRxVideo8 : kRxVideo));
    } else if (anc) {
        // ANC data without video has no pixel format to choose by and takes the 8-bit mode with
        // ANC.
        SetRxMode(kRxVideo8Anc);
    }
    if (config.m_Audio.m_Enable) {
        // With a link standard set, the channel count of the geometry is multiplied by four, so 16
        // becomes 64.
        const int n = geo.GetNumAudioChannels() * (m_PortData.m_LinkStd != -1 ? 4 : 1);
        if (!MxAudioChannelsValid(config.m_Audio, n))
            return KVAPI_E_CONFIG;
    }
    if (a.m_Enable) {
        if (a.m_Type != 0 || a.m_Anc.m_Mode > 2 || a.m_VidIndex.m_Mode > 2 || a.m_Wss.m_Mode > 2 ||
            a.m_Line21.m_Mode > 2 || a.m_Teletext.m_Mode > 2 || a.m_Vitc.m_Mode > 2 || a.m_RawVbi.m_Mode > 2)
            return KVAPI_E_CONFIG;
        // Both items name one line per field, so m_Line1 must lie in field 1 and m_Line2 in field
        // 2 unless they are -1.
        for (const KvMxAuxLineItemConfig* item : {&a.m_VidIndex, &a.m_Vitc})
            if (item->m_Enable && (!MxInpIsVbiLineOfField(geo, item->m_Line1, 1) ||
                                   !MxInpIsVbiLineOfField(geo, item->m_Line2, 2)))
                return KVAPI_E_CONFIG;
    }
    return KVAPI_OK;
}

void MxPreProcess::StopOwnThreads()
{
    if (m_pIntThread != nullptr) {
        m_pIntThread->Stop();
        m_pIntThread.reset();
    }
    // The workers are all stopped before the list is cleared, so none is destroyed while another
    // still runs. Clearing also lets a later Start fill the list afresh.
    for (auto& t : m_DecodeThreadList)
        t->Stop();
    m_DecodeThreadList.clear();
}

// The channels start first, then the thread objects are created, and only then do the threads run,
// in the order interrupt, DMA, decode. An error returns at once and leaves the earlier steps in
// place.
KVAPI_RESULT MxPreProcess::Start(int numRows, int numDecodeThreads)
{
    if (numRows != 1)
        return KVAPI_E_NOT_SUPPORTED;
    for (auto& c : m_Channels)
        if (const KVAPI_RESULT r = c->Start(0, 0, 0, 0, 0, 0, 0); KvapiFailed(r))
            return r;
    m_pIntThread = std::make_unique<MxThreadInpInt>(m_pProcess, m_Index);
    std::vector<HdChannel*> channels;
    // The interrupt thread gets plain pointers; m_Channels keeps ownership, so the channels must
    // outlive that thread.
    for (auto& c : m_Channels)
        channels.push_back(c.get());
    m_pIntThread->SetChannels(std::move(channels));
    CreateDmaThreads();
    // At least one worker is needed even when 0 is asked for, because the decode-done message is
    // posted by a worker.
    m_NumDecodeThreads = std::max(numDecodeThreads, 1);
    for (int i = 0; i < m_NumDecodeThreads; ++i)
        m_DecodeThreadList.push_back(std::make_unique<MxThreadInpDecode>(m_pProcess, this, i));
    // Without a process the default options supply the thread settings.
    static const KvMxProcessOptions kDefaultInputOptions;
    const KvMxProcessOptions& options = m_pProcess != nullptr ? m_pProcess->GetProcessOptions() : kDefaultInputOptions;
    if (const KVAPI_RESULT r = m_pIntThread->Start(options.m_DmaThreads); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = StartDmaThreads(options.m_DmaThreads); KvapiFailed(r))
        return r;
    for (auto& t : m_DecodeThreadList)
        if (const KVAPI_RESULT r = t->Start(options.m_ProcThreads); KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

// Replaces the whole vector, so pointers to single states taken earlier become invalid, while the
// vector's address from GetAncParseStates stays good. There is at least one state even for a count
// of 0.
void MxPreProcess::ResetAncParseStates(int numSubImages)
{
    m_AncParseStates = std::vector<MxAncParseState>(size_t(std::max(numSubImages, 1)));
}

void MxPreProcess::StartDecode(MxFrameImpl& frame)
{
    // The count must be set before the first SetWork. A quick worker could otherwise report done
    // against an old count, and the message would come too early or not at all.
    m_NumPendingDecodes.exchange(int32_t(m_DecodeThreadList.size()));
    for (auto& t : m_DecodeThreadList)
        t->SetWork(&frame);
}

void MxPreProcess::OnDecodeDone()
{
    // fetch_sub returns the value before the subtraction. With three workers the calls see 3, 2
    // and 1, so exactly the last one goes on, in whatever order they finish.
    if (m_NumPendingDecodes.fetch_sub(1) != 1 || m_pProcess == nullptr)
        return;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kDecodeDone;
    msg.m_Index = m_Index;
    m_pProcess->PostControlMessage(msg);
}

void MxPreProcess::OnTransferDone(uint64_t)
{
    // CompleteTransfer runs first, even without a process, so the bookkeeping is done in either
    // case. No message goes out until it returns true.
    if (!CompleteTransfer() || m_pProcess == nullptr)
        return;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kInpDmaDone;
    msg.m_Index = m_Index;
    m_pProcess->PostControlMessage(msg);
}

namespace {

// A transform from a transfer's buffer into a frame buffer, after the transfer; it shares
// the transfer's memory when it may, else takes its own from the frame.
MxActionTf* MxInpTransform(IMxFrame& frame, MxAction* dma, MxDataBuf* target, bool ownMemory)
{
    auto* tf = new MxActionTf;
    // Source and target are set before Prepare, and the pass-through question is asked only after
    // it. The prerequisite keeps the transform from running before its transfer has filled the
    // source.
    tf->SetSource(dma->m_pBuf);
    tf->SetBuffer(target);
    tf->m_Prereqs.push_back(dma);
    tf->Prepare(frame);
    // The order of the tests matters: RegisterSourceUse is reached only when sharing is wanted and
    // possible, so no use is registered for a transform that copies. A shared target is marked
    // allocated because it gets no memory of its own.
    if (!ownMemory && tf->IsPassThrough() && tf->RegisterSourceUse(1)) {
        tf->m_Shared = true;
        tf->ShareMemory();
        target->MarkAllocated();
    } else {
        tf->AllocBuffer(frame);
    }
    return tf;
}

const KvFrameBufTrPars* MxInpParsOf(const MxAction* a)
{
    // The kind test makes the static_cast valid. Callers must expect null and skip such actions.
    if (a == nullptr || a->m_Kind != MxAction::kDma)
        return nullptr;
    return static_cast<const MxActionDma*>(a)->m_pTrPars.get();
}

} // namespace

// Goes over the input transfers separately for raw, video and ANC, picking them by parameter kind.
// Raw transforms and ANC work go to the first list, video and four-link combining to the last.
// With a single list both are the same; with several, prerequisites keep the order across lists.
KVAPI_RESULT MxPreProcess::BuildDecodeActions(MxFrameImpl& frame, MxRowConfig& config,
                                              std::vector<std::vector<MxAction*>>& lists)
{
    if (lists.empty())
        return KVAPI_E_INTERNAL;
    MxDecData* dec = frame.m_pDecData;
    // A frame without decode data or input transfers is no error; it simply gets no actions.
    if (dec == nullptr || frame.m_pInputDma == nullptr)
        return KVAPI_OK;
    std::vector<MxAction*>& first = lists.front();
    std::vector<MxAction*>& last = lists.back();
    const std::vector<MxAction*>& transfers = frame.m_pInputDma->m_Actions;
    const MxFramePropsSdi& geo = frame.m_Props.GetFrameProps();
    const int code = frame.m_Props.GetVidStd().m_VidStd;
    const bool fourLink = IsVidStd4Link(code);
    const bool sd = geo.IsSd();

    if (config.m_Raw.m_Enable) {
        MxActionCombine4kRaw* combine = nullptr;
        for (MxAction* a : transfers) {
            const KvFrameBufTrPars* p = MxInpParsOf(a);
            if (p == nullptr || p->m_Kind != KvFrameBufTrPars::kRaw || dec->m_pRaw == nullptr)
                continue;
            // The four link buffers make one picture, so a single combine action is created at the
            // first link and waits for each transfer added to it.
            if (fourLink) {
                if (combine == nullptr) {
                    combine = new MxActionCombine4kRaw(dec->m_pRaw);
                    last.push_back(combine);
                }
                combine->AddSource(static_cast<MxDataBufRawSdi*>(a->m_pBuf));
                combine->m_Prereqs.push_back(a);
            } else {
                first.push_back(MxInpTransform(frame, a, dec->m_pRaw, false));
            }
        }
        // Prepare comes after the loop, when the combine action knows its sources.
        if (combine != nullptr)
            combine->Prepare(frame);
    }

    const KvMxAuxConfig& aux = config.m_Aux;
    bool wss = false, line21 = false;
    if (aux.m_Enable) {
        if (aux.m_DecodeAll) {
            wss = sd;
            line21 = code == KVAPI_VIDSTD_525I59_94;
        } else if (aux.m_Wss.m_Enable) {
            wss = sd;
            line21 = aux.m_Line21.m_Enable && code == KVAPI_VIDSTD_525I59_94;
        } else if (aux.m_Line21.m_Enable) {
            line21 = code == KVAPI_VIDSTD_525I59_94;
        }
    }
    if (aux.m_Enable || config.m_Video.m_Enable) {
        MxActionCombine4k* combine = nullptr;
        for (MxAction* a : transfers) {
            const KvFrameBufTrPars* p = MxInpParsOf(a);
            if (p == nullptr || p->m_Kind != KvFrameBufTrPars::kVideo)
                continue;
            const auto& v = static_cast<const KvFrameBufTrParsVideo&>(*p);
            auto* src = static_cast<MxDataBufVideo*>(a->m_pBuf);
            if (fourLink) {
                if (dec->m_pVideo[0] == nullptr || !config.m_Video.m_Enable)
                    continue;
                if (combine == nullptr) {
                    combine = new MxActionCombine4k(dec->m_pVideo[0]);
                    last.push_back(combine);
                }
                combine->AddSource(src);
                combine->m_Prereqs.push_back(a);
                continue;
            }
            const int field = v.m_Field == 2 ? 2 : 1;
            const int fi = field - 1;
            const int activeFirst = v.m_StartLine - geo.GetFirstVideoLine(field) + 1;
            const int activeLast = activeFirst + v.m_NumLines - 1;
            if (activeFirst == 1 && wss && dec->m_pWss[fi] != nullptr) {
                // The decoder's buffer takes its own memory, so this transform registers no use of
                // the transfer's memory. The video transform further down may still share it.
                MxActionTf* tf = MxInpTransform(frame, a, dec->m_pWss[fi], true);
                last.push_back(tf);
                auto* d = new MxActionWssDec(field == 1 ? &frame.m_Wss1 : &frame.m_Wss2);
                d->SetBuffer(dec->m_pWss[fi]);
                d->m_Prereqs.push_back(tf);
                last.push_back(d);
            }
            if ((activeFirst == 1 || activeFirst == 2) && activeLast > 2 && line21 && dec->m_pLine21[fi] != nullptr) {
                MxActionTf* tf = MxInpTransform(frame, a, dec->m_pLine21[fi], true);
                last.push_back(tf);
                auto* d = new MxActionLine21Dec(field == 1 ? &frame.m_Line21_1 : &frame.m_Line21_2);
                d->SetBuffer(dec->m_pLine21[fi]);
                d->m_Prereqs.push_back(tf);
                last.push_back(d);
            }
            if (dec->m_pVideo[fi] != nullptr)
                last.push_back(MxInpTransform(frame, a, dec->m_pVideo[fi], false));
        }
        if (combine != nullptr)
            combine->Prepare(frame);
    }

    // Remembered so that the audio post-processing can wait for them.
    std::vector<MxAction*> ancDecoders;
    for (MxAction* a : transfers) {
        const KvFrameBufTrPars* p = MxInpParsOf(a);
        if (p == nullptr || p->m_Kind != KvFrameBufTrPars::kAnc2)
            continue;
        const auto* src = dynamic_cast<const MxDataBufAnc*>(a->m_pBuf);
        if (src == nullptr)
            continue;
        auto* anc = new MxDataBufAnc;
        const KVAPI_RESULT r = anc->ConfigureLike(*src, sd ? 2 : 12, src->m_IncludeSav);
        if (KvapiFailed(r)) {
            anc->Release();
            return r;
        }
        MxActionTf* tf = MxInpTransform(frame, a, anc, false);
        // Gives up the local reference; from here the buffer is reached through the transform.
        anc->Release();
        first.push_back(tf);
        MxActionAncDec* decode = MxActionAncDec::Create(frame);
        // Without a decoder the transform stays in the list and the loop moves on to the next
        // transfer.
        if (decode == nullptr)
            continue;
        decode->SetBuffer(tf->m_pBuf);
        decode->m_Prereqs.push_back(tf);
        first.push_back(decode);
        ancDecoders.push_back(decode);
    }
    if (config.m_Audio.m_Enable) {
        auto* post = new MxActionAudioPostProc;
        // Audio post-processing depends on every ANC decoder collected above, so it sees the
        // packets of all links.
        post->m_Prereqs = ancDecoders;
        first.push_back(post);
    }
    return KVAPI_OK;
}

// Forms the union of what the enabled rows need, so one set of transfers serves them all. Null and
// disabled rows are skipped, and unresolved ones are resolved here, which changes the
// configuration objects despite the const method.
MxPreProcess::Needs MxPreProcess::MergeRows(const MxVidStdPropsSdi& props,
                                            const std::vector<MxRowConfig*>& configs) const
{
    Needs n;
    const MxFramePropsSdi& geo = props.GetFrameProps();
    // Frames of 525 or 625 total lines are SD; 750 or 1125 are not.
    const bool sd = geo.GetNumLines() < 626;
    const int code = props.GetVidStd().m_VidStd;
    for (MxRowConfig* c : configs) {
        if (c == nullptr || !c->m_Enable)
            continue;
        if (!c->IsResolved())
            c->Resolve(props);
        n.m_Any = true;
        if (c->m_Audio.m_Enable)
            n.m_Hanc = true;
        const KvMxAuxConfig& a = c->m_Aux;
        if (a.m_Enable) {
            if (a.m_DecodeAll) {
                n.m_Hanc = true;
                n.m_Vanc = n.m_Vanc || sd;
                n.m_Line21 = n.m_Line21 || code == KVAPI_VIDSTD_525I59_94;
            } else {
                n.m_Hanc = n.m_Hanc || a.m_Anc.m_Enable;
                if (a.m_VidIndex.m_Enable && sd)
                    n.m_Hanc = true;
                if (a.m_Wss.m_Enable && sd)
                    n.m_Vanc = true;
                if (a.m_Line21.m_Enable && code == KVAPI_VIDSTD_525I59_94)
                    n.m_Line21 = true;
                else if (a.m_Teletext.m_Enable && code == KVAPI_VIDSTD_625I50)
                    n.m_Hanc = true;
                if (a.m_Vitc.m_Enable && sd)
                    n.m_Hanc = true;
            }
        }
        if (c->m_Video.m_Enable) {
            // The first video row is copied and later ones are combined into it, with the pixel
            // format reached so far passed along. Thus the order of the rows can matter.
            n.m_VideoConfig = n.m_Video ? CombineVideoConfigs(n.m_VideoConfig, c->m_Video, n.m_VideoConfig.m_PixelFormat)
                                        : c->m_Video;
            n.m_Video = true;
        }
        if (c->m_Raw.m_Enable) {
            n.m_RawConfig = n.m_Raw ? CombineRawSdiConfigs(n.m_RawConfig, c->m_Raw.m_Sdi) : c->m_Raw.m_Sdi;
            n.m_Raw = true;
        }
    }
    return n;
}

KVAPI_RESULT MxPreProcess::AddRawTransfers(const MxVidStdPropsSdi& props, const KvMxRawSdiConfig& raw,
                                           std::vector<MxAction*>& actions) const
{
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const int type = m_Channels.empty() ? -1 : m_Channels[0]->GetTypeNumber();
    // Type 786 gets format 1 in place of 2, and below it gets no explicit stride.
    const int format = raw.m_PixelFormat == 2 && type == kMxInpType786 ? 1 : raw.m_PixelFormat;
    const int stride = raw.m_LineAlignment != -1 && type != kMxInpType786
                           ? MxUtility::GetLineSize(format, false, geo.GetNumSymsPerLine() / 2, raw.m_LineAlignment)
                           : -1;
    const int code = props.GetVidStd().m_VidStd;
    const int linkStd = props.GetLinkStd();
    // Link -1 stands for a single transfer not tied to a link. Four-link standards with link
    // standard 0, 2 or 3 get one transfer per link.
    std::vector<int> links = {-1};
    if (IsVidStd4Link(code) && (linkStd == 0 || linkStd == 2 || linkStd == 3))
        links = {0, 1, 2, 3};
    const int count = MxInpCount(raw.m_StartLine, raw.m_NumLines, geo.GetNumLines());
    for (const int link : links) {
        MxActionDma* dma = MakeRawDma(props, link, 0, stride, MxUtility::GetDmaDataFormat(format), raw.m_StartLine, count);
        if (dma == nullptr)
            return KVAPI_E_INTERNAL;
        actions.push_back(dma);
    }
    return KVAPI_OK;
}

// Works in three steps: settle the line range of each field, settle scaling and format for the
// device, then make one transfer per field that has lines.
KVAPI_RESULT MxPreProcess::AddVideoTransfers(const MxVidStdPropsSdi& props, const Needs& needs, bool whole,
                                             std::vector<MxAction*>& actions) const
{
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const int fields = geo.IsInterlaced() ? 2 : 1;
    KvMxVideoConfig v = needs.m_VideoConfig;
    int start[2] = {v.m_StartLine1, v.m_StartLine2};
    int count[2] = {0, 0};
    int active[2] = {geo.GetNumVideoLines(1), geo.GetNumVideoLines(2)};
    for (int f = 0; f < fields; ++f)
        count[f] = needs.m_Video ? MxInpCount(start[f], f == 0 ? v.m_NumLines1 : v.m_NumLines2, active[f]) : 0;
    int pf = v.m_PixelFormat, scaling = v.m_Scaling, align = v.m_LineAlignment;
    if (whole) {
        // The requested format is kept only if the rows already cover each field in full.
        // Otherwise the range grows and 8-bit formats give way, 4 to 5 and the others to 1, while
        // the remaining formats stay.
        bool covers = needs.m_Video;
        for (int f = 0; f < fields; ++f)
            covers = covers && start[f] == 1 && count[f] == active[f];
        if (!needs.m_Video) {
            pf = 1;
            align = -1;
        } else if (!covers) {
            if (pf == 0 || pf == 7 || pf == 9 || pf == 11 || pf == 13 || pf == 14)
                pf = 1;
            else if (pf == 4)
                pf = 5;
        }
        for (int f = 0; f < fields; ++f) {
            start[f] = 1;
            count[f] = active[f];
        }
        scaling = 1;
    } else if (needs.m_Vanc || needs.m_Line21) {
        for (int f = 0; f < fields; ++f) {
            if (needs.m_Video) {
                const int end = count[f] > 0 ? start[f] + count[f] - 1 : 0;
                start[f] = 1;
                count[f] = std::max(end, 2);
            } else {
                start[f] = 1;
                count[f] = 2;
            }
        }
        scaling = 1;
        if (!needs.m_Video) {
            pf = 7;
            align = -1;
        }
    }
    const int type = m_Channels.empty() ? -1 : m_Channels[0]->GetTypeNumber();
    const int fw = m_Channels.empty() ? -1 : m_Channels[0]->GetFirmwareVersion();
    // Type 786, and type 5086 with firmware up to 1, transfer unscaled whatever the rows asked
    // for.
    if (scaling != 1 && (type == kMxInpType786 || (type == kMxInpType5086 && fw <= 1)))
        scaling = 1;
    const bool t786 = type == kMxInpType786;
    const bool hd = props.GetVidStd().m_VidStd != KVAPI_VIDSTD_525I59_94 && props.GetVidStd().m_VidStd != KVAPI_VIDSTD_625I50;
    int dma = pf, mode = 0;
    // Splits the pixel format into a DMA format and a mode. Format 5 keeps its number with mode 3
    // on HD but becomes DMA format 1 on SD or type 786. Formats 7 and 8 use mode 1 only when
    // unscaled.
    switch (pf) {
    case 0: case 1: case 2: break;
    case 4: case 5: case 6:
        if (hd && !t786)
            mode = 3;
        else
            dma = pf - 4;
        break;
    case 7: if (scaling == 1 && !t786) mode = 1; else dma = 0; break;
    case 8: if (scaling == 1 && !t786) mode = 1; else dma = 2; break;
    case 9: case 11: case 13: case 14: dma = 0; break;
    case 10: case 12: dma = 2; break;
    case 16: dma = 1; break;
    default: break;
    }
    // Scaling 1, 2 and 3 divide the symbols per line by 2, 4 and 8, so 3840 symbols give widths of
    // 1920, 960 and 480.
    const int divisor = scaling == 2 ? 4 : scaling == 3 ? 8 : 2;
    const int stride = align != -1 && !t786 ? MxUtility::GetLineSize(dma, false, geo.GetNumSymsVideo() / divisor, align) : -1;
    for (int f = 0; f < fields; ++f) {
        if (count[f] <= 0)
            continue;
        // Turns the line within the field back into a frame line: a first video line of 21 and
        // start 3 give 23.
        MxActionDma* a = MakeVideoDma(props, f + 1, 0, geo.GetFirstVideoLine(f + 1) + start[f] - 1, count[f],
                                      MxUtility::GetDmaDataFormat(dma), scaling, stride, mode);
        if (a == nullptr)
            return KVAPI_E_INTERNAL;
        actions.push_back(a);
    }
    return KVAPI_OK;
}

// Here the requested lines are picture lines, up to 2 * L, and must be mapped to lines of the
// single links. Scaling stays 1 and no stride is set.
KVAPI_RESULT MxPreProcess::Add4LinkTransfers(const MxVidStdPropsSdi& props, const Needs& needs, bool whole,
                                             std::vector<MxAction*>& actions) const
{
    const MxFramePropsSdi& geo = props.GetFrameProps();
    const int L = geo.GetNumVideoLines(1);
    KvMxVideoConfig v = needs.m_VideoConfig;
    if (!needs.m_Video) {
        v.m_PixelFormat = 1;
        v.m_Scaling = 1;
    }
    // Without a video row the count is 0, so picture transfers are made only if the whole frame is
    // wanted.
    int f = v.m_StartLine1;
    int count = needs.m_Video ? MxInpCount(f, v.m_NumLines1, 2 * L) : 0;
    int pf = v.m_PixelFormat;
    if (whole && !(f == 1 && count == 2 * L)) {
        f = 1;
        count = 2 * L;
        if (MxInpIs8Bit(pf))
            pf = 1;
    }
    int dma = 0;
    switch (pf) {
    case 0: case 1: dma = pf; break;
    case 2: case 6: case 8: case 10: case 12: dma = geo.Is3g() ? 1 : 2; break;
    case 5: case 16: dma = 1; break;
    default: dma = 0; break;
    }
    const int dataFormat = MxUtility::GetDmaDataFormat(dma);
    const int base = geo.GetFirstVideoLine(1);
    auto link = [&](std::initializer_list<int> links, int first, int n) -> KVAPI_RESULT {
        for (const int k : links) {
            MxActionDma* a = MakeVideoDma(props, 1, k, base + first - 1, n, dataFormat, 1, -1, 0);
            if (a == nullptr)
                return KVAPI_E_INTERNAL;
            actions.push_back(a);
        }
        return KVAPI_OK;
    };
    if (count >= 1) {
        KVAPI_RESULT r = KVAPI_OK;
        // Links 0 and 1 carry the upper L lines, links 2 and 3 the lower. With L = 1080, start
        // 1000 and count 200, the first pair fetches 81 lines from 1000 and the second 119 lines
        // from 1, together 200.
        if (props.GetLinkStd() == KVAPI_VIDLNK_4K_SMPTE425B) {
            if (f <= L)
                r = link({0, 1}, f, std::min(count, L - f + 1));
            const int low = std::max(1, f - L);
            if (f + count - 1 > L && !KvapiFailed(r))
                r = link({2, 3}, low, f + count - 1 - L - low + 1);
        } else {
            r = link({0, 1, 2, 3}, (f + 1) / 2, count / 2);
        }
        if (KvapiFailed(r))
            return r;
    }
    if (needs.m_Hanc || whole)
        for (int k = 0; k < 4; ++k)
            if (const KVAPI_RESULT r = AddAncTransfers(geo, k, false, actions); KvapiFailed(r))
                return r;
    return KVAPI_OK;
}

// Raw comes first because it replaces the other transfers; four-link standards have their own
// builder; the rest gets video and ANC transfers separately. With no enabled row nothing is added,
// even if the whole frame is wanted.
KVAPI_RESULT MxPreProcess::BuildFrameTransfers(MxFrameImpl& frame, const std::vector<MxRowConfig*>& configs,
                                               std::vector<MxAction*>& actions, bool wholeFrame)
{
    const MxVidStdPropsSdi& props = frame.m_Props;
    const Needs needs = MergeRows(props, configs);
    if (!needs.m_Any)
        return KVAPI_OK;
    if (needs.m_Raw) {
        KvMxRawSdiConfig raw = needs.m_RawConfig;
        // When anything besides raw is needed, the raw transfer is the only source for it, so it
        // is widened to the full frame in format 1.
        if (needs.m_Hanc || needs.m_Vanc || needs.m_Video || needs.m_Line21 || wholeFrame) {
            raw.m_PixelFormat = 1;
            raw.m_StartLine = 1;
            raw.m_NumLines = props.GetFrameProps().GetNumLines();
        }
        if (raw.m_NumLines == 0)
            return KVAPI_OK;
        return AddRawTransfers(props, raw, actions);
    }
    if (IsVidStd4Link(props.GetVidStd().m_VidStd))
        return Add4LinkTransfers(props, needs, wholeFrame, actions);
    if (needs.m_Video || needs.m_Vanc || needs.m_Line21 || wholeFrame)
        if (const KVAPI_RESULT r = AddVideoTransfers(props, needs, wholeFrame, actions); KvapiFailed(r))
            return r;
    // The last argument is true only for USB channels with a standard that is not SD.
    if (needs.m_Hanc || wholeFrame)
        return AddAncTransfers(props.GetFrameProps(), 0, IsUsb() && !props.GetFrameProps().IsSd(), actions);
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
