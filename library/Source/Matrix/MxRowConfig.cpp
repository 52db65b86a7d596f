/*
 * Merges two row configurations into one that serves both, fills in what a configuration leaves
 * open once the video standard is known, and checks the process options. CombineRowConfigs works
 * section by section: one enabled on a single side is copied, one enabled on both goes through its
 * own combine function. An open line count is written as -1 and stays open through a merge.
 * Resolve then replaces it in place, and m_Resolved makes later calls return at once.
 */
#include "Matrix/MxRowConfig.h"

#include <algorithm>
#include <numeric>

#include "KvMxVideoProps.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

bool CombineRowEnables(bool a, bool b)
{
    return a == b ? a : true;
}

// The count that covers both ranges; -1 when either runs to the end.
int CombineRowLineCounts(int startA, int countA, int startB, int countB)
{
    if (countA == -1 || countB == -1)
        return -1;
    const int first = std::min(startA, startB);
    const int last = std::max(startA + countA - 1, startB + countB - 1);
    return last - first + 1;
}

int RowConfigLcm32(int alignment)
{
    // The smallest multiple of both, so the requested alignment still holds: 16 becomes 32 and 48
    // becomes 96.
    return std::lcm(alignment, 32);
}

void CombineAuxItem(KvMxAuxItemConfig& out, const KvMxAuxItemConfig& a, const KvMxAuxItemConfig& b)
{
    out.m_Enable = CombineRowEnables(a.m_Enable, b.m_Enable);
    out.m_Mode = CombineOutputModes(a.m_Mode, b.m_Mode);
}

void CombineAuxLineItem(KvMxAuxLineItemConfig& out, const KvMxAuxLineItemConfig& a,
                        const KvMxAuxLineItemConfig& b)
{
    out.m_Enable = CombineRowEnables(a.m_Enable, b.m_Enable);
    out.m_Mode = CombineOutputModes(a.m_Mode, b.m_Mode);
    // A line that is set wins over -1, and a's line wins when both are set: -1 and 14 give 14, 12
    // and 14 give 12.
    out.m_Line1 = a.m_Line1 == b.m_Line1 ? a.m_Line1 : (a.m_Line1 != -1 ? a.m_Line1 : b.m_Line1);
    out.m_Line2 = a.m_Line2 == b.m_Line2 ? a.m_Line2 : (a.m_Line2 != -1 ? a.m_Line2 : b.m_Line2);
}

// The allowed priority depends on the policy: -20 to 19 for policy 0, 1 to 99 for policies 1 and
// 2. Other policies and negative CPU numbers are refused; an empty CPU list passes.
bool RowOptionsThreadsValid(const KvMxThreadSettings& s)
{
    for (int cpu : s.m_Cpus)
        if (cpu < 0)
            return false;
    switch (s.m_Policy) {
    case 0: return s.m_Priority >= -20 && s.m_Priority <= 19;
    case 1:
    case 2: return s.m_Priority >= 1 && s.m_Priority <= 99;
    default: return false;
    }
}

} // namespace

// Any field other than 1 is looked up as the second. While a count is still -1 no line matches, so
// the answer is useful only after Resolve.
bool KvMxRowConfig::IsLineInVideo(int field, int line) const
{
    const int start = field == 1 ? m_Video.m_StartLine1 : m_Video.m_StartLine2;
    const int count = field == 1 ? m_Video.m_NumLines1 : m_Video.m_NumLines2;
    return line >= start && line < start + count;
}

// Precedence is 1, then 0, then 2: 1 with 2 gives 1, 0 with 2 gives 0, and 2 comes out only when
// neither side has 0 or 1.
int CombineOutputModes(int a, int b)
{
    if (a == 1 || b == 1)
        return 1;
    if (a == 0 || b == 0)
        return 0;
    if (a == 2 || b == 2)
        return 2;
    return 0;
}

// For two enabled sections: the line ranges are widened to cover both sides, and the larger
// alignment is taken.
KvMxVideoConfig CombineVideoConfigs(const KvMxVideoConfig& a, const KvMxVideoConfig& b,
                                    int defaultPixelFormat)
{
    KvMxVideoConfig r;
    r.m_Enable = a.m_Enable;
    r.m_StartLine1 = std::min(a.m_StartLine1, b.m_StartLine1);
    r.m_StartLine2 = std::min(a.m_StartLine2, b.m_StartLine2);
    r.m_NumLines1 = CombineRowLineCounts(a.m_StartLine1, a.m_NumLines1, b.m_StartLine1, b.m_NumLines1);
    r.m_NumLines2 = CombineRowLineCounts(a.m_StartLine2, a.m_NumLines2, b.m_StartLine2, b.m_NumLines2);
    // The lower setting wins: 1 over 2, and 3 only when neither side has 1 or 2.
    if (a.m_Scaling == 1 || b.m_Scaling == 1)
        r.m_Scaling = 1;
    else if (a.m_Scaling == 2 || b.m_Scaling == 2)
        r.m_Scaling = 2;
    else
        r.m_Scaling = 3;
    r.m_LineAlignment = std::max(a.m_LineAlignment, b.m_LineAlignment);
    r.m_BufAlignment = std::max(a.m_BufAlignment, b.m_BufAlignment);
    // Two different formats cannot both be met, so the caller's default replaces them.
    r.m_PixelFormat = a.m_PixelFormat == b.m_PixelFormat ? a.m_PixelFormat : defaultPixelFormat;
    // These flags are dropped in a real merge. A section enabled on one side only is copied whole
    // and keeps them.
    r.m_Reserved = r.m_Weave = r.m_ZeroCopy = false;
    return r;
}

KvMxRawSdiConfig CombineRawSdiConfigs(const KvMxRawSdiConfig& a, const KvMxRawSdiConfig& b)
{
    KvMxRawSdiConfig r;
    r.m_PixelFormat = a.m_PixelFormat == b.m_PixelFormat ? a.m_PixelFormat : 1;
    r.m_StartLine = std::min(a.m_StartLine, b.m_StartLine);
    r.m_NumLines = CombineRowLineCounts(a.m_StartLine, a.m_NumLines, b.m_StartLine, b.m_NumLines);
    r.m_LineAlignment = std::max(a.m_LineAlignment, b.m_LineAlignment);
    return r;
}

KvMxRawConfig CombineRawConfigs(const KvMxRawConfig& a, const KvMxRawConfig& b)
{
    KvMxRawConfig r;
    r.m_Enable = a.m_Enable;
    r.m_Type = a.m_Type;
    // Only type 0 has its Sdi part merged; for another type it keeps the defaults.
    if (r.m_Type == 0)
        r.m_Sdi = CombineRawSdiConfigs(a.m_Sdi, b.m_Sdi);
    return r;
}

KvMxAudioChannelConfig CombineAudioChannelConfigs(const KvMxAudioChannelConfig& a,
                                                  const KvMxAudioChannelConfig& b)
{
    KvMxAudioChannelConfig r;
    r.m_Index = a.m_Index;
    r.m_Enable = CombineRowEnables(a.m_Enable, b.m_Enable);
    r.m_Flag2 = false;
    r.m_Mode = CombineOutputModes(a.m_Mode, b.m_Mode);
    // Format 1 wins from either side; 2 needs a side with 2 and no side with 0, so 2 with 0 gives
    // 0.
    if (a.m_Format == 1 || b.m_Format == 1)
        r.m_Format = 1;
    else if (a.m_Format != 0 && b.m_Format != 0 && (a.m_Format == 2 || b.m_Format == 2))
        r.m_Format = 2;
    else
        r.m_Format = 0;
    return r;
}

// A merge of two lists that must both be sorted by m_Index: indexes 0, 2 and 1, 2 give 0, 1, 2,
// with the two entries for 2 combined. Unsorted input would leave equal indexes as separate
// entries.
std::vector<KvMxAudioChannelConfig>
CombineAudioChannelLists(const std::vector<KvMxAudioChannelConfig>& a,
                         const std::vector<KvMxAudioChannelConfig>& b)
{
    std::vector<KvMxAudioChannelConfig> r;
    r.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].m_Index == b[j].m_Index)
            r.push_back(CombineAudioChannelConfigs(a[i++], b[j++]));
        else if (a[i].m_Index < b[j].m_Index)
            r.push_back(a[i++]);
        else
            r.push_back(b[j++]);
    }
    // One of the lists is used up here, so only one of these two inserts adds anything.
    r.insert(r.end(), a.begin() + std::ptrdiff_t(i), a.end());
    r.insert(r.end(), b.begin() + std::ptrdiff_t(j), b.end());
    return r;
}

KvMxAuxConfig CombineAuxConfigs(const KvMxAuxConfig& a, const KvMxAuxConfig& b)
{
    KvMxAuxConfig r;
    r.m_Enable = a.m_Enable;
    r.m_Type = a.m_Type;
    r.m_DecodeAll = CombineRowEnables(a.m_DecodeAll, b.m_DecodeAll);
    if (r.m_Type == 0) {
        CombineAuxItem(r.m_Anc, a.m_Anc, b.m_Anc);
        CombineAuxItem(r.m_Wss, a.m_Wss, b.m_Wss);
        CombineAuxItem(r.m_Line21, a.m_Line21, b.m_Line21);
        CombineAuxLineItem(r.m_VidIndex, a.m_VidIndex, b.m_VidIndex);
        CombineAuxLineItem(r.m_Vitc, a.m_Vitc, b.m_Vitc);
    }
    return r;
}

KvMxRowConfig CombineRowConfigs(const KvMxRowConfig& a, const KvMxRowConfig& b)
{
    // With at most one side enabled there is nothing to merge, and that side is returned
    // unchanged.
    if (!a.m_Enable && !b.m_Enable)
        return a;
    if (a.m_Enable != b.m_Enable)
        return a.m_Enable ? a : b;

    KvMxRowConfig r;  // m_Reserved2 keeps its default
    r.m_Enable = true;
    r.m_NumFrames = std::max(a.m_NumFrames, b.m_NumFrames);

    // One section: copied from the side that has it, combined when both have it.
    auto section = [](auto& out, const auto& sa, const auto& sb, auto combine) {
        if (!sa.m_Enable && !sb.m_Enable) {
            out = sa;
        } else if (sa.m_Enable != sb.m_Enable) {
            out = sa.m_Enable ? sa : sb;
        } else {
            out = combine(sa, sb);
        }
        // Set for every section here, because the audio combiner below does not fill in m_Enable
        // itself.
        out.m_Enable = sa.m_Enable || sb.m_Enable;
    };
    section(r.m_Raw, a.m_Raw, b.m_Raw, CombineRawConfigs);
    section(r.m_Video, a.m_Video, b.m_Video,
            [](const KvMxVideoConfig& x, const KvMxVideoConfig& y) {
                return CombineVideoConfigs(x, y, 1);
            });
    section(r.m_Audio, a.m_Audio, b.m_Audio,
            [](const KvMxAudioConfig& x, const KvMxAudioConfig& y) {
                KvMxAudioConfig c;
                c.m_Default = CombineAudioChannelConfigs(x.m_Default, y.m_Default);
                c.m_Channels = CombineAudioChannelLists(x.m_Channels, y.m_Channels);
                return c;
            });
    section(r.m_Aux, a.m_Aux, b.m_Aux, CombineAuxConfigs);
    return r;
}

// Makes the settings concrete for one standard; sections that are disabled stay as they are.
// Everything must be set before the first call, since a later one has no effect, not even with
// another standard.
void MxRowConfig::Resolve(const MxVidStdPropsSdi& standard)
{
    if (m_Resolved)
        return;
    const MxFramePropsSdi& frame = standard.GetFrameProps();

    if (m_Audio.m_Enable) {
        // Channels are completed in groups of four: a channel of mode 0 with index 5 belongs to
        // group 1, so indexes 4 to 7 are all looked at.
        std::vector<int> groups;
        for (const KvMxAudioChannelConfig& c : m_Audio.m_Channels)
            if (c.m_Mode == 0 && c.m_Index >= 0)
                groups.push_back(c.m_Index / 4);
        // Sorted first, as std::unique removes only equal neighbours.
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        for (int g : groups) {
            for (int index = 4 * g; index < 4 * g + 4; index++) {
                // Searched anew for each index, because the push_back below can invalidate
                // iterators into the list.
                auto it = std::find_if(m_Audio.m_Channels.begin(), m_Audio.m_Channels.end(),
                                       [index](const KvMxAudioChannelConfig& c) {
                                           return c.m_Index == index;
                                       });
                if (it != m_Audio.m_Channels.end() && (it->m_Enable || it->m_Mode == 0))
                    continue;
                // Takes its settings from the default channel, with mode 0 forced when that one is
                // disabled or has mode 2.
                KvMxAudioChannelConfig added = m_Audio.m_Default;
                added.m_Index = index;
                if (!m_Audio.m_Default.m_Enable || m_Audio.m_Default.m_Mode == 2)
                    added.m_Mode = 0;
                // Appended at the end, so the list may lose the index order that
                // CombineAudioChannelLists needs; merge configurations before resolving them.
                m_Audio.m_Channels.push_back(added);
            }
        }
    }

    if (m_Video.m_Enable) {
        const KvMxVideoProps props = standard.GetVideoProps(m_Video.m_PixelFormat);
        if (props.IsValid() && !props.m_Fields.empty()) {
            // From the start line to the end of the field, counting lines from 1: a field of 540
            // lines with start 21 gives 520.
            if (m_Video.m_NumLines1 == -1)
                m_Video.m_NumLines1 = props.m_Fields[0].m_NumLines - m_Video.m_StartLine1 + 1;
            if (props.IsInterlaced() && m_Video.m_NumLines2 == -1)
                m_Video.m_NumLines2 = props.m_Fields[1].m_NumLines - m_Video.m_StartLine2 + 1;
        }
        if (m_Video.m_LineAlignment > 0)
            m_Video.m_LineAlignment = RowConfigLcm32(m_Video.m_LineAlignment);
        if (m_Video.m_BufAlignment > 0)
            m_Video.m_BufAlignment = RowConfigLcm32(m_Video.m_BufAlignment);
        // Compared after both were rounded: line alignment 48 becomes 96, and a buffer alignment
        // of 32 is then raised to 96.
        if (m_Video.m_BufAlignment < m_Video.m_LineAlignment)
            m_Video.m_BufAlignment = m_Video.m_LineAlignment;
    }

    if (m_Raw.m_Enable) {
        if (m_Raw.m_Sdi.m_NumLines == -1)
            m_Raw.m_Sdi.m_NumLines = frame.GetNumLines() - m_Raw.m_Sdi.m_StartLine + 1;
        if (m_Raw.m_Sdi.m_LineAlignment > 0)
            m_Raw.m_Sdi.m_LineAlignment = RowConfigLcm32(m_Raw.m_Sdi.m_LineAlignment);
    }

    if (m_Aux.m_Enable) {
        const bool sd = frame.IsValid() && frame.IsSd();
        if (sd) {
            const bool is525 = standard.GetVidStd().m_VidStd == 88;
            // Replaces only an open -1, so a line chosen by the caller stays.
            auto defaultLine = [](int& line, int value) {
                if (line == -1)
                    line = value;
            };
            defaultLine(m_Aux.m_VidIndex.m_Line1, is525 ? 11 : 19);
            defaultLine(m_Aux.m_VidIndex.m_Line2, is525 ? 274 : 332);
            defaultLine(m_Aux.m_Vitc.m_Line1, is525 ? 11 : 9);
            defaultLine(m_Aux.m_Vitc.m_Line2, is525 ? 274 : 322);
            // A list given by the caller is kept; an empty one gets every VBI line of the frame in
            // rising order.
            if (m_Aux.m_RawVbi.m_Lines.empty())
                for (int line = 1; line <= frame.GetNumLines(); line++)
                    if (frame.IsVbiLine(line))
                        m_Aux.m_RawVbi.m_Lines.push_back(line);
        }
        if (m_Aux.m_DecodeAll) {
            m_Aux.m_Anc.m_Enable = true;
            // Assigned, not added: with m_DecodeAll set and a standard that is not SD, these items
            // are switched off even if they were enabled one by one. Only m_Anc is turned on for
            // every standard.
            m_Aux.m_VidIndex.m_Enable = m_Aux.m_Wss.m_Enable = m_Aux.m_Line21.m_Enable = sd;
            m_Aux.m_Teletext.m_Enable = m_Aux.m_Vitc.m_Enable = m_Aux.m_RawVbi.m_Enable = sd;
        }
    }
    m_Resolved = true;
}

// Accepts 1 to 4 workers, or -1 for a number left open; 0 is refused. All three thread settings
// must pass as well.
KVAPI_RESULT CheckProcessOptions(const KvMxProcessOptions& options)
{
    if (options.m_NumWorkers != -1 && (options.m_NumWorkers < 1 || options.m_NumWorkers > 4))
        return KVAPI_E_INVALID_ARG;
    if (!RowOptionsThreadsValid(options.m_DmaThreads) || !RowOptionsThreadsValid(options.m_ProcThreads)
        || !RowOptionsThreadsValid(options.m_CbThreads))
        return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

} // namespace Kvapi
