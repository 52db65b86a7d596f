/*
 * Checks the library's FFT against references that share none of its code. Plan tests inspect the
 * radices, permutation tables and twiddles of a context. Transform tests send seeded noise through
 * the in-place, reverse and out-of-place calls and bound the relative RMS error against a direct
 * DFT or FFTW, or against another route through the library. Where kernel variants are compared,
 * the CPU flags are pinned before the contexts are created, so planning and execution see the same
 * setting.
 */
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/fft.h"
#include "support/CpuFlagsGuard.h"

namespace {

using cd = std::complex<double>;

using kvtest::CpuFlagsGuard;

// Library buffers, 64-byte aligned.
struct Buf {
    explicit Buf(int n) : n(n), p(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n))) {}
    ~Buf() { sigmd_free(p); }
    // Not copyable, because the destructor frees p and two copies would free the same block twice.
    Buf(const Buf&) = delete;
    int n;
    sigmd_cf32* p;
};

std::vector<sigmd_cf32> Noise(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    // Braced initialisers are evaluated left to right, so re takes the first draw and im the
    // second, and one seed gives one sequence.
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

// DFT of the given sign in long double: the oracle for small sizes.
std::vector<cd> PlainDft(const std::vector<sigmd_cf32>& x, int sign)
{
    const int n = static_cast<int>(x.size());
    std::vector<cd> y(n);
    const long double w = 2.0L * 3.14159265358979323846264338327950288L / n;
    for (int k = 0; k < n; ++k) {
        long double re = 0, im = 0;
        for (int t = 0; t < n; ++t) {
            // Reducing the product modulo n first keeps the angle below one turn, where sine and
            // cosine lose no precision to a large argument. With n = 8, k = 3 and t = 7, 21 % 8 =
            // 5 gives five eighths of a turn. The 64-bit product keeps k * t from overflowing for
            // larger n.
            long double a = w * ((static_cast<long long>(k) * t) % n);
            long double c = std::cos(a), s = sign * std::sin(a);
            re += x[t].re * c - x[t].im * s;
            im += x[t].re * s + x[t].im * c;
        }
        y[k] = cd(static_cast<double>(re), static_cast<double>(im));
    }
    return y;
}

// Double-precision FFTW: the oracle for large sizes.
std::vector<cd> FftwDft(const std::vector<sigmd_cf32>& x, int sign)
{
    const int n = static_cast<int>(x.size());
    fftw_complex* in = fftw_alloc_complex(n);
    fftw_complex* out = fftw_alloc_complex(n);
    // FFTW's forward direction has exponent sign -1, the same convention as PlainDft, and neither
    // oracle scales its result. The input is filled after planning, so nothing the planner does to
    // the arrays can matter.
    fftw_plan plan = fftw_plan_dft_1d(n, in, out, sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; ++i) {
        in[i][0] = x[i].re;
        in[i][1] = x[i].im;
    }
    fftw_execute(plan);
    std::vector<cd> y(n);
    for (int i = 0; i < n; ++i)
        y[i] = cd(out[i][0], out[i][1]);
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    return y;
}

// The direct sum costs n squared terms, about a million at 1024 points but over four billion at
// 65536, hence the switch to FFTW.
std::vector<cd> Reference(const std::vector<sigmd_cf32>& x, int sign)
{
    return x.size() <= 1024 ? PlainDft(x, sign) : FftwDft(x, sign);
}

// Root of error energy over reference energy, so one bound serves all sizes although unscaled
// outputs grow with n. A result of 1e-5 is an error 100 dB below the signal. The reference must
// not be all zero.
double RelRms(const sigmd_cf32* y, const std::vector<cd>& ref)
{
    double err = 0, pow = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        err += std::norm(cd(y[i].re, y[i].im) - ref[i]);
        pow += std::norm(ref[i]);
    }
    return std::sqrt(err / pow);
}

// All even and without a prime factor above 11, as the planner demands; 3780 is 4 * 27 * 5 * 7.
const int kSizes[] = {2,    4,    6,    8,     10,    12,    14,    16,    22,    30,    40,   44,
                      64,   96,   154,  1024,  2048,  2310,  3780,  4096,  6912,  8192, 16384,
                      27720, 32768, 65536};

using FftPtr = sigmd::COwned<fft_context, &fft_end>;

struct Path {
    const char* name;
    uint32_t flags;
};
const Path kPaths[] = {{"plain", 0}, {"sse2", SIGMD_CPU_SET_SSE2}, {"avx2", SIGMD_CPU_SET_AVX2}};

}  // namespace

// The radices must multiply to n in the given order. Eights are preferred, and fours absorb what
// the power of two leaves over: 2048 = 2^11 takes one 4 before three 8s, while 1024 = 2^10 takes
// two 4s between its 8s. Odd radices follow in rising order.
TEST(FftPlanTest, FactorsGreedilyWithTheSmallEvenStagesFirst)
{
    const struct { int n; std::vector<int> radices; } cases[] = {
        {2, {2}},
        {6, {2, 3}},
        {16, {4, 4}},
        {48, {4, 4, 3}},
        {1024, {8, 4, 4, 8}},
        {2048, {4, 8, 8, 8}},
        {8192, {8, 4, 4, 8, 8}},
        {1152, {8, 4, 4, 3, 3}},
        {32768, {8, 8, 8, 8, 8}},
        {3780, {4, 3, 3, 3, 5, 7}},
        {6912, {4, 8, 8, 3, 3, 3}},
        {2310, {2, 3, 5, 7, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const FftPtr ctx{fft_init(c.n, 0)};
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ctx->stage_count, static_cast<int>(c.radices.size()));
        for (size_t s = 0; s < c.radices.size(); ++s)
            EXPECT_EQ(ctx->radix[s], c.radices[s]);
    }
}

// Zero, negative and odd sizes are refused, and so are even ones with a prime factor above 11,
// such as 26 with 13 or 102 with 17.
TEST(FftPlanTest, RefusesSizesItCannotTransform)
{
    for (int n : {0, -2, -1024, 1, 3, 1023, 26, 2 * 13, 2 * 17 * 3, 2 * 121 * 169})
        EXPECT_EQ(FftPtr(fft_init(n, 0)), nullptr) << n;
}

TEST(FftPlanTest, PermutationWidthAndTwiddleTable)
{
    const FftPtr small{fft_init(1024, 0)};
    ASSERT_NE(small, nullptr);
    EXPECT_NE(fft_get_perm(small.get()), nullptr);
    EXPECT_EQ(fft_get_perm32(small.get()), nullptr);
    EXPECT_EQ(fft_get_twiddles(small.get()), nullptr);

    // A 32-bit table comes either from the size or from the flag. At 65536 the largest index,
    // 65535, would still fit 16 bits, yet the wide table is expected.
    for (auto [n, flags] : {std::pair{65536, 0u}, std::pair{64, unsigned{FFT_FLAG_PERM32}}}) {
        const FftPtr wide{fft_init(n, flags)};
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(fft_get_perm(wide.get()), nullptr);
        ASSERT_NE(fft_get_perm32(wide.get()), nullptr);
        // a permutation: every index once
        std::vector<char> seen(n, 0);
        // With n increments over n slots, a repeated index leaves one count at 2 and another at 0,
        // so both duplicates and gaps show up.
        for (int i = 0; i < n; ++i)
            seen[fft_get_perm32(wide.get())[i]]++;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(seen[i], 1);
    }

    const FftPtr oop{fft_init(64, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_KEEP_TWIDDLES)};
    ASSERT_NE(oop, nullptr);
    EXPECT_EQ(fft_get_perm(oop.get()), nullptr);
    EXPECT_EQ(fft_get_perm32(oop.get()), nullptr);
    const sigmd_cf32* w = fft_get_twiddles(oop.get());
    ASSERT_NE(w, nullptr);
    // Entry 16 of 64 is a quarter turn: -i in a forward table, +i in its conjugate. The cosine
    // there need not round to exactly zero, so it gets an absolute tolerance instead of a relative
    // one.
    EXPECT_NEAR(w[16].re, 0.0f, 1e-7);  // out-of-place tables hold the conjugate
    EXPECT_FLOAT_EQ(w[16].im, 1.0f);
    const FftPtr in{fft_init(64, FFT_FLAG_KEEP_TWIDDLES)};
    ASSERT_NE(in, nullptr);
    EXPECT_FLOAT_EQ(fft_get_twiddles(in.get())[16].im, -1.0f);
    // Entry 8 is an eighth of a turn, with real part cos 45 degrees, about 0.7071.
    EXPECT_FLOAT_EQ(fft_get_twiddles(in.get())[8].re, static_cast<float>(std::cos(3.14159265358979 / 4)));
}

// Every size, both signs, all three ways of calling, on every kernel path.
TEST(FftTest, MatchesReferenceDftOnEveryPath)
{
    const CpuFlagsGuard guard;
    // Remembers a path that could not be pinned, so that the remaining paths still run before the
    // test reports a skip.
    const char* missing = nullptr;
    for (int n : kSizes) {
        auto x = Noise(n, static_cast<unsigned>(n));
        // Indexed by dir: 0 is the forward transform, 1 the inverse. Computed once per size, as
        // the references do not depend on the pinned kernels.
        const std::vector<cd> refs[2] = {Reference(x, -1), Reference(x, 1)};
        for (const Path& path : kPaths) {
            if (!guard.Pin(path.flags)) {
                missing = path.name;
                continue;
            }
            SCOPED_TRACE(testing::Message() << path.name << " n=" << n);
            for (int dir : {0, 1}) {
                const auto& ref = refs[dir];
                const auto& ref_opposite = refs[1 - dir];
                const unsigned sign = dir ? FFT_FLAG_INVERSE : 0u;
                Buf in(n), a(n), b(n);
                std::memcpy(in.p, x.data(), sizeof(sigmd_cf32) * n);

                const FftPtr ip{fft_init(n, sign)};
                ASSERT_NE(ip, nullptr);
                // The in-place pass expects its input already scattered into permuted order and
                // leaves the result in natural order.
                fft_permute_in(ip.get(), a.p, in.p);
                fft_calc_inplace(ip.get(), a.p);
                EXPECT_LT(RelRms(a.p, ref), 1e-5) << "in place, dir " << dir;

                // The reverse pass works the other way round: natural order in, permuted order
                // out, hence the permutation afterwards. It also has the opposite exponent sign,
                // so a forward context must reproduce the inverse reference.
                std::memcpy(a.p, x.data(), sizeof(sigmd_cf32) * n);
                fft_calc_inplace_reverse(ip.get(), a.p);
                fft_permute_out(ip.get(), b.p, a.p);
                EXPECT_LT(RelRms(b.p, ref_opposite), 1e-5) << "reverse, dir " << dir;

                for (unsigned extra : {unsigned{FFT_FLAG_OUT_OF_PLACE}, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_KEEP_TWIDDLES}) {
                    const FftPtr op{fft_init(n, sign | extra)};
                    ASSERT_NE(op, nullptr);
                    Buf scratch(n);
                    fft_calc(op.get(), a.p, in.p, scratch.p);
                    EXPECT_LT(RelRms(a.p, ref), 1e-5) << "out of place, flags " << (sign | extra);
                    EXPECT_EQ(std::memcmp(in.p, x.data(), sizeof(sigmd_cf32) * n), 0);
                    // A null scratch pointer is accepted and must meet the same bound as a
                    // caller's buffer.
                    fft_calc(op.get(), b.p, in.p, nullptr);
                    EXPECT_LT(RelRms(b.p, ref), 1e-5) << "no scratch";
                }
            }
        }
    }
    // Comes last because it returns from the test; GoogleTest still reports a failure recorded
    // earlier as a failure, not a skip.
    if (missing)
        GTEST_SKIP() << "the " << missing << " kernels were not run: this processor lacks them";
}

// The permutation by blocks against the scatter by the context's own table, bit for
// bit, and fft_calc, which permutes and runs the first stage in one pass, against the
// table's scatter followed by the in-place pass; on every path, over sizes that give
// one and two stages, each first radix, blocks of one group, columns that leave a
// tail, the spread block order of large sizes and 32-bit tables.
TEST(FftTest, BlockedPermutationMatchesTheTableOnEveryPath)
{
    const CpuFlagsGuard guard;
    const char* missing = nullptr;
    const struct { int n; unsigned flags; } cases[] = {
        {2, 0},    {8, 0},    {6, 0},     {16, 0},    {22, 0},    {30, 0},    {40, 0},
        {64, FFT_FLAG_PERM32}, {108, 0}, {448, 0}, {704, 0}, {1024, 0}, {1152, 0}, {2048, 0},
        {3780, 0}, {4096, 0}, {6912, 0}, {8192, 0}, {16384, 0}, {27720, 0}, {32768, 0}, {65536, 0},
    };
    for (const auto& c : cases) {
        const int n = c.n;
        const auto x = Noise(n, static_cast<unsigned>(n) + 7);
        for (const Path& path : kPaths) {
            if (!guard.Pin(path.flags)) {
                missing = path.name;
                continue;
            }
            SCOPED_TRACE(testing::Message() << path.name << " n=" << n);
            Buf in(n), got(n), want(n);
            std::memcpy(in.p, x.data(), sizeof(sigmd_cf32) * n);
            const FftPtr ip{fft_init(n, c.flags)};
            ASSERT_NE(ip, nullptr);
            const uint16_t* p16 = fft_get_perm(ip.get());
            const int32_t* p32 = fft_get_perm32(ip.get());
            ASSERT_TRUE(p16 || p32);
            // The table holds destinations: input i goes to slot perm[i]. Moving samples involves
            // no arithmetic, so the result can be compared byte for byte.
            for (int i = 0; i < n; ++i)
                want.p[p32 ? p32[i] : p16[i]] = in.p[i];
            fft_permute_in(ip.get(), got.p, in.p);
            ASSERT_EQ(std::memcmp(got.p, want.p, sizeof(sigmd_cf32) * n), 0);

            // Overwrites the scattered copy with its transform, which is possible here because the
            // bytewise comparison is already done.
            fft_calc_inplace(ip.get(), want.p);
            const FftPtr op{fft_init(n, FFT_FLAG_OUT_OF_PLACE)};
            ASSERT_NE(op, nullptr);
            fft_calc(op.get(), got.p, in.p, nullptr);
            std::vector<cd> ref(n);
            for (int i = 0; i < n; ++i)
                ref[i] = cd(want.p[i].re, want.p[i].im);
            EXPECT_LT(RelRms(got.p, ref), 1e-6);
        }
    }
    if (missing)
        GTEST_SKIP() << "the " << missing << " kernels were not run: this processor lacks them";
}

// The reverse pass undoes the forward one up to the factor n, without permutations.
TEST(FftTest, ReversePassInvertsInPlacePass)
{
    for (int n : {6, 3780, 8192, 65536}) {
        SCOPED_TRACE(n);
        auto x = Noise(n, 11);
        Buf a(n);
        std::memcpy(a.p, x.data(), sizeof(sigmd_cf32) * n);
        const FftPtr ctx{fft_init(n, 0)};
        ASSERT_NE(ctx, nullptr);
        // The reverse pass leaves its output in just the order the in-place pass takes, so the two
        // permutations cancel and can be left out.
        fft_calc_inplace_reverse(ctx.get(), a.p);
        fft_calc_inplace(ctx.get(), a.p);
        double err = 0, pow = 0;
        for (int i = 0; i < n; ++i) {
            // Neither pass scales, so the round trip returns n times the input; for n = 6 each
            // sample comes back six times as large.
            err += std::norm(cd(a.p[i].re / n - x[i].re, a.p[i].im / n - x[i].im));
            pow += std::norm(cd(x[i].re, x[i].im));
        }
        EXPECT_LT(std::sqrt(err / pow), 1e-5);
    }
}

// One context shared by threads, each with its own buffers.
TEST(FftTest, ContextIsSharedReadOnly)
{
    const int n = 4096;
    const FftPtr ctx{fft_init(n, FFT_FLAG_OUT_OF_PLACE)};
    ASSERT_NE(ctx, nullptr);
    auto x = Noise(n, 5);
    auto ref = FftwDft(x, -1);
    // Starts far above the bound, so a slot that no thread fills fails the check.
    std::vector<double> errs(4, 1.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. Each thread writes
        // its own element of errs, so no lock is needed, and the joins come before the values are
        // read.
        threads.emplace_back([&, t] {
            Buf in(n), out(n);
            std::memcpy(in.p, x.data(), sizeof(sigmd_cf32) * n);
            for (int k = 0; k < 50; ++k)
                fft_calc(ctx.get(), out.p, in.p, nullptr);
            errs[t] = RelRms(out.p, ref);
        });
    }
    for (auto& th : threads)
        th.join();
    for (double e : errs)
        EXPECT_LT(e, 1e-5);
}
