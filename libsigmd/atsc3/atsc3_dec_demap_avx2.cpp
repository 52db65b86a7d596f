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
    alignas(32) float lane[4 + 2 * 3 + 1][8];
    _mm256_store_ps(lane[0], sx0);
    _mm256_store_ps(lane[1], sx1);
    _mm256_store_ps(lane[2], sy0);
    _mm256_store_ps(lane[3], sy1);
    for (int t = 0; t < gbits; ++t) {
        _mm256_store_ps(lane[4 + 2 * t], part[0][t]);
        _mm256_store_ps(lane[5 + 2 * t], part[1][t]);
    }
    _mm256_store_ps(lane[10], all);
    auto low = [](const float* v) {
        float r = v[0];
        for (int l = 1; l < 8; ++l)
            r = std::min(r, v[l]);
        return r;
    };
    best[0][1] = low(lane[0]), best[1][1] = low(lane[1]);
    best[0][0] = low(lane[2]), best[1][0] = low(lane[3]);
    for (int t = 0; t < gbits; ++t) {
        best[0][2 + t] = low(lane[4 + 2 * t]);
        best[1][2 + t] = low(lane[5 + 2 * t]);
    }
    for (int p = 0; p < 3; ++p) {
        float b[2] = {INFINITY, INFINITY};
        for (int l = 0; l < 8; ++l) {
            float& x = b[(l >> (2 - p)) & 1];
            x = std::min(x, lane[10][l]);
        }
        best[0][e - 3 + p] = b[0];
        best[1][e - 3 + p] = b[1];
    }
}

#endif
