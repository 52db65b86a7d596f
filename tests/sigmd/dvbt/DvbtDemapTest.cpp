/*
 * Runs the soft demapping kernels on chosen and on random cells. A few hand-picked points fix the
 * sign and size of the soft values, then the portable kernel serves as the reference for the SSE2
 * one, whose soft values and equalised cells must agree with it exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/utils.h"
#include "demod/dvbt_demap.h"

using namespace sigmd_detail;

namespace {

struct Demapped {
    std::vector<int8_t> soft;
    std::vector<sigmd_cf32> eq;
};

Demapped Demap(dvbt_demap_fn fn, const std::vector<sigmd_cf32>& cells, const std::vector<sigmd_cf32>& chan,
             const std::vector<uint16_t>& index, int constellation, float weight)
{
    const int n = static_cast<int>(index.size());
    // The soft buffer has room for six values a cell plus one, prefilled with 99, so entries a
    // kernel leaves alone stay recognisable.
    Demapped d{std::vector<int8_t>(6 * static_cast<size_t>(n) + 1, 99), std::vector<sigmd_cf32>(n + 1)};
    fn({d.soft.data(), n, d.eq.data(), cells.data(), chan.data(), index.data(), n, constellation, weight});
    return d;
}

} // namespace

TEST(DvbtDemapTest, QpskPointWithUnitChannelGivesTheTabulatedValues)
{
    const std::vector<sigmd_cf32> cell = {{0.70710678f, 0.70710678f}}, chan = {{1, 0}};
    for (dvbt_demap_fn fn : {dvbt_demap_plain, dvbt_demap_sse2}) {
        const auto d = Demap(fn, cell, chan, {0}, 0, -1.0f);
        EXPECT_EQ(d.soft[0], -2);  // I: bit 0
        EXPECT_EQ(d.soft[1], -2);  // Q
    }
    // 16-QAM (3a, -a): I an outer positive level, Q an inner negative one
    const float a = 0.31622776f;
    const auto d = Demap(dvbt_demap_plain, {{3 * a, -a}}, chan, {0}, 1, -10.0f);
    EXPECT_LT(d.soft[0], 0);  // y0: I positive
    EXPECT_GT(d.soft[1], 0);  // y1: Q negative
    EXPECT_LT(d.soft[2], 0);  // y2: I outer
    EXPECT_GT(d.soft[3], 0);  // y3: Q inner
}

TEST(DvbtDemapTest, Sse2KernelMatchesThePortableOne)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2))
        GTEST_SKIP() << "no SSE2 on this processor";
    // A fixed seed gives the same cells on each run.
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 0.7f);
    std::vector<sigmd_cf32> cells(1100), chan(1100);
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i] = {g(rng), g(rng)};
        chan[i] = {1.0f + 0.3f * g(rng), 0.3f * g(rng)};
    }
    chan[5] = {0, 0};  // a dead carrier
    cells[6] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    // Its squared magnitude, 1e-60, underflows to zero in a float although the channel value
    // itself is not zero.
    chan[7] = {1e-30f, 0};
    // The counts lie on both sides of a block of eight, with the empty call and a long odd one.
    for (int n : {0, 1, 7, 8, 9, 1023}) {
        std::vector<uint16_t> index(n);
        // 37 and 1100 share no factor, so the indices do not repeat: 3, 40, 77 and so on, wrapping
        // at 1100.
        for (int i = 0; i < n; ++i)
            index[i] = static_cast<uint16_t>((i * 37 + 3) % 1100);
        // Puts the dead carrier, the NaN cell and the tiny channel at the front of the list.
        if (n > 2)
            index[0] = 5, index[1] = 6, index[2] = 7;
        for (int c = 0; c < 3; ++c)
            for (float weight : {-3.0f, -1e12f}) {
                SCOPED_TRACE(testing::Message() << n << " " << c << " " << weight);
                const auto a = Demap(dvbt_demap_plain, cells, chan, index, c, weight);
                const auto b = Demap(dvbt_demap_sse2, cells, chan, index, c, weight);
                EXPECT_EQ(a.soft, b.soft);
                // Bytes are compared because a NaN is unequal to itself under ==.
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(std::memcmp(&a.eq[i], &b.eq[i], sizeof(sigmd_cf32)), 0) << i;
                for (int8_t v : a.soft)
                    ASSERT_TRUE(v == 99 || (v >= -6 && v <= 6));
            }
    }
}
