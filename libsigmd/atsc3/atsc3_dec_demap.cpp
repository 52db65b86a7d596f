/*
 * Turns received cells into signed 8-bit soft bits by the max-log rule: for each label bit, the
 * smallest squared distance to a point with that bit 0 is set against the one with it 1. Setup
 * copies the constellation, tests its geometry with exact float comparisons and stores the tables
 * for the search those tests allow. Each cell then runs through that search, and the two distances
 * per bit become one scaled, rounded and limited value. Setup has to come first; the searches only
 * read the demapper.
 */
#include "atsc3/atsc3_dec_demap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Bit j counts from the first sent: with e = 4 and v = 4 (binary 0100), j = 1 shifts by 2 and
// gives 1.
int atsc3_label_bit(int v, int e, int j) { return (v >> (e - 1 - j)) & 1; }

// Per axis: every bit moves one coordinate only, and each coordinate is set by its bits.
bool atsc3_demap_axes(atsc3_demap* d)
{
    const int e = d->e, m = d->m;
    int mask[2] = {0, 0};
    for (int j = 0; j < e; ++j) {
        const int f = 1 << (e - 1 - j);
        bool moves[2] = {false, false};
        for (int v = 0; v < m; ++v) {
            moves[0] = moves[0] || d->points[v].re != d->points[v ^ f].re;
            moves[1] = moves[1] || d->points[v].im != d->points[v ^ f].im;
        }
        if (moves[0] && moves[1])
            return false;
        // A bit that moves neither coordinate lands on the im axis, so the two masks together hold
        // every label bit exactly once.
        mask[moves[0] ? 0 : 1] |= f;
    }
    for (int a = 0; a < 2; ++a) {
        d->axis_bits[a] = 0;
        for (int j = 0; j < e; ++j)
            if (mask[a] & (1 << (e - 1 - j)))
                d->axis_j[a][d->axis_bits[a]++] = j;
        if (d->axis_bits[a] > 6)
            return false;
    }
    // Axis index u -> label with the other axis' bits 0, and back.
    auto label = [&](int a, int u) {
        int v = 0;
        for (int t = 0; t < d->axis_bits[a]; ++t)
            if ((u >> (d->axis_bits[a] - 1 - t)) & 1)
                v |= 1 << (e - 1 - d->axis_j[a][t]);
        return v;
    };
    for (int a = 0; a < 2; ++a)
        for (int u = 0; u < (1 << d->axis_bits[a]); ++u)
            d->axis_val[a][u] = a == 0 ? d->points[label(a, u)].re : d->points[label(a, u)].im;
    // Rebuilds both axis indices from each label; one point off the grid of axis values rules out
    // the per-axis search.
    for (int v = 0; v < m; ++v) {
        int u[2] = {0, 0};
        for (int a = 0; a < 2; ++a)
            for (int t = 0; t < d->axis_bits[a]; ++t)
                u[a] = (u[a] << 1) | atsc3_label_bit(v, e, d->axis_j[a][t]);
        if (d->points[v].re != d->axis_val[0][u[0]] || d->points[v].im != d->axis_val[1][u[1]])
            return false;
    }
    return true;
}

// One quadrant: one bit negates re alone, another im alone, for every point.
bool atsc3_demap_quadrant(atsc3_demap* d)
{
    const int e = d->e, m = d->m;
    d->sign_j[0] = d->sign_j[1] = -1;
    // Keeps the first bit per axis whose flip mirrors every point exactly; a sign_j left at -1
    // means there is none, and the quadrant search is refused.
    for (int a = 0; a < 2; ++a)
        for (int j = 0; j < e && d->sign_j[a] < 0; ++j) {
            const int f = 1 << (e - 1 - j);
            bool ok = true;
            for (int v = 0; v < m && ok; ++v) {
                const sigmd_cf32 p = d->points[v], q = d->points[v ^ f];
                ok = a == 0 ? (q.re == -p.re && q.im == p.im) : (q.im == -p.im && q.re == p.re);
            }
            if (ok)
                d->sign_j[a] = j;
        }
    if (d->sign_j[0] < 0 || d->sign_j[1] < 0)
        return false;
    const int fx = 1 << (e - 1 - d->sign_j[0]), fy = 1 << (e - 1 - d->sign_j[1]);
    // Keeps the quarter of the points with both sign bits 0, 64 of 256 for example, in ascending
    // label order.
    d->nq = 0;
    for (int v = 0; v < m; ++v)
        if (!(v & (fx | fy))) {
            d->q_label[d->nq] = v;
            d->qx[d->nq] = d->points[v].re;
            d->qy[d->nq] = d->points[v].im;
            ++d->nq;
        }
    return true;
}

// The sign bits of re and im are the two first sent and the quadrant holds a multiple of
// eight points in label order.
bool atsc3_demap_vector_layout(const atsc3_demap* d)
{
    // With the sign bits in front, the kept labels run from 0 to nq - 1, so array index and label
    // agree. Sizes 16 and 64 belong to 6 and 8 bits per cell; a 4-bit constellation keeps only 4
    // points and stays with the portable search.
    return d->kind == 2 && d->sign_j[1] == 0 && d->sign_j[0] == 1 && (d->nq == 16 || d->nq == 64);
}

// With 5 bits on each axis this takes 32 + 32 distances instead of 1024.
void atsc3_demap_best_axes(const atsc3_demap* d, float re, float im, float best[2][12])
{
    const float c[2] = {re, im};
    float dist[2][64], low[2];
    for (int a = 0; a < 2; ++a) {
        low[a] = INFINITY;
        for (int u = 0; u < (1 << d->axis_bits[a]); ++u) {
            const float r = c[a] - d->axis_val[a][u];
            dist[a][u] = r * r;
            low[a] = std::min(low[a], dist[a][u]);
        }
    }
    // Rounded addition is monotonic: the smallest sum over a product of two sets is the
    // sum of the two smallest.
    for (int a = 0; a < 2; ++a) {
        const int nb = d->axis_bits[a];
        for (int t = 0; t < nb; ++t) {
            float b[2] = {INFINITY, INFINITY};
            for (int u = 0; u < (1 << nb); ++u) {
                float& x = b[(u >> (nb - 1 - t)) & 1];
                x = std::min(x, dist[a][u]);
            }
            const int j = d->axis_j[a][t];
            // Bit j restricts its own axis only, so the other axis contributes its overall
            // minimum.
            best[0][j] = b[0] + low[1 - a];
            best[1][j] = b[1] + low[1 - a];
        }
    }
}

void atsc3_demap_quad_plain(const atsc3_demap* d, float re, float im, float best[2][12])
{
    const int e = d->e;
    const int jx = d->sign_j[0], jy = d->sign_j[1];
    for (int j = 0; j < e; ++j)
        best[0][j] = best[1][j] = INFINITY;
    float sx[2] = {INFINITY, INFINITY}, sy[2] = {INFINITY, INFINITY};
    for (int k = 0; k < d->nq; ++k) {
        // The point and its mirror images: (re - x) and (re - (-x)) = (re + x).
        const float xp = re - d->qx[k], xm = re + d->qx[k], yp = im - d->qy[k], ym = im + d->qy[k];
        const float ap = xp * xp, am = xm * xm, bp = yp * yp, bm = ym * ym;
        const float nx = std::min(ap, am), ny = std::min(bp, bm);
        sx[0] = std::min(sx[0], ap + ny);
        sx[1] = std::min(sx[1], am + ny);
        sy[0] = std::min(sy[0], nx + bp);
        sy[1] = std::min(sy[1], nx + bm);
        // The bits other than the two sign bits are equal in all four mirror images, so the
        // nearest image stands for them. With re = 0.1 and x = 0.3, ap = 0.04, am = 0.16 and nx =
        // 0.04.
        const float near = nx + ny;
        const int v = d->q_label[k];
        for (int j = 0; j < e; ++j) {
            float& b = best[atsc3_label_bit(v, e, j)][j];
            b = std::min(b, near);
        }
    }
    // Replaces what the loop left for the sign bits: the kept labels have 0 there, so best[1] was
    // still infinite and best[0] mixed in the mirrored points.
    best[0][jx] = sx[0], best[1][jx] = sx[1];
    best[0][jy] = sy[0], best[1][jy] = sy[1];
}

}  // namespace

// points must hold 2^e entries, with e at most 12. The clearing leaves kind at 0, which stands if
// both structure tests fail.
void atsc3_demap_init(atsc3_demap* d, const sigmd_cf32* points, int e, int simd)
{
    std::memset(d, 0, sizeof(*d));
    d->e = e;
    d->m = 1 << e;
    std::memcpy(d->points, points, sizeof(sigmd_cf32) * static_cast<size_t>(d->m));
    if (atsc3_demap_axes(d))
        d->kind = 1;
    else if (atsc3_demap_quadrant(d))
        d->kind = 2;
#if defined(__x86_64__) || defined(__i386__)
    // The AVX2 kernel reads qx and qy with aligned loads, so the demapper itself must lie on a
    // 32-byte boundary.
    d->vector = simd && atsc3_demap_vector_layout(d) && (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) ? 1 : 0;
#else
    (void)simd;
#endif
}

void atsc3_demap_best_exhaustive(const atsc3_demap* d, float re, float im, float best[2][12])
{
    const int e = d->e;
    for (int j = 0; j < e; ++j)
        best[0][j] = best[1][j] = INFINITY;
    for (int v = 0; v < d->m; ++v) {
        const float dr = re - d->points[v].re, di = im - d->points[v].im;
        const float dist = dr * dr + di * di;
        for (int j = 0; j < e; ++j) {
            float& b = best[atsc3_label_bit(v, e, j)][j];
            b = std::min(b, dist);
        }
    }
}

void atsc3_demap_best(const atsc3_demap* d, float re, float im, float best[2][12])
{
    if (d->kind == 1)
        atsc3_demap_best_axes(d, re, im, best);
#if defined(__x86_64__) || defined(__i386__)
    else if (d->vector)
        atsc3_demap_quad_avx2(d, re, im, best);
#endif
    else if (d->kind == 2)
        atsc3_demap_quad_plain(d, re, im, best);
    else
        atsc3_demap_best_exhaustive(d, re, im, best);
}

void atsc3_demap_cells(const atsc3_demap* d, const atsc3_soft_cell* cells, int n, float scale, int limit, int8_t* out)
{
    const int e = d->e;
    // Capping at 127 keeps both signs within int8_t; limit must not be negative, or the clamp
    // bounds would cross.
    const float hi = static_cast<float>(std::min(limit, 127));
    for (int k = 0; k < n; ++k) {
        const atsc3_soft_cell& c = cells[k];
        float best[2][12];
        atsc3_demap_best(d, c.re, c.im, best);
        for (int j = 0; j < e; ++j) {
            // Positive means bit 0 is the nearer: distances 0.04 and 0.16 with weight 1 and scale
            // 100 give 12.
            float llr = (best[1][j] - best[0][j]) * c.w * scale;
            // Only NaN differs from itself. It arises from infinity minus infinity, for instance,
            // and would pass through the clamp into an undefined integer conversion.
            if (!(llr == llr))
                llr = 0;
            // Within +-2^22 adding and taking off 1.5 x 2^23 rounds as lrint does.
            llr = (std::clamp(llr, -hi, hi) + 12582912.0f) - 12582912.0f;
            // The value is already whole, so the cast drops nothing. Ties went to even: 2.5 became
            // 12582914.5, rounded to 12582914, and left 2.
            out[k * e + j] = static_cast<int8_t>(llr);
        }
    }
}
