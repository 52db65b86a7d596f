/*
 * Tests a detector that finds OFDM symbols by the repetition of their guard interval. The helpers
 * make noise in which guard-length stretches repeat the samples one FFT length earlier, and feed
 * it until the detector reports a position, which is the code configured for the matching mode and
 * guard. The process call returns how many samples it took and, once a symbol is complete, a
 * pointer to it, so each caller advances by that count. Further tests cover the tolerated jitter
 * of the peaks, the preset start, shifts of the symbol window and refused settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "dsp/corr_detect.h"

using namespace ofdm_test;

namespace {

using Detector = sigmd::COwned<corr_detect, &corr_detect_end>;

corr_detect_config DvbtConfig()
{
    corr_detect_config c{};
    c.count = 3;
    for (int m = 0; m < 3; ++m) {
        const int n = 2048 << m;
        c.candidate[m].fft_size = n;
        c.candidate[m].guard_count = 4;
        for (int g = 0; g < 4; ++g) {
            // The guards are n/32, n/16, n/8 and n/4; for m = 1 and g = 2 the length is 4096 >> 3
            // = 512 and the code 6.
            c.candidate[m].guard[g] = n >> (5 - g);
            c.candidate[m].code[g] = 4 * m + g;
        }
    }
    c.period = 1000000;
    c.window = 250000;
    return c;
}

corr_detect_config SingleConfig(int n, int guard)
{
    corr_detect_config c{};
    c.count = 1;
    c.candidate[0] = {n, 1, {guard}, {9}};
    c.period = 1000000;
    c.window = 1000000;
    return c;
}

// Noise in which the L samples from each region start repeat the samples N earlier:
// OFDM symbols whose last useful sample ends at start + L - 1.
std::vector<sigmd_cf32> Symbols(size_t total, int n, int guard, const std::vector<int64_t>& starts, unsigned seed)
{
    // Callers keep every start at n or later and start + guard within total, as the copy indexes
    // both places directly.
    auto x = Noise(total, seed);
    for (int64_t a : starts)
        for (int i = 0; i < guard; ++i)
            x[a + i] = x[a - n + i];
    return x;
}

std::vector<int64_t> Starts(int64_t first, int period, int count, const std::vector<int>& offsets)
{
    std::vector<int64_t> s;
    for (int k = 0; k < count; ++k)
        s.push_back(first + int64_t(k) * period + offsets[k % offsets.size()]);
    return s;
}

bool Detects(corr_detect* det, const std::vector<sigmd_cf32>& x)
{
    const sigmd_cf32* block = nullptr;
    size_t at = 0;
    // The call may take fewer samples than offered, so at moves by the count returned. A negative
    // position means nothing is detected yet.
    while (at < x.size() && corr_detect_get_position(det) < 0)
        at += corr_detect_process(det, &block, x.data() + at, static_cast<int>(x.size() - at));
    return corr_detect_get_position(det) >= 0;
}

} // namespace

TEST(CorrDetectTest, EachDvbtModeAndGuardIsFoundWithItsFrequency)
{
    const auto cfg = DvbtConfig();
    for (int m = 0; m < 3; ++m)
        for (int g = 0; g < 4; ++g) {
            SCOPED_TRACE(4 * m + g);
            const int n = 2048 << m, guard = n >> (5 - g), period = n + guard;
            auto x = Symbols(size_t(10) * period, n, guard, Starts(n + 100, period, 9, {0}), 1 + m * 4 + g);
            const double f = 0.37 / n;  // cycles per sample: 0.37 carrier
            // The turn over n samples is 2 pi * 0.37 whatever n is, so the reported value times n
            // gives 0.37 again. Below half a carrier that angle is unambiguous.
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = ToF(ToC(x[i]) * std::polar(1.0, 2 * M_PI * f * static_cast<double>(i)));
            Detector det(corr_detect_init(&cfg));
            ASSERT_TRUE(det);
            ASSERT_TRUE(Detects(det.get(), x));
            EXPECT_EQ(corr_detect_get_position(det.get()), 4 * m + g);
            EXPECT_NEAR(corr_detect_get_value(det.get()) * n, 0.37, 0.02);
        }
}

TEST(CorrDetectTest, SymbolsComeOutGuardFirst)
{
    const int n = 2048, guard = 256, period = n + guard;
    const auto x = Symbols(size_t(12) * period, n, guard, Starts(n + 777, period, 11, {0}), 5);
    auto cfg = SingleConfig(n, guard);
    Detector det(corr_detect_init(&cfg));
    size_t at = 0;
    int blocks = 0;
    while (at < x.size() && blocks < 3) {
        const sigmd_cf32* block = nullptr;
        at += corr_detect_process(det.get(), &block, x.data() + at, static_cast<int>(x.size() - at));
        // The block stays null until a whole symbol is ready. With noise all around, a symbol cut
        // one sample off would fail the comparison of its first guard samples with its last.
        if (!block)
            continue;
        ++blocks;
        for (int i = 0; i < guard; ++i) {
            ASSERT_EQ(block[i].re, block[n + i].re) << i;
            ASSERT_EQ(block[i].im, block[n + i].im) << i;
        }
    }
    EXPECT_EQ(blocks, 3);
}

TEST(CorrDetectTest, PeaksSpreadByFifteenDetectBySixteenDoNot)
{
    const int n = 2048, guard = 256, period = n + guard;
    struct Case {
        int spacing;  // samples from one symbol's peak to the next, alternately
        int step;     // the odd symbols' peaks lie this much later
        int first;    // first peak within the detector's period
        int symbols;
        bool detects;
    } cases[] = {
        {period, 15, 1000, 36, true},
        {period, 16, 1000, 36, false},
        // drifting back across the period boundary, the only run of five peaks:
        // 2, 1, 0 and period - 1 (one period), period - 2, period - 3
        {period - 1, 0, 2, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        SCOPED_TRACE(c.spacing);
        auto cfg = SingleConfig(n, guard);
        Detector det(corr_detect_init(&cfg));
        // the peak of a region starting at a lies at a + guard - 1
        const int64_t first = period * 2 + c.first - (guard - 1);
        // For first = 1000 the region starts at 2 * 2304 + 1000 - 255 = 5353 and its peak falls on
        // 5608, which is 1000 within the period of 2304.
        const auto x = Symbols(size_t(40) * period, n, guard, Starts(first, c.spacing, c.symbols, {0, c.step}), 9);
        EXPECT_EQ(Detects(det.get(), x), c.detects);
    }
}

TEST(CorrDetectTest, PresetStartsDetectedAndAdjustmentsMoveTheNextSymbol)
{
    auto cfg = SingleConfig(64, 16);
    cfg.preset = 1;
    Detector det(corr_detect_init(&cfg));
    EXPECT_EQ(corr_detect_get_position(det.get()), 9);
    EXPECT_EQ(corr_detect_get_value(det.get()), 0.0f);
    // Each sample holds its own index, so a block's first values tell where it was cut from the
    // stream.
    std::vector<sigmd_cf32> ramp(2000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = {static_cast<float>(i), 0};
    size_t at = 0;
    auto next = [&](int piece) {
        const sigmd_cf32* block = nullptr;
        while (!block && at < ramp.size())
            at += corr_detect_process(det.get(), &block, ramp.data() + at, std::min<int>(piece, ramp.size() - at));
        std::vector<float> first;
        for (int i = 0; block && i < 80; ++i)
            first.push_back(block[i].re);
        return first;
    };
    auto starts = [](std::vector<float> v) { return std::vector<float>(v.begin(), v.begin() + 3); };
    EXPECT_EQ(starts(next(80)), (std::vector<float>{0, 1, 2}));
    // A value of -3 skips three samples: the next symbol would start at 80 and starts at 83.
    corr_detect_set_param(det.get(), -3);
    EXPECT_EQ(starts(next(80)), (std::vector<float>{83, 84, 85}));
    // A value of 2 starts the symbol two samples early by repeating its first sample: 163, 163,
    // 163, 164 and on to 240, so 78 new samples fill the 80.
    corr_detect_set_param(det.get(), 2);
    EXPECT_EQ(starts(next(80)), (std::vector<float>{163, 163, 163}));
    // asked while a symbol is half filled: lost
    const sigmd_cf32* block = nullptr;
    // Samples 241 to 250 go into the open symbol. The later request for 5 leaves it as it is, so
    // 251 follows 250 directly.
    at += corr_detect_process(det.get(), &block, ramp.data() + at, 10);
    corr_detect_set_param(det.get(), 5);
    auto v = next(1000);
    EXPECT_EQ(v[9], 250.0f);
    EXPECT_EQ(v[10], 251.0f);
}

TEST(CorrDetectTest, RefusesCountsAndLengthsOutOfRange)
{
    auto base = DvbtConfig();
    Detector ok(corr_detect_init(&base));
    EXPECT_TRUE(ok);
    // Each entry spoils one aspect of the accepted base, so a refusal can be put down to that.
    // 2049 is one more than candidate 0's FFT size, and preset_candidate 3 is one past the last of
    // three.
    std::vector<corr_detect_config> bad(8, base);
    bad[0].count = 0;
    bad[1].count = 4;
    bad[2].candidate[1].guard_count = 5;
    bad[3].candidate[1].guard_count = 0;
    bad[4].candidate[0].guard[2] = 0;
    bad[5].candidate[0].guard[2] = 2049;
    bad[6].preset = 1, bad[6].preset_candidate = 3;
    bad[7].window = 0;
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(Detector(corr_detect_init(&bad[i]))) << i;
}
