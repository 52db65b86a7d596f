/*
 * Connects an ANC builder to its row and to the frame being built. Configure does the slow work
 * for a standard: the table of line flags, the audio group clocks and the payload identifiers.
 * BeginFrame and BeginFrameMemless then bind the buffer, table of contents and lists of each
 * frame, and call Configure themselves while the state is unconfigured. Lists, tables and buffers
 * that a caller leaves out are replaced by shared empty objects, so the builders can follow these
 * pointers without null checks.
 */
#include "Matrix/MxAncBuildState.h"

#include "KvapiVidStd.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/SdiVideoProps.h"

namespace Kvapi {

namespace {

// Level-B flags of progressive line `line` sit at link line line / 2 in phase 1 and at
// line / 2 + line % 2 + 562 in phase 2; line 1 of phase 1 is link line 1125.
int AncLevelBLinkLine(int line, int phase)
{
    if (phase == 2)
        return line / 2 + line % 2 + 562;
    const int l = line / 2;
    return l == 0 ? 1125 : l;
}

// A configured line below 1 means the standard's default line, none for other standards.
bool AncIsItemLine(int line, int configured, int defaultLine)
{
    // Lines count from 1, so a default of 0 matches no line.
    return line == (configured >= 1 ? configured : defaultLine);
}

} // namespace

// The objects are created once, on the first call, and shared by all states, so nothing bound to
// them belongs to one state alone.
const MxAncEmptyDefaults& GetAncEmptyDefaults()
{
    // Kept until exit: unbound states point at them.
    static const MxAncEmptyDefaults defaults{new MxDataBufAnc(), new MxAncToc(),
                                             new std::vector<MxDataBufAudio*>(),
                                             new KvFixedVector<KvMxAudioService>(),
                                             new std::vector<MxTeletextLine>()};
    return defaults;
}

MxAncBuildState::MxAncBuildState()
    : m_pAncBuf(GetAncEmptyDefaults().m_pAncBuf), m_pToc(GetAncEmptyDefaults().m_pToc),
      m_pAudioChannels(GetAncEmptyDefaults().m_pAudioChannels),
      m_pAudioServices(GetAncEmptyDefaults().m_pAudioServices),
      m_pTeletext(GetAncEmptyDefaults().m_pTeletext)
{
}

const MxAncLineFlags* MxAncBuildState::GetLineFlags(int line) const
{
    if (m_LevelB)
        line = AncLevelBLinkLine(line, m_LevelBPhase);
    if (line < 1 || size_t(line) > m_LineFlags.size())
        return nullptr;
    return &m_LineFlags[size_t(line) - 1];
}

KVAPI_RESULT MxAncBuildState::Configure(const MxVidStdPropsSdi& props, const MxRowConfig* config,
                                        int link, bool noPayloadId)
{
    if (!props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    const MxFramePropsSdi& geo = props.GetFrameProps();
    // Cleared here and set again as the last step, so a state whose tables are only partly rebuilt
    // is refused by the builders.
    m_Configured = false;
    m_Link = link < 0 ? 0 : link;
    m_LevelB = geo.Is3gLevelB();
    m_LevelBPhase = m_LevelB ? 2 : 0;
    const bool sd = geo.IsSd();

    m_AudioGroups.resize(size_t(std::max(geo.GetNumAudioGroups(), 0)));
    const auto& groups = MakeAncAudioGroupList(!sd);
    const auto& controls = MakeAncAudioControlList(!sd);
    // Each sample clock carries two symbols, one luma and one chroma.
    const int32_t clocksPerLine = geo.GetNumSymsPerLine() / 2;
    const double clocksPerSample = geo.GetSampleClocksPerAudioSample().ToDouble();
    const auto& cadence = geo.GetAudioCadence();
    // The last sample of the cadence's first frame falls one clock before its end (one line
    // and one clock in level B).
    double offset = double(clocksPerLine) * geo.CountLines()
                    - double((cadence.empty() ? 1 : cadence[0].m_NumSamples) - 1) * clocksPerSample
                    - (m_LevelB ? clocksPerLine : 0);
    offset = offset > 1.0 ? offset - 1 : 0;
    for (size_t g = 0; g < m_AudioGroups.size(); g++) {
        MxAncAudioGroupState& group = m_AudioGroups[g];
        // In level B groups 4 and up reuse the identifiers of groups 0 to 3. They do not clash,
        // because the HD builder puts them on the streams of link B.
        const size_t row = m_LevelB && g >= 4 ? g - 4 : g;
        if (row < groups.size()) {
            group.m_DataInfo = groups[row];
            group.m_ControlInfo = controls[row];
        }
        group.m_NextClock = 0;
        group.m_ClocksPerSample = clocksPerSample;
        group.m_ClocksPerLine = clocksPerLine;
        group.m_StartOffset = offset;
    }

    const int numLines = geo.CountLines();
    std::vector<MxAncLineFlags> flags(size_t(std::max(numLines, 0)));
    const int code = geo.GetVidStd().m_VidStd;
    const bool is525 = code == KVAPI_VIDSTD_525I59_94, is625 = code == KVAPI_VIDSTD_625I50;
    const bool auxOn = config != nullptr && config->m_Aux.m_Enable;
    const bool audioOn = config != nullptr && config->m_Audio.m_Enable;
    for (int i = 1; i <= numLines; i++) {
        MxAncLineFlags& f = flags[size_t(i) - 1];
        f.m_PayloadId = geo.IsSwitchingLine(i - 3) && !noPayloadId && !(auxOn && config->m_Aux.m_Reserved3);
        if (audioOn) {
            f.m_Audio = !geo.IsSwitchingLine(i - 1);
            f.m_Control = geo.IsSwitchingLine(i - 2);
        }
        if (!auxOn)
            continue;
        const KvMxAuxConfig& aux = config->m_Aux;
        // Modes other than 0 and 1 leave the flags clear, so those lines are treated like any
        // other.
        if (aux.m_VidIndex.m_Mode == 0 || aux.m_VidIndex.m_Mode == 1) {
            f.m_VidIndex1 = AncIsItemLine(i, aux.m_VidIndex.m_Line1, is525 ? 11 : is625 ? 19 : 0);
            f.m_VidIndex2 = AncIsItemLine(i, aux.m_VidIndex.m_Line2, is525 ? 274 : is625 ? 332 : 0);
        }
        if (aux.m_Vitc.m_Mode == 0 || aux.m_Vitc.m_Mode == 1) {
            f.m_Vitc1 = AncIsItemLine(i, aux.m_Vitc.m_Line1, is525 ? 11 : is625 ? 9 : 0);
            f.m_Vitc2 = AncIsItemLine(i, aux.m_Vitc.m_Line2, is525 ? 274 : is625 ? 322 : 0);
        }
        if ((aux.m_Teletext.m_Mode == 0 || aux.m_Teletext.m_Mode == 1) && is625)
            f.m_Teletext = (i >= 6 && i <= 22) || (i >= 318 && i <= 335);
    }
    if (m_LevelB) {
        // The flags so far belong to progressive lines, while GetLineFlags looks up link lines.
        // Each line is entered for both phases, and a separate table keeps converted entries from
        // being read again as input.
        std::vector<MxAncLineFlags> link(flags.size());
        const auto orInto = [&link](int linkLine, const MxAncLineFlags& f) {
            if (linkLine < 1 || size_t(linkLine) > link.size())
                return;
            MxAncLineFlags& t = link[size_t(linkLine) - 1];
            // Merged with OR because two lines, and at 1125 both phases, can reach the same link
            // line; an assignment would lose the flags of the first.
            t.m_Audio |= f.m_Audio, t.m_Control |= f.m_Control, t.m_VidIndex1 |= f.m_VidIndex1;
            t.m_VidIndex2 |= f.m_VidIndex2, t.m_PayloadId |= f.m_PayloadId, t.m_Teletext |= f.m_Teletext;
            t.m_Vitc1 |= f.m_Vitc1, t.m_Vitc2 |= f.m_Vitc2;
        };
        for (int i = 1; i <= numLines; i++) {
            orInto(AncLevelBLinkLine(i, 1), flags[size_t(i) - 1]);
            orInto(AncLevelBLinkLine(i, 2), flags[size_t(i) - 1]);
        }
        flags.swap(link);
    }
    m_LineFlags.swap(flags);

    m_PayloadIdA = ComputeSdiPayloadId(props.GetVidStd(), props.GetLinkStd(), m_Link, false);
    m_PayloadIdB = ComputeSdiPayloadId(props.GetVidStd(), props.GetLinkStd(), m_Link, true);
    m_PayloadIdUsedA = m_PayloadIdA;
    m_PayloadIdUsedB = m_PayloadIdB;
    // The row's identifiers replace the computed ones only in the used pair, which is what the
    // packets carry; the computed pair stays available beside it.
    if (auxOn && size_t(m_Link) < config->m_Aux.m_Vpid.size()) {
        m_PayloadIdUsedA = config->m_Aux.m_Vpid[size_t(m_Link)].first;
        m_PayloadIdUsedB = config->m_Aux.m_Vpid[size_t(m_Link)].second;
    }
    m_Props = geo;
    m_Configured = true;
    return KVAPI_OK;
}

// The link comes from the bound buffer, so m_pAncBuf must be set before this call. A frame without
// a row configuration, or with one that is not an MxRowConfig, fails with KVAPI_E_INTERNAL.
KVAPI_RESULT MxAncBuildState::ConfigureOnFirstFrame(IMxFrame& frame, bool noPayloadId)
{
    const auto* config = dynamic_cast<const MxRowConfig*>(frame.m_pRowConfig);
    if (config == nullptr)
        return KVAPI_E_INTERNAL;
    const int link = m_pAncBuf->m_LinkIndex < 0 ? 0 : m_pAncBuf->m_LinkIndex;
    return Configure(frame.m_Props, config, link, noPayloadId);
}

KVAPI_RESULT MxAncBuildState::BeginFrame(IMxFrame& frame, MxDataBufAnc* buffer, MxAncToc* toc,
                                         std::vector<MxDataBufAudio*>* channels,
                                         KvFixedVector<KvMxAudioService>* services,
                                         std::vector<MxTeletextLine>* teletext)
{
    const MxAncEmptyDefaults& empty = GetAncEmptyDefaults();
    m_pFrame = &frame;
    m_pAncBuf = buffer != nullptr ? buffer : empty.m_pAncBuf;
    m_pToc = toc != nullptr ? toc : empty.m_pToc;
    m_pAudioChannels = channels != nullptr ? channels : empty.m_pAudioChannels;
    m_pAudioServices = services != nullptr ? services : empty.m_pAudioServices;
    m_LevelBPhase = frame.m_LevelBPhase;
    // Teletext lines are bound only for mode 0 in 625-line video; otherwise the builder sees the
    // empty list even if the caller passed one.
    const bool teletextOn = frame.m_pRowConfig != nullptr && frame.m_pRowConfig->m_Aux.m_Teletext.m_Mode == 0
                            && frame.m_Props.IsVidStd(KVAPI_VIDSTD_625I50);
    m_pTeletext = teletextOn && teletext != nullptr ? teletext : empty.m_pTeletext;
    if (m_Configured)
        return KVAPI_OK;
    return ConfigureOnFirstFrame(frame, true);
}

KVAPI_RESULT MxAncBuildState::BeginFrameMemless(IMxFrame& frame, MxDataBufAnc* buffer)
{
    const MxAncEmptyDefaults& empty = GetAncEmptyDefaults();
    m_pFrame = &frame;
    m_pAncBuf = buffer != nullptr ? buffer : empty.m_pAncBuf;
    if (frame.m_pCommonData != nullptr) {
        const int link = m_pAncBuf->m_LinkIndex;
        // A link index outside 0..3 falls back to the first table.
        m_pToc = &frame.m_pCommonData->m_AncToc[link >= 0 && link < 4 ? link : 0];
        m_pAudioChannels = &frame.m_pCommonData->m_AudioBufs;
    } else {
        m_pToc = empty.m_pToc;
        m_pAudioChannels = empty.m_pAudioChannels;
    }
    m_pAudioServices = &frame.m_Audio.m_Services;
    m_pTeletext = &frame.m_TeletextLines;
    m_LevelBPhase = frame.m_LevelBPhase;
    if (m_Configured) {
        // The lists are walked with a cursor per stream that only moves forward, so each frame has
        // to start again at the front. The first frame needs no reset, as the members start with
        // these values.
        for (int32_t& c : m_TocCursor)
            c = 0;
        m_Line = 1;
        return KVAPI_OK;
    }
    return ConfigureOnFirstFrame(frame, false);
}

} // namespace Kvapi
