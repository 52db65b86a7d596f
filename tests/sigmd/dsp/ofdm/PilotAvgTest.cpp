// Time averaging of pilot estimates: the gain follows how fast the channel moves beside
// the estimates' noise, measured from the raw estimates alone.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/pilot_avg.h"

namespace {

struct AvgCase {
    const char* what;
    double walk;     ///< the channel's random step per repeat, power in units of the noise
    double turn;     ///< the whole channel's turn per repeat, radians
    double max_err;  ///< the averages' error power at the end, units of the noise
    float min_gain, max_gain;
};

TEST(PilotAvg, TheGainFollowsTheChannelsWalk)
{
    const AvgCase cases[] = {
        // a still channel is averaged down to the gain's floor (1/16: 1/31 of the noise)
        {"still", 0.0, 0.0, 0.08, 0.06f, 0.07f},
        // a channel that walks four times the noise a repeat is all but taken as it comes
        {"walking", 4.0, 0.0, 1.0, 0.75f, 0.9f},
        // a common turn is taken out before averaging: the channel stays still beside it
        {"turning", 0.0, 0.4, 0.08, 0.06f, 0.07f},
    };
    constexpr int kCarriers = 300, kRepeats = 400;
    constexpr double kNoise = 1e-3;  // power of one raw estimate's noise
    for (const AvgCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(5);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<std::complex<double>> h(kCarriers);
        for (auto& v : h)
            v = std::polar(1.0, 2 * M_PI * std::uniform_real_distribution<double>(0, 1)(rng));
        std::vector<sigmd_cf32> avg(kCarriers, {0, 0}), hist(2 * kCarriers, {0, 0}), raw(kCarriers);
        std::vector<int32_t> carriers(kCarriers);
        for (int k = 0; k < kCarriers; ++k)
            carriers[k] = k;
        pilot_avg_stats st{};
        float var = PILOT_AVG_UNSET, a = 1;
        double err = 0;
        const double sd = std::sqrt(c.walk * kNoise / 2), nd = std::sqrt(kNoise / 2);
        for (int n = 0; n < kRepeats; ++n) {
            for (int k = 0; k < kCarriers; ++k) {
                h[k] = h[k] * std::polar(1.0, c.turn) + std::complex<double>(sd * gauss(rng), sd * gauss(rng));
                raw[k] = {static_cast<float>(h[k].real() + nd * gauss(rng)),
                          static_cast<float>(h[k].imag() + nd * gauss(rng))};
            }
            if (n > 0) {
                const sigmd_cf32 z = pilot_avg_common_turn(avg.data(), 1, carriers.data(), raw.data(), kCarriers);
                pilot_avg_turn(avg.data(), kCarriers, z);
                pilot_avg_turn(hist.data(), 2 * kCarriers, z);
            }
            a = pilot_avg_gain(&var, pilot_avg_step(&st));
            double d1 = 0, d2 = 0;
            for (int k = 0; k < kCarriers; ++k)
                pilot_avg_carrier(&avg[k], &hist[k], &hist[kCarriers + k], &raw[k], a, n >= 2, &d1, &d2);
            pilot_avg_stats_add(&st, d1, d2, n >= 2 ? kCarriers : 0);
            if (n >= kRepeats - 100)
                for (int k = 0; k < kCarriers; ++k)
                    err += std::norm(std::complex<double>(avg[k].re, avg[k].im) - h[k]) / (100.0 * kCarriers);
            // the average is what the caller reads back
            ASSERT_EQ(raw[0].re, avg[0].re);
        }
        EXPECT_LT(err / kNoise, c.max_err);
        EXPECT_GE(a, c.min_gain);
        EXPECT_LE(a, c.max_gain);
    }
}

TEST(PilotAvg, UntilTheWalkIsMeasuredNothingIsAveraged)
{
    pilot_avg_stats st{};
    float var = PILOT_AVG_UNSET;
    EXPECT_GT(pilot_avg_gain(&var, pilot_avg_step(&st)), 0.99f);
    // a step larger than the noise could give: the channel moves on its own
    for (int i = 0; i < 20; ++i)
        pilot_avg_stats_add(&st, 20.0, 40.0, 10);
    EXPECT_GT(pilot_avg_step(&st), 1e2);
    EXPECT_GT(pilot_avg_gain(&var, pilot_avg_step(&st)), 0.99f);
}

}  // namespace

// A window moved by whole samples since the averages were taken turns carrier k by
// exp(j 2 pi c k / FFT): the move is found within its range, the whole channel turned
// beside it, also with each estimate as noisy as its channel (0 dB). One estimate
// gives no slope.
TEST(PilotAvg, TheWindowsMoveIsFoundFromTheSlope)
{
    constexpr int kFft = 8192, kSpacing = 6, kPilots = 1100, kMax = 8;
    std::mt19937 rng(9);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<sigmd_cf32> avg(2 * kPilots + 1), raw(kPilots);
    std::vector<int32_t> carriers(kPilots);
    // a smooth channel of two paths
    for (int i = 0; i < kPilots; ++i) {
        carriers[i] = 12 * i + 6;
        const int k = carriers[i];
        const std::complex<double> h = 1.0 + 0.5 * std::polar(1.0, -2 * M_PI * 20.0 * k / kFft);
        avg[static_cast<size_t>(k / kSpacing)] = {static_cast<float>(h.real()), static_cast<float>(h.imag())};
    }
    const struct {
        int shift;
        double noise;  ///< per raw estimate, power
        int want;
    } cases[] = {{0, 0.01, 0}, {1, 0.01, 1}, {-1, 1.0, -1}, {-2, 1.0, -2}, {5, 1.0, 5}, {-8, 0.01, -8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        const double nd = std::sqrt(c.noise / 2);
        for (int i = 0; i < kPilots; ++i) {
            const sigmd_cf32 a = avg[static_cast<size_t>(carriers[i] / kSpacing)];
            const std::complex<double> v = std::complex<double>(a.re, a.im) *
                                               std::polar(1.0, 0.7 + 2 * M_PI * c.shift * carriers[i] / kFft) +
                                           std::complex<double>(nd * gauss(rng), nd * gauss(rng));
            raw[i] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
        }
        EXPECT_EQ(pilot_avg_common_shift(avg.data(), kSpacing, carriers.data(), raw.data(), kPilots, kFft, kMax),
                  c.want);
    }
    EXPECT_EQ(pilot_avg_common_shift(avg.data(), kSpacing, carriers.data(), raw.data(), 1, kFft, kMax), 0);
}
