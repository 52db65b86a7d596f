/*
 * Computes the line, symbol and audio layout of an SDI frame from its standard code and compares
 * it with the separately held MxFramePropsSdi. Init fills the line ranges and symbol counts, then
 * InitAudio derives the audio limits and the cadence from them; the queries work from these stored
 * values. Lines count from 1 and ranges include both ends. The equality operator compares the
 * totals first and then walks the fields and every line, so derived answers are checked as well as
 * stored ones.
 */
#include "VidStd/SdiFrameProps.h"

#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

namespace {

// Lists the codes whose frame rate has the denominator 1001; a new fractional code must be added
// here as well as to the rate lookup.
bool IsFractionalSdiCode(int code)
{
    switch (code) {
    case 52: case 53: case 58: case 59: case 62: case 65: case 68: case 70: case 73:
    case 75: case 78: case 80: case 83: case 86: case 88:
        return true;
    default:
        return false;
    }
}

// Horizontal blanking symbols of the HD codes; 0 for the others.
int HdHancSymbols(int code)
{
    // The counts leave out the 16 EAV and 8 SAV symbols. For code 67, 1416 + 24 + 3840 gives 5280
    // symbols per line. Codes 88 and 89 get 0 here and their own value in Init.
    switch (code) {
    case 50: case 51: case 56: case 57: case 64: case 67: case 72: case 77:
        return 1416;
    case 52: case 53: case 54: case 55: case 58: case 59: case 60: case 61:
    case 65: case 66: case 68: case 69: case 73: case 74: case 78: case 79:
        return 536;
    case 62: case 63: case 70: case 71: case 75: case 76:
        return 1636;
    case 80: case 81:
        return 5666;
    case 82:
        return 5336;
    case 83: case 84:
        return 4016;
    case 85:
        return 1376;
    case 86: case 87:
        return 716;
    default:
        return 0;
    }
}

// Fixes the layout that Field hands out: first line, last line, first video line, last video line.
// f must have room for four values.
void SetField(int32_t* f, int first, int last, int firstVideo, int lastVideo)
{
    f[0] = first;
    f[1] = last;
    f[2] = firstVideo;
    f[3] = lastVideo;
}

// Lines of a range; 0 when empty.
int SdiRangeLines(int first, int last)
{
    // Both ends count, so 42 to 1121 is 1080 lines.
    return last < first ? 0 : last - first + 1;
}

} // namespace

KvFraction GetVideoStandardFrameRate(const KvVideoStandard& standard)
{
    const int code = standard.m_VidStd;
    if (code < 50 || code > 89)
        return KvFraction(-1, 1);
    // The variant plays no part in the rate.
    const auto [num, den] = GetFrameRateOfVidStd(KvVideoStandard{code, 0});
    // A numerator of 0 means no rate; it is turned into -1/1, which callers also get for a code
    // out of range.
    return num == 0 ? KvFraction(-1, 1) : KvFraction(num, den);
}

KvFraction AudioRateOfCode(int audioRateCode)
{
    return audioRateCode == 1 ? KvFraction(48000, 1) : KvFraction(-1, 1);
}

bool SdiFrameProps::Init(const KvVideoStandard& standard, int audioRateCode)
{
    Reset();
    const int code = standard.m_VidStd;
    if (code < 50 || code > 89)
        return false;
    // Values of the HD codes; the branches for 88 and 89 below replace those that differ.
    m_SwitchingLine1 = 7;
    m_NumSymsSav = 8;
    m_NumSymsEav = 16;
    m_NumSymsHanc = HdHancSymbols(code);
    m_IsFractional = IsFractionalSdiCode(code);
    // Leaves 67 to 69, 75 to 79, 88 and 89 as two-field frames. PsF codes are among them, since
    // they travel as two fields.
    const bool progressive = code <= 66 || (code >= 70 && code <= 74) || (code >= 80 && code <= 87);
    if (code <= 79) {
        m_NumLines = 1125;
        m_NumSymsVideo = 3840;
        if (progressive) {
            SetField(m_FirstFieldLines, 1, 1125, 42, 1121);
        } else {
            SetField(m_FirstFieldLines, 1, 563, 21, 560);
            SetField(m_SecondFieldLines, 564, 1125, 584, 1123);
            m_SwitchingLine2 = 569;
        }
    } else if (code <= 87) {
        m_NumLines = 750;
        m_NumSymsVideo = 2560;
        SetField(m_FirstFieldLines, 1, 750, 26, 745);
    } else {
        m_NumSymsVideo = 1440;
        m_NumSymsSav = 4;
        m_NumSymsEav = 4;
        if (code == 88) {
            m_NumLines = 525;
            m_NumSymsHanc = 268;
            SetField(m_FirstFieldLines, 1, 262, 17, 260);
            SetField(m_SecondFieldLines, 263, 525, 280, 522);
            m_SwitchingLine2 = 270;
            // Moving the first video lines up gives 5 to 260 and 267 to 522, 256 lines in each
            // field.
            if (standard.m_Variant == 1) {  // 512 active lines
                m_FirstFieldLines[2] = 5;
                m_SecondFieldLines[2] = 267;
            }
        } else {
            m_NumLines = 625;
            m_NumSymsHanc = 280;
            SetField(m_FirstFieldLines, 1, 312, 23, 310);
            SetField(m_SecondFieldLines, 313, 625, 336, 623);
            m_SwitchingLine1 = 6;
            m_SwitchingLine2 = 319;
            // Here 7 to 310 and 320 to 623 give 304 lines in each field.
            if (standard.m_Variant == 2) {  // 608 active lines
                m_FirstFieldLines[2] = 7;
                m_SecondFieldLines[2] = 320;
            }
        }
    }
    if (progressive)
        SetField(m_SecondFieldLines, 0, 0, 0, 0);
    m_IsInterlaced = !progressive;
    m_NumSymsVideo2 = m_NumSymsVideo;
    // Must precede InitAudio, which refuses code -1 and looks up the frame rate through this
    // member. The line counts have to be in place by then too.
    m_VideoStandard = standard;
    // A refused audio rate would otherwise leave a record that counts as valid.
    if (!InitAudio(audioRateCode)) {
        Reset();
        return false;
    }
    return true;
}

bool SdiFrameProps::InitAudio(int audioRateCode)
{
    if (m_VideoStandard.m_VidStd == -1)
        return false;
    const KvFraction rate = GetVideoStandardFrameRate(m_VideoStandard);
    // True for 1125 lines at 50 frames or more, which doubles the limits to 8 groups and 32
    // channels.
    const bool wide = m_NumLines == 1125 && !(rate < KvFraction(50, 1));
    m_AudioGroupLimit = wide ? 8 : 4;
    m_AudioChannelLimit = wide ? 32 : 16;
    m_AudioRateCode = audioRateCode;
    if (audioRateCode != 1)
        return false;

    // n samples over a cycle of d frames.
    const KvFraction perFrame = (KvFraction(48000, 1) / rate).Normalized();
    const int64_t n = perFrame.m_num;
    const int64_t d = perFrame.m_den;
    const int64_t ceil = (n + d - 1) / d;
    const int64_t floor = n / d;
    int64_t leftSamples = n;
    int64_t leftCapacity = ceil * d;
    m_AudioCadence.clear();
    for (int64_t i = 0; i < d; ++i) {
        // Odd positions take the smaller count while samples still fall short of the remaining
        // capacity. 8008 over five frames gives 1602, 1601, 1602, 1601, 1602; 4004 gives 801, 800,
        // 801, 801, 801, as the one missing sample is used up at the second frame.
        const int64_t take = (i % 2 == 1 && leftSamples < leftCapacity) ? floor : ceil;
        leftCapacity -= ceil;
        leftSamples -= take;
        m_AudioCadence.push_back({int32_t(take), 0});
    }
    const int code = m_VideoStandard.m_VidStd;
    const bool levelB = wide && (code == 57 || code == 59 || code == 61);
    // Switching lines are left out of the lines that share the audio.
    const int usable = m_NumLines - GetNumSwitchingLines();
    for (size_t i = 0; i < m_AudioCadence.size(); ++i) {
        // Level B codes spread a frame's samples over half the lines: 1124 usable lines give 563
        // for even entries and 562 for odd ones.
        const int u = levelB ? usable / 2 + (i % 2 == 0 ? 1 : 0) : usable;
        m_AudioCadence[i].m_MaxPerLine = (m_AudioCadence[i].m_Samples + u - 1) / u;
    }
    return true;
}

// Null stands for a field the frame does not have: field 2 of a one-field frame, or a number other
// than 1 and 2. Callers check for it before indexing.
const int32_t* SdiFrameProps::Field(int field) const
{
    if (field == 1)
        return m_FirstFieldLines;
    if (field == 2 && m_IsInterlaced)
        return m_SecondFieldLines;
    return nullptr;
}

// An invalid record answers 0 and an absent field -1, whereas GetLastLine answers -1 for both.
int SdiFrameProps::GetFirstLine(int field) const
{
    if (!IsValid())
        return 0;
    const int32_t* f = Field(field);
    return f ? f[0] : -1;
}

int SdiFrameProps::GetLastLine(int field) const
{
    const int32_t* f = IsValid() ? Field(field) : nullptr;
    return f ? f[1] : -1;
}

int SdiFrameProps::GetFirstVideoLine(int field) const
{
    if (!IsValid())
        return 0;
    const int32_t* f = Field(field);
    return f ? f[2] : 0;
}

int SdiFrameProps::GetLastVideoLine(int field) const
{
    const int32_t* f = IsValid() ? Field(field) : nullptr;
    return f ? f[3] : -1;
}

int SdiFrameProps::GetNumFieldLines(int mask) const
{
    if (!IsValid())
        return -1;
    int n = 0;
    // The field number doubles as its mask bit: 1 is bit 0 and 2 is bit 1. This works for two
    // fields and would not extend to a third.
    for (int field = 1; field <= 2; ++field)
        if (const int32_t* f = Field(field); f && (mask & field))
            n += SdiRangeLines(f[0], f[1]);
    return n;
}

int SdiFrameProps::GetNumVbiLines(int mask) const
{
    if (!IsValid())
        return -1;
    int n = 0;
    for (int field = 1; field <= 2; ++field)
        if (const int32_t* f = Field(field); f && (mask & field))
            n += SdiRangeLines(f[0], f[1]) - SdiRangeLines(f[2], f[3]);
    return n;
}

// Takes a field number, not a mask, so 3 is refused with -1; field 2 of a one-field frame has 0
// lines.
int SdiFrameProps::GetNumVideoLines(int field) const
{
    if (!IsValid() || field < 1 || field > 2)
        return -1;
    const int32_t* f = Field(field);
    return f ? SdiRangeLines(f[2], f[3]) : 0;
}

int SdiFrameProps::GetNumSwitchingLines() const
{
    if (!IsValid())
        return -1;
    return m_SwitchingLine2 == -1 ? 1 : 2;
}

int SdiFrameProps::GetFieldOfLine(int line) const
{
    if (!IsValid() || line > m_NumLines)
        return -1;
    // A line below 1 also answers 2, since just the upper end of the frame is checked.
    return line >= m_FirstFieldLines[0] && line <= m_FirstFieldLines[1] ? 1 : 2;
}

// Checks neither validity nor range, so a line beyond the frame counts as blanking. In the
// interlaced 1125-line frame the blanking is 1 to 20, 561 to 583 and 1124 to 1125.
bool SdiFrameProps::IsVbiLine(int line) const
{
    if (line < m_FirstFieldLines[2])
        return true;
    if (!m_IsInterlaced)
        return line > m_FirstFieldLines[3];
    return line > m_SecondFieldLines[3] ||
           (line > m_FirstFieldLines[3] && line < m_SecondFieldLines[2]);
}

int SdiFrameProps::GetXyzWord(int line, bool isEav) const
{
    const bool inFrame = IsValid() && line <= m_NumLines;
    // The field bit is 1 outside field 1's range, so it stays 0 throughout a one-field frame. A
    // line past the end also gets 0.
    const int f = inFrame && (line < m_FirstFieldLines[0] || line > m_FirstFieldLines[1]) ? 1 : 0;
    return SdiXyzWord(f, IsVbiLine(line) ? 1 : 0, isEav ? 1 : 0);
}

KvFraction SdiFrameProps::GetFrameRate() const
{
    return IsValid() ? GetVideoStandardFrameRate(m_VideoStandard) : KvFraction(-1, 1);
}

KvFraction SdiFrameProps::GetFieldRate() const
{
    if (!IsValid())
        return KvFraction(-1, 1);
    const KvFraction rate = GetFrameRate();
    return m_IsInterlaced ? (rate * KvFraction(2, 1)).Normalized() : rate;
}

KvFraction SdiFrameProps::GetSampleRate() const
{
    if (!IsValid())
        return KvFraction(-1, 1);
    // Luma and chroma symbols alternate, so half the symbols are luma samples. With 5280 symbols,
    // 2640 * 1125 * 25 gives 74250000.
    const int64_t perLine = GetNumSymsPerLine() / 2;
    return (KvFraction(int64_t(m_NumLines) * perLine, 1) * GetFrameRate()).Normalized();
}

KvFraction SdiFrameProps::GetAudioRate() const
{
    return IsValid() ? AudioRateOfCode(m_AudioRateCode) : KvFraction(-1, 1);
}

KvFraction SdiFrameProps::GetSampleClocksPerAudioSample() const
{
    if (!IsValid())
        return KvFraction(-1, 1);
    // 74250000 / 48000 reduces to 12375/8. A valid record has an audio rate, because Init refuses
    // other codes.
    return (GetSampleRate() / GetAudioRate()).Normalized();
}

bool SdiFrameProps::operator==(const MxFramePropsSdi& mx) const
{
    if (IsValid() != mx.IsValid())
        return false;
    // Two invalid records are equal, whatever else they hold.
    if (!IsValid())
        return true;
    const bool classes = m_IsInterlaced == mx.IsInterlaced() &&
                         m_IsFractional == mx.IsFractionalRate() &&
                         (m_NumLines < 626) == mx.IsSd() && (m_NumLines > 625) == mx.IsHd() &&
                         GetNumSwitchingLines() == mx.GetNumSwitchingLines();
    const bool rates = GetFrameRate() == KvFraction(mx.GetFrameRateNum(), mx.GetFrameRateDen()) &&
                       GetAudioRate() == KvFraction(48000, 1) &&
                       GetSampleRate() == mx.GetSampleRate() &&
                       GetSampleClocksPerAudioSample() == mx.GetSampleClocksPerAudioSample();
    const bool symbols = m_NumSymsEav == mx.GetNumSymsEav() && m_NumSymsSav == mx.GetNumSymsSav() &&
                         m_NumSymsHanc == mx.GetNumSymsHanc(false) &&
                         m_NumSymsVideo == mx.GetNumSymsVideo() &&
                         m_NumSymsVideo2 == mx.GetNumSymsVideo2() &&
                         GetNumSymsPerLine() == mx.GetNumSymsPerLine() &&
                         int64_t(m_NumLines) * GetNumSymsPerLine() == int64_t(mx.GetNumSymsPerFrame());
    const bool audio = m_AudioGroupLimit == mx.GetNumAudioGroups() &&
                       m_AudioChannelLimit == mx.GetNumAudioChannels() &&
                       m_AudioCadence.size() == mx.GetAudioCadence().size();
    // Returning here on unequal cadence sizes is what keeps the index into the other cadence below
    // within bounds.
    if (!(classes && rates && symbols && audio && m_NumLines == mx.GetNumLines()))
        return false;
    for (size_t i = 0; i < m_AudioCadence.size(); ++i) {
        const MxAudioCadenceEntry& e = mx.GetAudioCadence()[i];
        if (m_AudioCadence[i].m_Samples != e.m_NumSamples ||
            m_AudioCadence[i].m_MaxPerLine != e.m_MaxSamplesPerLine)
            return false;
    }
    for (int field = 1; field <= 2; ++field) {
        // An absent field 2 is skipped because the two classes answer it differently:
        // GetFirstVideoLine gives 0 here and -1 there.
        const bool has = field == 1 || m_IsInterlaced;
        if (has && (GetFirstLine(field) != mx.GetFirstLine(field) ||
                    GetLastLine(field) != mx.GetLastLine(field) ||
                    GetFirstVideoLine(field) != mx.GetFirstVideoLine(field) ||
                    GetLastVideoLine(field) != mx.GetLastVideoLine(field)))
            return false;
        // The other class takes a mask here, which for one field equals the field number.
        if (GetNumVideoLines(field) != mx.GetNumVideoLines(field))
            return false;
    }
    for (int mask = 1; mask <= 3; ++mask)
        if (GetNumVbiLines(mask) != mx.GetNumVbiLines(mask))
            return false;
    // Compares the answers for each line, so a shifted range is found even where the totals agree.
    for (int line = 1; line <= m_NumLines; ++line) {
        const bool switching = line == m_SwitchingLine1 || line == m_SwitchingLine2;
        if (GetXyzWord(line, true) != mx.GetXyzWord(line, true) ||
            GetXyzWord(line, false) != mx.GetXyzWord(line, false) ||
            switching != mx.IsSwitchingLine(line) || IsVbiLine(line) != mx.IsVbiLine(line) ||
            GetFieldOfLine(line) != mx.GetFieldOfLine(line))
            return false;
    }
    return true;
}

} // namespace Kvapi
