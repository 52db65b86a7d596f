/*
 * Takes a stage from its ports to a started channel and checks row configurations against it.
 * Prepare calls SetPorts when needed, which finds a standard and passes it to SetVidStd; that
 * fills m_Props, the shared state the configuration checks compute from. CheckConfig therefore
 * refuses to go on without a valid standard, then calls the check of each enabled part and returns
 * the first failure. Channel setup, threads and auxiliary details are left to the derived stages,
 * as are changes of m_State, which is read but not set here.
 */
#include "Matrix/MxRowStage.h"

#include "Device/Core/Device.h"
#include "KvMxFramePieceProps.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi {

namespace {

// -1 passes at once; other values must be a power of two from 1 to the maximum. Clearing the
// lowest set bit of a power of two leaves 0: 64 & 63 is 0 and passes, 48 & 47 is 32 and fails.
bool StageAlignmentOk(int alignment, int maximum)
{
    if (alignment == -1)
        return true;
    return alignment >= 1 && alignment <= maximum && (alignment & (alignment - 1)) == 0;
}

bool StageValueAbove2(int value)
{
    // The cast turns negatives into large numbers, -1 into 4294967295, so one comparison leaves
    // just 0, 1 and 2.
    return uint32_t(value) > 2;
}

} // namespace

// The handler calls OnMessage, which is pure virtual here, so a derived stage must have ended its
// thread before its own destructor finishes.
MxRowStage::MxRowStage(const std::string& name, MxProcess* owner, bool isInput)
    : MxThreadWithMsgLoop(name, [this](ThreadMessage& m) { OnMessage(m); }, kMaxQueue)
    , m_pOwner(owner)
    , m_Props(KvVideoStandard(), -1)
    , m_IsInput(isInput)
{
}

MxRowStage::~MxRowStage() = default;

KVAPI_RESULT MxRowStage::Stop()
{
    // Unprepare has to wait until StopThreads has returned. Both results are dropped, and the
    // message loop's own Stop is not called, so StopThreads has to end that loop.
    StopThreads();
    Unprepare();
    return KVAPI_OK;
}

int MxRowStage::GetMaxPortValue() const
{
    int best = -1;
    for (const MxPhysPort& p : m_Ports.m_Ports)
        if (p.m_Value1 > best)
            best = p.m_Value1;
    return best;
}

KVAPI_RESULT MxRowStage::Prepare()
{
    m_Profile.Reset();
    // A single port with a valid standard keeps it; several ports are evaluated again on each
    // call.
    if (!m_Props.IsValid() || m_Ports.m_Ports.size() > 1) {
        // SetVidStd writes to m_Ports, so SetPorts gets a copy that cannot change while it is
        // read.
        const MxPortData ports(m_Ports);
        const KVAPI_RESULT r = SetPorts(ports);
        if (KvapiFailed(r))
            return r;
    }
    return SetupChannel();
}

KVAPI_RESULT MxRowStage::SetPorts(const MxPortData& ports)
{
    if (ports.m_Ports.empty())
        return KVAPI_E_NOT_ATTACHED;
    // A standard already given wins, and the port is not read.
    if (ports.m_VidStd.m_VidStd != -1)
        return SetVidStd(ports.m_VidStd, ports.m_LinkStd);
    if (ports.m_Ports.size() >= 2 && ports.m_LinkStd != 2 && ports.m_LinkStd != 3)
        return KVAPI_E_NO_VIDSTD;
    KvVideoStandard detected;
    const KVAPI_RESULT r = ports.ReadPortVidStd(detected);
    if (KvapiFailed(r))
        return r;
    return SetVidStd(detected, ports.m_LinkStd);
}

KVAPI_RESULT MxRowStage::SetVidStd(const KvVideoStandard& vidStd, int linkStd)
{
    // CheckVidStd is passed just the direction and works on m_Ports, so both values must be stored
    // first.
    m_Ports.m_VidStd = vidStd;
    m_Ports.m_LinkStd = linkStd;
    const KVAPI_RESULT r = m_Ports.CheckVidStd(m_IsInput);
    if (KvapiFailed(r))
        return r;
    if (!m_Props.Init(vidStd, linkStd))
        return KVAPI_E_INVALID_VIDSTD;
    m_Profile.Init(m_Props.GetFrameRate());
    return KVAPI_OK;
}

KVAPI_RESULT MxRowStage::ConfigureAndStart(const KvMxThreadSettings& settings, int a, int b)
{
    if (m_State == 2)
        return KVAPI_E_STARTED;
    // States 1 and 3 skip Configure: a stopped stage goes straight to StartThreads, and a and b
    // are ignored.
    if (m_State == 0) {
        const KVAPI_RESULT r = Configure(a, b);
        if (KvapiFailed(r))
            return r;
    }
    const KVAPI_RESULT r = StartThreads(settings);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

void MxRowStage::SetHlmClock(int64_t refFrame, const SecNsTime* time)
{
    m_RefFrame = refFrame;
    // Without a time the new frame is still stored and the earlier m_RefTime stays.
    if (time != nullptr)
        m_RefTime = *time;
}

KVAPI_RESULT MxRowStage::CheckConfig(const KvMxRowConfig& config)
{
    if (!config.m_Enable)
        return KVAPI_E_NOT_SUPPORTED;
    // The history depth sizes the frame pools: at least the current frame, and bounded.
    if (config.m_NumFrames < 1 || config.m_NumFrames > kMaxHistoryDepth)
        return KVAPI_E_CONFIG;
    if (config.m_Raw.m_Enable && (config.m_Video.m_Enable || config.m_Audio.m_Enable || config.m_Aux.m_Enable))
        return KVAPI_E_CONFIG_RAW;
    // The checks below derive their line and channel limits from m_Props, so they need a valid
    // standard.
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    KVAPI_RESULT r = KVAPI_OK;
    if (config.m_Raw.m_Enable && KvapiFailed(r = CheckRawConfig(config.m_Raw)))
        return r;
    if (config.m_Video.m_Enable && KvapiFailed(r = CheckVideoConfig(config.m_Video)))
        return r;
    if (config.m_Audio.m_Enable
        && KvapiFailed(r = CheckAudioConfig(config.m_Audio.m_Default, config.m_Audio.m_Channels)))
        return r;
    if (config.m_Aux.m_Enable && KvapiFailed(r = CheckAuxConfig(config.m_Aux)))
        return r;
    return KVAPI_OK;
}

KVAPI_RESULT MxRowStage::CheckRawConfig(const KvMxRawConfig& raw)
{
    if (raw.m_Type != 0)
        return KVAPI_E_CONFIG_RAW;
    return CheckRawSdiConfig(raw.m_Sdi);
}

KVAPI_RESULT MxRowStage::CheckRawSdiConfig(const KvMxRawSdiConfig& sdi)
{
    if (m_Props.Is4k() || m_Props.GetNumSubImages() > 1)
        return KVAPI_E_CONFIG_RAW_SDI;
    const int lines = m_Props.GetFrameProps().CountLines();
    if (sdi.m_NumLines != 0
        && (sdi.m_StartLine < 1 || sdi.m_StartLine > lines
            || (sdi.m_NumLines != -1 && int64_t(sdi.m_StartLine) + sdi.m_NumLines - 1 > lines)))
        return KVAPI_E_CONFIG_RAW_SDI;
    if (!StageAlignmentOk(sdi.m_LineAlignment, 512))
        return KVAPI_E_CONFIG_RAW_SDI;
    if (sdi.m_PixelFormat != 1 && sdi.m_PixelFormat != 2)
        return KVAPI_E_CONFIG_RAW_SDI;
    return KVAPI_OK;
}

KVAPI_RESULT MxRowStage::CheckVideoConfig(const KvMxVideoConfig& video)
{
    const KvMxVideoProps props = m_Props.GetVideoProps(video.m_PixelFormat);
    const int numFields = m_Props.GetFrameProps().IsInterlaced() ? 2 : 1;
    const int first[2] = {video.m_StartLine1, video.m_StartLine2};
    const int count[2] = {video.m_NumLines1, video.m_NumLines2};
    int fieldLines[2] = {0, 0};
    // A progressive standard gets one pass, so the second start and count are ignored. 1 << f
    // gives the field selectors 1 and 2. In a field of 540 lines, start 2 with count 540 would end
    // on 541 and is refused.
    for (int f = 0; f < numFields; f++) {
        fieldLines[f] = props.GetNumLines(1 << f);
        if (count[f] != 0
            && (first[f] < 1 || first[f] > fieldLines[f]
                || (count[f] != -1 && int64_t(first[f]) + count[f] - 1 > fieldLines[f])))
            return KVAPI_E_CONFIG_VIDEO;
    }
    if (!StageAlignmentOk(video.m_LineAlignment, 512) || !StageAlignmentOk(video.m_BufAlignment, 4096))
        return KVAPI_E_CONFIG_VIDEO;
    if (m_IsInput) {
        if (video.m_Scaling < 1 || video.m_Scaling > 3)
            return KVAPI_E_CONFIG_VIDEO;
        if (video.m_Scaling != 1)
            for (int f = 0; f < numFields; f++)
                if (count[f] != 0 && (first[f] != 1 || (count[f] != -1 && count[f] != fieldLines[f])))
                    return KVAPI_E_CONFIG_VIDEO;
        MxPixelFormatProps format;
        format.Init(video.m_PixelFormat);
        if (!format.IsValid())
            return KVAPI_E_CONFIG_VIDEO;
    } else {
        const int pf = video.m_PixelFormat;
        if (video.m_Scaling != 1 || pf < 0 || pf > 16 || pf == 3 || pf == 7 || pf == 8 || pf == 15)
            return KVAPI_E_CONFIG_VIDEO;
    }
    if (video.m_Reserved)
        return KVAPI_E_CONFIG_VIDEO;
    // Weaving needs two complete fields, so a count of 0, accepted above, fails here. The
    // alignment must be explicit too: -1 is refused.
    if (video.m_Weave) {
        if (numFields < 2 || video.m_LineAlignment <= 0)
            return KVAPI_E_CONFIG_VIDEO_WEAVE;
        for (int f = 0; f < numFields; f++)
            if (count[f] != -1 && count[f] != fieldLines[f])
                return KVAPI_E_CONFIG_VIDEO_WEAVE;
    }
    // Zero copy needs format 1 with both alignments at -1 or 1, since 0 was refused above. Output
    // needs no scaling test because its scaling already had to be 1.
    if (video.m_ZeroCopy
        && !(video.m_PixelFormat == 1 && video.m_LineAlignment <= 1 && video.m_BufAlignment <= 1
             && (!m_IsInput || video.m_Scaling == 1)))
        return KVAPI_E_CONFIG_VIDEO_ZEROCOPY;
    return KVAPI_OK;
}

KVAPI_RESULT MxRowStage::CheckAudioConfig(const KvMxAudioChannelConfig& defaults,
                                          const std::vector<KvMxAudioChannelConfig>& channels)
{
    const int n = m_Props.GetFrameProps().GetNumAudioChannels() * m_Props.GetNumSubImages();
    // Starting from the defaults means that channels not listed are checked as well. The clamp
    // keeps a negative n from becoming a huge size.
    std::vector<KvMxAudioChannelConfig> all(size_t(n > 0 ? n : 0), defaults);
    std::vector<bool> listed(all.size(), false);
    for (const KvMxAudioChannelConfig& c : channels) {
        // The range is tested first because the index is then used in listed, which catches a
        // channel given twice.
        if (c.m_Index < 0 || c.m_Index >= n || listed[size_t(c.m_Index)])
            return KVAPI_E_CONFIG_AUDIO;
        listed[size_t(c.m_Index)] = true;
        all[size_t(c.m_Index)] = c;
    }
    for (const KvMxAudioChannelConfig& c : all) {
        if (c.m_Mode < 0 || c.m_Mode > 2)
            return KVAPI_E_CONFIG_AUDIO;
        // The format counts in mode 0 or on an enabled channel; otherwise its value is ignored.
        if ((c.m_Mode == 0 || c.m_Enable) && StageValueAbove2(c.m_Format))
            return KVAPI_E_CONFIG_AUDIO;
    }
    // Mode 1 holds for a whole group of four or not at all: modes 1, 1, 1, 1 count 4 and pass, 1,
    // 1, 0, 0 count 2 and fail. Writing g + 3 avoids unsigned wrap-around on an empty list.
    for (size_t g = 0; g + 3 < all.size(); g += 4) {
        int groupKind = 0;
        for (size_t k = g; k < g + 4; k++)
            groupKind += all[k].m_Mode == 1 ? 1 : 0;
        if (groupKind != 0 && groupKind != 4)
            return KVAPI_E_CONFIG_AUDIO;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxRowStage::CheckAuxConfig(const KvMxAuxConfig& aux)
{
    if (aux.m_Type != 0)
        return KVAPI_E_CONFIG_AUX;
    return CheckAuxDetails(aux);
}

bool MxRowStage::IsLineOfField(int line, int field) const
{
    if (line == -1)
        return true;
    const MxFramePropsSdi& fp = m_Props.GetFrameProps();
    return fp.IsVbiLine(line) && fp.GetFieldOfLine(line) == field;
}

// An empty list passes; -1 has no special meaning here and fails.
bool MxRowStage::AreLinesInFrame(const std::vector<int>& lines) const
{
    const int n = m_Props.GetFrameProps().CountLines();
    for (int line : lines)
        if (line < 1 || line > n)
            return false;
    return true;
}

KVAPI_RESULT MxRowStage::CheckLineItems(const KvMxAuxConfig& aux, bool vidIndex, bool vitc) const
{
    // The second line must be -1 or positive, so 0 fails before any field lookup. When both items
    // are wrong, the video index error is the one returned.
    if (vidIndex
        && (!IsLineOfField(aux.m_VidIndex.m_Line1, 1)
            || !(aux.m_VidIndex.m_Line2 == -1 || (aux.m_VidIndex.m_Line2 > 0 && IsLineOfField(aux.m_VidIndex.m_Line2, 2)))))
        return KVAPI_E_CONFIG_AUX_VIDINDEX;
    if (vitc && (!IsLineOfField(aux.m_Vitc.m_Line1, 1) || !IsLineOfField(aux.m_Vitc.m_Line2, 2)))
        return KVAPI_E_CONFIG_AUX_VITC;
    return KVAPI_OK;
}

} // namespace Kvapi
