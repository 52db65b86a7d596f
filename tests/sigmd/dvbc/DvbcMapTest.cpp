#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "dvbc/dvbc_map.h"

namespace {

float Level(int index)
{
    return static_cast<float>(2 * index - 15);
}

} // namespace

// The modulator's symbol table is the inverse of the receiver's demapping: every
// quadrant and in-quadrant code of every constellation comes back unchanged, and the
// table holds 2^bits distinct points.
TEST(DvbcMapTest, SymbolTableInvertsTheDemapping)
{
    for (int c = 0; c < DVBC_CONSTELLATIONS; ++c) {
        const dvbc_grid& g = dvbc_grids[c];
        const int shift = g.bits - 2;
        for (int swap = 0; swap < 2; ++swap) {
            uint8_t table[256];
            dvbc_build_symbol_table(c, swap, table);
            std::set<uint8_t> points;
            for (int quadrant = 0; quadrant < 4; ++quadrant) {
                for (int code = 0; code < 1 << shift; ++code) {
                    const uint8_t s = table[quadrant << shift | code];
                    points.insert(s);
                    float x = Level(s & 15), q = Level(s >> 4);
                    if (swap)
                        std::swap(x, q);
                    ASSERT_LT(std::fabs(x), 2.0f * g.levels) << c;
                    ASSERT_LT(std::fabs(q), 2.0f * g.levels) << c;
                    EXPECT_EQ(dvbc_quadrant(x, q), quadrant) << c << " " << code;
                    EXPECT_EQ(dvbc_point_lsbs(c, x, q), code) << c << " " << quadrant;
                }
            }
            EXPECT_EQ(points.size(), size_t{1} << g.bits) << c;
        }
    }
}

TEST(DvbcMapTest, DifferentialCodingSurvivesQuarterTurns)
{
    for (int previous = 0; previous < 4; ++previous)
        for (int msbs = 0; msbs < 4; ++msbs) {
            const int q = dvbc_diff_encode(previous, msbs);
            for (int turn = 0; turn < 4; ++turn)
                EXPECT_EQ(dvbc_diff_decode((previous + turn) & 3, (q + turn) & 3), msbs);
        }
    // a quarter turn counter-clockwise keeps the in-quadrant code
    for (int c = 0; c < DVBC_CONSTELLATIONS; ++c)
        for (float x = 1; x < 2 * dvbc_grids[c].levels; x += 2)
            for (float q = 1; q < 2 * dvbc_grids[c].levels; q += 2)
                EXPECT_EQ(dvbc_point_lsbs(c, -q, x), dvbc_point_lsbs(c, x, q)) << c << " " << x << " " << q;
}

// Received points off the grid: missing corners of the cross constellations go to
// the nearer neighbour, far or invalid values to the edge, never outside the table.
TEST(DvbcMapTest, OffGridPointsGoToTheNearestPoint)
{
    struct Case {
        int constellation;
        float x, q;
        int code;
    };
    const Case cases[] = {
        {1, 5.3f, 4.9f, 7},     // 32-QAM corner (2, 2): below the diagonal gives (2, 1)
        {1, 4.9f, 5.3f, 2},     // above it gives (1, 2)
        {3, 11.0f, 9.0f, 29},   // 128-QAM corner (5, 4) gives (5, 3)
        {3, 9.0f, 11.0f, 10},   // (4, 5) gives (3, 5)
        {2, 40.0f, 40.0f, 12},  // far out: the outer corner
        {2, 0.1f, 0.1f, 0},
        {4, NAN, 3.0f, 2},
        {2, 4.0f, 2.0f, 5},      // half-way values round to even levels: (2, 0)
        {4, 1e30f, 2.0f, 16},    // (7, 0)
        {2, INFINITY, -INFINITY, 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dvbc_point_lsbs(c.constellation, c.x, c.q), c.code) << c.constellation << " " << c.x << " " << c.q;
}

// The block demapper gives the point-by-point codes, the quadrant carried across calls.
TEST(DvbcMapTest, BlockDemapperMatchesPointByPoint)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-20.0f, 20.0f);
    for (int c = 0; c < DVBC_CONSTELLATIONS; ++c) {
        const dvbc_grid& g = dvbc_grids[c];
        std::vector<sigmd_cf32> points(300);
        for (auto& p : points)
            p = {d(gen), d(gen)};
        points[7] = {NAN, 1.0f};
        const float scale = 0.5f;
        int previous = 1, expected_previous = 1;
        std::vector<uint8_t> codes(points.size());
        previous = dvbc_demap_block(c, points.data(), 100, scale, -scale, previous, codes.data());
        previous = dvbc_demap_block(c, points.data() + 100, 200, scale, -scale, previous, codes.data() + 100);
        for (size_t k = 0; k < points.size(); ++k) {
            const float x = points[k].re * scale, q = -points[k].im * scale;
            const int quadrant = dvbc_quadrant(x, q);
            const int want = dvbc_diff_decode(expected_previous, quadrant) << (g.bits - 2) | dvbc_point_lsbs(c, x, q);
            expected_previous = quadrant;
            ASSERT_EQ(codes[k], want) << c << " " << k;
        }
        EXPECT_EQ(previous, expected_previous);
    }
}
