/*
 * AVX2 entry points for the equaliser kernels, plus the routine that prepares their input. The
 * filter and adaptation functions unpack the view and hand the work to shared bodies, passing half
 * the tap count because the taps are divided between even and odd samples. The splitter separates
 * a window held in two pieces, head then tail, into those sample planes and applies the gain.
 */
#include <immintrin.h>

#include "psk/psk_eq_avx2.h"

namespace sigmd_detail {

void psk_ffe_avx2(const psk_eq_view* v, int k, float yr[8], float yi[8])
{
    __m256 r, i;
    psk_ffe_avx2_body(v->w_re, v->w_im, v->taps / 2, v->plane, k, &r, &i);
    _mm256_storeu_ps(yr, r);
    _mm256_storeu_ps(yi, i);
}

void psk_adapt_avx2(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak)
{
    psk_adapt_avx2_body(v->w_re, v->w_im, v->taps / 2, v->plane, k, psk_errors_in_memory{er, ei}, leak);
}

// Four pairs of samples (r0 i0 r1 i1 each, one 128-bit lane) transposed into the four
// planes; lanes pair n and n + 4 of each register so the planes come out in order.
void psk_split_planes_avx2(float (*plane)[PSK_PLANE], const sigmd_cf32* head, int head_count, const sigmd_cf32* tail,
                           int fill, int samples, float gain)
{
    // Rounds up to a multiple of 8 pairs: 100 samples make 50 pairs, so 56 entries are written and
    // each plane needs room for them.
    const int pairs = (samples / 2 + 7) & ~7;
    // Pairs below this lie wholly inside the window.
    const int inside = fill / 2 < pairs ? fill / 2 : pairs;
    const __m256 g = _mm256_set1_ps(gain);
    auto at = [&](int n) {
        // A pair is read from one piece only, so head_count must be even. The cast relies on a
        // sample being two floats, real part first.
        return reinterpret_cast<const float*>(2 * n < head_count ? head + 2 * n : tail + (2 * n - head_count));
    };
    int n = 0;
    for (; n + 8 <= inside; n += 8) {
        // Each 128-bit half has its own address, so the seam between head and tail may fall inside
        // a block of eight.
        const __m256 a = _mm256_loadu2_m128(at(n + 4), at(n));
        const __m256 b = _mm256_loadu2_m128(at(n + 5), at(n + 1));
        const __m256 c = _mm256_loadu2_m128(at(n + 6), at(n + 2));
        const __m256 d = _mm256_loadu2_m128(at(n + 7), at(n + 3));
        const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
        const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
        // Selector 0x44 joins the low halves of each lane, the real parts, and 0xEE the high
        // halves, the imaginary parts.
        _mm256_storeu_ps(plane[0] + n, _mm256_mul_ps(_mm256_shuffle_ps(t0, t1, 0x44), g));
        _mm256_storeu_ps(plane[1] + n, _mm256_mul_ps(_mm256_shuffle_ps(t0, t1, 0xEE), g));
        _mm256_storeu_ps(plane[2] + n, _mm256_mul_ps(_mm256_shuffle_ps(t2, t3, 0x44), g));
        _mm256_storeu_ps(plane[3] + n, _mm256_mul_ps(_mm256_shuffle_ps(t2, t3, 0xEE), g));
    }
    for (; n < pairs; ++n) {
        const bool in = n < inside;
        // No address is formed past the window; those entries become zeros, still multiplied by
        // the gain so that a zero takes its sign.
        const float* p = in ? at(n) : nullptr;
        plane[0][n] = in ? p[0] * gain : 0.0f * gain;
        plane[1][n] = in ? p[1] * gain : 0.0f * gain;
        plane[2][n] = in ? p[2] * gain : 0.0f * gain;
        plane[3][n] = in ? p[3] * gain : 0.0f * gain;
    }
}

} // namespace sigmd_detail
