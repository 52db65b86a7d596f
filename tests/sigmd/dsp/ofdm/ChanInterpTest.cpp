/*
 * Tests channel interpolation across carriers from scattered pilots, in its linear and Wiener
 * forms. Long double versions of the Wiener equations give reference taps, and synthetic multipath
 * channels give the true response that interpolated carriers are measured against. PilotCarriers
 * lays out the pilot order that chan_interp_freq reads, so its start phase and k_max must agree
 * with the arguments of that call. A Wiener interpolator also needs chan_interp_set_params before
 * use. The remaining tests compare vector kernels with plain ones byte by byte and check the two
 * linear solvers underneath.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "dsp/chan_est.h"

using namespace ofdm_test;

namespace {

using ChanInterpPtr = sigmd::COwned<chan_interp, &chan_interp_end>;

using ld = long double;

ld Sinc(ld x)
{
    // The limit at zero, where the quotient would be 0 / 0. The diagonal of the correlation matrix
    // lands here.
    if (x == 0)
        return 1;
    const ld px = M_PIl * x;
    return std::sin(px) / px;
}

// Solves a x = b in long double (partial pivoting).
std::vector<ld> Solve(std::vector<std::vector<ld>> a, std::vector<ld> b)
{
    // Both arguments are taken by value, so the elimination overwrites copies and the caller's
    // system survives.
    const size_t n = b.size();
    for (size_t c = 0; c < n; ++c) {
        // The largest entry left in the column becomes the pivot, which keeps the factors f at or
        // below one in magnitude. The right-hand side has to swap along with its row.
        size_t p = c;
        for (size_t i = c + 1; i < n; ++i)
            if (std::fabs(a[i][c]) > std::fabs(a[p][c]))
                p = i;
        std::swap(a[c], a[p]);
        std::swap(b[c], b[p]);
        for (size_t i = c + 1; i < n; ++i) {
            const ld f = a[i][c] / a[c][c];
            for (size_t j = c; j < n; ++j)
                a[i][j] -= f * a[c][j];
            b[i] -= f * b[c];
        }
    }
    std::vector<ld> x(n);
    // Testing before the decrement runs i from n - 1 down to 0 without the unsigned index
    // wrapping.
    for (size_t i = n; i-- > 0;) {
        ld s = b[i];
        for (size_t j = i + 1; j < n; ++j)
            s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

// Wiener taps for output offset m from pilots at the given positions (carriers).
std::vector<ld> Taps(const std::vector<ld>& pos, ld m, ld spread, ld snr)
{
    const size_t n = pos.size();
    std::vector<std::vector<ld>> a(n, std::vector<ld>(n));
    std::vector<ld> b(n);
    // The matrix holds the correlation between pilots, with the noise share 1 / snr added on the
    // diagonal; b holds the correlation of the pilots with the wanted carrier. The sinc is what a
    // flat delay profile of width spread around zero gives: pilots 6 carriers apart at spread 0.06
    // correlate as Sinc(0.36).
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j)
            a[i][j] = Sinc((pos[i] - pos[j]) * spread) + (i == j ? 1 / snr : 0);
        b[i] = Sinc((pos[i] - m) * spread);
    }
    return Solve(a, b);
}

// The pilot array for start phase s: carrier 0, s + i dx below k_max, k_max.
std::vector<int> PilotCarriers(int s, int dx, int k_max)
{
    // For s = 2, dx = 6, k_max = 100 this gives 0, 2, 8 and so on to 98, then 100. Here s must be
    // above zero, or carrier 0 would appear twice; callers therefore pass dx for start phase 0.
    std::vector<int> c{0};
    for (int k = s; k < k_max; k += dx)
        c.push_back(k);
    c.push_back(k_max);
    return c;
}

// A channel of a few paths with delays (fractions of the useful symbol) in a window.
struct Channel {
    std::vector<std::pair<double, cd>> paths;
    // A delay of tau useful symbols turns the phase by -tau cycles per carrier, so k * tau is the
    // whole rotation at carrier k.
    cd At(int k) const
    {
        cd h = 0;
        for (const auto& [tau, a] : paths)
            h += a * std::polar(1.0, -2 * M_PI * k * tau);
        return h;
    }
};

// Error energy over channel energy, summed over the carriers: -30 dB means an error of one
// thousandth of the channel's power.
double NmseDb(const std::vector<sigmd_cf32>& got, const Channel& ch)
{
    double e = 0, p = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        e += std::norm(ToC(got[k]) - ch.At(static_cast<int>(k)));
        p += std::norm(ch.At(static_cast<int>(k)));
    }
    return 10 * std::log10(e / p);
}

}  // namespace

TEST(ChanInterpTest, RefusesPatternsItCannotHold)
{
    // A pilot period ny of 25 or 0 is refused, as is a zero carrier step dx1, while 24 is accepted
    // below.
    EXPECT_EQ(ChanInterpPtr(chan_interp_init(1, 3, 25)), nullptr);
    EXPECT_EQ(ChanInterpPtr(chan_interp_init(1, 3, 0)), nullptr);
    EXPECT_EQ(ChanInterpPtr(chan_interp_init(0, 0, 4)), nullptr);
    const ChanInterpPtr ci{chan_interp_init(1, 3, 24)};
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->dx, 72);
    // Ten taps span nine pilot intervals, and both end carriers count: 9 * 72 + 1 = 649 offsets.
    // Left filter 22 has a first gap of 23 * 3 = 69 and eight full intervals, so 69 + 576 + 1 =
    // 646.
    EXPECT_EQ(ci->mid_filter.nb_offsets, 9 * 72 + 1);
    EXPECT_EQ(ci->left[22].nb_offsets, 23 * 3 + 8 * 72 + 1);
}

TEST(ChanInterpTest, LinearInterpolationIsExactOnLinearResponses)
{
    // k_max is not on the grid for most starts, so the last segment varies: 96 to 100 for start 0,
    // 98 to 100 for start 2, and a full 94 to 100 for start 4.
    const int dx = 6, k_max = 100;
    const ChanInterpPtr ci{chan_interp_init(0, 2, 3)};
    ASSERT_NE(ci, nullptr);
    auto line = [](int k) { return sigmd_cf32{0.5f + 0.01f * k, -1.0f + 0.02f * k}; };
    for (int start : {0, 2, 4, 6}) {
        SCOPED_TRACE(start);
        const auto carriers = PilotCarriers(start ? start : dx, dx, k_max);
        std::vector<sigmd_cf32> pilots;
        for (int c : carriers)
            pilots.push_back(line(c));
        std::vector<sigmd_cf32> out(k_max + 1);
        chan_interp_freq(ci.get(), out.data(), pilots.data(), start, k_max);
        for (int k = 0; k <= k_max; ++k) {
            ASSERT_NEAR(out[k].re, line(k).re, 1e-5f) << k;
            ASSERT_NEAR(out[k].im, line(k).im, 1e-5f) << k;
        }
        // Carriers that hold a pilot must return it unchanged to the bit, not merely within
        // rounding.
        for (size_t i = 0; i < carriers.size(); ++i)
            EXPECT_EQ(std::memcmp(&out[carriers[i]], &pilots[i], sizeof(sigmd_cf32)), 0) << i;
    }
}

TEST(ChanInterpTest, WienerTablesAreTheOptimalTaps)
{
    const int dx1 = 2, ny = 3, dx = dx1 * ny;
    const float spread = 0.06f, snr = 100.0f;
    const ChanInterpPtr ci{chan_interp_init(1, dx1, ny)};
    ASSERT_NE(ci, nullptr);
    // Centre 0 needs no rotation, so the stored taps can be compared with the real solution
    // directly.
    chan_interp_set_params(ci.get(), spread, 0.0f, snr);
    auto check = [&](const chan_interp_filter& f, const std::vector<ld>& pos, bool mirrored) {
        for (int m = 0; m < f.nb_offsets; ++m) {
            // a right filter is the left one seen from k_max: reverse positions and offset
            std::vector<ld> p = pos;
            ld off = m;
            // The edge positions count from the pilot at k_max, so they are flipped into rising
            // carrier order. With a first gap of 2, positions 0, 2, 8 up to 50 become 50, 48, 42
            // down to 0. The first solved tap then belongs to the last carrier, which is why w is
            // read backwards below.
            if (mirrored) {
                for (auto& v : p)
                    v = (f.nb_offsets - 1) - v;
                off = m;
            }
            const auto w = Taps(p, off, spread, snr);
            for (int j = 0; j < CHAN_INTERP_TAPS; ++j) {
                // Row m starts at 2 * CHAN_INTERP_TAPS * m and holds each tap twice in a row, so
                // both copies must be equal.
                const float* t = f.taps + 2 * CHAN_INTERP_TAPS * m + 2 * j;
                ASSERT_EQ(t[0], t[1]) << m << " " << j;
                ASSERT_NEAR(t[0], static_cast<double>(w[mirrored ? CHAN_INTERP_TAPS - 1 - j : j]), 2e-3)
                    << m << " " << j;
            }
        }
    };
    std::vector<ld> uniform;
    for (int i = 0; i < CHAN_INTERP_TAPS; ++i)
        uniform.push_back(i * dx);
    {
        SCOPED_TRACE("mid");
        check(ci->mid_filter, uniform, false);
    }
    // There are ny - 1 edge filters a side, one for each first gap shorter than dx: here 2 and 4
    // carriers. A gap of a full dx is the uniform layout the middle filter covers.
    for (int k = 0; k < ny - 1; ++k) {
        SCOPED_TRACE(k);
        const int q = (k + 1) * dx1;
        std::vector<ld> edge{0};
        for (int i = 1; i < CHAN_INTERP_TAPS; ++i)
            edge.push_back(q + (i - 1) * dx);
        check(ci->left[k], edge, false);
        check(ci->right[k], edge, true);
    }
}

TEST(ChanInterpTest, WienerEstimateOfAMultipathChannelBeatsLinearInterpolation)
{
    const int dx1 = 3, ny = 4, dx = dx1 * ny;  // pilots every 12 carriers
    // The window of delays 0 .. spread (fractions of the useful symbol) is given as
    // centre -spread / 2: the owners' sign, which the rotation e^(-j 2 pi centre k)
    // brings to a window around zero.
    const struct {
        float spread, centre;
        Channel ch;
    } cases[] = {
        {0.06f, -0.03f, {{{0.0, {0.8, 0.1}}, {0.013, {-0.4, 0.3}}, {0.041, {0.2, -0.25}}, {0.058, {0.1, 0.1}}}}},
        // centre 0: pre- and post-echoes around the main path
        {0.05f, 0.0f, {{{-0.02, {0.3, -0.2}}, {0.0, {0.9, 0.0}}, {0.022, {-0.3, -0.3}}}}},
    };
    std::mt19937 gen(12);
    // Half of 1e-3 goes to each of re and im, so the noise power is 1e-3, which matches the SNR of
    // 1000 given to the Wiener design for a channel of about unit power.
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(0.5e-3)));  // 30 dB
    for (const auto& c : cases) {
        const ChanInterpPtr wiener{chan_interp_init(1, dx1, ny)};
        const ChanInterpPtr linear{chan_interp_init(0, dx1, ny)};
        ASSERT_TRUE(wiener && linear);
        chan_interp_set_params(wiener.get(), c.spread, c.centre, 1000.0f);
        // every start phase (left filters) against every distance to k_max (right filters),
        // down to the smallest span the filters take
        for (int start = 0; start < dx; start += dx1) {
            // Pilots are 12 carriers apart, so 399, 402, 405 and 408 leave 3, 6, 9 and 0 beyond a
            // multiple of 12. 9 * dx = 108 is exactly the span of the middle filter.
            for (int k_max : {9 * dx, 399, 402, 405, 408}) {
                SCOPED_TRACE(testing::Message() << c.centre << " start " << start << " k_max " << k_max);
                std::vector<sigmd_cf32> pilots;
                for (int k : PilotCarriers(start ? start : dx, dx, k_max)) {
                    // Separate declarators fix the order of the draws; two calls as function
                    // arguments could be evaluated either way round.
                    const float im = noise(gen), re = noise(gen);
                    pilots.push_back(ToF(c.ch.At(k) + cd(re, im)));
                }
                std::vector<sigmd_cf32> a(k_max + 1), b(k_max + 1);
                chan_interp_freq(wiener.get(), a.data(), pilots.data(), start, k_max);
                chan_interp_freq(linear.get(), b.data(), pilots.data(), start, k_max);
                const double w = NmseDb(a, c.ch), l = NmseDb(b, c.ch);
                EXPECT_LT(w, -24.0);
                // The second bound is relative, so the Wiener estimate must have at most a tenth
                // of the linear error power in the same case.
                EXPECT_LT(w, l - 10.0);
            }
        }
    }
}

TEST(ChanInterpTest, NoiselessDesignStillGivesUsableTaps)
{
    // An infinite SNR leaves the sinc correlation matrix close to singular.
    const ChanInterpPtr ci{chan_interp_init(1, 3, 4)};
    ASSERT_NE(ci, nullptr);
    // 1 / INFINITY is zero, so nothing is added to the diagonal. Both path delays, 0 and 0.008,
    // lie within the window of -0.01 to 0.01.
    chan_interp_set_params(ci.get(), 0.02f, 0.0f, INFINITY);
    const Channel ch{{{0.0, {1.0, 0.0}}, {0.008, {0.5, 0.5}}}};
    std::vector<sigmd_cf32> pilots;
    for (int k : PilotCarriers(12, 12, 240))
        pilots.push_back(ToF(ch.At(k)));
    std::vector<sigmd_cf32> out(241);
    chan_interp_freq(ci.get(), out.data(), pilots.data(), 0, 240);
    for (const auto& v : out)
        ASSERT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
    EXPECT_LT(NmseDb(out, ch), -30.0);
}

TEST(ChanInterpDeathTest, WienerPreconditionsStop)
{
    const ChanInterpPtr ci{chan_interp_init(1, 3, 4)};
    ASSERT_NE(ci, nullptr);
    chan_interp_set_params(ci.get(), 0.05f, 0.0f, 100.0f);
    std::vector<sigmd_cf32> pilots(64, {1, 0}), out(400);
    // Each call breaks a single rule, and the pattern ties the stop to that rule's text: 4 is no
    // multiple of 3, 301 is no multiple of 3, and 105 is one but falls short of 9 * 12 = 108. A
    // death test runs its statement in a child process, so the next one still gets its turn.
    EXPECT_DEATH(chan_interp_freq(ci.get(), out.data(), pilots.data(), 4, 300), "\\(start_phase % dx1\\) == 0");
    EXPECT_DEATH(chan_interp_freq(ci.get(), out.data(), pilots.data(), 3, 301), "\\(k_max % dx1\\) == 0");
    EXPECT_DEATH(chan_interp_freq(ci.get(), out.data(), pilots.data(), 3, 105),
                 "k_max >= \\(fis->mid_filter.nb_offsets - 1\\)");
}

TEST(ChanInterpTest, VectorKernelsGiveThePlainKernelsBits)
{
    const auto h = Noise(CHAN_INTERP_TAPS, 2);
    std::vector<float> rows(2 * CHAN_INTERP_TAPS * 1030);
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // The pairs are equal, as in the real tap tables, since a kernel may rely on either copy.
    for (size_t i = 0; i < rows.size(); i += 2)
        rows[i] = rows[i + 1] = d(gen);
    struct Kernel {
        const char* name;
        uint32_t flags;
        sigmd_detail::chan_interp_apply_fn fn;
    };
    const Kernel kernels[] = {{"sse2", SIGMD_CPU_SSE2, sigmd_detail::chan_interp_apply10_sse2},
                              {"avx2", SIGMD_CPU_AVX2, sigmd_detail::chan_interp_apply10_avx2}};
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.name);
        // GTEST_SKIP returns from the whole test. On a processor with SSE2 but not AVX2, the SSE2
        // kernel has been compared by then.
        if (!HasCpu(k.flags)) {
            GTEST_SKIP() << "this processor lacks " << k.name;
        }
        for (int count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 1023}) {
            // One extra element filled with 7 takes part in the comparison, so a kernel writing
            // past count fails. Count 0 must leave even the first element alone.
            std::vector<sigmd_cf32> want(count + 1, {7, 7}), got(count + 1, {7, 7});
            sigmd_detail::chan_interp_apply10_plain(want.data(), h.data(), rows.data(), count);
            k.fn(got.data(), h.data(), rows.data(), count);
            ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(sigmd_cf32) * (count + 1)), 0) << count;
        }
    }
}

// The AVX2 linear segment gives the plain one's bits, writes nothing past its end
// (lengths around the vector step) and carries huge and non-finite pilots alike.
TEST(ChanInterpTest, VectorLinearSegmentGivesThePlainBits)
{
    if (!HasCpu(SIGMD_CPU_AVX2))
        GTEST_SKIP() << "this processor lacks avx2";
    const struct {
        sigmd_cf32 a, b;
    } ends[] = {
        {{0.25f, -1.5f}, {-0.75f, 2.0f}},
        {{3.0e38f, -3.0e38f}, {-3.0e38f, 3.0e38f}},  // the slope overflows
        {{INFINITY, 1.0f}, {0.0f, NAN}},
    };
    for (const auto& e : ends)
        for (int d : {1, 2, 3, 4, 5, 7, 8, 9, 24, 95, 96, 1023}) {
            SCOPED_TRACE(testing::Message() << e.a.re << " to " << e.b.re << ", " << d << " carriers");
            // The extra element guards the end of the segment. Comparing bytes also works where
            // the outputs are NaN, which would never compare equal as values.
            std::vector<sigmd_cf32> want(d + 1, {7, 7}), got(want);
            sigmd_detail::chan_linear_segment_plain(want.data(), d, e.a, e.b);
            sigmd_detail::chan_linear_segment_avx2(got.data(), d, e.a, e.b);
            EXPECT_EQ(std::memcmp(want.data(), got.data(), sizeof(sigmd_cf32) * want.size()), 0);
        }
}

TEST(ChanInterpTest, SolversAgreeOnToeplitzSystems)
{
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        // Sizes run from 2 to 10, and the sinc argument grows by 0.15, 0.30 or 0.45 per step,
        // which changes how strongly neighbouring entries correlate.
        const int n = 2 + trial % 9;
        std::vector<float> r(n), p(n), w(n), x(n), a(n * n), b(n);
        for (int k = 0; k < n; ++k)
            r[k] = static_cast<float>(Sinc(0.15L * k * (1 + trial % 3)));
        // The added 0.05 raises the whole diagonal and keeps the smooth sinc matrix well away from
        // singular, so that single precision can meet the bounds.
        r[0] += 0.05f;
        for (auto& v : p)
            v = d(gen);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                a[i * n + j] = r[std::abs(i - j)];
        // The Gauss solver gets its own right-hand side, and p stays untouched for the residual
        // below.
        b = p;
        ASSERT_TRUE(sigmd_detail::levinson_solve(w.data(), r.data(), p.data(), n));
        ASSERT_TRUE(sigmd_detail::gauss_solve(x.data(), a.data(), b.data(), n));
        for (int i = 0; i < n; ++i) {
            // Putting w back into the system judges the Levinson result by itself; agreement with
            // the Gauss result alone could hide an error common to both.
            double res = -p[i];
            for (int j = 0; j < n; ++j)
                res += r[std::abs(i - j)] * static_cast<double>(w[j]);
            EXPECT_NEAR(res, 0.0, 1e-4) << trial << " " << i;
            EXPECT_NEAR(w[i], x[i], 1e-3 * (1 + std::fabs(x[i]))) << trial << " " << i;
        }
    }
    // A zero r[0] leaves nothing to divide by at the first step. The matrix of ones has two equal
    // rows, so its second pivot becomes 1 - 1 = 0. Both solvers must report false.
    float zero[3] = {0, 0, 0}, w[3];
    EXPECT_FALSE(sigmd_detail::levinson_solve(w, zero, zero, 3));
    float sing[4] = {1, 1, 1, 1}, rhs[2] = {1, 2}, x[2];
    EXPECT_FALSE(sigmd_detail::gauss_solve(x, sing, rhs, 2));
}
