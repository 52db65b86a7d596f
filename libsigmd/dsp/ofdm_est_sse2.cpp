#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "dsp/ofdm_est.h"

void sigmd_detail::cell_error_power_sse2(float* out, const sigmd_cf32* cells, int n, int k, float scale)
{
    const cell_grid g = cell_grid_of(k);
    const __m128 s = _mm_set1_ps(g.s), half = _mm_set1_ps(0.5f);
    const __m128 lo = _mm_set1_ps(g.lo), hi = _mm_set1_ps(g.hi);
    const __m128 sc = _mm_set1_ps(scale), s2 = _mm_set1_ps(g.s2);
    for (int i = 0; i + 4 <= n; i += 4) {
        __m128 e[2];
        for (int h = 0; h < 2; ++h) {
            __m128 u = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(&cells[i + 2 * h].re), s), half);
            u = _mm_min_ps(_mm_max_ps(u, lo), hi);
            // |u| stays below 2^31: the conversion rounds to nearest, ties to even
            const __m128 r = _mm_cvtepi32_ps(_mm_cvtps_epi32(u));
            e[h] = _mm_sub_ps(u, r);
            e[h] = _mm_mul_ps(e[h], e[h]);
        }
        // (I0^2, Q0^2, I1^2, Q1^2), (I2^2, ...) -> I^2 of the four cells and Q^2 of them
        const __m128 ii = _mm_shuffle_ps(e[0], e[1], _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 qq = _mm_shuffle_ps(e[0], e[1], _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(out + i, _mm_div_ps(_mm_mul_ps(_mm_add_ps(ii, qq), sc), s2));
    }
}

#endif
