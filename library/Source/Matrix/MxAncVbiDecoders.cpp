// SD VBI decoders of the ANC parser: video index bits from the chroma samples, VITC from
// the luma runs, teletext from a four-times interpolated luma line.
#include <algorithm>
#include <vector>

#include "KvapiVidStd.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxFrame.h"

namespace Kvapi {

namespace {

// Luma samples per line. The line interleaves chroma at even and luma at odd words, so 1440 words
// are read.
constexpr int kVbiSamples = 720;

// Runs of one level: the first is dark (possibly empty), then they alternate.
template <class T, class Dark>
std::vector<int> VbiRuns(const T* values, int n, Dark isDark)
{
    // Even elements are dark runs and odd ones bright, which the callers rely on to recover bit
    // values. Values bright, bright, dark give 0, 2, 1. The last run is pushed after the loop, so
    // the result has at least one element and runs[0] can be read.
    std::vector<int> runs;
    bool dark = true;
    int length = 0;
    for (int i = 0; i < n; i++) {
        if (isDark(values[i]) == dark) {
            length++;
            continue;
        }
        runs.push_back(length);
        dark = !dark;
        length = 1;
    }
    runs.push_back(length);
    return runs;
}

} // namespace

KVAPI_RESULT DecodeVideoIndexLine(const MxAncParseState& state, const uint16_t* line, KvMxVidIndex& record)
{
    record.m_Valid = false;
    std::fill(std::begin(record.m_Data), std::end(record.m_Data), uint8_t(0));
    bool any = false;
    for (int i = 0; i < kVbiSamples; i++) {
        const uint16_t c = line[2 * i];
        // Only 0x200 to 0x207 are accepted. One other chroma value means the line carries no
        // index, so the bits gathered so far are wiped.
        if ((c & 0x3F8) != 0x200) {
            std::fill(std::begin(record.m_Data), std::end(record.m_Data), uint8_t(0));
            return KVAPI_E_INVALID_ANC;
        }
        // 0x204 to 0x207 is a one, 0x200 to 0x203 a zero. Sample 13 sets bit 5 of byte 1.
        if ((c & 0x3FC) == 0x204) {
            record.m_Data[i / 8] |= uint8_t(1 << (i % 8));
            any = true;
        }
    }
    // A line of zeros only is no error, yet the record stays invalid with line -1.
    record.m_Valid = any;
    record.m_Line = any ? state.m_Line : -1;
    return KVAPI_OK;
}

KVAPI_RESULT DecodeVitcLine(const MxAncParseState& state, const uint16_t* line, KvMxVitc& record)
{
    // Reset first, because a line without recognisable VITC returns KVAPI_OK and the caller can
    // tell only from the record.
    record.m_Valid = false;
    record.m_Line = -1;
    uint16_t luma[kVbiSamples];
    for (int i = 0; i < kVbiSamples; i++)
        luma[i] = line[2 * i + 1];
    // 416 is halfway between the levels WriteVitcLine uses, 0x040 and 0x300: (64 + 768) / 2.
    const std::vector<int> runs = VbiRuns(luma, kVbiSamples, [](uint16_t v) { return v < 416; });
    // The dark lead-in is nominally 26 samples; six either way are tolerated.
    if (runs[0] < 20 || runs[0] > 32)
        return KVAPI_OK;
    // The bit periods of the runs after the lead-in, as one bit stream.
    std::vector<uint8_t> bits;
    for (size_t r = 1; r < runs.size() && bits.size() < 90; r++) {
        // 90 bits span 675 samples, 7.5 each, and adding 337 rounds to the nearest count. A run of
        // 15 gives 1687 / 675 = 2 bits, a run of 7 gives 967 / 675 = 1.
        const int periods = (90 * runs[r] + 337) / 675;
        // Odd runs are bright, so r % 2 is the bit value. The last run may push the stream past 90
        // bits; the surplus is not read.
        bits.insert(bits.end(), size_t(periods), uint8_t(r % 2));
    }
    if (bits.size() < 90)
        return KVAPI_OK;
    std::vector<uint8_t> bytes(9, 0);
    for (int g = 0; g < 9; g++) {
        // Each group of ten bits opens with a 1 and a 0, followed by eight data bits, lowest
        // first. A wrong sync pair rejects the whole line.
        if (bits[size_t(10 * g)] != 1 || bits[size_t(10 * g + 1)] != 0)
            return KVAPI_OK;
        for (int b = 0; b < 8; b++)
            bytes[size_t(g)] |= uint8_t(bits[size_t(10 * g + 2 + b)] << b);
    }
    KvMxTimecode tc;
    const bool family30 = state.m_pFrame != nullptr && state.m_pFrame->m_Props.IsVidStd(KVAPI_VIDSTD_525I59_94);
    KVAPI_RESULT r = tc.FromVitc(bytes, family30);
    if (KvapiFailed(r))
        return r;
    r = record.SetTimecode(tc);
    if (KvapiFailed(r))
        return r;
    record.m_Line = state.m_Line;
    return KVAPI_OK;
}

KVAPI_RESULT DecodeTeletextLine(MxAncParseState& state, const uint16_t* line)
{
    if (state.m_pTeletext == nullptr)
        return KVAPI_OK;
    // Even and odd coefficients are the two phases of one filter, so each input sample yields two
    // outputs. The second stage below doubles the rate again, giving 2880 values. Samples before
    // the line count as zero.
    static const double c[8] = {-0.059326171875, 0.035919189453125, 0.20819091796875, 0.365142822265625,
                                0.365142822265625, 0.20819091796875, 0.035919189453125, -0.059326171875};
    const double a = 0.121185302734375, b = 0.393585205078125;
    std::vector<double> twice(2 * kVbiSamples), four(4 * kVbiSamples);
    double x1 = 0, x2 = 0, x3 = 0;
    for (int i = 0; i < kVbiSamples; i++) {
        const double x0 = double(line[2 * i + 1] >> 2);
        twice[size_t(2 * i)] = c[0] * x0 + c[2] * x1 + c[4] * x2 + c[6] * x3;
        twice[size_t(2 * i + 1)] = c[1] * x0 + c[3] * x1 + c[5] * x2 + c[7] * x3;
        x3 = x2, x2 = x1, x1 = x0;
    }
    double y1 = 0;
    for (size_t i = 0; i < twice.size(); i++) {
        const double y0 = twice[i];
        four[2 * i] = a * y0 + b * y1;
        four[2 * i + 1] = b * y0 + a * y1;
        y1 = y0;
    }
    // The two stages scale a steady level by about 0.283: luma 16 comes out near 4.5 and 155 near
    // 43.9, so 25 separates them.
    const std::vector<int> lengths = VbiRuns(four.data(), int(four.size()), [](double v) { return v < 25.0; });
    std::vector<int> runs;
    // 2880 values hold 370 bit periods of about 7.78 values. A run of 16 gives 2.06, rounded to 2.
    for (int r : lengths)
        runs.push_back(int(r / 7.783783783783784 + 0.5));
    // At most 19 dark periods may come first. Seventeen runs are the minimum: the lead-in, the 15
    // of the pattern and the one after it.
    if (runs[0] > 19 || runs.size() < 17)
        return KVAPI_OK;
    // Run lengths of the last twelve run-in bits, then 3, 2 and 1 from the framing code. The head
    // WriteTeletextLine sends has sixteen run-in bits, so the match comes after two skipped pairs.
    static const int kPattern[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 1};
    int before = runs[0];
    size_t start = 1;
    for (;;) {
        if (start + 15 >= runs.size())
            return KVAPI_OK;
        bool match = runs[start + 15] >= 2;
        for (int k = 0; k < 15 && match; k++)
            match = runs[start + size_t(k)] == kPattern[k];
        if (match)
            break;
        // Skipping a bright and a dark run together keeps start on a bright run, as the pattern
        // requires.
        before += runs[start] + runs[start + 1];
        start += 2;
        if (before > 19)
            return KVAPI_OK;
    }
    MxTeletextLine out;
    out.m_Line = state.m_Line;
    int n = 0;
    // The run after the pattern: the framing code's last two zeros, then zero data bits.
    size_t r = start + 15;
    int periods = runs[r] - 2;
    int bit = 0;
    for (;;) {
        // Only ones are written; zeros just advance n, which relies on m_Data starting out as
        // zeros. Bits fill each byte from the lowest.
        for (int k = 0; k < periods && n < 336; k++, n++)
            if (bit)
                out.m_Data[size_t(n / 8)] |= uint8_t(1 << (n % 8));
        if (n >= 336)
            break;
        // The line ended before 336 bits were found, so nothing is added to the list.
        if (++r >= runs.size())
            return KVAPI_OK;
        periods = runs[r];
        bit ^= 1;
    }
    state.m_pTeletext->push_back(out);
    return KVAPI_OK;
}

void RunVbiDecoders(MxAncParseState& state, const uint16_t* line, int32_t words)
{
    // Lines count from 1 while the flags are indexed from 0, and the decoders read 1440 words
    // without checking.
    if (words < 2 * kVbiSamples || state.m_pFrame == nullptr || state.m_Line < 1
        || size_t(state.m_Line) > state.m_LineFlags.size())
        return;
    const auto& f = state.m_LineFlags[size_t(state.m_Line) - 1];
    IMxFrame& frame = *state.m_pFrame;
    if (f[0])
        DecodeVideoIndexLine(state, line, frame.m_VidIndex1);
    if (f[1])
        DecodeVideoIndexLine(state, line, frame.m_VidIndex2);
    if (f[3])
        DecodeTeletextLine(state, line);
    if (f[4])
        DecodeVitcLine(state, line, frame.m_Vitc1);
    if (f[5])
        DecodeVitcLine(state, line, frame.m_Vitc2);
}

} // namespace Kvapi
