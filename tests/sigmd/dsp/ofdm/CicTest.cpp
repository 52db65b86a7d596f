/*
 * Checks the integer CIC interpolator, the IIR cascade and the chain that joins several
 * interpolators behind a pull source. Interpolator output is compared exactly with a slow 64-bit
 * reference built from the definition, or for a slow tone within a tolerance, and chain output
 * with the same stages run by hand. These objects keep state from call to call, so several tests
 * feed them uneven pieces and expect the result of one long run. Settings the init functions
 * cannot accept must give null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "dsp/cic.h"

using namespace ofdm_test;

namespace {

using ChainPtr = sigmd::COwned<interp_chain, &interp_chain_end>;
using CicPtr = sigmd::COwned<cic_interp, &cic_interp_end>;
using IirPtr = sigmd::COwned<iir_cascade, &iir_cascade_end>;

// The interpolator's definition: zero-stuff by R, filter with the boxcar of R taps
// convolved N times, add the preset 2^c of the last integrator, take bits c .. c+31,
// times the gain. Exact in 64-bit integers.
std::vector<sigmd_cf32> CicReference(const std::vector<sigmd_cf32>& in, int r, int order, int c, float gain)
{
    // h grows by r - 1 taps per pass and ends with order * (r - 1) + 1 of them; r = 4 and order =
    // 3 give 10 taps that sum to 4^3 = 64.
    std::vector<int64_t> h(1, 1);
    for (int k = 0; k < order; ++k) {
        std::vector<int64_t> next(h.size() + r - 1, 0);
        for (size_t i = 0; i < h.size(); ++i)
            for (int j = 0; j < r; ++j)
                next[i + j] += h[i];
        h = next;
    }
    const size_t n = in.size() * r;
    std::vector<sigmd_cf32> out(n);
    for (size_t k = 0; k < n; ++k) {
        // The preset 2^c is worth exactly 1 after the shift by c, so each output, before the gain,
        // is one above the filter sum rounded down.
        int64_t acc[2] = {int64_t{1} << c, int64_t{1} << c};
        for (size_t m = 0; m < h.size() && m <= k; ++m) {
            if ((k - m) % r)
                continue;
            const sigmd_cf32 x = in[(k - m) / r];
            acc[0] += h[m] * static_cast<int64_t>(std::nearbyint(x.re));
            acc[1] += h[m] * static_cast<int64_t>(std::nearbyint(x.im));
        }
        out[k] = {static_cast<float>(static_cast<int32_t>(acc[0] >> c)) * gain,
                  static_cast<float>(static_cast<int32_t>(acc[1] >> c)) * gain};
    }
    return out;
}

}  // namespace

TEST(CicInterpTest, SetsGrowthShiftAndGainAndRefusesWhatItCannotCarry)
{
    // The DC gain is 1000^3 = 1e9, just under 2^30 = 1073741824, hence a growth of 30 bits.
    // Dropping 30 bits divides by slightly too much, so the float gain makes up 2^30 / 1e9, about
    // 1.074, on top of the 0.5 asked.
    const CicPtr cic{cic_interp_init(1000, 4, 0.5f)};
    ASSERT_NE(cic, nullptr);
    EXPECT_EQ(cic->growth, 30);
    EXPECT_EQ(cic->shift, 2);
    EXPECT_FLOAT_EQ(cic->gain, static_cast<float>(0.5 * std::ldexp(1.0, 30) / 1e9));

    // 3000^3 = 2.7e10 would need 35 bits of growth. The other rows have an order of 0 or 5,
    // outside the 1 to 4 used here, or a ratio of 0.
    const struct {
        int ratio, order;
    } refused[] = {{3000, 4}, {10, 0}, {10, 5}, {0, 2}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << c.ratio << "/" << c.order);
        EXPECT_EQ(CicPtr(cic_interp_init(c.ratio, c.order, 1.0f)), nullptr);
    }
}

TEST(CicInterpTest, RatioOneOrderOnePassesRoundedInputsPlusThePreset)
{
    const CicPtr cic{cic_interp_init(1, 1, 2.0f)};
    ASSERT_NE(cic, nullptr);
    const sigmd_cf32 in[3] = {{2.5f, -2.5f}, {3.7f, 0.2f}, {-1.5f, 7.0f}};
    sigmd_cf32 out[3];
    EXPECT_EQ(cic_interp_process(cic.get(), out, in, 3), 3);
    const float want[3][2] = {{3, -1}, {5, 1}, {-1, 8}};  // ties to even, then + 1
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].re, 2.0f * want[i][0]) << i;
        EXPECT_EQ(out[i].im, 2.0f * want[i][1]) << i;
    }
}

TEST(CicInterpTest, MatchesZeroStuffedBoxcarConvolutionAcrossCalls)
{
    const struct {
        int ratio, order;
    } cases[] = {{5, 1}, {7, 2}, {4, 3}, {10, 4}, {1000, 4}};
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "R " << c.ratio << " N " << c.order);
        std::vector<sigmd_cf32> in(c.ratio >= 1000 ? 12 : 60);
        for (auto& v : in)
            v = {d(gen), d(gen)};
        const CicPtr cic{cic_interp_init(c.ratio, c.order, 0.75f)};
        ASSERT_NE(cic, nullptr);
        // Growth and gain are read from the object under test, so this comparison covers the
        // arithmetic but not the choice of those two values.
        const auto want = CicReference(in, c.ratio, c.order, cic->growth, cic->gain);
        std::vector<sigmd_cf32> got(want.size());
        // uneven pieces: the registers carry over
        size_t pos = 0;
        // The last piece is cut to what remains: 60 inputs go in as 1, 3, 2 and 54. Output lands
        // at pos * ratio because each input yields ratio samples.
        for (int piece : {1, 3, 2, 1000}) {
            const int n = static_cast<int>(std::min<size_t>(piece, in.size() - pos));
            EXPECT_EQ(cic_interp_process(cic.get(), got.data() + pos * c.ratio, in.data() + pos, n), n * c.ratio);
            pos += n;
        }
        ASSERT_EQ(pos, in.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].re, want[i].re) << i;
            ASSERT_EQ(got[i].im, want[i].im) << i;
        }
    }
}

TEST(CicInterpTest, InterpolatesASlowToneAtUnitGain)
{
    // The DC gain R^(N-1) is divided out, so a slow tone comes out at the gain asked.
    const int r = 50;
    const CicPtr cic{cic_interp_init(r, 4, 1.0f / 16000.0f)};
    ASSERT_NE(cic, nullptr);
    const auto in = Tone(400, 0.002, 16000.0);
    std::vector<sigmd_cf32> out(in.size() * r);
    cic_interp_process(cic.get(), out.data(), in.data(), static_cast<int>(in.size()));
    // the filter delays by (N (R - 1)) / 2 high-rate samples
    const double delay = 4.0 * (r - 1) / 2.0;
    // The impulse response has 4 * 49 + 1 = 197 taps, so from 10000 on the start-up is long over.
    // A step of 997 leaves 47 modulo 50, so successive checks fall on different positions between
    // two inputs.
    for (size_t k = 10000; k < out.size(); k += 997) {
        const cd want = std::polar(1.0, 2 * M_PI * 0.002 * (static_cast<double>(k) - delay) / r);
        EXPECT_NEAR(std::abs(ToC(out[k]) - want), 0.0, 2e-3) << k;
    }
}

TEST(IirCascadeTest, ZeroCoefficientsScaleByTheInputGain)
{
    // Eight zeros are two sections of b1, b2, a1, a2; each then passes its input unchanged and
    // just the input gain is left. Doubling a float is exact, which allows the equality checks.
    const float coef[8] = {};
    const IirPtr iir{iir_cascade_init(coef, 2, 2.0f)};
    ASSERT_NE(iir, nullptr);
    auto x = Noise(33, 4);
    std::vector<sigmd_cf32> y(x.size());
    EXPECT_EQ(iir_cascade_process(iir.get(), y.data(), x.data(), 33), 33);
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(y[i].re, 2.0f * x[i].re);
        EXPECT_EQ(y[i].im, 2.0f * x[i].im);
    }
    EXPECT_EQ(IirPtr(iir_cascade_init(coef, 0, 1.0f)), nullptr);
    // The test relies on the count being refused before the coefficients are read: coef holds 8
    // floats and 17 sections would take 68.
    EXPECT_EQ(IirPtr(iir_cascade_init(coef, 17, 1.0f)), nullptr);
}

TEST(IirCascadeTest, MatchesTheDifferenceEquationsInPlaceAndAcrossCalls)
{
    // Stable sections; 7 of them take the unrolled kernel, 3 the general one.
    std::vector<float> coef;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> b(-1.0f, 1.0f), pole(0.3f, 0.9f), angle(0.1f, 3.0f);
    for (int k = 0; k < 7; ++k) {
        // a1 = -2 r cos(a) and a2 = r^2 put a pole pair at radius r and angles +a and -a; r stays
        // below 1, so the section is stable.
        const float r = pole(gen), a = angle(gen);
        coef.insert(coef.end(), {b(gen), b(gen), -2 * r * std::cos(a), r * r});
    }
    for (int sections : {7, 3}) {
        SCOPED_TRACE(sections);
        const IirPtr iir{iir_cascade_init(coef.data(), sections, 0.5f)};
        ASSERT_NE(iir, nullptr);
        auto x = Noise(500, 6);
        // direct form I per section in double: y = x + b1 x1 + b2 x2 - a1 y1 - a2 y2
        std::vector<cd> ref(x.size());
        // The input gain acts ahead of the first section. The reference has to be finished before
        // the cascade runs, because that overwrites x.
        for (size_t i = 0; i < x.size(); ++i)
            ref[i] = 0.5 * ToC(x[i]);
        for (int k = 0; k < sections; ++k) {
            const double b1 = coef[4 * k], b2 = coef[4 * k + 1], a1 = coef[4 * k + 2], a2 = coef[4 * k + 3];
            cd x1 = 0, x2 = 0, y1 = 0, y2 = 0;
            for (auto& v : ref) {
                const cd y = v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
                x2 = x1, x1 = v, y2 = y1, y1 = y;
                v = y;
            }
        }
        iir_cascade_process(iir.get(), x.data(), x.data(), 123);
        iir_cascade_process(iir.get(), x.data() + 123, x.data() + 123, 377);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(std::abs(ToC(x[i]) - ref[i]), 0.0, 1e-4 * (1 + std::abs(ref[i]))) << i;
    }
}

namespace {

// Pull source that counts its calls and delivers a ramp n, -n, so a lost or repeated sample shows
// in the values. The chain gets Fill as a plain function and the object as ctx.
struct CountingSource {
    int calls = 0;
    int block_limit = 0;  // samples returned per call (0: all asked)
    float next = 0;
    static int Fill(void* ctx, sigmd_cf32* buf, int count)
    {
        auto* s = static_cast<CountingSource*>(ctx);
        ++s->calls;
        const int n = s->block_limit > 0 && s->block_limit < count ? s->block_limit : count;
        for (int i = 0; i < n; ++i) {
            buf[i] = {s->next, -s->next};
            s->next += 1.0f;
        }
        return n;
    }
};

}  // namespace

TEST(InterpChainTest, PullsTheSourceOnlyWhenTheFirstStageRunsDry)
{
    CountingSource src;
    const int ratios[2] = {10, 10};
    const int block = 8;
    const ChainPtr chain{interp_chain_init(2, ratios, 4, 1.0f, CountingSource::Fill, &src, block)};
    ASSERT_NE(chain, nullptr);
    // A read is counted in inputs of the last stage: 10 * 8 = 80 of them give 800 outputs and stem
    // from 80 / 10 = 8 source samples, one block.
    std::vector<sigmd_cf32> out(100 * block);
    // 100 x B output samples use up exactly one block
    EXPECT_EQ(interp_chain_read(chain.get(), out.data(), 10 * block), 100 * block);
    EXPECT_EQ(src.calls, 1);
    EXPECT_EQ(interp_chain_read(chain.get(), out.data(), 1), 10);
    EXPECT_EQ(src.calls, 2);
}

TEST(InterpChainTest, EqualsTheStagesRunOneAfterTheOther)
{
    // The source returns short blocks; the chain takes what it gets.
    CountingSource src;
    src.block_limit = 5;
    const int ratios[3] = {3, 4, 2};
    const ChainPtr chain{interp_chain_init(3, ratios, 3, 0.25f, CountingSource::Fill, &src, 16)};
    ASSERT_NE(chain, nullptr);
    const int units = 60;  // of the last stage: 15 of stage 1, 5 source samples
    // A read of 7 units stops inside a group of 4 made by the middle stage, so the chain has to
    // keep the rest for the next read.
    std::vector<sigmd_cf32> got(units * 2);
    int made = 0;
    for (int piece : {7, 1, 52})
        made += interp_chain_read(chain.get(), got.data() + made, piece);
    ASSERT_EQ(made, units * 2);

    std::vector<sigmd_cf32> a(5), b(15), c(60), want(120);
    for (int i = 0; i < 5; ++i)
        a[i] = {static_cast<float>(i), -static_cast<float>(i)};
    // The whole gain sits on the last stage. Each stage rounds its inputs to integers, so scaling
    // by 0.25 any earlier would round other values and break the exact match.
    const CicPtr s0{cic_interp_init(3, 3, 1.0f)};
    const CicPtr s1{cic_interp_init(4, 3, 1.0f)};
    const CicPtr s2{cic_interp_init(2, 3, 0.25f)};
    cic_interp_process(s0.get(), b.data(), a.data(), 5);
    cic_interp_process(s1.get(), c.data(), b.data(), 15);
    cic_interp_process(s2.get(), want.data(), c.data(), units);
    for (int i = 0; i < units * 2; ++i) {
        ASSERT_EQ(got[i].re, want[i].re) << i;
        ASSERT_EQ(got[i].im, want[i].im) << i;
    }

    EXPECT_EQ(ChainPtr(interp_chain_init(0, ratios, 4, 1.0f, CountingSource::Fill, &src, 8)), nullptr);
    EXPECT_EQ(ChainPtr(interp_chain_init(5, ratios, 4, 1.0f, CountingSource::Fill, &src, 8)), nullptr);
    const int too_big[1] = {3000};
    EXPECT_EQ(ChainPtr(interp_chain_init(1, too_big, 4, 1.0f, CountingSource::Fill, &src, 8)), nullptr);
}
