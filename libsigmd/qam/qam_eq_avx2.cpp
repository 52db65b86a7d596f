#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the plain kernel rounds twice; keep them
// apart so both kernels give the same bits.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include "qam/qam_eq.h"

namespace {

struct Group {
    __m128 r, i;  // output terms of four taps
};

Group adapt4(float* tr, float* ti, const float* pr, const float* pi, const float* xr, const float* xi, __m128 ur,
             __m128 ui)
{
    const __m128 a = _mm_loadu_ps(pr), b = _mm_loadu_ps(pi);
    const __m128 wr = _mm_add_ps(_mm_loadu_ps(tr), _mm_add_ps(_mm_mul_ps(ur, a), _mm_mul_ps(ui, b)));
    const __m128 wi = _mm_add_ps(_mm_loadu_ps(ti), _mm_sub_ps(_mm_mul_ps(ui, a), _mm_mul_ps(ur, b)));
    _mm_storeu_ps(tr, wr);
    _mm_storeu_ps(ti, wi);
    const __m128 c = _mm_loadu_ps(xr), d = _mm_loadu_ps(xi);
    return {_mm_sub_ps(_mm_mul_ps(wr, c), _mm_mul_ps(wi, d)), _mm_add_ps(_mm_mul_ps(wr, d), _mm_mul_ps(wi, c))};
}

// Eight taps per step; their output terms join the four-lane sums low half first, as
// the plain kernel's groups do; a last single group goes through the four-lane path.
__attribute__((always_inline)) inline Group lane_sums(const sigmd_detail::qam_eq_view* e, int n, __m256 vr, __m256 vi)
{
    float* const tr = e->tap_re;
    float* const ti = e->tap_im;
    const float *const pr = e->pr, *const pi = e->pi, *const xr = e->xr, *const xi = e->xi;
    __m128 yr = _mm_setzero_ps(), yi = _mm_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(pr + i), b = _mm256_loadu_ps(pi + i);
        const __m256 wr = _mm256_add_ps(_mm256_loadu_ps(tr + i), _mm256_add_ps(_mm256_mul_ps(vr, a), _mm256_mul_ps(vi, b)));
        const __m256 wi = _mm256_add_ps(_mm256_loadu_ps(ti + i), _mm256_sub_ps(_mm256_mul_ps(vi, a), _mm256_mul_ps(vr, b)));
        _mm256_storeu_ps(tr + i, wr);
        _mm256_storeu_ps(ti + i, wi);
        const __m256 c = _mm256_loadu_ps(xr + i), d = _mm256_loadu_ps(xi + i);
        const __m256 tre = _mm256_sub_ps(_mm256_mul_ps(wr, c), _mm256_mul_ps(wi, d));
        const __m256 tim = _mm256_add_ps(_mm256_mul_ps(wr, d), _mm256_mul_ps(wi, c));
        yr = _mm_add_ps(_mm_add_ps(yr, _mm256_castps256_ps128(tre)), _mm256_extractf128_ps(tre, 1));
        yi = _mm_add_ps(_mm_add_ps(yi, _mm256_castps256_ps128(tim)), _mm256_extractf128_ps(tim, 1));
    }
    if (i < n) {
        const Group g = adapt4(tr + i, ti + i, pr + i, pi + i, xr + i, xi + i, _mm256_castps256_ps128(vr),
                               _mm256_castps256_ps128(vi));
        yr = _mm_add_ps(yr, g.r);
        yi = _mm_add_ps(yi, g.i);
    }
    return {yr, yi};
}

} // namespace

// The lane sums add in registers, lane 0 + 1, then + 2, then + 3, re and im side by side.
void sigmd_detail::qam_eq_step_avx2(const qam_eq_view* e, float ur, float ui, float out[2])
{
    const __m256 vr = _mm256_set1_ps(ur), vi = _mm256_set1_ps(ui);
    const Group y = e->n == 24 ? lane_sums(e, 24, vr, vi) : lane_sums(e, e->n, vr, vi);
    const __m128 lo = _mm_unpacklo_ps(y.r, y.i), hi = _mm_unpackhi_ps(y.r, y.i);  // r0 i0 r1 i1, r2 i2 r3 i3
    const __m128 t = _mm_add_ps(_mm_add_ps(_mm_add_ps(lo, _mm_movehl_ps(lo, lo)), hi), _mm_movehl_ps(hi, hi));
    alignas(16) float v[4];
    _mm_store_ps(v, t);
    out[0] = v[0];
    out[1] = v[1];
}

// The four lane sums are transposed so that one vector adds lane 0 + 1 + 2 + 3 of all
// four at once, in the single step's order; the receiver's 24 taps get an unrolled pass.
void sigmd_detail::qam_eq_pair_avx2(const qam_eq_view* ffe, const qam_eq_view* dfe, float ur, float ui, float out[2])
{
    const __m256 vr = _mm256_set1_ps(ur), vi = _mm256_set1_ps(ui);
    Group f, b;
    if (ffe->n == 24 && dfe->n == 24) {
        f = lane_sums(ffe, 24, vr, vi);
        b = lane_sums(dfe, 24, vr, vi);
    } else {
        f = lane_sums(ffe, ffe->n, vr, vi);
        b = lane_sums(dfe, dfe->n, vr, vi);
    }
    __m128 r0 = f.r, r1 = f.i, r2 = b.r, r3 = b.i;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    const __m128 t = _mm_add_ps(_mm_add_ps(_mm_add_ps(r0, r1), r2), r3);  // ffe re, ffe im, dfe re, dfe im
    alignas(16) float y[4];
    _mm_store_ps(y, _mm_add_ps(t, _mm_movehl_ps(t, t)));
    out[0] = y[0];
    out[1] = y[1];
}

#endif
