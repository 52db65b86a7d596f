#include <immintrin.h>

#include "dvbs/psk_eq.h"

namespace sigmd_detail {

// Each product term keeps its own accumulator: one shared sum made the loop a chain of
// dependent multiply-adds, four times longer than the arithmetic it holds.
void psk_ffe_avx2(const psk_eq_view* v, int k, float yr[8], float yi[8])
{
    const int half = v->taps / 2;
    __m256 r0 = _mm256_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
    __m256 i0 = r0, i1 = r0, i2 = r0, i3 = r0;
    for (int i = 0; i < half; ++i) {
        const __m256 er = _mm256_loadu_ps(v->plane[0] + k + i), ei = _mm256_loadu_ps(v->plane[1] + k + i);
        const __m256 orr = _mm256_loadu_ps(v->plane[2] + k + i), oi = _mm256_loadu_ps(v->plane[3] + k + i);
        const __m256 wr = _mm256_set1_ps(v->w_re[i]), wi = _mm256_set1_ps(v->w_im[i]);
        const __m256 vr = _mm256_set1_ps(v->w_re[half + i]), vi = _mm256_set1_ps(v->w_im[half + i]);
        r0 = _mm256_fmadd_ps(wr, er, r0);
        r1 = _mm256_fnmadd_ps(wi, ei, r1);
        r2 = _mm256_fmadd_ps(vr, orr, r2);
        r3 = _mm256_fnmadd_ps(vi, oi, r3);
        i0 = _mm256_fmadd_ps(wr, ei, i0);
        i1 = _mm256_fmadd_ps(wi, er, i1);
        i2 = _mm256_fmadd_ps(vr, oi, i2);
        i3 = _mm256_fmadd_ps(vi, orr, i3);
    }
    _mm256_storeu_ps(yr, _mm256_add_ps(_mm256_add_ps(r0, r1), _mm256_add_ps(r2, r3)));
    _mm256_storeu_ps(yi, _mm256_add_ps(_mm256_add_ps(i0, i1), _mm256_add_ps(i2, i3)));
}

void psk_adapt_avx2(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak)
{
    const int half = v->taps / 2;
    const __m256 l = _mm256_set1_ps(leak);
    __m256 a[8], b[8];
    for (int s = 0; s < 8; ++s) {
        a[s] = _mm256_set1_ps(er[s]);
        b[s] = _mm256_set1_ps(ei[s]);
    }
    for (int h = 0; h < 2; ++h) {
        const float* xr = v->plane[2 * h] + k;
        const float* xi = v->plane[2 * h + 1] + k;
        float* wr = v->w_re + h * half;
        float* wi = v->w_im + h * half;
        for (int t = 0; t < half; t += 8) {
            __m256 r0 = _mm256_setzero_ps(), r1 = r0, i0 = r0, i1 = r0;
            for (int s = 0; s < 8; ++s) {
                const __m256 x = _mm256_loadu_ps(xr + s + t), y = _mm256_loadu_ps(xi + s + t);
                r0 = _mm256_fmadd_ps(a[s], x, r0);
                r1 = _mm256_fmadd_ps(b[s], y, r1);
                i0 = _mm256_fmadd_ps(b[s], x, i0);
                i1 = _mm256_fnmadd_ps(a[s], y, i1);
            }
            _mm256_storeu_ps(wr + t, _mm256_fmadd_ps(l, _mm256_loadu_ps(wr + t), _mm256_add_ps(r0, r1)));
            _mm256_storeu_ps(wi + t, _mm256_fmadd_ps(l, _mm256_loadu_ps(wi + t), _mm256_add_ps(i0, i1)));
        }
    }
}

} // namespace sigmd_detail
