/*
 * Checks the equaliser step that first moves the taps and then filters with them, in a plain and
 * an AVX2 form, over tap counts n and m from short to long. Seeded noise fills an EqData, a copy
 * of it serves as reference or as second kernel input, and a view hands raw pointers into those
 * vectors to the kernel. The plain kernel is held to a double-precision model within a tolerance.
 * The AVX2 kernel and the filter-only calls are held to the plain step's exact bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/utils.h"
#include "vsb/atsc_eq.h"

using sigmd_detail::atsc_eq_view;

namespace {

// Larger than the biggest count, 256, so that element n or m, just past the taps in use, still
// exists and can be checked for stray writes.
constexpr int kMax = 264;

// Taps and windows of one equaliser, filled with noise.
struct EqData {
    std::vector<float> w_re, w_im, d, p_re, p_im, x_re, x_im, zp, z;

    explicit EqData(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (auto* v : {&w_re, &w_im, &d, &p_re, &p_im, &x_re, &x_im, &zp, &z}) {
            v->resize(kMax);
            for (float& f : *v)
                f = dist(rng);
        }
    }

    // The view points into this object's vectors, so each copy of an EqData needs its own view.
    // The last initialiser reads z[m - 1] now; tests that overwrite that element with NaN must
    // call this first.
    atsc_eq_view View(int n, int m)
    {
        return {w_re.data(), w_im.data(), p_re.data(), p_im.data(), x_re.data(), x_im.data(), n,
                d.data(),    zp.data(),   z.data(),    m,           z[static_cast<size_t>(m - 1)]};
    }
};

const int kFfe[] = {4, 8, 12, 20, 96, 100, 256};
const int kDfe[] = {4, 16, 24, 28, 256};

} // namespace

// The plain kernel adapts then filters: taps and output against a double reference.
TEST(VsbEqKernelTest, PlainKernelAdaptsThenFilters)
{
    for (int n : kFfe)
        for (int m : kDfe) {
            SCOPED_TRACE(testing::Message() << "n " << n << " m " << m);
            // ref is a deep copy taken before the step and keeps the old taps and the true z[m -
            // 1], which the model below needs.
            EqData a(static_cast<unsigned>(n * 1000 + m)), ref = a;
            const float u = 0.01f, v = -0.02f, bias = 0.25f;
            atsc_eq_view e = a.View(n, m);
            a.z[static_cast<size_t>(m - 1)] = std::nanf("");  // z_new stands for it
            const float y = sigmd_detail::atsc_eq_step_plain(&e, u, v, bias);
            double want = bias;
            for (int i = 0; i < n; ++i) {
                // The model updates each tap before using it in the sum, so a kernel that filtered
                // with the old taps would miss the expected output. The imaginary part moves by
                // minus u, and only the real part of the complex product is summed.
                const double wr = ref.w_re[i] + double(u) * ref.p_re[i];
                const double wi = ref.w_im[i] - double(u) * ref.p_im[i];
                ASSERT_NEAR(a.w_re[i], wr, 1e-6) << i;
                ASSERT_NEAR(a.w_im[i], wi, 1e-6) << i;
                want += wr * ref.x_re[i] - wi * ref.x_im[i];
            }
            for (int i = 0; i < m; ++i) {
                const double d = ref.d[i] + double(v) * ref.zp[i];
                ASSERT_NEAR(a.d[i], d, 1e-6) << i;
                want += d * ref.z[i];
            }
            EXPECT_NEAR(y, want, 1e-4);
            // taps past the counts stay as they were
            EXPECT_EQ(a.w_re[n], ref.w_re[n]);
            EXPECT_EQ(a.d[m], ref.d[m]);
        }
}

// The AVX2 kernel gives the plain kernel's taps and outputs bit for bit, over tap counts
// with and without a last single group of four, through several adapting steps.
TEST(VsbEqKernelTest, Avx2KernelMatchesPlainBitForBit)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "this processor lacks AVX2/FMA: the AVX2 equaliser kernel was not run";
    for (int n : kFfe)
        for (int m : kDfe) {
            SCOPED_TRACE(testing::Message() << "n " << n << " m " << m);
            EqData a(static_cast<unsigned>(n + 7 * m)), b = a;
            atsc_eq_view ea = a.View(n, m), eb = b.View(n, m);
            // Poisoned after both views were made: a kernel that reads this element instead of
            // z_new returns NaN.
            a.z[static_cast<size_t>(m - 1)] = b.z[static_cast<size_t>(m - 1)] = std::nanf("");
            float u = 0.003f, v = 0.001f, bias = -0.1f;
            // The next u, v and bias come from ya alone, so both kernels get identical inputs, and
            // a tap that differs after one step can still show in later outputs.
            for (int step = 0; step < 6; ++step) {
                const float ya = sigmd_detail::atsc_eq_step_plain(&ea, u, v, bias);
                const float yb = sigmd_detail::atsc_eq_step_avx2(&eb, u, v, bias);
                // Needed beside the bit comparison, which two identical NaNs would pass.
                ASSERT_TRUE(std::isfinite(ya)) << step;
                ASSERT_EQ(std::memcmp(&ya, &yb, sizeof ya), 0) << step;
                u = -1e-3f * ya;
                v = 2e-3f * ya;
                bias += u;
            }
            // Compares all kMax floats, not just n or m, so a wide store that spills past the last
            // tap shows up too.
            for (auto [x, y] : {std::pair{&a.w_re, &b.w_re}, {&a.w_im, &b.w_im}, {&a.d, &b.d}})
                EXPECT_EQ(std::memcmp(x->data(), y->data(), kMax * sizeof(float)), 0);
        }
#else
    GTEST_SKIP() << "no AVX2 equaliser kernel on this architecture";
#endif
}

// Filtering alone gives the bits of a step that adapts by nothing and leaves the taps
// as they were, in both variants.
TEST(VsbEqKernelTest, FilterIsAStepWithoutAdapting)
{
    const bool avx2 =
#if defined(__x86_64__) || defined(__i386__)
        (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) != 0;
#else
        false;
#endif
    for (int n : kFfe)
        for (int m : kDfe) {
            SCOPED_TRACE(testing::Message() << "n " << n << " m " << m);
            EqData a(static_cast<unsigned>(3 * n + m)), b = a;
            atsc_eq_view ea = a.View(n, m), eb = b.View(n, m);
            const float want = sigmd_detail::atsc_eq_step_plain(&ea, 0.0f, 0.0f, 0.5f);
            const float got = sigmd_detail::atsc_eq_filter_plain(&eb, 0.5f);
            EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << want << " " << got;
#if defined(__x86_64__) || defined(__i386__)
            // Runs on the same view as the plain filter, so the tap comparison below covers both
            // filters.
            if (avx2) {
                const float wide = sigmd_detail::atsc_eq_filter_avx2(&eb, 0.5f);
                EXPECT_EQ(std::memcmp(&want, &wide, sizeof want), 0) << want << " " << wide;
            }
#endif
            for (auto [x, y] : {std::pair{&a.w_re, &b.w_re}, {&a.w_im, &b.w_im}, {&a.d, &b.d}})
                EXPECT_EQ(std::memcmp(x->data(), y->data(), kMax * sizeof(float)), 0);
        }
    // Skipping comes last so that the plain comparisons have already run for every pair of counts.
    if (!avx2)
        GTEST_SKIP() << "no AVX2 on this processor: only the plain filter was compared";
}
