/*
 * Holds the line and symbol geometry, the frame rate and the audio distribution of an SDI frame.
 * Init looks up the rate first, because the rate selects the HANC width, then copies the table row
 * into the members and lets InitAudio derive the sample cadence from them. m_VidStd doubles as the
 * validity mark: it is cleared on entry and set again only for a standard with a rate and a row.
 * The queries work on the stored fields, counting lines and fields from 1.
 */
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

namespace {

bool IsSdi4kCode(int code)
{
    return (code >= 50 && code <= 55) || (code >= 62 && code <= 66);
}

bool IsPsfCode(int code)
{
    return code >= 75 && code <= 79;
}

// Lines of a range, 0 when it starts below line 1 or is empty.
int RangeLines(int first, int last)
{
    // Both ends count: 42 to 1121 is 1080 lines.
    return first < 1 || last < first ? 0 : last - first + 1;
}

struct Geometry
{
    MxFieldProps m_Fields[2];
    int m_NumFields;
    int32_t m_Eav, m_Hanc, m_Sav, m_Video;
};

// The values are first line, last line, first and last video line, and switching line. In the
// interlaced pair the second field continues the numbering of the first, so a line number
// identifies its field.
constexpr MxFieldProps kProgressive1125{1, 1125, 42, 1121, 7};
constexpr MxFieldProps kField1Of1125{1, 563, 21, 560, 7};
constexpr MxFieldProps kField2Of1125{564, 1125, 584, 1123, 569};
constexpr MxFieldProps kProgressive750{1, 750, 26, 745, 7};

// The geometry table; false for a code without a row. The rate picks the HANC width.
bool LookUpGeometry(const KvVideoStandard& standard, int32_t num, Geometry* g)
{
    // The HANC width keeps the symbol rate constant across frame rates. With 1125 lines, 25 Hz has
    // 16 + 1416 + 8 + 3840 = 5280 symbols per line and 30 Hz has 4400; both give 148500000 symbols
    // per second. The 1001 rates share the width of their whole-number neighbour, so num is
    // compared with 30000 as well as 30. The 2160-line codes get the geometry of a 1080-line link.
    const int code = standard.m_VidStd;
    const bool rate60 = num == 60 || num == 60000;
    const bool rate30 = num == 30 || num == 30000;
    if ((code >= 50 && code <= 61) || (code >= 62 && code <= 66) || (code >= 70 && code <= 74)) {
        *g = {{kProgressive1125, {}}, 1, 16, 0, 8, 3840};
        if (code <= 61)
            g->m_Hanc = rate60 ? 536 : 1416;
        else
            g->m_Hanc = rate30 ? 536 : num == 25 ? 1416 : 1636;
        return true;
    }
    if ((code >= 67 && code <= 69) || IsPsfCode(code)) {
        *g = {{kField1Of1125, kField2Of1125}, 2, 16, 0, 8, 3840};
        g->m_Hanc = rate30 ? 536 : num == 25 ? 1416 : 1636;
        return true;
    }
    if (code >= 80 && code <= 87) {
        *g = {{kProgressive750, {}}, 1, 16, 0, 8, 2560};
        g->m_Hanc = rate60 ? 716 : num == 50 ? 1376 : rate30 ? 4016 : num == 25 ? 5336 : 5666;
        return true;
    }
    if (code == 88) {
        *g = {{{1, 262, 17, 260, 7}, {263, 525, 280, 522, 270}}, 2, 4, 268, 4, 1440};
        if (standard.m_Variant == 1) {  // 512 active lines
            g->m_Fields[0].m_FirstVideoLine = 5;
            g->m_Fields[1].m_FirstVideoLine = 267;
        }
        return true;
    }
    if (code == 89) {
        *g = {{{1, 312, 23, 310, 6}, {313, 625, 336, 623, 319}}, 2, 4, 280, 4, 1440};
        if (standard.m_Variant == 2) {  // 608 active lines
            g->m_Fields[0].m_FirstVideoLine = 7;
            g->m_Fields[1].m_FirstVideoLine = 320;
        }
        return true;
    }
    return false;
}

// The ceiling and the floor of a positive fraction.
std::pair<int64_t, int64_t> CeilFloor(const KvFraction& f)
{
    int64_t q = f.m_num / f.m_den;
    const KvFraction whole(q, 1);
    if (f > whole)
        return {q + 1, q};
    if (f < whole)
        return {q, q - 1};
    return {q, q};
}

} // namespace

// Returns frames, not fields, per second, so 1080I50 (67) gives 25/1. An unknown code gives a
// numerator of 0, which Init takes as a reason to fail.
std::pair<int32_t, int32_t> GetFrameRateOfVidStd(const KvVideoStandard& standard)
{
    KvFraction rate(0, 1);
    switch (standard.m_VidStd) {
    case 50: case 51: case 56: case 57: case 85:
        rate = KvFraction(50, 1);
        break;
    case 52: case 53: case 58: case 59: case 86:
        rate = KvFraction(60000, 1001);
        break;
    case 54: case 55: case 60: case 61: case 87:
        rate = KvFraction(60, 1);
        break;
    case 62: case 70: case 75: case 80:
        rate = KvFraction(24000, 1001);
        break;
    case 63: case 71: case 76: case 81:
        rate = KvFraction(24, 1);
        break;
    case 64: case 67: case 72: case 77: case 82: case 89:
        rate = KvFraction(25, 1);
        break;
    case 65: case 68: case 73: case 78: case 83: case 88:
        rate = KvFraction(30000, 1001);
        break;
    case 66: case 69: case 74: case 79: case 84:
        rate = KvFraction(30, 1);
        break;
    default:
        break;
    }
    rate.LimitPrecision(31);
    return {int32_t(rate.m_num), int32_t(rate.m_den)};
}

MxFramePropsSdi::MxFramePropsSdi(const KvVideoStandard& standard)
{
    Init(standard);
}

bool MxFramePropsSdi::Init(const KvVideoStandard& standard)
{
    // Cleared first, so each early return leaves the object invalid whatever it held before.
    m_VidStd = KvVideoStandard();
    if (standard.m_VidStd == -1 || KvVideoStandard::Check(standard) != KVAPI_OK)
        return false;
    const auto [num, den] = GetFrameRateOfVidStd(standard);
    Geometry g;
    if (num == 0 || !LookUpGeometry(standard, num, &g))
        return false;
    m_FrameRateNum = num;
    m_FrameRateDen = den;
    // The period in nanoseconds, rounded up: 30000/1001 gives 33366667. The product needs 64 bits,
    // as 1001 * 1000000000 overflows 32.
    m_FramePeriod = uint32_t((int64_t(den) * 1000000000 + num - 1) / num);
    m_Fields.assign(g.m_Fields, g.m_Fields + g.m_NumFields);
    m_NumSymsEav = g.m_Eav;
    m_NumSymsHanc = g.m_Hanc;
    m_NumSymsSav = g.m_Sav;
    m_NumSymsVideo = g.m_Video;
    // Must be set before InitAudio, which reads it directly and through Is3g and Is4k. It is taken
    // back if the audio setup fails.
    m_VidStd = standard;
    if (!InitAudio()) {
        m_VidStd = KvVideoStandard();
        return false;
    }
    return true;
}

bool MxFramePropsSdi::InitAudio()
{
    if (m_VidStd.m_VidStd == -1 || m_FrameRateNum <= 0 || m_FrameRateDen <= 0)
        return false;
    const bool wide =
        Is3g() || (Is4k() && double(m_FrameRateNum) / double(m_FrameRateDen) >= 50.0);
    m_NumAudioGroups = wide ? 8 : 4;
    m_NumAudioChannels = wide ? 32 : 16;

    // Samples per frame: M samples over a sequence of N frames.
    const KvFraction perFrame = KvFraction(48000) * KvFraction(m_FrameRateDen, m_FrameRateNum);
    // At 30000/1001 a frame holds 8008/5 = 1601.6 samples, so the cadence repeats after 5 frames
    // and 8008 samples. At 25 it is one frame of 1920.
    const int64_t n = perFrame.m_den;
    const int64_t m = perFrame.m_num;
    const auto [ceil, floor] = CeilFloor(perFrame);
    m_AudioCadence.clear();
    int64_t left = m;
    for (int64_t i = 1; i <= n; i++) {
        // Odd frames take the ceiling; even ones take it only when the samples left would
        // otherwise not be used up. For 8008/5 this gives 1602, 1601, 1602, 1601, 1602. For 4004/5
        // the fourth frame has 2 * 801 = 1602 left and takes 801 too, so the sum still comes out
        // exactly.
        const int64_t samples = (i % 2 == 1 || (n - i + 1) * ceil <= left) ? ceil : floor;
        left -= samples;
        m_AudioCadence.push_back({int32_t(samples), 0});
    }

    // Switching lines are left out of the lines that share the audio samples.
    int lines = CountLines();
    if (!m_Fields.empty() && m_Fields[0].m_SwitchingLine != -1)
        lines--;
    if (m_Fields.size() > 1 && m_Fields[1].m_SwitchingLine != -1)
        lines--;
    for (size_t j = 0; j < m_AudioCadence.size(); j++) {
        int a = lines;
        // Level B spreads the samples over half the lines, with one more line in even entries:
        // 1124 lines become 563 and 562.
        if (Is3gLevelB())
            a = a / 2 + (j % 2 == 0 ? 1 : 0);
        if (a <= 0)
            return false;
        // Rounded up, so that the lines can hold the whole frame: 1920 samples over 1123 lines
        // need 2 per line. The test above also keeps the divisor from being zero.
        m_AudioCadence[j].m_MaxSamplesPerLine = (m_AudioCadence[j].m_NumSamples + a - 1) / a;
    }
    return true;
}

int MxFramePropsSdi::GetFirstLine(int field) const
{
    // A progressive frame has no field 2, so asking for it returns -1 here and in the three
    // getters that follow.
    if (!IsValid() || field < 1 || field > 2 || size_t(field) > m_Fields.size())
        return -1;
    return m_Fields[field - 1].m_FirstLine;
}

int MxFramePropsSdi::GetLastLine(int field) const
{
    if (!IsValid() || field < 1 || field > 2 || size_t(field) > m_Fields.size())
        return -1;
    return m_Fields[field - 1].m_LastLine;
}

int MxFramePropsSdi::GetFirstVideoLine(int field) const
{
    if (!IsValid() || field < 1 || field > 2 || size_t(field) > m_Fields.size())
        return -1;
    return m_Fields[field - 1].m_FirstVideoLine;
}

int MxFramePropsSdi::GetLastVideoLine(int field) const
{
    if (!IsValid() || field < 1 || field > 2 || size_t(field) > m_Fields.size())
        return -1;
    return m_Fields[field - 1].m_LastVideoLine;
}

bool MxFramePropsSdi::IsInterlaced() const
{
    // Judged by the number of fields, so PSF standards count as interlaced too; IsPsf tells them
    // apart.
    return IsValid() && m_Fields.size() == 2;
}

bool MxFramePropsSdi::IsPsf() const
{
    return IsInterlaced() && IsPsfCode(m_VidStd.m_VidStd);
}

bool MxFramePropsSdi::IsFractionalRate() const
{
    return IsValid() && m_FrameRateDen == 1001;
}

bool MxFramePropsSdi::Is4k() const
{
    return IsSdi4kCode(m_VidStd.m_VidStd);
}

bool MxFramePropsSdi::Is3g() const
{
    if (m_VidStd.m_VidStd == -1 || Is4k())
        return false;
    // Cross-multiplied to stay in integers: 60000/1001 passes as 60000 >= 50050, while 30000/1001
    // fails. Interlaced standards fail because their rate counts frames.
    return CountLines() == 1125 && m_FrameRateDen != 0 &&
           int64_t(m_FrameRateNum) >= 50 * int64_t(m_FrameRateDen);
}

bool MxFramePropsSdi::Is3gLevelB() const
{
    const int code = m_VidStd.m_VidStd;
    return IsValid() && Is3g() && (code == 57 || code == 59 || code == 61);
}

bool MxFramePropsSdi::IsSd() const
{
    // 625 is the largest SD line count. An invalid object is neither SD nor HD.
    return IsValid() && CountLines() < 626;
}

bool MxFramePropsSdi::IsHd() const
{
    return IsValid() && CountLines() > 625;
}

bool MxFramePropsSdi::IsSwitchingLine(int line) const
{
    if (!IsValid() || m_Fields.empty())
        return false;
    return line == m_Fields[0].m_SwitchingLine ||
           (m_Fields.size() > 1 && line == m_Fields[1].m_SwitchingLine);
}

bool MxFramePropsSdi::IsVideoLine(int line) const
{
    if (!IsValid())
        return false;
    for (size_t f = 0; f < m_Fields.size() && f < 2; f++)
        if (line >= m_Fields[f].m_FirstVideoLine && line <= m_Fields[f].m_LastVideoLine)
            return true;
    return false;
}

bool MxFramePropsSdi::IsVbiLine(int line) const
{
    if (!IsValid())
        return false;
    for (size_t f = 0; f < m_Fields.size() && f < 2; f++) {
        const MxFieldProps& p = m_Fields[f];
        // The field that holds the line decides the answer, so a line outside the stored fields is
        // not a blanking line.
        if (line >= p.m_FirstLine && line <= p.m_LastLine)
            return line < p.m_FirstVideoLine || line > p.m_LastVideoLine;
    }
    return false;
}

int MxFramePropsSdi::CountLines() const
{
    int n = 0;
    for (size_t f = 0; f < m_Fields.size() && f < 2; f++)
        n += RangeLines(m_Fields[f].m_FirstLine, m_Fields[f].m_LastLine);
    return n;
}

// Bit 0 of the mask is field 1 and bit 1 is field 2, so 3 gives the whole frame and 2 gives 0 for
// a progressive one.
int MxFramePropsSdi::GetNumVideoLines(int fieldMask) const
{
    int n = 0;
    for (size_t f = 0; f < m_Fields.size() && f < 2; f++)
        if (fieldMask & (1 << f))
            n += RangeLines(m_Fields[f].m_FirstVideoLine, m_Fields[f].m_LastVideoLine);
    return n;
}

int MxFramePropsSdi::GetNumVbiLines(int fieldMask) const
{
    if (!IsValid())
        return 0;
    int n = 0;
    for (size_t f = 0; f < m_Fields.size() && f < 2; f++) {
        if (!(fieldMask & (1 << f)))
            continue;
        const MxFieldProps& p = m_Fields[f];
        // Blanking is what the field has beyond its video lines: 563 - 540 = 23 in field 1 of a
        // 1125-line interlaced frame, and 562 - 540 = 22 in field 2.
        const int vbi = RangeLines(p.m_FirstLine, p.m_LastLine) -
                        RangeLines(p.m_FirstVideoLine, p.m_LastVideoLine);
        n += vbi > 0 ? vbi : 0;
    }
    return n;
}

int MxFramePropsSdi::GetNumSwitchingLines() const
{
    int n = 0;
    for (size_t f = 0; f < m_Fields.size() && f < 2; f++)
        if (m_Fields[f].m_SwitchingLine != -1)
            n++;
    return n;
}

int MxFramePropsSdi::GetFieldOfLine(int line) const
{
    if (!IsValid() || line > CountLines())
        return -1;
    if (!m_Fields.empty() && line >= m_Fields[0].m_FirstLine && line <= m_Fields[0].m_LastLine)
        return 1;
    return 2;
}

KvFraction MxFramePropsSdi::GetSampleRate() const
{
    if (!IsValid())
        return KvFraction(-1, 1);
    // Two symbols pass per sample clock. For 1080P25 this is 1125 * 5280 / 2 = 2970000 per frame,
    // or 74250000 per second.
    const int32_t half = CountLines() * GetNumSymsPerLine() / 2;
    return KvFraction(half) * KvFraction(m_FrameRateNum, m_FrameRateDen).Normalized();
}

KvFraction MxFramePropsSdi::GetSampleClocksPerAudioSample() const
{
    if (!IsValid())
        return KvFraction(-1, 1);
    return GetSampleRate() / KvFraction(48000);
}

int MxFramePropsSdi::GetXyzWord(int line, bool isEav) const
{
    const int f = GetFieldOfLine(line) == 2 ? 1 : 0;
    const int v = IsVbiLine(line) ? 1 : 0;
    const int h = isEav ? 1 : 0;
    // Bits 8 to 6 carry field, blanking and EAV; bits 5 to 2 are parity over them. A video line of
    // field 1 gives 0x274 for EAV and 0x200 for SAV.
    return 0x200 | f << 8 | v << 7 | h << 6 | (v ^ h) << 5 | (f ^ h) << 4 | (f ^ v) << 3 |
           (f ^ v ^ h) << 2;
}

} // namespace Kvapi
