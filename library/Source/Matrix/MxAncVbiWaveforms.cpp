// SD vertical-interval waveforms of the ANC builder: video index, VITC and teletext lines
// in the multiplexed Cb, Y, Cr, Y words of a 525- or 625-line line.
#include <algorithm>
#include <vector>

#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxFrame.h"

namespace Kvapi {

namespace {

constexpr int kVbiLineWords = 1440;
constexpr int kVitcLow = 0x040, kVitcHigh = 0x300;
constexpr int kTeletextLow = 0x040, kTeletextHigh = 0x26C;
constexpr double kTeletextCoeffs[6] = {-0.10061663171799783, 0.10577704488862091, 0.5449754973403936,
                                       0.5449754973403936,  0.10577704488862091, -0.10061663171799783};

// Writes one chroma and luma pair and moves the caller's cursor by two words. It checks no bounds,
// so callers must make sure of the room first.
void VbiSample(uint16_t*& cursor, int luma)
{
    *cursor++ = 0x200;
    *cursor++ = uint16_t(luma);
}

} // namespace

void MxSdAncBuilder::WriteVideoIndexLine(Cursor cursor, const uint16_t* end, const KvMxVidIndex& record)
{
    // The line is written whole or not at all.
    if (end - cursor < kVbiLineWords)
        return;
    // Bit i of the record goes into the chroma of sample i, where DecodeVideoIndexLine looks for
    // it; luma stays at 0x040.
    for (int i = 0; i < 720; i++) {
        *cursor++ = (record.m_Data[i / 8] >> (i % 8) & 1) != 0 ? 0x204 : 0x200;
        *cursor++ = 0x040;
    }
}

// a, b and c are the levels of the previous, this and the next bit. A bit lasts 7.5 samples, so
// even bits write 8 and odd ones 7, making 15 per pair, and the edge samples blend neighbouring
// levels with weights that add up to 704.
void MxSdAncBuilder::WriteVitcBit(Cursor cursor, int index, int a, int b, int c)
{
    if (index % 2 == 0) {
        // The boundary falls on this sample. Going from 64 to 768 it is 416, the next one is (104
        // * 64 + 600 * 768) / 704 = 664, and then the level is steady.
        VbiSample(cursor, (a + b) / 2);
        VbiSample(cursor, (104 * a + 600 * b) / 704);
        for (int k = 0; k < 5; k++)
            VbiSample(cursor, b);
        VbiSample(cursor, (528 * b + 176 * c) / 704);
    } else {
        // An odd bit starts between two samples: a quarter of the old level and three quarters of
        // the new, for instance 240 when falling from 768 to 64.
        VbiSample(cursor, (176 * a + 528 * b) / 704);
        for (int k = 0; k < 5; k++)
            VbiSample(cursor, b);
        VbiSample(cursor, (600 * b + 104 * c) / 704);
    }
}

KVAPI_RESULT MxSdAncBuilder::WriteVitcLine(MxAncBuildState& state, Cursor cursor, const uint16_t* end,
                                           const KvMxVitc& record)
{
    // 26 lead-in samples, 45 x 15 bit samples, 2 tail samples.
    if (end - cursor < 2 * (26 + 675 + 2))
        return KVAPI_OK;
    for (int k = 0; k < 25; k++)
        VbiSample(cursor, 0x040);
    // The start of the rise into the first bit, which is high: (600 * 64 + 104 * 768) / 704 = 168,
    // as an odd bit would end.
    VbiSample(cursor, 0x0A8);
    KvMxTimecode tc;
    KVAPI_RESULT r = record.GetTimecode(tc);
    if (KvapiFailed(r))
        return r;
    std::vector<uint8_t> bytes;
    const bool family30 = state.m_pFrame != nullptr && state.m_pFrame->m_Props.IsVidStd(KVAPI_VIDSTD_525I59_94);
    r = tc.ToVitc(bytes, family30);
    if (KvapiFailed(r))
        return r;
    // Nine groups of ten: a high and a low sync bit, then a byte, lowest bit first. DecodeVitcLine
    // checks this same structure.
    int levels[90];
    for (int g = 0; g < 9; g++) {
        levels[10 * g] = kVitcHigh;
        levels[10 * g + 1] = kVitcLow;
        for (int b = 0; b < 8; b++)
            levels[10 * g + 2 + b] = (bytes[size_t(g)] >> b & 1) != 0 ? kVitcHigh : kVitcLow;
    }
    // Beyond both ends the neighbour counts as low, so the first and last bits get proper edges.
    for (int i = 0; i < 90; i++)
        WriteVitcBit(cursor, i, i == 0 ? kVitcLow : levels[i - 1], levels[i], i == 89 ? kVitcLow : levels[i + 1]);
    // Finishes the edge after the last bit, 38400 being 600 * 64. A high last bit gives 416 and
    // 168, a low one 64 twice.
    const int last = levels[89];
    VbiSample(cursor, (last + 64) / 2);
    VbiSample(cursor, (104 * last + 38400) / 704);
    while (end - cursor >= 2)
        VbiSample(cursor, 0x040);
    return KVAPI_OK;
}

// Doubles the rate: each level gives one output per filter phase, so out needs room for 2 * count
// values. Levels before the first count as 0.
void MxSdAncBuilder::TeletextInterpolate(const int* levels, int count, double* out, const double* h)
{
    for (int k = 0; k < count; k++) {
        const double x0 = levels[k], x1 = k >= 1 ? levels[k - 1] : 0, x2 = k >= 2 ? levels[k - 2] : 0;
        out[2 * k] = h[0] * x0 + h[2] * x1 + h[4] * x2;
        out[2 * k + 1] = h[1] * x0 + h[3] * x1 + h[5] * x2;
    }
}

KVAPI_RESULT MxSdAncBuilder::WriteTeletextLine(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    // Dereferenced unchecked, so the caller must have set m_pTeletext. If several records name
    // this line, the first one wins.
    const std::vector<MxTeletextLine>& list = *state.m_pTeletext;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&state](const MxTeletextLine& t) { return t.m_Line == state.m_Line; });
    if (it == list.end())
        return KVAPI_OK;
    // Frame packets may have taken the room: the teletext is left out then.
    if (end - cursor < kVbiLineWords) {
        state.m_NumLeftOut++;
        return KVAPI_OK;
    }
    // Sixteen alternating run-in bits and the framing code 1, 1, 1, 0, 0, 1, 0, 0.
    // DecodeTeletextLine finds the data by these runs.
    static const int kTeletextHead[24] = {
        kTeletextHigh, kTeletextLow, kTeletextHigh, kTeletextLow, kTeletextHigh, kTeletextLow,
        kTeletextHigh, kTeletextLow, kTeletextHigh, kTeletextLow, kTeletextHigh, kTeletextLow,
        kTeletextHigh, kTeletextLow, kTeletextHigh, kTeletextLow, kTeletextHigh, kTeletextHigh,
        kTeletextHigh, kTeletextLow, kTeletextLow, kTeletextHigh, kTeletextLow, kTeletextLow};
    int levels[444];
    std::copy(std::begin(kTeletextHead), std::end(kTeletextHead), levels);
    for (int b = 0; b < 336; b++)
        levels[24 + b] = (it->m_Data[size_t(b / 8)] >> (b % 8) & 1) != 0 ? kTeletextHigh : kTeletextLow;
    // 24 head bits and 336 data bits make 360; the low levels after them fill the rest of the
    // line.
    std::fill(levels + 360, levels + 444, kTeletextLow);
    double values[888];
    TeletextInterpolate(levels, 444, values, kTeletextCoeffs);
    // Linear resampling from 888 values: each sample advances by 1 + 24 / 864 values, j being the
    // whole part and n the fraction in 864ths. 720 samples use about 740 values, or 370 bits, so j
    // stays inside the array.
    int j = 0, n = 0;
    for (int s = 0; s < 720; s++) {
        const double next = j + 1 < 888 ? values[j + 1] : 0;
        const int v = int(((864 - n) * values[j] + n * next) / 864 + 0.5);
        // The filter scales a steady level by about 0.55, so doubling makes it 1.1 and the clamp
        // trims the excess: 620 gives 682, cut to 620.
        VbiSample(cursor, std::clamp(2 * v, 64, 620));
        n += 24;
        j++;
        // n may stay at exactly 864: the weight then lies wholly on the next value, the same
        // result as stepping on.
        while (n > 864) {
            j++;
            n -= 864;
        }
    }
    return KVAPI_OK;
}

} // namespace Kvapi
