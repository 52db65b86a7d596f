/*
 * Binds a video standard to its SDI transport, and works back from a payload identifier or
 * measured counts to a standard. Init checks the standard and link standard, maps a 2160-line code
 * to the 1080-line code of one link and keeps that link's geometry in m_FrameProps, from which
 * blanking areas and word counts are derived. FromMeasurement tries FromVpid first and falls back
 * on MatchMeasurement, which walks a fixed table whose order settles ties. A failed lookup comes
 * back as an invalid object, so callers have to ask IsValid.
 */
#include "VidStd/MxVidStdPropsSdi.h"

#include <cmath>
#include <vector>

#include "IoConfigRecord.h"
#include "VidStd/MxVpid.h"
#include "VidStd/VidStdChecks.h"

namespace Kvapi {

namespace {

// Expects a code that IsVidStd4k accepts; any other would be shifted to an unrelated code.
int LinkCodeOf4k(int code)
{
    return code <= 55 ? code + 6 : code + 8;  // 50..55 -> 56..61, 62..66 -> 70..74
}

using Rate = std::pair<int32_t, int32_t>;
struct RateCode
{
    Rate m_Rate;
    int m_Code;
};

constexpr Rate k23_98{24000, 1001}, k24{24, 1}, k25{25, 1}, k29_97{30000, 1001}, k30{30, 1},
    k50{50, 1}, k59_94{60000, 1001}, k60{60, 1};

// Rates match by exact numerator and denominator, so 30000/1001 and 30/1 stay apart. The 0/0 that
// MxVpid gives for a code without a rate is in no table here and yields -1.
int FindCode(const std::vector<RateCode>& table, const Rate& rate)
{
    for (const RateCode& e : table)
        if (e.m_Rate == rate)
            return e.m_Code;
    return -1;
}

// Whether a link geometry fits the measured counts.
bool FitsMeasurement(const MxFramePropsSdi& g, int field1Lines, int field2Lines, int hBlankSyms,
                     int videoSyms)
{
    int first = g.GetFields().empty() ? 0 : g.GetFields()[0].m_FirstLine;
    int last = g.GetFields().empty() ? 0 : g.GetFields()[0].m_LastLine;
    // The test for first < 1 makes an empty field list count as 0 lines; the plain difference of 0
    // and 0 would give 1.
    const int lines1 = first < 1 || last < first ? 0 : last - first + 1;
    return g.GetNumSymsHanc(true) == hBlankSyms && g.GetNumSymsVideo() == videoSyms &&
           lines1 == field1Lines && g.CountLines() == field1Lines + field2Lines;
}

// MatchMeasurement returns the first entry that passes, so this order is part of its result: 70 to
// 79 come before the interlaced 67 to 69, and the link codes 56 to 61 and 70 to 74 before the
// 2160-line codes that describe the same links. The table is built on the first call and then
// shared.
const std::vector<MxFramePropsSdi>& MeasurementTable()
{
    static const std::vector<MxFramePropsSdi> table = [] {
        std::vector<int> codes{88, 89};
        for (int c = 80; c <= 87; c++) codes.push_back(c);
        for (int c = 70; c <= 79; c++) codes.push_back(c);
        for (int c = 67; c <= 69; c++) codes.push_back(c);
        for (int c = 56; c <= 61; c++) codes.push_back(c);
        for (int c = 50; c <= 55; c++) codes.push_back(c);
        for (int c = 62; c <= 66; c++) codes.push_back(c);
        std::vector<MxFramePropsSdi> t;
        for (int c : codes)
            t.emplace_back(KvVideoStandard{c, 0});
        return t;
    }();
    return table;
}

} // namespace

bool IsVidStd4k(const KvVideoStandard& standard)
{
    const int code = standard.m_VidStd;
    return (code >= 50 && code <= 55) || (code >= 62 && code <= 66);
}

int GetNumSubImagesOfLinkStd(int linkStd)
{
    return linkStd == -1 ? 1 : 4;
}

int GetNumLinksOfLinkStd(int linkStd)
{
    return linkStd == 0 || linkStd == 1 ? 4 : 1;
}

MxVidStdPropsSdi::MxVidStdPropsSdi(const KvVideoStandard& standard, int linkStd)
    : m_FrameProps(KvVideoStandard())
{
    Init(standard, linkStd);
}

bool MxVidStdPropsSdi::Init(const KvVideoStandard& standard, int linkStd)
{
    // Cleared first so that every early return leaves the object invalid. It is set again only
    // once the link geometry is accepted, so a valid object has a matching m_FrameProps.
    m_VidStd = KvVideoStandard();
    if (standard.m_VidStd == -1 || KvVideoStandard::Check(standard) != KVAPI_OK)
        return false;
    m_LinkStd = -1;
    if (CheckLinkIndex(linkStd) != KVAPI_OK)
        return false;
    const bool is4k = IsVidStd4k(standard);
    if (is4k && linkStd == -1)
        return false;
    // Code 52 becomes 58 and code 64 becomes 72, with variant 0; a shorter standard keeps its own
    // variant.
    const KvVideoStandard link = is4k ? KvVideoStandard{LinkCodeOf4k(standard.m_VidStd), 0} : standard;
    if (!m_FrameProps.Init(link))
        return false;
    m_VidStd = standard;
    m_LinkStd = linkStd;
    return true;
}

// The payload code picks the table and link standard, the scan bits narrow the choice and the
// picture rate selects the code. Word 0x4585 has payload 0x85, rate code 5 for 25/1, bit 14 set
// and bit 15 clear, which gives code 77. A rate missing from the table, such as 48/1, gives an
// invalid object.
MxVidStdPropsSdi MxVidStdPropsSdi::FromVpid(uint32_t vpid)
{
    const MxVpid id(vpid);
    const Rate rate = id.GetPictureRate();
    const bool progressivePicture = (vpid >> 14) & 1;
    const bool progressiveTransport = (vpid >> 15) & 1;
    int code = -1;
    int linkStd = -1;
    switch (id.GetPayloadCode()) {
    case 0x81:
        code = FindCode({{k25, 89}, {k29_97, 88}}, rate);
        break;
    case 0x84:
        if (progressivePicture)
            code = FindCode({{k23_98, 80}, {k24, 81}, {k25, 82}, {k29_97, 83}, {k30, 84},
                             {k50, 85}, {k59_94, 86}, {k60, 87}},
                            rate);
        break;
    case 0x85:
        // Progressive, PsF and interlaced are told apart by both scan bits. A progressive
        // transport with an interlaced picture matches no branch and leaves code at -1.
        if (progressiveTransport && progressivePicture)
            code = FindCode({{k23_98, 70}, {k24, 71}, {k25, 72}, {k29_97, 73}, {k30, 74}}, rate);
        else if (!progressiveTransport && progressivePicture)
            code = FindCode({{k23_98, 75}, {k24, 76}, {k25, 77}, {k29_97, 78}, {k30, 79}}, rate);
        else if (!progressiveTransport && !progressivePicture)
            code = FindCode({{k25, 67}, {k29_97, 68}, {k30, 69}}, rate);
        break;
    case 0x89:
        if (progressivePicture)
            code = FindCode({{k50, 56}, {k59_94, 58}, {k60, 60}}, rate);
        break;
    case 0x8A:
        if (progressivePicture)
            code = FindCode({{k50, 57}, {k59_94, 59}, {k60, 61}}, rate);
        break;
    case 0x97:
        if (progressivePicture)
            code = FindCode({{k23_98, 62}, {k24, 63}, {k25, 64}, {k29_97, 65}, {k30, 66},
                             {k50, 50}, {k59_94, 52}, {k60, 54}},
                            rate);
        linkStd = 0;
        break;
    case 0x98:
        if (progressivePicture)
            code = FindCode({{k50, 51}, {k59_94, 53}, {k60, 55}}, rate);
        linkStd = 0;
        break;
    case 0xC0:
        if (progressivePicture)
            code = FindCode({{k23_98, 62}, {k24, 63}, {k25, 64}, {k29_97, 65}, {k30, 66}}, rate);
        linkStd = 2;
        break;
    case 0xCE:
        if (progressivePicture)
            code = FindCode({{k50, 50}, {k59_94, 52}, {k60, 54}}, rate);
        linkStd = 3;
        break;
    default:
        break;
    }
    if (code == -1)
        return MxVidStdPropsSdi();
    return MxVidStdPropsSdi(KvVideoStandard{code, 0}, linkStd);
}

MxFramePropsSdi MxVidStdPropsSdi::MatchMeasurement(int field1Lines, int field2Lines,
                                                   int hBlankSyms, int videoSyms,
                                                   double frameRate, bool levelB, uint32_t vpid,
                                                   int /*unused*/, int sdiRate)
{
    const MxVpid id(vpid);
    const uint32_t scanBits = (vpid >> 14) & 3;  // bit 1: progressive transport, bit 0: picture
    for (const MxFramePropsSdi& e : MeasurementTable()) {
        if (!FitsMeasurement(e, field1Lines, field2Lines, hBlankSyms, videoSyms))
            continue;
        if (e.GetFields().size() == 2 && field2Lines == 0)
            continue;
        if (e.Is3g() && e.Is3gLevelB() != levelB)
            continue;
        if (e.GetFrameRateDen() == 0) {
            if (frameRate != 0.0)
                continue;
        } else {
            const double r = double(e.GetFrameRateNum()) / double(e.GetFrameRateDen());
            // The tolerance is 250 parts per million. Against 60 it allows 0.015, while 59.94 is
            // 0.06 away, so whole and fractional rates are not confused.
            if (std::fabs(frameRate - r) > r * 250.0 / 1000000.0)
                continue;
        }
        if (e.CountLines() > 625) {
            const int code = e.GetVidStd().m_VidStd;
            // Without an identifier, PsF and interlaced signals at 25 to 30 frames look alike, so
            // 77 to 79 are passed over and 67 to 69 can match. 75 and 76 stay because the table
            // has no interlaced standard at their rates.
            if (vpid == 0) {
                if (e.IsPsf() && code != 75 && code != 76)
                    continue;
            } else {
                // A PsF signal announces a progressive picture on an interlaced transport,
                // as the payload identifier's own mapping reads it.
                if (e.IsPsf() ? scanBits != 1 : (e.IsInterlaced() && scanBits != 0))
                    continue;
                if (e.Is3g() && (e.Is3gLevelB() ? id.GetPayloadCode() != 0x8A
                                                : id.GetPayloadCode() == 0x8A))
                    continue;
            }
        }
        // A 1080-line code with the same link geometry stands earlier in the table and would win;
        // skipping it lets the 2160-line code be reached.
        if ((sdiRate == 3 || sdiRate == 4) && !e.Is4k())
            continue;
        return e;
    }
    // Last resort on the counts alone, without comparing frameRate, levelB or sdiRate. The result
    // is a link geometry, so an identifier for code 50 yields the frame of code 56.
    if (vpid != 0) {
        const MxVidStdPropsSdi p = FromVpid(vpid);
        if (p.IsValid() &&
            FitsMeasurement(p.GetFrameProps(), field1Lines, field2Lines, hBlankSyms, videoSyms))
            return p.GetFrameProps();
    }
    return MxFramePropsSdi();
}

MxVidStdPropsSdi MxVidStdPropsSdi::FromMeasurement(int field1Lines, int field2Lines,
                                                   int hBlankSyms, int videoSyms,
                                                   double frameRate, bool levelB, uint32_t vpid,
                                                   int unused, int sdiRate)
{
    // An identifier that fits the counts wins outright; frameRate, levelB and sdiRate are then not
    // consulted.
    if (vpid != 0) {
        MxVidStdPropsSdi p = FromVpid(vpid);
        if (p.IsValid() &&
            FitsMeasurement(p.GetFrameProps(), field1Lines, field2Lines, hBlankSyms, videoSyms))
            return p;
    }
    const MxFramePropsSdi g = MatchMeasurement(field1Lines, field2Lines, hBlankSyms, videoSyms,
                                               frameRate, levelB, vpid, unused, sdiRate);
    int linkStd = -1;
    // With another sdiRate a 2160-line code keeps link standard -1, which Init refuses. When
    // nothing matched, g carries code -1 and the result is invalid too.
    if (IsVidStd4k(g.GetVidStd()))
        linkStd = sdiRate == 3 ? 2 : sdiRate == 4 ? 3 : -1;
    return MxVidStdPropsSdi(g.GetVidStd(), linkStd);
}

KvMxVideoProps MxVidStdPropsSdi::GetVideoProps(int pixelFormat) const
{
    return KvMxVideoProps(*this, pixelFormat);
}

KvMxHancProps MxVidStdPropsSdi::GetHancProps(int pixelFormat) const
{
    return KvMxHancProps(m_FrameProps, pixelFormat);
}

std::vector<KvMxVancProps> MxVidStdPropsSdi::GetVancProps(int pixelFormat) const
{
    std::vector<KvMxVancProps> areas;
    const int width = m_FrameProps.GetNumSymsVideo() / 2;
    auto add = [&](int numLines, int firstLine) {
        if (numLines <= 0)
            return;
        KvMxVancProps area(pixelFormat, width, numLines, firstLine);
        if (area.IsValid())
            areas.push_back(std::move(area));
    };
    for (const MxFieldProps& field : m_FrameProps.GetFields()) {
        add(field.m_FirstVideoLine - field.m_FirstLine, field.m_FirstLine);
        add(field.m_LastLine - field.m_LastVideoLine, field.m_LastVideoLine + 1);
    }
    return areas;
}

KVAPI_RESULT MxVidStdPropsSdi::VideoStandardToMxVideoPropsAll(const KvVideoStandard& standard,
                                                              MxVideoPropsAll* props)
{
    if (props == nullptr)
        return KVAPI_E_INVALID_ARG;
    const MxVidStdPropsSdi sdi(standard, -1);
    if (!sdi.IsValid() || sdi.Is4k())
        return KVAPI_E_INVALID_VIDSTD;
    const MxFramePropsSdi& g = sdi.GetFrameProps();
    props->m_FrameRate = double(g.GetFrameRateNum()) / g.GetFrameRateDen();
    props->m_NumWordsPerFrame = int64_t(g.GetNumSymsPerFrame());
    return KVAPI_OK;
}

int LinkIndexOfIoStd(int ioStdValue)
{
    return ioStdValue == IOCONFIG_6GSDI ? 2 : ioStdValue == IOCONFIG_12GSDI ? 3 : -1;
}

KVAPI_RESULT MxVidStdPropsSdi::VideoStandardToMxVideoProps(const KvVideoStandard& standard, int linkIndex,
                                                           MxVideoPropsAll* props)
{
    if (props == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (linkIndex == -1)
        return VideoStandardToMxVideoPropsAll(standard, props);
    if (const KVAPI_RESULT r = CheckVidStdLink(standard, linkIndex); r != KVAPI_OK)
        return r;
    const MxVidStdPropsSdi sdi(standard, linkIndex);
    if (!sdi.IsValid() || !sdi.Is4k())
        return KVAPI_E_INVALID_LINKSTD;
    // Each sub-image has the geometry of one link's standard.
    const MxFramePropsSdi& g = sdi.GetFrameProps();
    props->m_FrameRate = double(g.GetFrameRateNum()) / g.GetFrameRateDen();
    // A link of 1125 lines with 5280 symbols each has 5940000 words, so four sub-images make
    // 23760000.
    props->m_NumWordsPerFrame = int64_t(g.GetNumSymsPerFrame()) * sdi.GetNumSubImages();
    return KVAPI_OK;
}

} // namespace Kvapi
