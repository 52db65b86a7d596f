/*
 * Holds the AVX and the portable kernels to the same dot products, multiplications and peak
 * searches, down to the last bit. The first test runs both sets on the same seeded noise and
 * compares them with each other. The second checks each set against results worked out by hand,
 * and the peak search the library picks as well. The buffers are aligned and padded because the
 * kernels work in steps of eight and may touch elements past the count they are given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Demod/VecKernels.h"

using namespace Kvapi;
using VecDetail::VecKernelSet;

namespace {

// 32-byte aligned floats, padded to a whole step of eight.
class AlignedFloats
{
public:
    // Rounding up to an aligned address skips at most 28 bytes, seven floats, so the eight extra
    // floats in m_Raw cover it. For n = 9, m_Size is 16 + 8 = 24.
    explicit AlignedFloats(size_t n) : m_Size((n + 7) / 8 * 8 + 8), m_Raw(m_Size + 8)
    {
        auto p = reinterpret_cast<uintptr_t>(m_Raw.data());
        m_Data = reinterpret_cast<float*>((p + 31) & ~uintptr_t(31));
    }
    float* data() { return m_Data; }
    float& operator[](size_t i) { return m_Data[i]; }

private:
    // Must stay declared before m_Raw, whose initialiser reads it.
    size_t m_Size;
    std::vector<float> m_Raw;
    // Points into m_Raw's heap block. A move takes that block along and keeps the pointer valid; a
    // copy would still point into the source.
    float* m_Data;
};

AlignedFloats Noise(size_t n, uint32_t seed)
{
    AlignedFloats v(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
    // Fills the padding too, since a kernel given 7 works on 8 elements.
    for (size_t i = 0; i < (n + 7) / 8 * 8 + 8; ++i)
        v[i] = d(rng);
    return v;
}

bool SameBits(float a, float b)
{
    // Compares the bytes, so 0.0f and -0.0f differ, which == would accept.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const int kLengths[] = {0, 1, 7, 8, 9, 16, 1023, 65536};

} // namespace

TEST(VecKernelsTest, AvxAndPortableGiveTheSameBits)
{
    if (!VecDetail::HasAvx())
        GTEST_SKIP() << "this processor has no AVX";
    const VecKernelSet& avx = VecDetail::AvxKernels();
    const VecKernelSet& portable = VecDetail::PortableKernels();
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        AlignedFloats a = Noise(size_t(n), 1), b = Noise(size_t(n), 2);
        EXPECT_TRUE(SameBits(avx.m_Dot(a.data(), n, b.data()), portable.m_Dot(a.data(), n, b.data())));
        AlignedFloats p1{size_t(n)}, p2{size_t(n)};
        avx.m_Multiply(a.data(), n, b.data(), p1.data());
        portable.m_Multiply(a.data(), n, b.data(), p2.data());
        // Goes past n to the end of the last step. Elements that neither form writes are zero in
        // both buffers and compare equal.
        for (int i = 0; i < (n + 7) / 8 * 8; ++i)
            ASSERT_TRUE(SameBits(p1[size_t(i)], p2[size_t(i)])) << i;
        AlignedFloats x = Noise(2 * size_t(n), 3);
        // The two start values differ, so the comparison fails if neither form writes its result,
        // even for n = 0.
        int i1 = -1, i2 = -2;
        float m1 = -1, m2 = -2;
        avx.m_FindPeak(x.data(), n, &i1, &m1);
        portable.m_FindPeak(x.data(), n, &i2, &m2);
        EXPECT_EQ(i1, i2);
        EXPECT_TRUE(SameBits(m1, m2));
    }
}

// The rules every form keeps: steps of eight, lane order, first step and highest lane.
TEST(VecKernelsTest, StepAndTieRules)
{
    std::vector<const VecKernelSet*> forms{&VecDetail::PortableKernels()};
    if (VecDetail::HasAvx())
        forms.push_back(&VecDetail::AvxKernels());
    for (const VecKernelSet* k : forms) {
        SCOPED_TRACE(k == &VecDetail::PortableKernels() ? "portable" : "avx");
        AlignedFloats a(16), b(16), out(16);
        for (int i = 0; i < 24; ++i) {
            a[size_t(i)] = float(i + 1);
            b[size_t(i)] = 2.0f;
        }
        // Count given, then elements written: 9 gives 8, 7 gives 8 and 1 gives 0.
        for (const auto& [n, written] : {std::pair{16, 16}, std::pair{9, 8}, std::pair{7, 8}, std::pair{1, 0}}) {
            // The products are positive, so a remaining -1 marks an element left untouched, up to
            // the end of the padding.
            for (int i = 0; i < 24; ++i)
                out[size_t(i)] = -1;
            k->m_Multiply(a.data(), n, b.data(), out.data());
            for (int i = 0; i < 24; ++i)
                ASSERT_EQ(out[size_t(i)], i < written ? 2.0f * float(i + 1) : -1.0f) << n << " " << i;
        }
        EXPECT_EQ(k->m_Dot(a.data(), 9, b.data()), 72.0f);  // the ninth left out
        EXPECT_EQ(k->m_Dot(a.data(), 1, b.data()), 0.0f);
        // Lane sums added in lane order keep the 3; adding lane 2 to lane 0 first loses it.
        AlignedFloats big(8), ones(8);
        // Near 1e8 neighbouring floats are 8 apart, so 1e8 + 3 rounds back to 1e8. In lane order
        // 1e8 - 1e8 gives 0 first, and the 3 survives.
        const float lanes[8] = {1e8f, -1e8f, 3.0f, 0, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) {
            big[size_t(i)] = lanes[i];
            ones[size_t(i)] = 1.0f;
        }
        EXPECT_EQ(k->m_Dot(big.data(), 8, ones.data()), 3.0f);

        const int n = 65536;
        AlignedFloats x(2 * size_t(n));
        for (int i = 0; i < 2 * n + 8; ++i)
            x[size_t(i)] = 0;
        int index = -1;
        float peak = -1;
        k->m_FindPeak(x.data(), n, &index, &peak);
        // With every magnitude equal, the first step and its highest lane win, which is index 7.
        EXPECT_EQ(index, 7);
        EXPECT_EQ(peak, 0.0f);
        // The same peak twice in lane 3: the first step wins.
        x[2 * (8 * 100 + 3)] = 3.0f;
        // Real part 3 and imaginary part 4 make magnitude 5, equal to the one at step 900.
        x[2 * (8 * 100 + 3) + 1] = 4.0f;
        x[2 * (8 * 900 + 3) + 1] = 5.0f;
        k->m_FindPeak(x.data(), n, &index, &peak);
        EXPECT_EQ(index, 8 * 100 + 3);
        EXPECT_EQ(peak, 5.0f);
        // In lanes 2 and 5 of other steps: the higher lane wins.
        x[2 * (8 * 2000 + 2)] = 6.0f;
        x[2 * (8 * 50 + 5) + 1] = -6.0f;
        k->m_FindPeak(x.data(), n, &index, &peak);
        EXPECT_EQ(index, 8 * 50 + 5);
        EXPECT_EQ(peak, 6.0f);
    }
    // The chosen form follows the same rules.
    AlignedFloats x(8);
    // Eight pairs are 16 floats, which x(8) holds thanks to its extra step.
    for (int i = 0; i < 16; ++i)
        x[size_t(i)] = 0;
    x[2 * 6] = 2.0f;
    int index = -1;
    float peak = 0;
    VecFindPeakMagnitude(x.data(), 8, &index, &peak);
    EXPECT_EQ(index, 6);
    EXPECT_EQ(peak, 2.0f);
}
