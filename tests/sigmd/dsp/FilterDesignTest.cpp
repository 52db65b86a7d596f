/*
 * Checks the window and FIR design routines against the reference tables of filter_expected.inc
 * and against properties the taps must have, such as DC gain, symmetry and the half-power point. A
 * design call fills a buffer of matching length, which then goes to ExpectTaps for the table or to
 * Response for the magnitude at one frequency. The last test takes owned prototypes from
 * fir_design, sums them by phase and checks which arguments are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/filter.h"

namespace {

#include "filter_expected.inc"

using Taps = sigmd::COwned<float[], &sigmd_free>;

// The tolerance is scaled by the largest reference tap, so near-zero tails are judged against the
// peak: tol 1e-5 with a peak of 0.2 allows 2e-6.
template <size_t N>
void ExpectTaps(const std::vector<float>& got, const double (&want)[N], double tol)
{
    ASSERT_EQ(got.size(), N);
    double peak = 0;
    for (double w : want)
        peak = std::max(peak, std::fabs(w));
    for (size_t i = 0; i < N; ++i)
        EXPECT_NEAR(got[i], want[i], tol * peak) << "tap " << i;
}

// Sums the taps against a phasor turning f cycles per sample. Taking the magnitude drops the
// filter's delay, and at f = 0 the result is the absolute sum of the taps.
double Response(const std::vector<float>& taps, double f)
{
    std::complex<double> h = 0;
    for (size_t i = 0; i < taps.size(); ++i)
        h += double(taps[i]) * std::polar(1.0, -2 * M_PI * f * double(i));
    return std::abs(h);
}

}  // namespace

TEST(FilterDesignTest, WindowsMatchScipy)
{
    std::vector<float> w(16);
    hamming_window(w.data(), 16);
    ExpectTaps(w, kHamming16, 1e-6);

    w.assign(15, 0.0f);
    kaiser_window(w.data(), 15, 5.0f);
    ExpectTaps(w, kKaiser15Beta5, 2e-6);
    EXPECT_EQ(w[7], 1.0f);  // odd centre exactly 1
    w.assign(16, 0.0f);
    kaiser_window(w.data(), 16, 8.6f);
    ExpectTaps(w, kKaiser16Beta86, 2e-6);
    kaiser_window(w.data(), 16, 0.0f);
    for (float v : w)
        EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST(FilterDesignTest, KaiserRulesMatchTheTable)
{
    for (size_t i = 0; i < std::size(kBetaAtten); ++i)
        EXPECT_NEAR(kaiser_beta(float(kBetaAtten[i])), kBetaWant[i], 2e-5) << kBetaAtten[i] << " dB";
    for (size_t i = 0; i < std::size(kOrderAtten); ++i)
        EXPECT_NEAR(kaiser_order(float(kOrderAtten[i])), kOrderWant[i], 1e-5) << kOrderAtten[i] << " dB";
}

TEST(FilterDesignTest, WindowedSincMatchesScipyFirwin)
{
    std::vector<float> t(31);
    fir_design_sinc(t.data(), 31, 0.1f, 6.0f);
    ExpectTaps(t, kSinc31Fc01Beta6, 1e-5);
    t.assign(32, 0.0f);
    fir_design_sinc(t.data(), 32, 0.2f, 4.0f);
    ExpectTaps(t, kSinc32Fc02Beta4, 1e-5);
    double sum = 0;
    for (int i = 0; i < 32; ++i) {
        sum += t[i];
        EXPECT_EQ(t[i], t[31 - i]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(FilterDesignTest, RootRaisedCosineByFrequencySampling)
{
    std::vector<float> t(33);
    ASSERT_EQ(fir_design_rrc(t.data(), 33, 0.125f, 0.35f, 5.0f), 0);
    ExpectTaps(t, kRrc33, 1e-5);
    // half the power at the cutoff, little beyond the roll-off band
    std::vector<float> longer(129);
    ASSERT_EQ(fir_design_rrc(longer.data(), 129, 0.125f, 0.35f, 7.0f), 0);
    EXPECT_NEAR(Response(longer, 0.0), 1.0, 1e-5);
    EXPECT_NEAR(Response(longer, 0.125), std::sqrt(0.5), 0.01);
    // With roll-off 0.35 the band ends near 0.125 * 1.35 = 0.169, so 0.2 lies in the stop band.
    EXPECT_LT(Response(longer, 0.2), 0.01);

    std::vector<float> even(32);
    ASSERT_EQ(fir_design_rrc(even.data(), 32, 0.1f, 0.2f, 7.0f), 0);
    ExpectTaps(even, kRrc32, 1e-5);
    // An even length leaves the last tap at zero; the other 31 mirror about tap 15.
    EXPECT_EQ(even[31], 0.0f);
    for (int i = 0; i < 31; ++i)  // symmetric about (n - 2) / 2
        EXPECT_NEAR(even[i], even[30 - i], 1e-7);
}

TEST(FilterDesignTest, PrototypesPerPhaseGain)
{
    const int m = 8, l = 4;
    const Taps p{fir_design(FIR_TYPE_SINC, m, l, 0.4f, 0.0f, 6.0f, 2.0f)};
    ASSERT_NE(p, nullptr);
    for (int phase = 0; phase < l; ++phase) {
        // The 32 taps interleave four branches: phase 1 takes taps 1, 5, 9 up to 29.
        double sum = 0;
        for (int k = 0; k < m; ++k)
            sum += p[phase + l * k];
        EXPECT_NEAR(sum, 2.0, 0.02) << phase;  // every polyphase branch has the DC gain asked for
    }
    const Taps rrc{fir_design(FIR_TYPE_RRC, 16, 2, 0.5f, 0.25f, 7.0f, 1.0f)};
    ASSERT_NE(rrc, nullptr);
    double total = 0;
    for (int i = 0; i < 32; ++i)
        total += rrc[i];
    // Two phases with a DC gain of 1 add up to 2.
    EXPECT_NEAR(total, 2.0, 1e-5);

    // Each call has one bad argument: type 3, a zero length, a negative phase count.
    EXPECT_EQ(Taps(fir_design(3, 8, 4, 0.4f, 0.0f, 6.0f, 1.0f)), nullptr);
    EXPECT_EQ(Taps(fir_design(FIR_TYPE_SINC, 0, 4, 0.4f, 0.0f, 6.0f, 1.0f)), nullptr);
    EXPECT_EQ(Taps(fir_design(FIR_TYPE_SINC, 8, -1, 0.4f, 0.0f, 6.0f, 1.0f)), nullptr);
}
