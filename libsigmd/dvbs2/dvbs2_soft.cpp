/*
 * Scales float metrics, rounds them and saturates them to int8. The vector loop takes blocks of 16
 * and leaves the rest, or everything without SSE2, to the scalar tail, so both must treat NaN,
 * limits and ties alike.
 */
#include "dvbs2/dvbs2_soft.h"

#include "qam/qam_round.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void soft_tail(int8_t* dst, const float* v, float scale, int from, int count)
{
    for (int i = from; i < count; ++i) {
        float c = scale * v[i];
        // NaN is the only value unequal to itself. It must go, and the limits must apply, before
        // the integer cast, which is undefined outside int's range.
        c = c == c ? c : 0.0f;
        c = c > 127.0f ? 127.0f : c;
        c = c < -128.0f ? -128.0f : c;
        dst[i] = static_cast<int8_t>(static_cast<int>(qam_rintf(c)));
    }
}

}  // namespace

void dvbs2_soft_values_portable(int8_t* dst, const float* v, float scale, int count)
{
    soft_tail(dst, v, scale, 0, count);
}

void dvbs2_soft_values(int8_t* dst, const float* v, float scale, int count)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(scale), hi = _mm_set1_ps(127.0f), lo = _mm_set1_ps(-128.0f);
    const __m128 magic = _mm_set1_ps(12582912.0f);  // adding and taking it away rounds to even
    auto four = [&](int at) {
        __m128 c = _mm_mul_ps(k, _mm_loadu_ps(v + at));
        // Clears NaN lanes first, because _mm_min_ps would turn them into 127.
        c = _mm_and_ps(c, _mm_cmpord_ps(c, c));
        c = _mm_max_ps(_mm_min_ps(c, hi), lo);
        return _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(c, magic), magic));
    };
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_packs_epi32(four(i), four(i + 4)), b = _mm_packs_epi32(four(i + 8), four(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi16(a, b));
    }
#endif
    soft_tail(dst, v, scale, i, count);
}
