/*
 * Adds a rotated and scaled copy of one complex array to another, and finds the strongest sample
 * of an array, four floats at a time. The two routines share no state. The first leaves samples
 * outside an aligned pair to vec_cmadd_const_plain; the second reads whole groups of four only.
 */
#include <emmintrin.h>

#include "mod/papr.h"

// Two complex values per vector; an unaligned start and an odd last element are
// handled one value at a time.
void sigmd_detail::vec_cmadd_const_sse2(sigmd_cf32* dst, int n, const sigmd_cf32* src, float re, float im)
{
    int i = 0;
    if (n > 0 && (reinterpret_cast<uintptr_t>(dst) & 15) != 0) {
        vec_cmadd_const_plain(dst, 1, src, re, im);
        i = 1;
    }
    const __m128 vr = _mm_set1_ps(re);
    // Times the swapped sample this gives -im s.im and im s.re, which completes the complex
    // product: (1 + 2j)(3 + 4j) gives 3 - 8 = -5 and 4 + 6 = 10.
    const __m128 vi = _mm_setr_ps(-im, im, -im, im);
    for (; i + 2 <= n; i += 2) {
        const __m128 s = _mm_loadu_ps(&src[i].re);
        const __m128 swapped = _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1));  // im, re
        __m128 d = _mm_load_ps(&dst[i].re);
        d = _mm_add_ps(d, _mm_add_ps(_mm_mul_ps(vr, s), _mm_mul_ps(vi, swapped)));
        _mm_store_ps(&dst[i].re, d);
    }
    if (i < n)
        vec_cmadd_const_plain(dst + i, n - i, src + i, re, im);
}

// Lane l keeps the first maximum of the samples with index l mod 4.
int sigmd_detail::papr_find_peak_sse2(float* power, const sigmd_cf32* x, int n)
{
    // Lies below any power, so the first group replaces it even when its samples are zero.
    __m128 best = _mm_set1_ps(-1.0f);
    __m128i at = _mm_setr_epi32(0, 1, 2, 3), index = at;
    const __m128i four = _mm_set1_epi32(4);
    for (int i = 0; i < n; i += 4) {
        const __m128 a = _mm_loadu_ps(&x[i].re), b = _mm_loadu_ps(&x[i + 2].re);
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 p = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        const __m128 greater = _mm_cmpgt_ps(p, best);
        best = _mm_or_ps(_mm_and_ps(greater, p), _mm_andnot_ps(greater, best));
        const __m128i g = _mm_castps_si128(greater);
        at = _mm_or_si128(_mm_and_si128(g, index), _mm_andnot_si128(g, at));
        index = _mm_add_epi32(index, four);
    }
    alignas(16) float lanes[4];
    alignas(16) int32_t where[4];
    _mm_store_ps(lanes, best);
    _mm_store_si128(reinterpret_cast<__m128i*>(where), at);
    int lane = 0;
    // Equal lanes go to the lower lane, not the lower index: equal peaks at 1 and 4 return 4.
    for (int l = 1; l < 4; ++l)
        if (lanes[l] > lanes[lane])
            lane = l;
    *power = lanes[lane];
    return where[lane];
}
