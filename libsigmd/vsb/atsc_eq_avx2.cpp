#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the plain kernel rounds twice; keep them
// apart so both kernels give the same bits.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include "vsb/atsc_eq.h"

// Eight taps per step: the low half carries the even four-float groups, the high half
// the odd ones, as the plain kernel's two sums; a last single group goes to the low half.
float sigmd_detail::atsc_eq_step_avx2(const atsc_eq_view* e, float u, float v, float bias)
{
    // locals: the stores below would otherwise make the compiler reload the view
    float* const w_re = e->w_re;
    float* const w_im = e->w_im;
    float* const dt = e->d;
    const float *const pr = e->pr, *const pi = e->pi, *const xr = e->xr, *const xi = e->xi;
    const float *const zp = e->zp, *const z = e->z;
    const int n = e->n, m = e->m;
    const __m256 uu = _mm256_set1_ps(u), vv = _mm256_set1_ps(v);
    __m256 acc = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 wr = _mm256_add_ps(_mm256_loadu_ps(w_re + i), _mm256_mul_ps(uu, _mm256_loadu_ps(pr + i)));
        const __m256 wi = _mm256_sub_ps(_mm256_loadu_ps(w_im + i), _mm256_mul_ps(uu, _mm256_loadu_ps(pi + i)));
        _mm256_storeu_ps(w_re + i, wr);
        _mm256_storeu_ps(w_im + i, wi);
        acc = _mm256_add_ps(acc, _mm256_sub_ps(_mm256_mul_ps(wr, _mm256_loadu_ps(xr + i)),
                                               _mm256_mul_ps(wi, _mm256_loadu_ps(xi + i))));
    }
    if (i < n) {
        const __m128 u4 = _mm256_castps256_ps128(uu);
        const __m128 wr = _mm_add_ps(_mm_loadu_ps(w_re + i), _mm_mul_ps(u4, _mm_loadu_ps(pr + i)));
        const __m128 wi = _mm_sub_ps(_mm_loadu_ps(w_im + i), _mm_mul_ps(u4, _mm_loadu_ps(pi + i)));
        _mm_storeu_ps(w_re + i, wr);
        _mm_storeu_ps(w_im + i, wi);
        const __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc),
                                     _mm_sub_ps(_mm_mul_ps(wr, _mm_loadu_ps(xr + i)),
                                                _mm_mul_ps(wi, _mm_loadu_ps(xi + i))));
        acc = _mm256_insertf128_ps(acc, lo, 0);
    }
    for (i = 0; i + 8 <= m; i += 8) {
        const __m256 d = _mm256_add_ps(_mm256_loadu_ps(dt + i), _mm256_mul_ps(vv, _mm256_loadu_ps(zp + i)));
        _mm256_storeu_ps(dt + i, d);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d, _mm256_loadu_ps(z + i)));
    }
    if (i < m) {
        const __m128 d = _mm_add_ps(_mm_loadu_ps(dt + i), _mm_mul_ps(_mm256_castps256_ps128(vv), _mm_loadu_ps(zp + i)));
        _mm_storeu_ps(dt + i, d);
        const __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc), _mm_mul_ps(d, _mm_loadu_ps(z + i)));
        acc = _mm256_insertf128_ps(acc, lo, 0);
    }
    alignas(16) float s[4];
    _mm_store_ps(s, _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1)));
    return bias + (s[0] + s[1]) + (s[2] + s[3]);
}

// The same sums without the tap updates.
float sigmd_detail::atsc_eq_filter_avx2(const atsc_eq_view* e, float bias)
{
    const float *const w_re = e->w_re, *const w_im = e->w_im, *const dt = e->d;
    const float *const xr = e->xr, *const xi = e->xi, *const z = e->z;
    const int n = e->n, m = e->m;
    __m256 acc = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8)
        acc = _mm256_add_ps(acc, _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(w_re + i), _mm256_loadu_ps(xr + i)),
                                               _mm256_mul_ps(_mm256_loadu_ps(w_im + i), _mm256_loadu_ps(xi + i))));
    if (i < n) {
        const __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc),
                                     _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(w_re + i), _mm_loadu_ps(xr + i)),
                                                _mm_mul_ps(_mm_loadu_ps(w_im + i), _mm_loadu_ps(xi + i))));
        acc = _mm256_insertf128_ps(acc, lo, 0);
    }
    for (i = 0; i + 8 <= m; i += 8)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(dt + i), _mm256_loadu_ps(z + i)));
    if (i < m) {
        const __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc), _mm_mul_ps(_mm_loadu_ps(dt + i), _mm_loadu_ps(z + i)));
        acc = _mm256_insertf128_ps(acc, lo, 0);
    }
    alignas(16) float s[4];
    _mm_store_ps(s, _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1)));
    return bias + (s[0] + s[1]) + (s[2] + s[3]);
}

#endif
