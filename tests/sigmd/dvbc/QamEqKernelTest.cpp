#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "core/utils.h"
#include "qam/qam_eq.h"

using sigmd_detail::qam_eq_view;

namespace {

constexpr int kMax = 40;  // past the longest count, to see the taps beyond it untouched
const int kLengths[] = {4, 8, 12, 20, 24, 28, 36};

struct EqData {
    std::vector<float> tr, ti, pr, pi, xr, xi;

    explicit EqData(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (auto* v : {&tr, &ti, &pr, &pi, &xr, &xi}) {
            v->resize(kMax);
            for (float& f : *v)
                f = dist(rng);
        }
    }

    qam_eq_view View(int n) { return {tr.data(), ti.data(), pr.data(), pi.data(), xr.data(), xi.data(), n}; }
};

} // namespace

// The plain kernel: w += u conj(p) on every tap, then y = sum w x, against complex doubles.
TEST(QamEqKernelTest, PlainKernelAdaptsThenFilters)
{
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        EqData a(static_cast<unsigned>(n)), ref = a;
        const std::complex<double> u(0.02, -0.01);
        qam_eq_view e = a.View(n);
        float y[2];
        sigmd_detail::qam_eq_step_plain(&e, static_cast<float>(u.real()), static_cast<float>(u.imag()), y);
        std::complex<double> want = 0;
        for (int i = 0; i < n; ++i) {
            const std::complex<double> w =
                std::complex<double>(ref.tr[i], ref.ti[i]) + u * std::conj(std::complex<double>(ref.pr[i], ref.pi[i]));
            ASSERT_NEAR(a.tr[i], w.real(), 1e-6) << i;
            ASSERT_NEAR(a.ti[i], w.imag(), 1e-6) << i;
            want += w * std::complex<double>(ref.xr[i], ref.xi[i]);
        }
        EXPECT_NEAR(y[0], want.real(), 1e-4);
        EXPECT_NEAR(y[1], want.imag(), 1e-4);
        EXPECT_EQ(a.tr[n], ref.tr[n]);  // taps past the count stay as they were
        EXPECT_EQ(a.ti[n], ref.ti[n]);
    }
}

// The AVX2 kernel gives the plain kernel's taps and outputs bit for bit, over tap counts
// with and without a last single group of four, through several adapting steps.
TEST(QamEqKernelTest, Avx2KernelMatchesPlainBitForBit)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "this processor lacks AVX2/FMA: the AVX2 equaliser kernel was not run";
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        EqData a(static_cast<unsigned>(100 + n)), b = a;
        qam_eq_view ea = a.View(n), eb = b.View(n);
        float ur = 0.004f, ui = -0.003f;
        for (int step = 0; step < 6; ++step) {
            float ya[2], yb[2];
            sigmd_detail::qam_eq_step_plain(&ea, ur, ui, ya);
            sigmd_detail::qam_eq_step_avx2(&eb, ur, ui, yb);
            ASSERT_EQ(std::memcmp(ya, yb, sizeof ya), 0) << step;
            ur = 1e-3f * ya[1];
            ui = -1e-3f * ya[0];
        }
        EXPECT_EQ(std::memcmp(a.tr.data(), b.tr.data(), kMax * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(a.ti.data(), b.ti.data(), kMax * sizeof(float)), 0);
    }
#else
    GTEST_SKIP() << "no AVX2 equaliser kernel on this architecture";
#endif
}

// The AVX2 tracking step of both equalisers gives the plain pair's taps and outputs bit
// for bit: the receiver's 24 taps (the unrolled pass) and other counts, unequal too.
TEST(QamEqKernelTest, Avx2PairMatchesPlainPairBitForBit)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "this processor lacks AVX2/FMA: the AVX2 equaliser kernel was not run";
    const int kPairs[][2] = {{24, 24}, {24, 20}, {12, 24}, {28, 36}, {4, 8}};
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(pair[0] * 100 + pair[1]);
        EqData fa(static_cast<unsigned>(pair[0])), fb = fa, da(static_cast<unsigned>(200 + pair[1])), db = da;
        qam_eq_view efa = fa.View(pair[0]), efb = fb.View(pair[0]), eda = da.View(pair[1]), edb = db.View(pair[1]);
        float ur = -0.002f, ui = 0.005f;
        for (int step = 0; step < 6; ++step) {
            float ya[2], yb[2];
            sigmd_detail::qam_eq_pair_plain(&efa, &eda, ur, ui, ya);
            sigmd_detail::qam_eq_pair_avx2(&efb, &edb, ur, ui, yb);
            ASSERT_EQ(std::memcmp(ya, yb, sizeof ya), 0) << step;
            ur = 1e-3f * ya[1];
            ui = -1e-3f * ya[0];
        }
        for (const auto* v : {&fa, &da}) {
            const EqData& w = v == &fa ? fb : db;
            EXPECT_EQ(std::memcmp(v->tr.data(), w.tr.data(), kMax * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(v->ti.data(), w.ti.data(), kMax * sizeof(float)), 0);
        }
    }
#else
    GTEST_SKIP() << "no AVX2 equaliser kernel on this architecture";
#endif
}
