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

// The two halves' blocks at the same offset go through one pass over the eight errors:
// eight independent chains instead of four, which left the loop waiting on each
// multiply-add. Every lane's sums run in the same order as before.
void psk_adapt_avx2(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak)
{
    const int half = v->taps / 2;
    const __m256 l = _mm256_set1_ps(leak);
    const float* x0 = v->plane[0] + k;
    const float* y0 = v->plane[1] + k;
    const float* x1 = v->plane[2] + k;
    const float* y1 = v->plane[3] + k;
    for (int t = 0; t < half; t += 8) {
        __m256 r0 = _mm256_setzero_ps(), r1 = r0, i0 = r0, i1 = r0;
        __m256 p0 = r0, p1 = r0, q0 = r0, q1 = r0;
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const __m256 a = _mm256_broadcast_ss(er + s), b = _mm256_broadcast_ss(ei + s);
            const __m256 xe = _mm256_loadu_ps(x0 + s + t), ye = _mm256_loadu_ps(y0 + s + t);
            const __m256 xo = _mm256_loadu_ps(x1 + s + t), yo = _mm256_loadu_ps(y1 + s + t);
            r0 = _mm256_fmadd_ps(a, xe, r0);
            r1 = _mm256_fmadd_ps(b, ye, r1);
            i0 = _mm256_fmadd_ps(b, xe, i0);
            i1 = _mm256_fnmadd_ps(a, ye, i1);
            p0 = _mm256_fmadd_ps(a, xo, p0);
            p1 = _mm256_fmadd_ps(b, yo, p1);
            q0 = _mm256_fmadd_ps(b, xo, q0);
            q1 = _mm256_fnmadd_ps(a, yo, q1);
        }
        float* we = v->w_re + t;
        float* wie = v->w_im + t;
        float* wo = v->w_re + half + t;
        float* wio = v->w_im + half + t;
        _mm256_storeu_ps(we, _mm256_fmadd_ps(l, _mm256_loadu_ps(we), _mm256_add_ps(r0, r1)));
        _mm256_storeu_ps(wie, _mm256_fmadd_ps(l, _mm256_loadu_ps(wie), _mm256_add_ps(i0, i1)));
        _mm256_storeu_ps(wo, _mm256_fmadd_ps(l, _mm256_loadu_ps(wo), _mm256_add_ps(p0, p1)));
        _mm256_storeu_ps(wio, _mm256_fmadd_ps(l, _mm256_loadu_ps(wio), _mm256_add_ps(q0, q1)));
    }
}

// Four pairs of samples (r0 i0 r1 i1 each, one 128-bit lane) transposed into the four
// planes; lanes pair n and n + 4 of each register so the planes come out in order.
void psk_split_planes_avx2(float (*plane)[PSK_PLANE], const sigmd_cf32* head, int head_count, const sigmd_cf32* tail,
                           int fill, int samples, float gain)
{
    const int pairs = (samples / 2 + 7) & ~7;
    // Pairs below this lie wholly inside the window.
    const int inside = fill / 2 < pairs ? fill / 2 : pairs;
    const __m256 g = _mm256_set1_ps(gain);
    auto at = [&](int n) {
        return reinterpret_cast<const float*>(2 * n < head_count ? head + 2 * n : tail + (2 * n - head_count));
    };
    int n = 0;
    for (; n + 8 <= inside; n += 8) {
        const __m256 a = _mm256_loadu2_m128(at(n + 4), at(n));
        const __m256 b = _mm256_loadu2_m128(at(n + 5), at(n + 1));
        const __m256 c = _mm256_loadu2_m128(at(n + 6), at(n + 2));
        const __m256 d = _mm256_loadu2_m128(at(n + 7), at(n + 3));
        const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
        const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
        _mm256_storeu_ps(plane[0] + n, _mm256_mul_ps(_mm256_shuffle_ps(t0, t1, 0x44), g));
        _mm256_storeu_ps(plane[1] + n, _mm256_mul_ps(_mm256_shuffle_ps(t0, t1, 0xEE), g));
        _mm256_storeu_ps(plane[2] + n, _mm256_mul_ps(_mm256_shuffle_ps(t2, t3, 0x44), g));
        _mm256_storeu_ps(plane[3] + n, _mm256_mul_ps(_mm256_shuffle_ps(t2, t3, 0xEE), g));
    }
    for (; n < pairs; ++n) {
        const bool in = n < inside;
        const float* p = in ? at(n) : nullptr;
        plane[0][n] = in ? p[0] * gain : 0.0f * gain;
        plane[1][n] = in ? p[1] * gain : 0.0f * gain;
        plane[2][n] = in ? p[2] * gain : 0.0f * gain;
        plane[3][n] = in ? p[3] * gain : 0.0f * gain;
    }
}

} // namespace sigmd_detail
