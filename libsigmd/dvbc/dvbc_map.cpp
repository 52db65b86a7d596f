/*
 * Maps cable QAM points to bit codes and back. For reception a point is folded into the first
 * quadrant for its low bits, while its top two bits come from the change of quadrant since the
 * previous point; for transmission a table of all four turned quadrants is built from the same
 * grids. The fold and the table must use the same turning rule, and the two difference tables must
 * stay inverse to each other. No state is held here: callers carry the previous quadrant.
 */
#include "dvbc/dvbc_map.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t X = 0xFF;
constexpr uint8_t kLsb16[] = {0, 1, 2, 3};
// Three levels a side, so index 8 is the corner (2, 2), which the cross shape lacks.
constexpr uint8_t kLsb32[] = {0, 1, 3, 4, 5, 7, 6, 2, X};
constexpr uint8_t kLsb64[] = {0, 1, 5, 4, 2, 3, 7, 6, 10, 11, 15, 14, 8, 9, 13, 12};
constexpr uint8_t kLsb128[] = {0,  1,  5,  4,  12, 13, 2,  3,  7,  6,  14, 15, 18, 19, 23, 22, 30, 31,
                               16, 17, 21, 20, 28, 29, 24, 25, 9,  8,  X,  X,  26, 27, 11, 10, X,  X};
constexpr uint8_t kLsb256[] = {0,  1,  5,  4,  20, 21, 17, 16, 2,  3,  7,  6,  22, 23, 19, 18, 10, 11, 15, 14, 30, 31,
                               27, 26, 8,  9,  13, 12, 28, 29, 25, 24, 40, 41, 45, 44, 60, 61, 57, 56, 42, 43, 47, 46,
                               62, 63, 59, 58, 34, 35, 39, 38, 54, 55, 51, 50, 32, 33, 37, 36, 52, 53, 49, 48};

constexpr uint8_t kQuadrant[4] = {0, 3, 1, 2};  // by (x < 0) 2 + (q < 0)
constexpr uint8_t kDiffMsbs[4] = {0, 2, 3, 1};  // by quadrant change
constexpr uint8_t kDiffStep[4] = {0, 3, 1, 2};  // its inverse

// Nearest level 0..top of a non-negative magnitude, without a branch: adding 1.5 x 2^23
// rounds to an integer (as qam_rintf does) and leaves it in the low bits.
int level_index(float a, int top)
{
    // Levels 1, 3, 5 become 0, 1, 2: 3.4 gives 1.2 and rounds to 1. The factor 1.5 leaves room
    // below, so the slightly negative values of a < 1 round correctly too.
    const float w = (a - 1.0f) * 0.5f + 12582912.0f;
    int32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    // 0x4B400000 is the bit pattern of 12582912.0f, so the difference is the rounded integer.
    int k = bits - 0x4B400000;  // beyond top for large values and infinity
    k = k > 0 ? k : 0;
    k = k < top ? k : top;
    return a == a ? k : 0;  // NaN gives 0
}

int point_lsbs(const dvbc_grid& g, int constellation, float x, float q)
{
    const float ax = std::fabs(x), aq = std::fabs(q);
    const bool turn = (x < 0) != (q < 0);  // second and fourth quadrants: a quarter turn apart
    const int top = g.levels - 1;
    const int ix = level_index(ax, top), iq = level_index(aq, top);
    const int mask = -static_cast<int>(turn);  // selects without a branch: the turn is a coin toss
    // Swaps the two levels when turn is set. In 16-QAM, (3, 1) turned by a quarter is (-1, 3); the
    // swap gives i = 1, j = 0 for both, hence the same code 1.
    int i = ix ^ ((ix ^ iq) & mask), j = ix ^ iq ^ i;
    if ((constellation == 1 && i == 2 && j == 2) || (constellation == 3 && i > 3 && j > 3)) {
        const int edge = constellation == 1 ? 1 : 3;  // a missing corner: the nearer neighbour
        // The smaller magnitude moves inwards, j on a tie. In 32-QAM (5.2, 4.6) lands on the
        // missing (2, 2), becomes (2, 1) and reads code 7.
        if (turn ? ax <= aq : aq <= ax)
            j = edge;
        else
            i = edge;
    }
    return g.lsb[i + g.levels * j];
}

int quadrant(float x, float q)
{
    return kQuadrant[(x < 0) * 2 + (q < 0)];
}

} // namespace

// Energy is the mean of x squared plus q squared: 16-QAM has levels 1 and 3, mean square 5 per
// axis, so 10.
const dvbc_grid dvbc_grids[DVBC_CONSTELLATIONS] = {
    {4, 2, 10, 2, kLsb16}, {5, 3, 20, 8, kLsb32}, {6, 4, 42, 4, kLsb64}, {7, 6, 82, 8, kLsb128}, {8, 8, 170, 1, kLsb256},
};

int dvbc_quadrant(float x, float q)
{
    return quadrant(x, q);
}

int dvbc_diff_decode(int previous, int current)
{
    // The mask wraps negative differences: from quadrant 3 to 0 is -3, which becomes one step
    // forward and decodes to 2.
    return kDiffMsbs[(current - previous) & 3];
}

int dvbc_diff_encode(int previous, int msbs)
{
    return (previous + kDiffStep[msbs & 3]) & 3;
}

int dvbc_point_lsbs(int constellation, float x, float q)
{
    return point_lsbs(dvbc_grids[constellation], constellation, x, q);
}

int dvbc_demap_block(int constellation, const sigmd_cf32* points, int n, float scale_re, float scale_im, int previous,
                     uint8_t* codes)
{
    const dvbc_grid& g = dvbc_grids[constellation];
    const int shift = g.bits - 2;
    for (int k = 0; k < n; ++k) {
        const float x = points[k].re * scale_re, q = points[k].im * scale_im;
        const int current = quadrant(x, q);
        // A constant quarter-turn phase error shifts both quadrants alike, so it only alters the
        // top bits of the first point.
        codes[k] = static_cast<uint8_t>(kDiffMsbs[(current - previous) & 3] << shift | point_lsbs(g, constellation, x, q));
        previous = current;
    }
    return previous;
}

void dvbc_build_symbol_table(int constellation, int swap_iq, uint8_t table[256])
{
    const dvbc_grid& g = dvbc_grids[constellation];
    const int shift = g.bits - 2;
    for (int j = 0; j < g.levels; ++j) {
        for (int i = 0; i < g.levels; ++i) {
            const int code = g.lsb[i + g.levels * j];
            if (code == X)
                continue;
            // Nibble k stands for level 2k - 15, so 8 + i is the positive level 2i + 1 and 15 - k
            // its negative. For i = 1, j = 0 the pair (9, 8) is (3, 1), and the next turn gives
            // (7, 9), that is (-1, 3).
            int in = 8 + i, qu = 8 + j;
            for (int quadrant = 0; quadrant < 4; ++quadrant) {
                table[quadrant << shift | code] =
                    static_cast<uint8_t>(swap_iq ? (in << 4 | qu) : (qu << 4 | in));
                const int t = in;
                in = 15 - qu;  // a quarter turn counter-clockwise
                qu = t;
            }
        }
    }
}
