#include <immintrin.h>

#include "dvbs/psk_eq.h"

namespace sigmd_detail {

void psk_ffe_avx2(const psk_eq_view* v, int k, float yr[8], float yi[8])
{
    const int half = v->taps / 2;
    __m256 ar = _mm256_setzero_ps(), ai = _mm256_setzero_ps();
    for (int i = 0; i < half; ++i) {
        const __m256 er = _mm256_loadu_ps(v->plane[0] + k + i), ei = _mm256_loadu_ps(v->plane[1] + k + i);
        const __m256 orr = _mm256_loadu_ps(v->plane[2] + k + i), oi = _mm256_loadu_ps(v->plane[3] + k + i);
        const __m256 wr = _mm256_set1_ps(v->w_re[i]), wi = _mm256_set1_ps(v->w_im[i]);
        const __m256 vr = _mm256_set1_ps(v->w_re[half + i]), vi = _mm256_set1_ps(v->w_im[half + i]);
        ar = _mm256_fmadd_ps(wr, er, ar);
        ar = _mm256_fnmadd_ps(wi, ei, ar);
        ar = _mm256_fmadd_ps(vr, orr, ar);
        ar = _mm256_fnmadd_ps(vi, oi, ar);
        ai = _mm256_fmadd_ps(wr, ei, ai);
        ai = _mm256_fmadd_ps(wi, er, ai);
        ai = _mm256_fmadd_ps(vr, oi, ai);
        ai = _mm256_fmadd_ps(vi, orr, ai);
    }
    _mm256_storeu_ps(yr, ar);
    _mm256_storeu_ps(yi, ai);
}

void psk_adapt_avx2(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak)
{
    const int half = v->taps / 2;
    const __m256 l = _mm256_set1_ps(leak);
    for (int h = 0; h < 2; ++h) {
        const float* xr = v->plane[2 * h] + k;
        const float* xi = v->plane[2 * h + 1] + k;
        float* wr = v->w_re + h * half;
        float* wi = v->w_im + h * half;
        for (int t = 0; t < half; t += 8) {
            __m256 gr = _mm256_setzero_ps(), gi = _mm256_setzero_ps();
            for (int s = 0; s < 8; ++s) {
                const __m256 a = _mm256_set1_ps(er[s]), b = _mm256_set1_ps(ei[s]);
                const __m256 x = _mm256_loadu_ps(xr + s + t), y = _mm256_loadu_ps(xi + s + t);
                gr = _mm256_fmadd_ps(a, x, gr);
                gr = _mm256_fmadd_ps(b, y, gr);
                gi = _mm256_fmadd_ps(b, x, gi);
                gi = _mm256_fnmadd_ps(a, y, gi);
            }
            _mm256_storeu_ps(wr + t, _mm256_fmadd_ps(l, _mm256_loadu_ps(wr + t), gr));
            _mm256_storeu_ps(wi + t, _mm256_fmadd_ps(l, _mm256_loadu_ps(wi + t), gi));
        }
    }
}

} // namespace sigmd_detail
