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

#endif
