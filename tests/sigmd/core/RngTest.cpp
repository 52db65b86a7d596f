/*
 * Tests the random generator at three levels: its raw words against fixed reference values, the
 * constant tables and fast exponential, and the statistics of ten million uniform and Gaussian
 * draws. Seeds are fixed, so a run is repeatable and the statistical limits cannot fail by chance
 * on one run and pass on the next. Each generator carries its own state, and every draw advances
 * it, so the order of draws matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/owned.h"
#include "core/rng.h"
#include "core/rng_tables.h"
#include "core/utils.h"
#include "support/CpuFlagsGuard.h"

namespace {

using Rng = sigmd::COwned<mt_rng, &mt_rng_end>;

using kvtest::CpuFlagsGuard;

}  // namespace

// The published SFMT19937 output for init_gen_rand(1234): the first ten words and
// words 995..999.
TEST(MtRngTest, MatchesReferenceSequence)
{
    Rng r{mt_rng_init(1234)};
    ASSERT_NE(r, nullptr);
    // An index of 624 marks the block of words as used up, so the first draw has to regenerate it
    // before returning anything.
    EXPECT_EQ(r->index, 624);
    const uint32_t head[10] = {3440181298u, 1564997079u, 1510669302u, 2930277156u, 1452439940u,
                               3796268453u, 423124208u,  2143818589u, 3827219408u, 2987036003u};
    for (uint32_t want : head)
        ASSERT_EQ(mt_rng_u32(r.get()), want);
    EXPECT_EQ(r->index, 10);  // the first draw regenerated the state
    for (int i = 10; i < 995; ++i)
        mt_rng_u32(r.get());
    const uint32_t tail[5] = {2499610950u, 3057240914u, 1662679783u, 461224431u, 1168395933u};
    for (uint32_t want : tail)
        ASSERT_EQ(mt_rng_u32(r.get()), want);
}

TEST(MtRngTest, VectorAndPlainRegenerationAgreeAndSeedsReproduce)
{
    CpuFlagsGuard guard;
    for (uint32_t seed : {1u, 4321u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        std::vector<uint32_t> words[2];
        const uint32_t flags[2] = {0u, SIGMD_CPU_SET_SSE2};
        for (int k = 0; k < 2; ++k) {
            sigmd_set_cpu_flags_word(flags[k]);
            Rng r{mt_rng_init(seed)};
            // Three full blocks plus one word, 1873 draws, so the comparison crosses block
            // boundaries and not just the first regeneration.
            for (int i = 0; i < 3 * 624 + 1; ++i)
                words[k].push_back(mt_rng_u32(r.get()));
            if (k == 0) {
                EXPECT_EQ(r->index, 1);  // the 1873rd draw regenerated a third time
            }
        }
        EXPECT_EQ(words[0], words[1]);
        Rng again{mt_rng_init(seed)};
        EXPECT_EQ(mt_rng_u32(again.get()), words[0][0]);
    }
}

TEST(MtRngTest, ZigguratTablesHaveTheirLayerValues)
{
    EXPECT_NEAR(mt_rng_zig_w[0], 4.063082e-08, 1e-13);
    EXPECT_NEAR(mt_rng_zig_w[510], 9.186359e-07, 1e-12);
    EXPECT_NEAR(mt_rng_zig_w[511], 9.805140e-07, 1e-12);
    EXPECT_EQ(mt_rng_zig_k[0], 0u);
    EXPECT_EQ(mt_rng_zig_k[1], 3159001u);
    EXPECT_NEAR(double(mt_rng_zig_k[511]), 3929610.0, 1.0);
    EXPECT_EQ(mt_rng_zig_f[0], 1.0f);
    EXPECT_NEAR(mt_rng_zig_f[1], 0.9855838, 1e-7);
    EXPECT_NEAR(mt_rng_zig_f[511], 0.0005973837, 1e-9);
    // The last i is 509, so this covers entries 0 to 510; entry 511 is covered by the value checks
    // above.
    for (int i = 0; i + 1 < 511; ++i) {
        ASSERT_LT(mt_rng_zig_w[i], mt_rng_zig_w[i + 1]);
        ASSERT_GT(mt_rng_zig_f[i], mt_rng_zig_f[i + 1]);
    }
}

TEST(MtRngTest, FastExpTracksTheLibraryFunction)
{
    for (float x = -33.0f; x <= 10.0f; x += 0.37f)
        ASSERT_NEAR(fast_expf(x) / std::exp(x), 1.0, 5e-6) << x;  // the degree-5 polynomial's own error
}

// 10^7 draws: uniform and Gaussian moments within five standard errors, the normal
// law's tail beyond R and a histogram against the normal distribution.
TEST(MtRngTest, MomentsAndDistribution)
{
    const int n = 10000000;
    Rng r{mt_rng_init(4321)};
    double su = 0, su2 = 0;
    for (int i = 0; i < n; ++i) {
        double u = mt_rng_u32(r.get()) * (1.0 / 4294967296.0);
        su += u;
        su2 += u * u;
    }
    double mu = su / n, vu = su2 / n - mu * mu;
    EXPECT_NEAR(mu, 0.5, 5 * std::sqrt(1.0 / 12 / n));
    // 1/180 is the variance of (u - 1/2)^2 for uniform u: the fourth central moment 1/80 minus
    // (1/12)^2 = 1/144.
    EXPECT_NEAR(vu, 1.0 / 12, 5 * std::sqrt(1.0 / 180 / n));

    std::vector<float> g(n);
    // Half of the samples come from the bulk call and half from single calls, so both feed the
    // same statistics.
    mt_rng_gauss(r.get(), g.data(), n / 2);
    for (int i = n / 2; i < n; ++i)
        g[i] = mt_rng_gauss_one(r.get());
    const double R = 3.8530380725860596;
    const int bins = 32;  // width 0.25 over [-4, 4), plus two tails
    std::vector<double> hist(bins + 2, 0.0);
    double s1 = 0, s2 = 0, s4 = 0;
    long beyond = 0;
    for (float x : g) {
        s1 += x;
        s2 += double(x) * x;
        s4 += double(x) * x * x * x;
        beyond += std::fabs(x) > R;
        // Slot 0 and slot 33 hold the tails. For example x = 0.3 gives 1 + int(17.2) = 18, the bin
        // from 0.25 to 0.5, and x = -4 gives 1.
        int b = x < -4 ? 0 : x >= 4 ? bins + 1 : 1 + int((x + 4) * 4);
        hist[b] += 1;
    }
    double mean = s1 / n, var = s2 / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 5 / std::sqrt(double(n)));
    EXPECT_NEAR(var, 1.0, 5 * std::sqrt(2.0 / n));
    // For a standard normal the mean of x^4 is 3 and its variance is 105 - 9 = 96, from the eighth
    // and fourth moments.
    EXPECT_NEAR(s4 / n, 3.0, 5 * std::sqrt(96.0 / n));
    // This is the two-sided probability of |x| > R, matching the fabs above. The count is close to
    // Poisson, so its standard deviation is about the square root of its mean.
    double p_tail = std::erfc(R / std::sqrt(2.0));
    EXPECT_NEAR(double(beyond), n * p_tail, 5 * std::sqrt(n * p_tail));

    auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    double chi2 = 0;
    for (int b = 0; b < bins + 2; ++b) {
        double lo = b == 0 ? -INFINITY : -4 + (b - 1) * 0.25;
        double hi = b == bins + 1 ? INFINITY : -4 + b * 0.25;
        double expect = n * ((std::isinf(hi) ? 1.0 : cdf(hi)) - (std::isinf(lo) ? 0.0 : cdf(lo)));
        chi2 += (hist[b] - expect) * (hist[b] - expect) / expect;
    }
    EXPECT_LT(chi2, 80.0);  // 33 degrees of freedom: p below 1e-5
}
