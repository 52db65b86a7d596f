#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the portable kernel rounds twice; keep them
// apart so both kernels give the same bits.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "atsc3/atsc3_dec_demap.h"

namespace {

// The smallest lane of each of eight vectors, in one vector.
inline __attribute__((always_inline)) __m256 atsc3_demap_low8(const __m256* v)
{
    const __m256 t0 = _mm256_min_ps(_mm256_unpacklo_ps(v[0], v[1]), _mm256_unpackhi_ps(v[0], v[1]));
    const __m256 t1 = _mm256_min_ps(_mm256_unpacklo_ps(v[2], v[3]), _mm256_unpackhi_ps(v[2], v[3]));
    const __m256 t2 = _mm256_min_ps(_mm256_unpacklo_ps(v[4], v[5]), _mm256_unpackhi_ps(v[4], v[5]));
    const __m256 t3 = _mm256_min_ps(_mm256_unpacklo_ps(v[6], v[7]), _mm256_unpackhi_ps(v[6], v[7]));
    const __m256 u0 = _mm256_min_ps(_mm256_shuffle_ps(t0, t1, 0x44), _mm256_shuffle_ps(t0, t1, 0xEE));
    const __m256 u1 = _mm256_min_ps(_mm256_shuffle_ps(t2, t3, 0x44), _mm256_shuffle_ps(t2, t3, 0xEE));
    return _mm256_min_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

}  // namespace

// The quadrant search eight points at a time: the quadrant holds 16 or 64 points in label
// order, the sign bits of im and re are the first two sent, the lane is the label's last
// three bits and the group index the bits before them.
void atsc3_demap_quad_avx2(const atsc3_demap* d, float re, float im, float best[2][12])
{
    const int e = d->e, groups = d->nq / 8;
    const int gbits = groups == 8 ? 3 : 1;
    const __m256 cr = _mm256_set1_ps(re), ci = _mm256_set1_ps(im), inf = _mm256_set1_ps(INFINITY);
    __m256 sx0 = inf, sx1 = inf, sy0 = inf, sy1 = inf, all = inf;
    __m256 part[2][3] = {{inf, inf, inf}, {inf, inf, inf}};
    for (int g = 0; g < groups; ++g) {
        const __m256 x = _mm256_load_ps(d->qx + 8 * g), y = _mm256_load_ps(d->qy + 8 * g);
        const __m256 xp = _mm256_sub_ps(cr, x), xm = _mm256_add_ps(cr, x);
        const __m256 yp = _mm256_sub_ps(ci, y), ym = _mm256_add_ps(ci, y);
        const __m256 ap = _mm256_mul_ps(xp, xp), am = _mm256_mul_ps(xm, xm);
        const __m256 bp = _mm256_mul_ps(yp, yp), bm = _mm256_mul_ps(ym, ym);
        const __m256 nx = _mm256_min_ps(ap, am), ny = _mm256_min_ps(bp, bm);
        sx0 = _mm256_min_ps(sx0, _mm256_add_ps(ap, ny));
        sx1 = _mm256_min_ps(sx1, _mm256_add_ps(am, ny));
        sy0 = _mm256_min_ps(sy0, _mm256_add_ps(nx, bp));
        sy1 = _mm256_min_ps(sy1, _mm256_add_ps(nx, bm));
        const __m256 near = _mm256_add_ps(nx, ny);
        all = _mm256_min_ps(all, near);
        for (int t = 0; t < gbits; ++t) {
            __m256& p = part[(g >> (gbits - 1 - t)) & 1][t];
            p = _mm256_min_ps(p, near);
        }
    }
    // Lanes of "all" by the label's last three bits: 0 and 1 of each, the others masked.
    __m256 v[16];
    v[0] = sx0, v[1] = sx1, v[2] = sy0, v[3] = sy1;
    for (int t = 0; t < 3; ++t) {
        v[4 + 2 * t] = t < gbits ? part[0][t] : inf;
        v[5 + 2 * t] = t < gbits ? part[1][t] : inf;
        const __m256i l = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
        const __m256 one = _mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_and_si256(l, _mm256_set1_epi32(4 >> t)), _mm256_set1_epi32(4 >> t)));
        v[10 + 2 * t] = _mm256_blendv_ps(all, inf, one);
        v[11 + 2 * t] = _mm256_blendv_ps(inf, all, one);
    }
    alignas(32) float low[16];
    _mm256_store_ps(low, atsc3_demap_low8(v));
    _mm256_store_ps(low + 8, atsc3_demap_low8(v + 8));
    best[0][1] = low[0], best[1][1] = low[1];
    best[0][0] = low[2], best[1][0] = low[3];
    for (int t = 0; t < gbits; ++t) {
        best[0][2 + t] = low[4 + 2 * t];
        best[1][2 + t] = low[5 + 2 * t];
    }
    for (int t = 0; t < 3; ++t) {
        best[0][e - 3 + t] = low[10 + 2 * t];
        best[1][e - 3 + t] = low[11 + 2 * t];
    }
}

#endif
