#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "atsc3/atsc3_dec_demap.h"
#include "atsc3/atsc3_tables.h"
#include "core/utils.h"

namespace {

// Test cells: random ones around the constellation, far outside (squares overflowing
// included), on the axes with either zero, on the points and half-way between two.
std::vector<sigmd_cf32> DemapCells(const atsc3_demap& d, int n_random, std::mt19937& rng)
{
    std::vector<sigmd_cf32> cells;
    std::uniform_real_distribution<float> near(-1.6f, 1.6f), far(-3e3f, 3e3f), sel(0.0f, 1.0f);
    for (int i = 0; i < n_random; ++i)
        cells.push_back({near(rng), near(rng)});
    for (int i = 0; i < 16; ++i)
        cells.push_back({far(rng), sel(rng) < 0.5f ? far(rng) : near(rng)});
    const float edge[] = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.5f, -1.0f, 2.0f, 1e19f, -1e19f, 3e38f, -INFINITY};
    for (float a : edge)
        for (float b : edge)
            cells.push_back({a, b});
    std::uniform_int_distribution<int> pick(0, d.m - 1);
    for (int i = 0; i < 24; ++i) {
        const sigmd_cf32 p = d.points[pick(rng)], q = d.points[pick(rng)];
        cells.push_back(p);
        cells.push_back({0.5f * (p.re + q.re), 0.5f * (p.im + q.im)});
        cells.push_back({p.re, q.im});
    }
    return cells;
}

// Every constellation and code rate the PLPs use: the per-axis, quadrant and vector
// searches give the search over every point to the bit, and so the same soft bits for
// any weight.
TEST(Atsc3Demap, MatchesTheSearchOverEveryPoint)
{
    atsc3_const_tables t{};
    ASSERT_EQ(atsc3_const_init(&t), 0);
    std::mt19937 rng(100);
    const bool avx2 = (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) != 0;
    auto* d = static_cast<atsc3_demap*>(sigmd_malloc(sizeof(atsc3_demap)));
    ASSERT_NE(d, nullptr);
    const float weights[] = {0.0f, 1e-3f, 1.0f, 37.5f, 1e4f, 1e30f, 3e38f};
    for (int mod = 0; mod < 6; ++mod)
        for (int rate = 0; rate < 12; ++rate) {
            const int e = 2 * mod + 2, m = 1 << e;
            std::vector<sigmd_cf32> points(static_cast<size_t>(m));
            for (int v = 0; v < m; ++v) {
                const uint8_t bits[2] = {static_cast<uint8_t>(e <= 8 ? v << (8 - e) : v >> (e - 8)),
                                         static_cast<uint8_t>(v << (16 - e))};
                atsc3_map_cells(&t, &points[static_cast<size_t>(v)], bits, 1, mod, rate);
            }
            for (int simd = 0; simd < (mod >= 1 && mod <= 3 ? 2 : 1); ++simd) {
                SCOPED_TRACE(::testing::Message() << "mod " << mod << " rate " << rate << " simd " << simd);
                atsc3_demap_init(d, points.data(), e, simd);
                // QPSK, 1024QAM and 4096QAM per axis, the others by quadrant (16QAM 12/15 is a
                // product too); AVX2 where it fits.
                if (mod == 0 || mod >= 4 || (mod == 1 && rate == 10))
                    EXPECT_EQ(d->kind, 1);
                else
                    EXPECT_EQ(d->kind, 2);
                EXPECT_EQ(d->vector, simd && avx2 && (mod == 2 || mod == 3) ? 1 : 0);
                const std::vector<sigmd_cf32> cells = DemapCells(*d, mod >= 4 ? 100 : 400, rng);
                std::vector<atsc3_soft_cell> soft;
                std::vector<int8_t> want;
                int mismatched = 0, saturated = 0, zero = 0;
                for (const sigmd_cf32& c : cells) {
                    float fast[2][12], full[2][12];
                    atsc3_demap_best(d, c.re, c.im, fast);
                    atsc3_demap_best_exhaustive(d, c.re, c.im, full);
                    for (int b = 0; b < 2; ++b)
                        for (int j = 0; j < e; ++j)
                            if (std::memcmp(&fast[b][j], &full[b][j], sizeof(float)) != 0 && mismatched++ < 3)
                                ADD_FAILURE() << "cell (" << c.re << ", " << c.im << ") bit " << j << " value " << b
                                              << ": " << fast[b][j] << " against " << full[b][j];
                    // Soft bits expected from the exhaustive distances.
                    for (float w : weights) {
                        soft.push_back({c.re, c.im, w});
                        for (int j = 0; j < e; ++j) {
                            float llr = (full[1][j] - full[0][j]) * w * 2.0f;
                            llr = llr == llr ? std::fmin(std::fmax(llr, -31.0f), 31.0f) : 0.0f;
                            want.push_back(static_cast<int8_t>(std::lrint(llr)));
                            saturated += std::abs(want.back()) == 31 ? 1 : 0;
                            zero += want.back() == 0 ? 1 : 0;
                        }
                    }
                }
                EXPECT_EQ(mismatched, 0);
                const int n = static_cast<int>(soft.size());
                std::vector<int8_t> got(static_cast<size_t>(n * e));
                atsc3_demap_cells(d, soft.data(), n, 2.0f, 31, got.data());
                EXPECT_EQ(got, want);
                // The cells reach both the clamp and the undefined (0) soft values.
                EXPECT_GT(saturated, 0);
                EXPECT_GT(zero, 0);
            }
        }
    sigmd_free(d);
    atsc3_const_end(&t);
}

// A constellation of neither structure (a rotated square) keeps the search over every point.
TEST(Atsc3Demap, OtherConstellationsSearchEveryPoint)
{
    std::vector<sigmd_cf32> points(16);
    for (int v = 0; v < 16; ++v) {
        const float x = static_cast<float>((v & 3) * 2 - 3), y = static_cast<float>((v >> 2) * 2 - 3);
        points[static_cast<size_t>(v)] = {0.8f * x - 0.6f * y, 0.6f * x + 0.8f * y};
    }
    atsc3_demap d;
    atsc3_demap_init(&d, points.data(), 4, 1);
    EXPECT_EQ(d.kind, 0);
    EXPECT_EQ(d.vector, 0);
    float best[2][12];
    atsc3_demap_best(&d, points[5].re, points[5].im, best);
    // Label 5 = 0101: its own bit values at distance 0, the others at a neighbour's.
    for (int j = 0; j < 4; ++j) {
        const int own = (5 >> (3 - j)) & 1;
        EXPECT_EQ(best[own][j], 0.0f) << j;
        EXPECT_GT(best[1 - own][j], 3.9f) << j;
    }
}

}  // namespace
