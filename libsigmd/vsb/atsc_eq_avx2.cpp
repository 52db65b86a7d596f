#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the plain kernel rounds twice; keep them
// apart so both kernels give the same bits.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include "vsb/atsc_eq.h"

namespace {

// Group g of four floats goes to sum g % 8: eight taps a step into four accumulators,
// accumulator j holding sums 2j (low half) and 2j + 1 (high half). A last single group
// (an even one) goes to the low half of its accumulator. pair(i) and group(i) give the
// terms of the taps from i on.
template <class Pair, class Group>
void accumulate(__m256* acc, int n, Pair pair, Group group)
{
    for (int i = 0; i < n; i += 32) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const int k = i + 8 * j;
            if (k + 8 <= n)
                acc[j] = _mm256_add_ps(acc[j], pair(k));
            else if (k < n)
                acc[j] = _mm256_insertf128_ps(acc[j], _mm_add_ps(_mm256_castps256_ps128(acc[j]), group(k)), 0);
        }
    }
}

// The plain kernel's ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)), then the lanes.
inline __attribute__((always_inline)) float reduce(const sigmd_detail::atsc_eq_view* e, const __m256* acc, float bias)
{
    const __m256 r = _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3]));
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    alignas(16) float s[4];
    _mm_store_ps(s, q);
    const float rest = bias + (s[0] + s[1]) + (s[2] + s[3]);
    return e->m > 0 ? rest + e->d[e->m - 1] * e->z_new : rest;
}

// z[i .. i + 7] and z[i .. i + 3], the newest value left out (it is added last)
__m256 feedback8(const sigmd_detail::atsc_eq_view* e, int i)
{
    const __m256 z = _mm256_loadu_ps(e->z + i);
    return i + 8 == e->m ? _mm256_blend_ps(z, _mm256_setzero_ps(), 0x80) : z;
}

__m128 feedback4(const sigmd_detail::atsc_eq_view* e, int i)
{
    const __m128 z = _mm_loadu_ps(e->z + i);
    return i + 4 == e->m ? _mm_blend_ps(z, _mm_setzero_ps(), 0x8) : z;
}

} // namespace

float sigmd_detail::atsc_eq_step_avx2(const atsc_eq_view* e, float u, float v, float bias)
{
    // locals: the stores below would otherwise make the compiler reload the view
    float* const w_re = e->w_re;
    float* const w_im = e->w_im;
    float* const dt = e->d;
    const float *const pr = e->pr, *const pi = e->pi, *const xr = e->xr, *const xi = e->xi;
    const float* const zp = e->zp;
    const __m256 uu = _mm256_set1_ps(u), vv = _mm256_set1_ps(v);
    const __m128 u4 = _mm256_castps256_ps128(uu), v4 = _mm256_castps256_ps128(vv);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    accumulate(
        acc, e->n,
        [&](int i) {
            const __m256 wr = _mm256_add_ps(_mm256_loadu_ps(w_re + i), _mm256_mul_ps(uu, _mm256_loadu_ps(pr + i)));
            const __m256 wi = _mm256_sub_ps(_mm256_loadu_ps(w_im + i), _mm256_mul_ps(uu, _mm256_loadu_ps(pi + i)));
            _mm256_storeu_ps(w_re + i, wr);
            _mm256_storeu_ps(w_im + i, wi);
            return _mm256_sub_ps(_mm256_mul_ps(wr, _mm256_loadu_ps(xr + i)), _mm256_mul_ps(wi, _mm256_loadu_ps(xi + i)));
        },
        [&](int i) {
            const __m128 wr = _mm_add_ps(_mm_loadu_ps(w_re + i), _mm_mul_ps(u4, _mm_loadu_ps(pr + i)));
            const __m128 wi = _mm_sub_ps(_mm_loadu_ps(w_im + i), _mm_mul_ps(u4, _mm_loadu_ps(pi + i)));
            _mm_storeu_ps(w_re + i, wr);
            _mm_storeu_ps(w_im + i, wi);
            return _mm_sub_ps(_mm_mul_ps(wr, _mm_loadu_ps(xr + i)), _mm_mul_ps(wi, _mm_loadu_ps(xi + i)));
        });
    accumulate(
        acc, e->m,
        [&](int i) {
            const __m256 d = _mm256_add_ps(_mm256_loadu_ps(dt + i), _mm256_mul_ps(vv, _mm256_loadu_ps(zp + i)));
            _mm256_storeu_ps(dt + i, d);
            return _mm256_mul_ps(d, feedback8(e, i));
        },
        [&](int i) {
            const __m128 d = _mm_add_ps(_mm_loadu_ps(dt + i), _mm_mul_ps(v4, _mm_loadu_ps(zp + i)));
            _mm_storeu_ps(dt + i, d);
            return _mm_mul_ps(d, feedback4(e, i));
        });
    return reduce(e, acc, bias);
}

// The same sums without the tap updates.
float sigmd_detail::atsc_eq_filter_avx2(const atsc_eq_view* e, float bias)
{
    const float *const w_re = e->w_re, *const w_im = e->w_im, *const dt = e->d;
    const float *const xr = e->xr, *const xi = e->xi;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    accumulate(
        acc, e->n,
        [&](int i) {
            return _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(w_re + i), _mm256_loadu_ps(xr + i)),
                                 _mm256_mul_ps(_mm256_loadu_ps(w_im + i), _mm256_loadu_ps(xi + i)));
        },
        [&](int i) {
            return _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(w_re + i), _mm_loadu_ps(xr + i)),
                              _mm_mul_ps(_mm_loadu_ps(w_im + i), _mm_loadu_ps(xi + i)));
        });
    accumulate(
        acc, e->m, [&](int i) { return _mm256_mul_ps(_mm256_loadu_ps(dt + i), feedback8(e, i)); },
        [&](int i) { return _mm_mul_ps(_mm_loadu_ps(dt + i), feedback4(e, i)); });
    return reduce(e, acc, bias);
}

#endif
