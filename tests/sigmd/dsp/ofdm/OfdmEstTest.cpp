/*
 * Exercises receiver blocks that work on an OFDM symbol's carriers: channel estimation from
 * scattered pilots, the search for the carrier offset, pilot tracking of frequency, clock and MER,
 * cell error power, MER accumulation and the signalling vote. Most tests build pilots or cells
 * from a known channel, offset or noise level and compare the block's report with that truth or
 * with a brute-force calculation. The stateful blocks need their symbols in order: the estimator
 * returns a symbol after later ones have arrived, the search and the tracker work over many calls,
 * and the accumulator reports when its period is full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "demod/ofdm_front.h"
#include "dsp/cf32_math.h"
#include "demod/sigmd_plot.h"
#include "dsp/ofdm_est.h"

using namespace ofdm_test;

namespace {

using CoarseFreqPtr = sigmd::COwned<ofdm_coarse_freq, &ofdm_coarse_freq_end>;
using EstimatorPtr = sigmd::COwned<dvbt_chan_estimator, &dvbt_chan_est_end>;
using PilotTrackPtr = sigmd::COwned<ofdm_pilot_track, &ofdm_pilot_track_end>;
using PlotPtr = sigmd::COwned<plot_context, &sigmd_plot_end>;

// A DVB-T-like pattern on a small symbol: scattered pilots every 12 carriers, moving
// by 3 per symbol, with pilots on both edge carriers.
constexpr int kN = 256, kDx = 3, kDy = 4, kKmax = 192, kBin0 = 32;

dvbt_chan_est_setup EstimatorSetup()
{
    return {kDx, kDy, kKmax, 1, 1, kN, kBin0};
}

dvbt_chan_estimator* MakeEstimator()
{
    const dvbt_chan_est_setup cfg = EstimatorSetup();
    return dvbt_chan_est_init(&cfg);
}

std::vector<int> PilotCarriers(int y)
{
    std::vector<int> c{0};
    // Carriers 0 and k_max are pilots in every symbol; for y = 0 the loop starts at 12 so that 0
    // is not listed twice. That gives 17 pilots for y = 0 and 18 for the other phases.
    for (int k = y == 0 ? 12 : 3 * y; k < kKmax; k += 12)
        c.push_back(k);
    c.push_back(kKmax);
    return c;
}

cd Twiddle(int64_t m)
{
    // m may be negative; the double remainder first brings it into 0 to N - 1, so m = -3 becomes
    // 253 and gives the same turn.
    return std::polar(1.0, -2 * M_PI * static_cast<double>(((m % kN) + kN) % kN) / kN);
}

// sum of a_p e^(-j 2 pi k tau_p / N), delays in samples
struct Multipath {
    std::vector<std::pair<double, cd>> paths;
    cd At(int k) const
    {
        cd h = 0;
        for (const auto& [tau, a] : paths)
            h += a * std::polar(1.0, -2 * M_PI * k * tau / kN);
        return h;
    }
};

// Feeds symbols 0 .. count - 1 whose channel on carrier k is h(t, k), and checks every
// estimate the estimator returns against h of the symbol it belongs to.
template <class H>
double RunEstimator(dvbt_chan_estimator* s, int count, H h, const std::vector<int>& shifts, float sigma)
{
    // The result is the error power over the channel power, in dB, summed over all carriers of the
    // returned symbols. shifts needs one entry per symbol.
    std::mt19937 gen(77);
    std::normal_distribution<float> noise(0.0f, sigma);
    std::vector<std::vector<sigmd_cf32>> cells(count, std::vector<sigmd_cf32>(kKmax + 1));
    std::vector<sigmd_cf32> est(kKmax + 1);
    double err = 0, pw = 0;
    int returned = 0;
    for (int t = 0; t < count; ++t) {
        const int y = t % kDy;
        // Each cell names its symbol and carrier, so the memcmp below proves which symbol came
        // back. Every symbol has a vector of its own, as the cells returned are those of an
        // earlier one.
        for (int k = 0; k <= kKmax; ++k)
            cells[t][k] = {static_cast<float>(t), static_cast<float>(k)};
        const auto carriers = PilotCarriers(y);
        // The slot has to be asked for and filled before dvbt_chan_est is called for the same
        // symbol. It takes channel values, so no pilot sign or boost is applied here.
        sigmd_cf32* slot = dvbt_chan_est_pilots(s);
        for (size_t i = 0; i < carriers.size(); ++i) {
            // Two declarators draw from the generator in a fixed order; as two arguments of one
            // call the order would be unspecified and the noise could differ between compilers.
            const float im = noise(gen), re = noise(gen);
            slot[i] = ToF(h(t, carriers[i]) + cd(re, im));
        }
        int sym = -1, shift = -99;
        const sigmd_cf32* out = dvbt_chan_est(s, est.data(), &sym, &shift, cells[t].data(), y,
                                              static_cast<int>(carriers.size()), 1000 + t, shifts[t]);
        // A carrier's pilot recurs every 4 symbols, so interpolating symbol s in time takes the
        // pilots of s - 3 to s + 3. The first result therefore comes at t = 6 and belongs to
        // symbol 3.
        if (t < 2 * kDy - 2) {
            EXPECT_EQ(out, nullptr) << t;
            continue;
        }
        const int target = t - (kDy - 1);
        EXPECT_NE(out, nullptr) << t;
        if (!out)
            continue;
        ++returned;
        EXPECT_EQ(std::memcmp(out, cells[target].data(), sizeof(sigmd_cf32) * (kKmax + 1)), 0) << t;
        EXPECT_EQ(sym, 1000 + target);
        EXPECT_EQ(shift, shifts[target]);
        for (int k = 0; k <= kKmax; ++k) {
            err += std::norm(ToC(est[k]) - h(target, k));
            pw += std::norm(h(target, k));
        }
    }
    EXPECT_EQ(returned, count - (2 * kDy - 2));
    return 10 * std::log10(err / pw);
}

}  // namespace

TEST(DvbtChanEstTest, EstimatesAStaticMultipathChannelThroughNoise)
{
    const EstimatorPtr s{MakeEstimator()};
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pilots_per_slot, 18);
    // Noise of 0.5e-3 in each of the two parts is a power of 1e-3 against a channel power of about
    // 1.16, so the raw pilots are good to about -30 dB and the limit of -20 dB leaves room for the
    // interpolation.
    const Multipath ch{{{0.0, {0.9, 0.2}}, {3.0, {-0.3, 0.4}}, {7.5, {0.15, -0.2}}}};
    const double nmse = RunEstimator(s.get(), 40, [&](int, int k) { return ch.At(k); }, std::vector<int>(40, 0),
                                     static_cast<float>(std::sqrt(0.5e-3)));
    EXPECT_LT(nmse, -20.0);
}

TEST(DvbtChanEstTest, InterpolatesLinearlyInTimeBetweenThePilotSymbols)
{
    // A response that changes linearly from symbol to symbol is rebuilt exactly in
    // time; what remains is the frequency interpolation of short delays.
    const EstimatorPtr s{MakeEstimator()};
    ASSERT_NE(s, nullptr);
    const Multipath a{{{0.0, {1.0, 0.0}}, {1.0, {0.2, 0.1}}}};
    const Multipath b{{{0.0, {0.02, -0.03}}, {2.0, {-0.02, 0.01}}}};
    const double nmse = RunEstimator(
        s.get(), 30, [&](int t, int k) { return a.At(k) + static_cast<double>(t) * b.At(k); },
        std::vector<int>(30, 0), 0.0f);
    EXPECT_LT(nmse, -40.0);
}

TEST(DvbtChanEstTest, UndoesTheWindowShiftsBetweenPilotSymbols)
{
    // A window moved by s samples turns bin b by W[b s]; each symbol carries the shifts
    // of all before it, and the estimate of a symbol is its own turned response.
    const EstimatorPtr s{MakeEstimator()};
    ASSERT_NE(s, nullptr);
    const Multipath ch{{{0.0, {0.8, 0.0}}, {2.0, {0.3, 0.2}}}};
    std::vector<int> shifts(32, 0);
    shifts[9] = 2;
    shifts[12] = -3;
    shifts[13] = 1;
    shifts[20] = 5;
    // total is the shift accumulated so far: 2 from symbol 9, -1 at 12, 0 from 13 and 5 from 20.
    // The estimator is told just each symbol's own shift and has to add them up itself.
    std::vector<int> total(32, 0);
    for (int t = 0; t < 32; ++t)
        total[t] = (t ? total[t - 1] : 0) + shifts[t];
    const double nmse = RunEstimator(
        s.get(), 32, [&](int t, int k) { return ch.At(k) * Twiddle(static_cast<int64_t>(k + kBin0) * total[t]); },
        shifts, 0.0f);
    EXPECT_LT(nmse, -35.0);
}

TEST(DvbtChanEstTest, DelayOfTheStrongestPath)
{
    const EstimatorPtr s{MakeEstimator()};
    ASSERT_NE(s, nullptr);
    // The wanted value is the negated delay of the strongest path: in the third row 0.9 at delay 7
    // beats 0.5 at delay 0, hence -7.
    const struct {
        Multipath ch;
        int want;
    } cases[] = {
        {{{{0.0, {1.0, 0.0}}}}, 0},
        {{{{5.0, {1.0, 0.0}}}}, -5},
        {{{{0.0, {0.5, 0.0}}, {7.0, {0.0, 0.9}}}}, -7},
        {{{{-4.0, {0.7, 0.7}}, {3.0, {0.3, 0.0}}}}, 4},  // a pre-echo is the strongest
    };
    for (const auto& c : cases) {
        std::vector<sigmd_cf32> h(kKmax + 1);
        for (int k = 0; k <= kKmax; ++k)
            h[k] = ToF(c.ch.At(k));
        const sigmd_cf32* impulse = nullptr;
        EXPECT_EQ(dvbt_chan_est_delay(s.get(), h.data(), &impulse), c.want);
        EXPECT_EQ(impulse, s->impulse);
    }
}

// With N / 3 = 85.3 samples, the gap of 48 can also be read as 85.3 - 48 = 37.3, so a choice by
// width alone would pick the wrong arc.
TEST(DvbtChanEstTest, TheProfileSetsTheFiltersToTheEchoesWindow)
{
    // Two equal paths 48 samples apart about delay 0: wider than half of what the pilot
    // grid can tell apart (N / 3), so the narrower alias arc lies away from 0; linear
    // interpolation cannot follow the notches either. The profile's window must hold
    // the true paths.
    const Multipath ch{{{-24.0, {0.7, 0.0}}, {24.0, {0.0, 0.7}}}};
    // Both runs draw from this one generator, the linear one first, so they see different noise of
    // the same power.
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(0.5e-3)));
    auto nmse_db = [&](bool profile) {
        const EstimatorPtr s{MakeEstimator()};
        EXPECT_NE(s, nullptr);
        // The ASSERT macros return without a value and cannot be used in a lambda that returns
        // one, so a failed init leaves by hand.
        if (!s)
            return 0.0;
        if (profile) {
            EXPECT_TRUE(dvbt_chan_est_profile_on(s.get(), 0.25f));
        }
        std::vector<sigmd_cf32> cells(kKmax + 1), est(kKmax + 1);
        double err = 0, pw = 0;
        float spread = 0;
        for (int t = 0; t < 64; ++t) {
            const int y = t % kDy;
            const auto carriers = PilotCarriers(y);
            sigmd_cf32* slot = dvbt_chan_est_pilots(s.get());
            for (size_t i = 0; i < carriers.size(); ++i) {
                const float re = noise(gen), im = noise(gen);
                slot[i] = ToF(ch.At(carriers[i]) + cd(re, im));
            }
            int sym = 0, shift = 0;
            const bool out = dvbt_chan_est(s.get(), est.data(), &sym, &shift, cells.data(), y,
                                           static_cast<int>(carriers.size()), t, 0) != nullptr;
            // The filters are adapted after symbols 7, 15, 23 and so on. Errors count from t = 32,
            // when that has happened four times and the estimates have had time to settle.
            if (t % 8 == 7)
                spread = std::max(spread, dvbt_chan_est_adapt(s.get()));
            if (!out || t < 32)
                continue;
            for (int k = 0; k <= kKmax; ++k) {
                err += std::norm(ToC(est[k]) - ch.At(k));
                pw += std::norm(ch.At(k));
            }
        }
        if (profile) {
            // The spread is a fraction of N: the two paths need 48 / 256 = 0.1875, and 0.25 is the
            // limit handed to dvbt_chan_est_profile_on.
            EXPECT_GE(spread, 48.0f / kN);
            EXPECT_LE(spread, 0.25f);
        } else {
            // nothing to adapt without the profile
            EXPECT_EQ(spread, 0.0f);
        }
        return 10 * std::log10(err / pw);
    };
    const double linear = nmse_db(false), adapted = nmse_db(true);
    EXPECT_LT(adapted, -25.0);
    EXPECT_GT(linear, adapted + 10.0);
}

TEST(DvbtChanEstTest, CheckCarriersChooseBetweenWindowsTheGridCannotTellApart)
{
    // Paths at 0 and 56 samples: the grid reads the second one also at 56 - N / 3, and
    // that alias window lies nearer delay 0 than the true one. Carriers off the grid
    // whose cells share one magnitude tell the two apart.
    const Multipath ch{{{0.0, {0.7, 0.0}}, {56.0, {0.0, 0.7}}}};
    // None of these is a multiple of 3, whereas the pilots of four symbols together lie on the
    // multiples of 3. There the path at 56 looks the same as one at 56 - 85.3 = -29.3; between
    // them the two differ.
    const std::vector<uint16_t> checks = {1, 8, 22, 40, 47, 65, 77, 95, 110, 131, 149, 163, 178, 190};
    std::mt19937 gen(9);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(0.5e-3)));
    auto nmse_db = [&](bool with_checks) {
        const EstimatorPtr s{MakeEstimator()};
        EXPECT_NE(s, nullptr);
        if (!s)
            return 0.0;
        EXPECT_TRUE(dvbt_chan_est_profile_on(s.get(), 0.3f));
        if (with_checks) {
            EXPECT_TRUE(dvbt_chan_est_set_checks(s.get(), checks.data(), static_cast<int>(checks.size())));
        }
        std::vector<sigmd_cf32> cells(kKmax + 1), est(kKmax + 1);
        double err = 0, pw = 0;
        for (int t = 0; t < 64; ++t) {
            const int y = t % kDy;
            const auto carriers = PilotCarriers(y);
            sigmd_cf32* slot = dvbt_chan_est_pilots(s.get());
            for (size_t i = 0; i < carriers.size(); ++i) {
                const float re = noise(gen), im = noise(gen);
                slot[i] = ToF(ch.At(carriers[i]) + cd(re, im));
            }
            // the check carriers' values turn from symbol to symbol, their magnitude stays
            for (size_t i = 0; i < checks.size(); ++i) {
                const double a = 0.9 * static_cast<double>(t * 7 + static_cast<int>(i) * 3);
                cells[checks[i]] = ToF(ch.At(checks[i]) * cd(std::cos(a), std::sin(a)));
            }
            int sym = 0, shift = 0;
            const bool out = dvbt_chan_est(s.get(), est.data(), &sym, &shift, cells.data(), y,
                                           static_cast<int>(carriers.size()), t, 0) != nullptr;
            if (t % 8 == 7)
                dvbt_chan_est_adapt(s.get());
            if (!out || t < 32)
                continue;
            for (int k = 0; k <= kKmax; ++k) {
                err += std::norm(ToC(est[k]) - ch.At(k));
                pw += std::norm(ch.At(k));
            }
        }
        EXPECT_EQ(s->arc_valid, 1);
        return 10 * std::log10(err / pw);
    };
    const double nearest = nmse_db(false), checked = nmse_db(true);
    EXPECT_LT(checked, -25.0);
    EXPECT_GT(nearest, checked + 10.0);
}

// EXPECT_DEATH runs its statement in a child process, so the parent's estimator is still waiting
// for phase 2 when the second check begins. The patterns are regular expressions, hence the
// escaped brackets.
TEST(DvbtChanEstDeathTest, PhaseAndPilotCountMismatchesStop)
{
    const EstimatorPtr s{MakeEstimator()};
    ASSERT_NE(s, nullptr);
    std::vector<sigmd_cf32> cells(kKmax + 1), est(kKmax + 1);
    int sym, shift;
    dvbt_chan_est(s.get(), est.data(), &sym, &shift, cells.data(), 1, 18, 0, 0);
    // phase 3 after 1 skips a symbol
    EXPECT_DEATH(dvbt_chan_est(s.get(), est.data(), &sym, &shift, cells.data(), 3, 18, 1, 0),
                 "\\(\\(s->y_start \\+ s->fifo.count\\) % s->dy\\) == y");
    EXPECT_DEATH(dvbt_chan_est(s.get(), est.data(), &sym, &shift, cells.data(), 2, 17, 1, 0),
                 "pilot_count == nb_pilots");

    dvbt_chan_est_setup bad = EstimatorSetup();
    // 192 is 64 * 3, but 193 leaves a remainder of 1, so the last carrier would miss the pilot
    // grid.
    bad.k_max = 193;
    EXPECT_DEATH(dvbt_chan_est_init(&bad), "\\(s->k_max % s->dx\\) == 0");
}

namespace {

// Fixture with 20 pilot and 40 reference carriers cut from one shuffle of 0 to 159, so no carrier
// is in both lists. The fixed seed gives each test the same lists. m_search is a raw pointer that
// TearDown has to end.
class CoarseFreqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 gen(21);
        std::vector<int> all(160);
        for (int i = 0; i < 160; ++i)
            all[i] = i;
        std::shuffle(all.begin(), all.end(), gen);
        m_pilots.assign(all.begin(), all.begin() + 20);
        m_refs.assign(all.begin() + 20, all.begin() + 60);
        ofdm_coarse_freq_setup cfg{kN, 20, m_pilots.data(), 40, m_refs.data(), 1.4222224f, 20, 60};
        m_search = ofdm_coarse_freq_init(&cfg);
    }
    void TearDown() override { ofdm_coarse_freq_end(m_search); }

    // Unit-power data everywhere, boosted pilots (power 16/9) from bin c0 when c0 >= 0.
    std::vector<sigmd_cf32> Spectrum(int c0)
    {
        // m_seed moves on with each call, so successive symbols carry fresh noise. A power of 0.5
        // in each part makes 1 together, against 16/9 on the pilots.
        auto x = Noise(kN, m_seed++, static_cast<float>(std::sqrt(0.5)));
        if (c0 >= 0)
            for (uint16_t p : m_pilots)
                x[c0 + p] = ToF(std::polar(4.0 / 3.0, 0.7 * p));
        return x;
    }

    std::vector<uint16_t> m_pilots, m_refs;
    ofdm_coarse_freq* m_search = nullptr;
    unsigned m_seed = 1;
};

}  // namespace

TEST_F(CoarseFreqTest, FindsTheCarrierOffsetAfterFourConfirmations)
{
    ASSERT_NE(m_search, nullptr);
    // While the search is undecided it returns -1; a result of 0 or more is the bin offset and -2
    // means it gave up. The offset has to appear on call 20 and no earlier.
    for (int call = 1; call <= 19; ++call)
        ASSERT_EQ(ofdm_coarse_freq_search(m_search, Spectrum(37).data()), -1) << call;
    EXPECT_EQ(ofdm_coarse_freq_search(m_search, Spectrum(37).data()), 37);
}

TEST_F(CoarseFreqTest, GivesUpAfterTenFailedEvaluations)
{
    ASSERT_NE(m_search, nullptr);
    for (int call = 1; call <= 24; ++call)
        ASSERT_EQ(ofdm_coarse_freq_search(m_search, Spectrum(-1).data()), -1) << call;
    EXPECT_EQ(ofdm_coarse_freq_search(m_search, Spectrum(-1).data()), -2);
}

TEST_F(CoarseFreqTest, RefusesCandidatesBeyondTheSpectrum)
{
    // Carriers are numbered up to 159: an offset of 97 would put that one on bin 256, one past the
    // end, while 96 puts it on bin 255.
    ofdm_coarse_freq_setup cfg{kN, 20, m_pilots.data(), 40, m_refs.data(), 1.4f, 20, kN - 159};
    EXPECT_EQ(CoarseFreqPtr(ofdm_coarse_freq_init(&cfg)), nullptr);
    cfg.highest = kN - 160;
    const CoarseFreqPtr ok{ofdm_coarse_freq_init(&cfg)};
    EXPECT_NE(ok, nullptr);
}

namespace {

struct TrackRun {
    float freq = 0, clock = 0, mer = 0, noise = 0;
    int mer_valid = 0;
    double mean_h2 = 0;  // of the pilots' channel
};

// Pilots on uneven positions, turned per symbol by a common phase theta and a slope
// beta per carrier from the centre; flips of sign when asked; a window shift on
// symbol 6 turns bin b by the shift's ramp.
TrackRun Track(double theta, double beta, float sigma, bool flips, int shift_at = -1, int shift = 0, int symbols = 12,
               int per_window = 400)
{
    constexpr int n = 512, guard = 64, centre = 150, count = 40;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> pos_d(10, 300);
    std::vector<uint16_t> pos(count);
    for (auto& p : pos)
        p = static_cast<uint16_t>(pos_d(gen));
    std::uniform_real_distribution<double> mag(0.5, 1.5), ph(-M_PI, M_PI);
    std::vector<cd> h(count);
    TrackRun r;
    for (auto& v : h) {
        const double phase = ph(gen), magnitude = mag(gen);
        v = std::polar(magnitude, phase);
        r.mean_h2 += std::norm(v) / count;
    }
    ofdm_pilot_track_setup cfg{n, guard, centre, count, pos.data(), flips ? 1 : 0, 1, per_window, 4.0f / 3.0f};
    const PilotTrackPtr s{ofdm_pilot_track_init(&cfg)};
    EXPECT_NE(s, nullptr);
    if (!s)
        return r;
    std::normal_distribution<float> noise(0.0f, sigma);
    std::bernoulli_distribution flip(0.5);
    std::vector<sigmd_cf32> base(n);
    double total_shift = 0;
    for (int m = 0; m < symbols; ++m) {
        // The window moves on one symbol, but the ramp stays on all later ones, so total_shift
        // accumulates while the tracker is told just sh.
        const int sh = m == shift_at ? shift : 0;
        total_shift += sh;
        for (int i = 0; i < count; ++i) {
            const double g = pos[i] - centre;
            const double ramp = -2 * M_PI * total_shift * (g + n / 2) / n;
            cd v = (4.0 / 3.0) * h[i] * std::polar(1.0, theta * m + beta * g * m + ramp);
            // A sign flip is a turn by pi, so with flips on, the tracker can use a pilot's phase
            // only up to half a turn.
            if (flips && flip(gen))
                v = -v;
            const float im = noise(gen), re = noise(gen);
            base[pos[i]] = ToF(v + cd(re, im));
        }
        ofdm_pilot_track_update(s.get(), &r.freq, &r.clock, base.data(), sh, 0.0f);
        if (m == 0) {
            EXPECT_EQ(r.freq, 0.0f);
            EXPECT_EQ(r.clock, 0.0f);
        }
    }
    r.mer_valid = ofdm_pilot_track_get_mer(s.get(), &r.mer, &r.noise);
    return r;
}

}  // namespace

TEST(PilotTrackTest, MeasuresFrequencyAndClockSteps)
{
    // A frequency f in cycles per sample turns the carriers by 2 pi f (N + guard) per symbol, here
    // 3619 f; theta = 0.3 thus means f = 8.3e-5.
    const double per_symbol = 2 * M_PI * (512 + 64);
    const double theta = 0.3, beta = 4e-4;
    const TrackRun r = Track(theta, beta, 0.0f, false);
    EXPECT_NEAR(r.freq, theta / per_symbol, 0.02 * theta / per_symbol);
    // beta * 512 / 2 is the turn at half the FFT width from the centre, and a positive slope gives
    // a negative clock value: -0.1024 / 3619 = -2.8e-5.
    EXPECT_NEAR(r.clock, -0.5 * beta * 512 / per_symbol, 0.1 * 0.5 * beta * 512 / per_symbol);
    // the clock estimate does not depend on the common phase
    const TrackRun still = Track(0.0, beta, 0.0f, false);
    EXPECT_NEAR(r.clock, still.clock, 1e-3 * std::fabs(still.clock));
    EXPECT_NEAR(still.freq, 0.0, 0.02 * theta / per_symbol);
}

TEST(PilotTrackTest, HalfPlanePilotsAndWindowShiftsDoNotDisturbTheFrequency)
{
    const double per_symbol = 2 * M_PI * (512 + 64);
    const TrackRun flips = Track(0.25, 0.0, 0.0f, true);
    EXPECT_NEAR(flips.freq, 0.25 / per_symbol, 0.01 * 0.25 / per_symbol);
    // the last symbol comes with a shift whose ramp the tracker removes
    const TrackRun shifted = Track(0.25, 0.0, 0.0f, false, 11, 3);
    // Left in, the three samples would turn the centre bin n / 2 by 2 pi * 3 * 256 / 512 = 3 pi,
    // far more than the 0.25 rad being measured.
    EXPECT_NEAR(shifted.freq, 0.25 / per_symbol, 0.01 * 0.25 / per_symbol);
    EXPECT_NEAR(shifted.clock, 0.0, 1e-7);
}

TEST(PilotTrackTest, MerAndNoiseFromPilotDifferences)
{
    // noise power 0.01 per pilot: MER about 20 dB against unit data power, over a
    // window of 100 symbols of 40 pilots
    const TrackRun r = Track(0.0, 0.0, static_cast<float>(std::sqrt(0.005)), false, -1, 0, 120, 4000);
    ASSERT_EQ(r.mer_valid, 1);
    EXPECT_NEAR(r.noise, 0.01, 0.0006);
    // The numerator is the received pilot power with the noise in it; the 16/9 below takes the
    // boost off, so the ratio holds for cells of unit power. With mean_h2 = 1 it is 100.6, or
    // 20.02 dB.
    const double expected = 10 * std::log10((16.0 / 9.0 * r.mean_h2 + 0.01) / (16.0 / 9.0 * 0.01));
    EXPECT_NEAR(r.mer, expected, 0.3);
}

namespace {

std::vector<double> GridAxis(int k)
{
    // levels is 2, 4, 8 or 16 for k = 0 to 3, and norm brings the square grid to unit mean power:
    // for k = 1 it is sqrt(10), so the axis is -3, -1, 1, 3 over sqrt(10).
    const int levels = 2 << k;  // per axis
    const double norm = std::sqrt(2.0 * (levels * levels - 1) / 3.0);
    std::vector<double> v;
    for (int i = 0; i < levels; ++i)
        v.push_back((2 * i - levels + 1) / norm);
    return v;
}

double NearestDistance2(sigmd_cf32 c, int k)
{
    const auto axis = GridAxis(k);
    double best = 1e30;
    for (double i : axis)
        for (double q : axis)
            best = std::min(best, std::norm(ToC(c) - cd(i, q)));
    return best;
}

}  // namespace

TEST(CellErrorPowerTest, IsTheSquaredDistanceToTheNearestGridPoint)
{
    std::mt19937 gen(8);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        // Cells are drawn between the outermost points, because farther out the kernel caps the
        // error and it would no longer equal the true distance.
        const double edge = GridAxis(k).back();
        std::uniform_real_distribution<float> d(static_cast<float>(-edge), static_cast<float>(edge));
        std::vector<sigmd_cf32> cells(256);
        for (auto& c : cells)
            c = {d(gen), d(gen)};
        std::vector<float> out(256);
        cell_error_power(out.data(), cells.data(), 256, k, 0.5f);
        for (int i = 0; i < 256; ++i)
            ASSERT_NEAR(out[i], 0.5 * NearestDistance2(cells[i], k), 1e-5) << i;
    }
    const sigmd_cf32 ideal[4] = {{3 / std::sqrt(10.0f), 1 / std::sqrt(10.0f)},
                                 {-1 / std::sqrt(10.0f), -3 / std::sqrt(10.0f)},
                                 {1 / std::sqrt(10.0f), 1 / std::sqrt(10.0f)},
                                 {-3 / std::sqrt(10.0f), 3 / std::sqrt(10.0f)}};
    float out[4];
    cell_error_power(out, ideal, 4, 1, 1.0f);
    for (float v : out)
        EXPECT_NEAR(v, 0.0f, 1e-10f);
}

TEST(CellErrorPowerTest, CellsFarOutsideCountAtMostHalfASpacingAndPartialGroupsStayUntouched)
{
    const sigmd_cf32 cells[7] = {{5, 5}, {-9, 0.7071f}, {NAN, 0}, {0.7071f, -0.7071f}, {1, 1}, {1, 1}, {1, 1}};
    std::vector<float> out(7, -1.0f);
    cell_error_power(out.data(), cells, 7, 0, 1.0f);
    // For k = 0 the points lie 1.414 apart, so half is 0.7071. Cell (5, 5) is capped on both axes
    // and gives 2 * 0.5 = 1; (-9, 0.7071) is capped on one and gives 0.5.
    const double half = 0.5 / (0.5 * std::sqrt(2.0));  // half a spacing in signal units
    EXPECT_NEAR(out[0], 2 * half * half, 1e-4);
    EXPECT_NEAR(out[1], half * half, 1e-4);
    EXPECT_TRUE(std::isfinite(out[2]));
    EXPECT_NEAR(out[3], 0.0, 1e-8);
    // Seven cells hold one full group of four, so outputs 4 to 6 keep their -1.
    EXPECT_EQ(out[4], -1.0f);
    EXPECT_EQ(out[6], -1.0f);
}

TEST(CellErrorPowerTest, VectorKernelGivesThePlainKernelsBits)
{
    if (!HasCpu(SIGMD_CPU_SSE2)) {
        GTEST_SKIP() << "this processor lacks SSE2";
    }
    auto cells = Noise(1028, 3, 0.8f);
    cells[5] = {NAN, 1};
    cells[6] = {0.5f / 0.7071068f - 0.5f, 1e30f};  // a tie and a huge value
    for (int k = 0; k < 4; ++k) {
        for (int n : {0, 4, 8, 12, 1024, 1027}) {
            // The buffers are one longer than n and filled with 7.0, so memcmp also notices when
            // one kernel writes a place the other leaves alone.
            std::vector<float> a(n + 1, 7.0f), b(n + 1, 7.0f);
            sigmd_detail::cell_error_power_plain(a.data(), cells.data(), n, k, 0.7f);
            sigmd_detail::cell_error_power_sse2(b.data(), cells.data(), n, k, 0.7f);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * (n + 1)), 0) << k << " " << n;
        }
    }
}

namespace {

// Keeps a copy of every plotted record as count pairs of floats, so got[0][1] is the second value
// of the first record's first pair.
struct MerPlots {
    std::vector<std::vector<float>> got;
    static void OnPlot(void* opaque, int, const plot_record* rec)
    {
        static_cast<MerPlots*>(opaque)->got.emplace_back(rec->data, rec->data + 2 * rec->count);
    }
};

}  // namespace

TEST(MerAccTest, ReportsTheMeanOncePerPeriodAndDeliversThePlot)
{
    MerPlots plots;
    const PlotPtr ctx{sigmd_plot_init(MerPlots::OnPlot, &plots, 1000000, 1000000)};
    ASSERT_NE(ctx, nullptr);
    plot_request rq{PLOT_MER, 1, 1, 0, 0, 0};  // period 1000 samples
    ASSERT_NE(sigmd_plot_chan_open(ctx.get(), &rq), nullptr);
    mer_acc acc{};
    acc.period = 3;
    ASSERT_EQ(mer_acc_init(&acc, 4, ctx.get(), 8), 0);
    for (int sym = 0; sym < 3; ++sym) {
        // The caller adds errors and cell counts to the arrays itself and then announces the
        // symbol; the mean is formed from them when the period is full.
        for (int c = 0; c < 4; ++c) {
            acc.sums[c] += 0.01f * (c + 1);
            acc.counts[c] += 1;
        }
        mer_acc_add_symbol(&acc, 1, 100);
        EXPECT_EQ(acc.valid, sym == 2 ? 1 : 0);
    }
    EXPECT_NEAR(acc.mean, 0.025, 1e-6);  // (0.03 + 0.06 + 0.09 + 0.12) / 12
    ASSERT_EQ(plots.got.size(), 1u);
    EXPECT_NEAR(plots.got[0][1], -10 * std::log10(0.01), 1e-4);
    EXPECT_EQ(acc.counter, 0);
    EXPECT_EQ(acc.counts[0], 0);
    EXPECT_EQ(acc.sums[3], 0.0f);
    // the next report comes before the plot channel is due again
    acc.sums[0] = 1.0f;
    acc.counts[0] = 4;
    // The second argument counts towards the period: one call with 3 fills the period of 3 just as
    // three calls with 1 did.
    mer_acc_add_symbol(&acc, 3, 999);
    EXPECT_NEAR(acc.mean, 0.25, 1e-6);
    EXPECT_EQ(plots.got.size(), 1u);
    mer_acc_end(&acc);

    // period stays 0 here, which turns the measurement off: even a step of 100 brings no report.
    mer_acc off{};
    ASSERT_EQ(mer_acc_init(&off, 4, ctx.get(), 8), 0);
    mer_acc_add_symbol(&off, 100, 5000);
    EXPECT_EQ(off.valid, 0);
    mer_acc_end(&off);
}

TEST(MerAccTest, MeasuresTheMerOfNoisyCells)
{
    // 64-QAM cells with noise 28 dB below their power, accumulated per carrier the way
    // the demodulators do: the mean error gives the MER back.
    const int carriers = 64, symbols = 100;
    mer_acc acc{};
    acc.period = symbols;
    ASSERT_EQ(mer_acc_init(&acc, carriers, nullptr, 128), 0);
    std::mt19937 gen(31);
    std::uniform_int_distribution<int> level(0, 7);
    // 10^-2.8 is the total noise power, half of it in each part, so sigma is about 0.028. Half a
    // grid spacing is 1 / sqrt(42) = 0.154, over five sigma, so the nearest point is nearly always
    // the one sent and the measured error is the noise.
    const double sigma = std::sqrt(std::pow(10.0, -28.0 / 10) / 2);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<sigmd_cf32> cells(carriers);
    std::vector<float> err(carriers);
    for (int s = 0; s < symbols; ++s) {
        for (auto& c : cells) {
            const int level_q = level(gen), level_i = level(gen);
            const cd point((2 * level_i - 7) / std::sqrt(42.0), (2 * level_q - 7) / std::sqrt(42.0));
            const double im = noise(gen), re = noise(gen);
            c = ToF(point + cd(re, im));
        }
        cell_error_power(err.data(), cells.data(), carriers, 2, 1.0f);
        for (int c = 0; c < carriers; ++c) {
            acc.sums[c] += err[c];
            acc.counts[c] += 1;
        }
        mer_acc_add_symbol(&acc, 1, s);
    }
    ASSERT_EQ(acc.valid, 1);
    EXPECT_NEAR(-10 * std::log10(acc.mean), 28.0, 0.2);
    mer_acc_end(&acc);
}

namespace {

using FrontFftPtr = sigmd::COwned<fft_context, &fft_end>;

// One symbol, cyclic prefix first, of the given values on carriers bin0 + pos[i] (bin
// n/2 at 0 Hz).
std::vector<sigmd_cf32> VoteSymbol(const std::vector<uint16_t>& pos, const std::vector<float>& values, int n,
                                   int guard, int bin0)
{
    std::vector<sigmd_cf32> x(static_cast<size_t>(n + guard));
    for (int t = 0; t < n + guard; ++t) {
        double re = 0, im = 0;
        for (size_t i = 0; i < pos.size(); ++i) {
            // Counting time from -guard puts the prefix first: each carrier makes whole turns in n
            // samples, so sample t equals sample t + n. With bin0 = 40, position 88 is bin 128 and
            // thus 0 Hz.
            const double a = 2 * kSigmdPi * (bin0 + pos[i] - n / 2) * static_cast<double>(t - guard) / n;
            re += values[i] * std::cos(a);
            im += values[i] * std::sin(a);
        }
        x[static_cast<size_t>(t)] = {static_cast<float>(re), static_cast<float>(im)};
    }
    return x;
}

}  // namespace

// The signalling vote between two symbols: a carrier that kept its value votes +1, a
// turned one -1, also when the second window was moved (samples dropped or repeated)
// and its carriers carry the move's phase ramp.
TEST(OfdmFrontVoteTest, KeptAndTurnedCarriersAcrossAWindowMove)
{
    constexpr int n = 256, guard = 64, bin0 = 40;
    const std::vector<uint16_t> pos = {3, 17, 50, 61, 88, 104, 130, 151, 170};
    std::vector<float> first(pos.size()), second(pos.size());
    for (size_t i = 0; i < pos.size(); ++i) {
        first[i] = (i % 3) ? 1.0f : -1.0f;
        second[i] = i < 4 ? first[i] : -first[i];  // the first four kept, the rest turned
    }
    const auto a = VoteSymbol(pos, first, n, guard, bin0), b = VoteSymbol(pos, second, n, guard, bin0);
    FrontFftPtr fft(fft_init(n, 0));
    ASSERT_TRUE(fft);
    std::vector<sigmd_cf32> spectrum(n), work(n), block(n + guard);
    // Each shift is smaller than the guard of 64. Where the moved window runs off the symbol, the
    // clamp repeats the end sample: at +9 the first ten samples of block are all b[0].
    for (const int shift : {0, -13, 9, -30}) {
        SCOPED_TRACE(shift);
        // The phase state and prev start afresh for each shift and carry over from the first
        // symbol to the second. The first vote has no earlier symbol to compare with and serves to
        // fill prev, so its result is ignored.
        ofdm_front_phase ph{};
        std::vector<sigmd_cf32> prev(pos.size());
        ofdm_front_fft(fft.get(), spectrum.data(), work.data(), a.data(), n, guard, 0, &ph);
        ofdm_front_vote(spectrum.data() + bin0, pos.data(), prev.data(), static_cast<int>(pos.size()));
        // -k: the window starts k samples later; +k: k samples earlier, the cyclic prefix
        // holds both
        for (int t = 0; t < n + guard; ++t)
            block[static_cast<size_t>(t)] = b[static_cast<size_t>(std::clamp(t - shift, 0, n + guard - 1))];
        ofdm_front_fft(fft.get(), spectrum.data(), work.data(), block.data(), n, guard, shift, &ph);
        const int votes = ofdm_front_vote(spectrum.data() + bin0, pos.data(), prev.data(),
                                          static_cast<int>(pos.size()), shift, n, bin0);
        // Four kept carriers less five turned ones give -1, whatever the shift.
        EXPECT_EQ(votes, 4 - static_cast<int>(pos.size() - 4));
    }
}
