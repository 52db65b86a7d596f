#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the plain kernel rounds twice; keep them
// apart so every kernel gives the same bits (clang does not fuse intrinsics).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include "dsp/chan_est.h"

void sigmd_detail::chan_interp_apply10_avx2(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count)
{
    constexpr int kRow = 2 * CHAN_INTERP_TAPS;
    int r = 0;
    // Four carriers per step against the same window: a holds rows r and r + 2, b rows
    // r + 1 and r + 3; per 128-bit half the even taps' sums sit low, the odd taps' high.
    for (; r + 3 < count; r += 4) {
        const float* t = rows + kRow * r;
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (int j = 0; j < CHAN_INTERP_TAPS; j += 2) {
            const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(&h[j].re));
            a = _mm256_add_ps(a, _mm256_mul_ps(x, _mm256_loadu2_m128(t + 2 * kRow + 2 * j, t + 2 * j)));
            b = _mm256_add_ps(b, _mm256_mul_ps(x, _mm256_loadu2_m128(t + 3 * kRow + 2 * j, t + kRow + 2 * j)));
        }
        const __m256d ad = _mm256_castps_pd(a), bd = _mm256_castps_pd(b);
        const __m256 even = _mm256_castpd_ps(_mm256_unpacklo_pd(ad, bd));
        const __m256 odd = _mm256_castpd_ps(_mm256_unpackhi_pd(ad, bd));
        _mm256_storeu_ps(&out[r].re, _mm256_add_ps(even, odd));
    }
    if (r < count)
        chan_interp_apply10_sse2(out + r, h, rows + kRow * r, count - r);
}

void sigmd_detail::chan_linear_segment_avx2(sigmd_cf32* out, int d, sigmd_cf32 va, sigmd_cf32 vb)
{
    const float inv = 1.0f / static_cast<float>(d);
    const float dr = vb.re - va.re, di = vb.im - va.im;
    const __m256 base = _mm256_setr_ps(va.re, va.im, va.re, va.im, va.re, va.im, va.re, va.im);
    const __m256 slope = _mm256_setr_ps(dr, di, dr, di, dr, di, dr, di);
    const __m256 vinv = _mm256_set1_ps(inv);
    // carrier i in both halves of its complex value; the conversion is exact
    __m256i idx = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i four = _mm256_set1_epi32(4);
    const __m256i lane = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (int i = 0; i < d; i += 4) {
        const __m256 w = _mm256_mul_ps(_mm256_cvtepi32_ps(idx), vinv);
        const __m256 v = _mm256_add_ps(base, _mm256_mul_ps(slope, w));
        if (i + 4 <= d) {
            _mm256_storeu_ps(&out[i].re, v);
        } else {
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(d - i), lane);
            _mm256_maskstore_ps(&out[i].re, mask, v);
        }
        idx = _mm256_add_epi32(idx, four);
    }
}

#endif
