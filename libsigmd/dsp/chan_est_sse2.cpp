#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "dsp/chan_est.h"

namespace {

// Lanes 0, 1: the even taps' real and imaginary sums; lanes 2, 3: the odd taps'.
inline __m128 row_sum(const sigmd_cf32* h, const float* t)
{
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < CHAN_INTERP_TAPS; j += 2)
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(&h[j].re), _mm_loadu_ps(t + 2 * j)));
    return acc;
}

}  // namespace

void sigmd_detail::chan_interp_apply10_sse2(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count)
{
    constexpr int kRow = 2 * CHAN_INTERP_TAPS;
    int r = 0;
    for (; r + 1 < count; r += 2) {
        __m128 a = row_sum(h, rows + kRow * r);
        __m128 b = row_sum(h, rows + kRow * (r + 1));
        // (even of a, even of b) + (odd of a, odd of b)
        __m128 lo = _mm_movelh_ps(a, b);
        __m128 hi = _mm_movehl_ps(b, a);
        _mm_storeu_ps(&out[r].re, _mm_add_ps(lo, hi));
    }
    if (r < count) {
        __m128 a = row_sum(h, rows + kRow * r);
        __m128 s = _mm_add_ps(a, _mm_movehl_ps(a, a));
        _mm_storel_pi(reinterpret_cast<__m64*>(&out[r].re), s);
    }
}

#endif
