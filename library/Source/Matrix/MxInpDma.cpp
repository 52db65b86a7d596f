#include "Matrix/MxInpDma.h"

#include <algorithm>

#include "Channel/Sdi/HdChannel.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Channel/Sdi/HdChannelUsbMx.h"
#include "Device/Core/Device.h"
#include "KvFrameBufTrPars.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/VidStdChecks.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kMxInpType786 = 786;
constexpr int kMxInpType5086 = 5086;

bool MxInpIs8Bit(int pixelFormat)
{
    switch (pixelFormat) {
    case 0: case 4: case 7: case 9: case 11: case 13: case 14: return true;
    default: return false;
    }
}

bool MxInpRangeOk(int start, int count, int total)
{
    if (count == 0)
        return true;
    if (start < 1 || start > total)
        return false;
    return count == -1 || (count > 0 && start + count - 1 <= total);
}

bool MxInpIsVbiLineOfField(const MxFramePropsSdi& props, int line, int field)
{
    return line == -1 || (props.IsVbiLine(line) && props.GetFieldOfLine(line) == field);
}

int MxInpCount(int start, int count, int total)
{
    return count == -1 ? total - start + 1 : count;
}

} // namespace

MxPreProcess::MxPreProcess() : MxDmaProcess(true), m_FrameProps(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}) {}

MxPreProcess::~MxPreProcess()
{
    // The USB channels are bound to the frame properties: they go first.
    StopThreads();
    Reset();
}

void MxPreProcess::OnAttaching()
{
    m_FrameProps.Init(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
}

std::unique_ptr<HdChannel> MxPreProcess::MakeChannel(Device& device)
{
    if (device.TypeNumber() >= 700 && device.TypeNumber() <= 799)
        return std::make_unique<HdChannelUsbMx>(m_FrameProps);
    return std::make_unique<HdChannelPcie>(false);
}

bool MxPreProcess::IsUsb() const
{
    return !m_Channels.empty() && dynamic_cast<const HdChannelUsbMx*>(m_Channels[0].get()) != nullptr;
}

KVAPI_RESULT MxPreProcess::PrepareVidStd()
{
    return MxDmaProcess::PrepareVidStd();
}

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

void MxPreProcess::SetRxMode(int mode)
{
    if (!m_Channels.empty())
        m_Channels[0]->SetRxMode(mode, nullptr);
}

KVAPI_RESULT MxPreProcess::CheckRowConfig(const KvMxRowConfig& config)
{
    if (!config.m_Enable)
        return KVAPI_E_NOT_SUPPORTED;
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
        const int pictureLines = IsVidStd4Link(m_PortData.m_VidStd.m_VidStd) ? 2 : 1;
        auto fieldOk = [&](int start, int count, int field) {
            const int total = geo.GetNumVideoLines(1 << (field - 1)) * pictureLines;
            if (count == 0)
                return true;
            if (!MxInpRangeOk(start, count, total))
                return false;
            return v.m_Scaling == 1 || (start == 1 && (count == -1 || count == total));
        };
        const int pf = v.m_PixelFormat;
        if (v.m_Scaling < 1 || v.m_Scaling > 3 || !fieldOk(v.m_StartLine1, v.m_NumLines1, 1) ||
            (geo.IsInterlaced() && !fieldOk(v.m_StartLine2, v.m_NumLines2, 2)) ||
            !MxIsAlignment(v.m_LineAlignment, 512) || !MxIsAlignment(v.m_BufAlignment, 4096) || pf < 0 ||
            pf > 16 || pf == 3 || pf == 15 || v.m_Reserved)
            return KVAPI_E_CONFIG;
        const bool is8 = MxInpIs8Bit(pf);
        SetRxMode(anc ? (is8 ? kRxVideo8Anc : kRxVideoAnc) : (is8 ? kRxVideo8 : kRxVideo));
    } else if (anc) {
        SetRxMode(kRxVideo8Anc);
    }
    if (config.m_Audio.m_Enable) {
        const int n = geo.GetNumAudioChannels() * (m_PortData.m_LinkStd != -1 ? 4 : 1);
        if (!MxAudioChannelsValid(config.m_Audio, n))
            return KVAPI_E_CONFIG;
    }
    if (a.m_Enable) {
        if (a.m_Type != 0 || a.m_Anc.m_Mode > 2 || a.m_VidIndex.m_Mode > 2 || a.m_Wss.m_Mode > 2 ||
            a.m_Line21.m_Mode > 2 || a.m_Teletext.m_Mode > 2 || a.m_Vitc.m_Mode > 2 || a.m_RawVbi.m_Mode > 2)
            return KVAPI_E_CONFIG;
        for (const KvMxAuxLineItemConfig* item : {&a.m_VidIndex, &a.m_Vitc})
            if (item->m_Enable && (!MxInpIsVbiLineOfField(geo, item->m_Line1, 1) ||
                                   !MxInpIsVbiLineOfField(geo, item->m_Line2, 2)))
                return KVAPI_E_CONFIG;
    }
    return KVAPI_OK;
}

void MxPreProcess::OnTransferDone(uint64_t)
{
    if (!CompleteTransfer() || m_pProcess == nullptr)
        return;
    MxControlMsg msg;
    msg.m_Type = MxControlMsg::kInpDmaDone;
    msg.m_Index = m_Index;
    m_pProcess->PostControlMessage(msg);
}

KVAPI_RESULT MxPreProcess::BuildDecodeActions(MxFrameImpl&, MxRowConfig&, std::vector<std::vector<MxAction*>>&)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

MxPreProcess::Needs MxPreProcess::MergeRows(const MxVidStdPropsSdi& props,
                                            const std::vector<MxRowConfig*>& configs) const
{
    Needs n;
    const MxFramePropsSdi& geo = props.GetFrameProps();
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
    const int format = raw.m_PixelFormat == 2 && type == kMxInpType786 ? 1 : raw.m_PixelFormat;
    const int stride = raw.m_LineAlignment != -1 && type != kMxInpType786
                           ? MxUtility::GetLineSize(format, false, geo.GetNumSymsPerLine() / 2, raw.m_LineAlignment)
                           : -1;
    const int code = props.GetVidStd().m_VidStd;
    const int linkStd = props.GetLinkStd();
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
    if (scaling != 1 && (type == kMxInpType786 || (type == kMxInpType5086 && fw <= 1)))
        scaling = 1;
    const bool t786 = type == kMxInpType786;
    const bool hd = props.GetVidStd().m_VidStd != KVAPI_VIDSTD_525I59_94 && props.GetVidStd().m_VidStd != KVAPI_VIDSTD_625I50;
    int dma = pf, mode = 0;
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
    const int divisor = scaling == 2 ? 4 : scaling == 3 ? 8 : 2;
    const int stride = align != -1 && !t786 ? MxUtility::GetLineSize(dma, false, geo.GetNumSymsVideo() / divisor, align) : -1;
    for (int f = 0; f < fields; ++f) {
        if (count[f] <= 0)
            continue;
        MxActionDma* a = MakeVideoDma(props, f + 1, 0, geo.GetFirstVideoLine(f + 1) + start[f] - 1, count[f],
                                      MxUtility::GetDmaDataFormat(dma), scaling, stride, mode);
        if (a == nullptr)
            return KVAPI_E_INTERNAL;
        actions.push_back(a);
    }
    return KVAPI_OK;
}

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

KVAPI_RESULT MxPreProcess::BuildFrameTransfers(MxFrameImpl& frame, const std::vector<MxRowConfig*>& configs,
                                               std::vector<MxAction*>& actions, bool wholeFrame)
{
    const MxVidStdPropsSdi& props = frame.m_Props;
    const Needs needs = MergeRows(props, configs);
    if (!needs.m_Any)
        return KVAPI_OK;
    if (needs.m_Raw) {
        KvMxRawSdiConfig raw = needs.m_RawConfig;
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
    if (needs.m_Hanc || wholeFrame)
        return AddAncTransfers(props.GetFrameProps(), 0, IsUsb() && !props.GetFrameProps().IsSd(), actions);
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
