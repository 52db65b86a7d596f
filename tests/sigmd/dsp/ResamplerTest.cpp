/*
 * Tests two rate converters: the rational resampler, which advances d / u input samples per
 * output, and the interpolation filter, which advances by a float ratio. Noise or a tone goes in
 * through Feed or direct write calls, and the outputs are checked against the written-out sum,
 * another kernel's bytes or the expected tone frequency. Both converters hold unread samples
 * between calls, so a split input must give what the whole input gives. The kernel is settled when
 * an object is created, so the CPU flags word has to be set before that call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "support/CpuFlagsGuard.h"

namespace {

using InterpPtr = sigmd::COwned<interp_filter, &interp_filter_end>;
using ResamplerPtr = sigmd::COwned<resampler, &resampler_end>;

using cf = std::complex<float>;

// A fixed seed gives the same samples on each run with the same library, so a failing output index
// can be looked at again.
std::vector<sigmd_cf32> ResamplerNoise(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    // A braced list is evaluated left to right, so re takes the first draw and im the second.
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

// A unit-amplitude complex tone at f cycles per sample. The phase is computed from i each time
// rather than accumulated, so rounding does not grow along the 20000 or 30000 samples used below.
std::vector<sigmd_cf32> Tone(int n, double f)
{
    std::vector<sigmd_cf32> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = {static_cast<float>(std::cos(2 * M_PI * f * i)), static_cast<float>(std::sin(2 * M_PI * f * i))};
    return v;
}

// Writes in in chunks of the given sizes (cycled) and collects every output.
std::vector<sigmd_cf32> Feed(resampler* r, const std::vector<sigmd_cf32>& in, std::vector<int> chunks)
{
    std::vector<sigmd_cf32> out;
    size_t pos = 0, c = 0;
    while (pos < in.size()) {
        // The last chunk is cut to what is left: 3000 samples with chunks 1, 500, 37 go in as 1,
        // 500, 37, 1, 500 and so on.
        int n = std::min<int>(chunks[c++ % chunks.size()], static_cast<int>(in.size() - pos));
        // Room for the new samples plus up to 1024 held from earlier calls, scaled by u / d, with
        // 64 to spare. One sample at d = 1, u = 2 gets 1025 * 2 + 64 = 2114 places.
        std::vector<sigmd_cf32> buf(static_cast<size_t>(n + 1024) * r->u / r->d + 64);
        int made = resampler_write(r, buf.data(), in.data() + pos, n);
        // Only the returned count is kept. Samples still short of a full window stay inside r, so
        // a later Feed on the same object continues from them unless it is reset.
        out.insert(out.end(), buf.begin(), buf.begin() + made);
        pos += n;
    }
    return out;
}

// Mean frequency of a tone in cycles per sample, from the phase steps after a transient.
double MeasuredFrequency(const std::vector<sigmd_cf32>& y, size_t skip)
{
    // Each product has the phase step between neighbours as its angle. Summing before taking the
    // angle averages the steps without unwrapping, which holds for frequencies within half a cycle
    // per sample. Writing the loop test as i + 1 < size keeps an empty vector from wrapping the
    // unsigned count.
    std::complex<double> acc = 0;
    for (size_t i = skip; i + 1 < y.size(); ++i)
        acc += std::complex<double>(y[i + 1].re, y[i + 1].im) * std::conj(std::complex<double>(y[i].re, y[i].im));
    return std::arg(acc) / (2 * M_PI);
}

using kvtest::CpuFlagsGuard;

// Pairs are {d, u}: {1, 2} makes two outputs per input, {3, 2} makes two outputs from three
// inputs.
const int kTableRatios[][2] = {{1, 1}, {1, 2}, {1, 4}, {2, 1}, {5, 6}, {3, 2}, {3, 4}, {15, 14}, {7, 6}};

}  // namespace

TEST(ResamplerTest, ProducesOnlyWholeCyclesAndKeepsTheRest)
{
    // A prototype has m * u taps, here 8 * 2.
    float proto[16];
    fir_design_sinc(proto, 16, 0.25f, 5.0f);
    const ResamplerPtr r{resampler_init(proto, 8, 1, 2, 0)};
    ASSERT_NE(r, nullptr);
    auto x = ResamplerNoise(8, 1);
    sigmd_cf32 out[8];
    // Seven samples do not fill the 8-tap window, so nothing comes out and all seven are held. The
    // eighth completes one cycle: u = 2 outputs for d = 1 sample consumed, which leaves 8 - 1 = 7.
    EXPECT_EQ(resampler_write(r.get(), out, x.data(), 7), 0);
    EXPECT_EQ(r->fill, 7);
    EXPECT_EQ(resampler_write(r.get(), out, x.data() + 7, 1), 2);
    EXPECT_EQ(r->fill, 7);
}

// The output is the definition: sum over k of x[p_j + k] h[u - 1 - t_j + u k].
TEST(ResamplerTest, OutputFollowsThePolyphaseDefinition)
{
    // The ratios cover up and down conversion, odd lengths, a thousand phases, and with 1999/3 a
    // step of about 666 samples, far longer than the 8-sample window.
    for (auto [d, u, m] : {std::tuple{3, 4, 16}, std::tuple{7, 5, 10}, std::tuple{1, 3, 7}, std::tuple{999, 1000, 8}, std::tuple{1999, 3, 8}}) {
        SCOPED_TRACE(testing::Message() << d << "/" << u << " m " << m);
        std::vector<float> h(static_cast<size_t>(m) * u);
        // The prototype runs at u times the input rate, where the input band ends at 0.5 / u and
        // the output band at 0.5 / d. Dividing 0.4 by the larger of the two stays below both.
        fir_design_sinc(h.data(), m * u, 0.4f / std::max(d, u), 5.0f);
        for (int flags : {0, int(RESAMPLER_FLAG_GENERIC)}) {
            const ResamplerPtr r{resampler_init(h.data(), m, d, u, flags)};
            ASSERT_NE(r, nullptr);
            auto x = ResamplerNoise(3000, 2);
            auto y = Feed(r.get(), x, {1, 500, 37});
            ASSERT_GT(y.size(), 3u);
            for (size_t j = 0; j < y.size(); ++j) {
                // Output j lies j * d / u samples into the input: p is the whole part and t the
                // phase. For d = 3, u = 4, j = 3 that is 9 / 4, so p = 2 and t = 1, and the sum
                // runs over x[2 + k] h[2 + 4k].
                long long jd = static_cast<long long>(j) * d;
                int t = static_cast<int>(jd % u), p = static_cast<int>(jd / u);
                std::complex<double> want = 0;
                for (int k = 0; k < m; ++k)
                    want += std::complex<double>(x[p + k].re, x[p + k].im) * double(h[u - 1 - t + u * k]);
                ASSERT_NEAR(y[j].re, want.real(), 1e-4) << j;
                ASSERT_NEAR(y[j].im, want.imag(), 1e-4) << j;
            }
        }
    }
}

// Every listed ratio and filter length: the unrolled kernel and the vector generic
// kernel give the plain generic kernel's outputs bit for bit, whatever the split.
TEST(ResamplerTest, UnrolledAndGenericKernelsAgreeBitForBit)
{
    CpuFlagsGuard guard;
    auto x = ResamplerNoise(4000, 3);
    auto check = [&](int d, int u, int m) {
        SCOPED_TRACE(testing::Message() << d << "/" << u << " m " << m);
        // Each object keeps the kernel picked under the flags in force at its creation, so the
        // three can run side by side after the word has changed. Moving a flags call below its
        // create call would compare a kernel with itself.
        sigmd_set_cpu_flags_word(0);
        const ResamplerPtr plain{resampler_create(FIR_TYPE_RRC, 0.45f, 0.25f, 6.0f, 1.0f, m, d, u, 0)};
        sigmd_set_cpu_flags_word(SIGMD_CPU_SET_SSE2);
        const ResamplerPtr fast{resampler_create(FIR_TYPE_RRC, 0.45f, 0.25f, 6.0f, 1.0f, m, d, u, 0)};
        const ResamplerPtr generic{
            resampler_create(FIR_TYPE_RRC, 0.45f, 0.25f, 6.0f, 1.0f, m, d, u, RESAMPLER_FLAG_GENERIC)};
        ASSERT_TRUE(plain && fast && generic);
        EXPECT_EQ(plain->kernel, &sigmd_detail::resampler_generic);
#if defined(__x86_64__)
        EXPECT_NE(fast->kernel, plain->kernel);  // a vector kernel really runs
        // The generic flag rules out the unrolled kernel but not vector code, so with SSE2 on it
        // must still differ from the plain function.
        EXPECT_NE(generic->kernel, plain->kernel);
#endif
        auto a = Feed(plain.get(), x, {4000});
        auto b = Feed(fast.get(), x, {13, 1024, 1, 700});
        auto c = Feed(generic.get(), x, {999, 3});
        // Equal sizes come first because memcmp reads a.size() samples from both buffers.
        // Comparing bytes is stricter than comparing values: it tells -0 from +0.
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.size(), c.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(sigmd_cf32)), 0);
        EXPECT_EQ(std::memcmp(a.data(), c.data(), a.size() * sizeof(sigmd_cf32)), 0);
    };
    for (const auto& ratio : kTableRatios)
        for (int m : {8, 16, 24, 32})
            check(ratio[0], ratio[1], m);
    check(7, 13, 11);  // odd length, no unrolled kernel
    check(999, 1000, 8);  // one output at a time
}

TEST(ResamplerTest, ResetPreloadsZeroHistory)
{
    const int m = 8;
    std::vector<float> h(m * 2);
    fir_design_sinc(h.data(), m * 2, 0.2f, 5.0f);
    const ResamplerPtr r{resampler_init(h.data(), m, 1, 2, 0)};
    ASSERT_NE(r, nullptr);
    auto x = ResamplerNoise(100, 4);
    // This run starts with nothing held: 100 samples give 100 - 8 + 1 = 93 windows and 186
    // outputs. It also leaves history behind for the reset to clear.
    auto y0 = Feed(r.get(), x, {100});
    resampler_reset(r.get());
    EXPECT_EQ(r->fill, m / 2 - 1);
    auto y = Feed(r.get(), x, {100});
    // the first output sees three zeros then x[0 .. 4]
    std::complex<double> want = 0;
    // The window starts with three preloaded zeros, so the terms for k = 0 to 2 vanish and x[0]
    // meets tap k = 3. Output 0 has phase 0, hence h[u - 1 + u k] = h[1 + 2k].
    for (int k = m / 2 - 1; k < m; ++k)
        want += std::complex<double>(x[k - (m / 2 - 1)].re, x[k - (m / 2 - 1)].im) * double(h[1 + 2 * k]);
    ASSERT_FALSE(y.empty());
    EXPECT_NEAR(y[0].re, want.real(), 1e-5);
    EXPECT_NEAR(y[0].im, want.imag(), 1e-5);
    EXPECT_EQ(y.size(), y0.size() + 6);  // three more input samples, two outputs each
}

TEST(ResamplerTest, ToneKeepsItsFrequency)
{
    const double f0 = 0.05;
    auto x = Tone(20000, f0);
    for (auto [d, u] : {std::pair{5, 6}, std::pair{3, 2}, std::pair{15, 14}, std::pair{48, 44}, std::pair{2, 7}}) {
        SCOPED_TRACE(testing::Message() << d << "/" << u);
        // The cutoff is relative to the input rate, so it shrinks when the output is slower: 3/2
        // gives 0.4 * 2 / 3 = 0.267, under the output's band edge of 0.333. The tone at 0.05 stays
        // in the pass band for all five ratios.
        float cutoff = 0.4f * std::min(1.0f, float(u) / float(d));
        const ResamplerPtr r{resampler_create(FIR_TYPE_SINC, cutoff, 0.0f, 7.0f, 1.0f, 24, d, u, 0)};
        ASSERT_NE(r, nullptr);
        auto y = Feed(r.get(), x, {777});
        // An output step spans d / u input samples, so the tone turns that much further per
        // output: 0.05 becomes 0.075 at 3/2.
        EXPECT_NEAR(MeasuredFrequency(y, 64), f0 * d / u, 1e-6);
        double p = 0;
        for (size_t i = 64; i < y.size(); ++i)
            p += double(y[i].re) * y[i].re + double(y[i].im) * y[i].im;
        EXPECT_NEAR(p / double(y.size() - 64), 1.0, 0.02);  // unit gain in the pass band
    }
}

TEST(ResamplerTest, RefusesSizesAndRatesThatAreNotPositive)
{
    const struct { int m, d, u; } cases[] = {{0, 1, 2}, {-8, 1, 2}, {8, 0, 2}, {8, 1, 0}, {8, -3, 2}, {8, 3, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << " " << c.d << "/" << c.u);
        EXPECT_EQ(ResamplerPtr(resampler_create(FIR_TYPE_SINC, 0.4f, 0.0f, 5.0f, 1.0f, c.m, c.d, c.u, 0)), nullptr);
    }
    // The sizes and rates are good here, so only the type can be the reason for the refusal.
    EXPECT_EQ(ResamplerPtr(resampler_create(3, 0.4f, 0.0f, 5.0f, 1.0f, 8, 1, 2, 0)), nullptr);
}

TEST(InterpFilterTest, UnitRatioUsesRowZero)
{
    const InterpPtr f{interp_filter_create_lowpass(10, 0.4f, 6.0f)};
    ASSERT_NE(f, nullptr);
    auto x = ResamplerNoise(200, 5);
    std::vector<sigmd_cf32> y(300);
    // The last argument selects the input format: 0 for complex floats, 1 for interleaved 16-bit
    // integers.
    int made = interp_filter_write_rate(f.get(), y.data(), x.data(), 200, 1.0f, 0);
    ASSERT_EQ(made, 200 - 10 + 1);
    // A step of exactly one sample never leaves a fraction, so the position stays 0 and row 0 of
    // the tap table serves all 191 outputs.
    EXPECT_EQ(f->position, 0);
    for (int j = 0; j < made; ++j) {
        std::complex<double> want = 0;
        for (int k = 0; k < 10; ++k)
            want += std::complex<double>(x[j + k].re, x[j + k].im) * double(f->taps[0][k]);
        ASSERT_NEAR(y[j].re, want.real(), 1e-5);
        ASSERT_NEAR(y[j].im, want.imag(), 1e-5);
    }
}

TEST(InterpFilterTest, ArbitraryRatioKeepsToneFrequencyAndContinuity)
{
    const double f0 = 0.03;
    auto x = Tone(30000, f0);
    std::vector<int16_t> x16(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // Scaled to 16000, the unit tone stays well inside 16 bits. The scale does not matter to
        // the check, which reads only the phase steps.
        x16[2 * i] = static_cast<int16_t>(std::lrint(x[i].re * 16000));
        x16[2 * i + 1] = static_cast<int16_t>(std::lrint(x[i].im * 16000));
    }
    for (float ratio : {0.7324f, 1.3f, 0.25f, 3.9f}) {
        SCOPED_TRACE(ratio);
        // The ratio is input samples per output, so a ratio above one slows the output and the
        // cutoff falls with it: 0.45 / 3.9 = 0.115. Three filters are needed because each carries
        // its own position and held samples.
        const InterpPtr whole{interp_filter_create_lowpass(24, 0.45f * std::min(1.0f, 1.0f / ratio), 7.0f)};
        const InterpPtr parts{interp_filter_create_lowpass(24, 0.45f * std::min(1.0f, 1.0f / ratio), 7.0f)};
        const InterpPtr ints{interp_filter_create_lowpass(24, 0.45f * std::min(1.0f, 1.0f / ratio), 7.0f)};
        ASSERT_TRUE(whole && parts && ints);
        std::vector<sigmd_cf32> a(static_cast<size_t>(x.size() / ratio) + 64), b(a.size()), c(a.size());
        int na = 0, nb = 0, nc = 0;
        // 30000 is a multiple of 3000, so ten full blocks cover the input without reading past it.
        for (size_t pos = 0; pos < x.size(); pos += 3000)
            na += interp_filter_write_rate(whole.get(), a.data() + na, x.data() + pos, 3000, ratio, 0);
        for (size_t pos = 0; pos < x.size();) {
            // The length depends on the position, so it keeps changing: 1, 2, 4, 8 at first, later
            // anything from 1 to 997.
            int n = std::min<int>(static_cast<int>(x.size() - pos), 1 + static_cast<int>(pos % 997));
            nb += interp_filter_write_rate(parts.get(), b.data() + nb, x.data() + pos, n, ratio, 0);
            nc += interp_filter_write_rate(ints.get(), c.data() + nc, x16.data() + 2 * pos, n, ratio, 1);
            pos += n;
        }
        ASSERT_EQ(na, nb);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * na), 0);
        a.resize(na);
        EXPECT_NEAR(MeasuredFrequency(a, 64), f0 * ratio, 2e-6);
        // The integer path has rounded inputs, so it is held to the tone frequency and not to the
        // bytes of the float path.
        c.resize(nc);
        EXPECT_NEAR(MeasuredFrequency(c, 64), f0 * ratio, 2e-6);
    }
}

// The vector kernels give the plain kernel's outputs bit for bit, for the unrolled
// lengths (10, 24) and the generic one, whatever the split of the input (splits of one
// sample up end the AVX2 kernel's calls on every count of outputs short of a group);
// ratios below one, one and above give window gaps of 0, 1 and more between its
// paired outputs; 40 is a step too long for the AVX2 kernel's eight positions in 32 bits.
struct InterpKernelCase {
    const char* name;
    uint32_t flags;
    bool wide;  // the AVX2 kernel with its paired tap table
};

// GoogleTest finds this overload by argument type and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const InterpKernelCase& c, std::ostream* os)
{
    *os << c.name;
}

class InterpKernelTest : public testing::TestWithParam<InterpKernelCase>
{
};

TEST_P(InterpKernelTest, AgreesWithThePlainKernelBitForBit)
{
    CpuFlagsGuard guard;
    if (!guard.Has(GetParam().flags))
        GTEST_SKIP() << "this processor lacks " << GetParam().name << ": that interpolation kernel was not run";
    const auto x = ResamplerNoise(5000, 8);
    for (int m : {2, 8, 10, 24, 32}) {
        for (float ratio : {0.6666f, 1.0f, 0.25f, 0.999f, 1.5f, 3.9f, 40.0f}) {
            SCOPED_TRACE(testing::Message() << "m " << m << " ratio " << ratio);
            sigmd_set_cpu_flags_word(0);
            const InterpPtr plain{interp_filter_create_lowpass(m, 0.4f, 6.0f)};
            // A middle reference for the AVX2 case: fast must differ from the SSE3 kernel too, or
            // a fallback to SSE3 would pass unseen. In the SSE3 case both have the same flags, so
            // that check is limited to wide.
            sigmd_set_cpu_flags_word(SIGMD_CPU_SET_SSE2 | SIGMD_CPU_SSE3);
            const InterpPtr sse3{interp_filter_create_lowpass(m, 0.4f, 6.0f)};
            sigmd_set_cpu_flags_word(GetParam().flags);
            const InterpPtr fast{interp_filter_create_lowpass(m, 0.4f, 6.0f)};
            ASSERT_TRUE(plain && sse3 && fast);
            ASSERT_NE(plain->kernel, fast->kernel);
            EXPECT_EQ(fast->wide_taps != nullptr, GetParam().wide);
            if (GetParam().wide) {
                ASSERT_NE(sse3->kernel, fast->kernel);
            }
            std::vector<sigmd_cf32> a(static_cast<size_t>(x.size() / ratio) + 64), b(a.size());
            const int na = interp_filter_write_rate(plain.get(), a.data(), x.data(), 5000, ratio, 0);
            int nb = 0;
            for (size_t pos = 0; pos < x.size();) {
                const int n = std::min<int>(static_cast<int>(x.size() - pos), 1 + static_cast<int>(pos % 613));
                nb += interp_filter_write_rate(fast.get(), b.data() + nb, x.data() + pos, n, ratio, 0);
                pos += n;
            }
            ASSERT_EQ(na, nb);
            // Keeps the comparison from passing on too few outputs: ratio 40 makes about 125 and
            // must exceed 100.
            ASSERT_GT(na, static_cast<int>(4000 / ratio));
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * na), 0);
            // The position carries into the next call, so a difference here would show only in
            // later outputs.
            EXPECT_EQ(plain->position, fast->position);
        }
    }
}

// The name function gives the instances readable names, which must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, InterpKernelTest,
                         testing::Values(InterpKernelCase{"SSE3", SIGMD_CPU_SET_SSE2 | SIGMD_CPU_SSE3, false},
                                         InterpKernelCase{"AVX2", SIGMD_CPU_SET_AVX2 | SIGMD_CPU_SSE3, true}),
                         [](const testing::TestParamInfo<InterpKernelCase>& i) { return std::string(i.param.name); });

// Steps longer than the filter (here 3.9 samples over 2 taps): a call consumes no more
// than it holds, and a split input gives the whole input's outputs.
TEST(InterpFilterTest, StepsLongerThanTheFilterStayInsideTheInput)
{
    const auto x = ResamplerNoise(5000, 9);
    const InterpPtr whole{interp_filter_create_lowpass(2, 0.1f, 6.0f)};
    const InterpPtr parts{interp_filter_create_lowpass(2, 0.1f, 6.0f)};
    ASSERT_TRUE(whole && parts);
    std::vector<sigmd_cf32> a(2000), b(2000);
    const int na = interp_filter_write_rate(whole.get(), a.data(), x.data(), 5000, 3.9f, 0);
    // Consuming a whole 3.9-sample step when fewer samples are held would drive fill below zero.
    // The split run repeats the check after each call, before a bad count can reach the next one.
    EXPECT_GE(whole->fill, 0);
    int nb = 0;
    for (size_t pos = 0; pos < x.size();) {
        const int n = std::min<int>(static_cast<int>(x.size() - pos), 1 + static_cast<int>(pos % 37));
        nb += interp_filter_write_rate(parts.get(), b.data() + nb, x.data() + pos, n, 3.9f, 0);
        ASSERT_GE(parts->fill, 0) << pos;
        ASSERT_LE(parts->fill, 1024) << pos;
        pos += n;
    }
    EXPECT_NEAR(na, 5000 / 3.9, 2);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * na), 0);
}

TEST(InterpFilterTest, RefusesBadLengthsAndRatios)
{
    // 33 is above the longest length used in these tests, 7 is odd and 0 is empty.
    EXPECT_EQ(InterpPtr(interp_filter_create_lowpass(33, 0.4f, 5.0f)), nullptr);
    EXPECT_EQ(InterpPtr(interp_filter_create_lowpass(7, 0.4f, 5.0f)), nullptr);
    EXPECT_EQ(InterpPtr(interp_filter_create_lowpass(0, 0.4f, 5.0f)), nullptr);
    const InterpPtr f{interp_filter_create_lowpass(8, 0.4f, 5.0f)};
    ASSERT_NE(f, nullptr);
    sigmd_cf32 in[16] = {}, out[64];
    // NaN makes every ordered comparison false, so a plain test for ratio <= 0 would let it
    // through.
    for (float bad : {0.0f, -1.0f, 128.0f, NAN})
        EXPECT_EQ(interp_filter_write_rate(f.get(), out, in, 16, bad, 0), -1) << bad;
    // A refused call takes in nothing, and an empty input is no error: it returns 0, not -1.
    EXPECT_EQ(f->fill, 0);
    EXPECT_EQ(interp_filter_write_rate(f.get(), out, in, 0, 1.0f, 0), 0);
}
