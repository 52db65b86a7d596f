/*
 * Converts float samples to 16-bit integers with SSE2 on x86 builds. Both kernels pass groups of
 * four floats through convert4, which clamps and rounds, then pack two groups into eight int16
 * values; the second kernel first XORs the float bits with a four-word mask. The first kernel
 * sends its unaligned head and its leftovers through float_to_s16_one, so the scalar and vector
 * paths must agree bit for bit.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include <cstdint>

#include "core/utils_internal.h"

namespace sigmd_detail {

namespace {

// Clamp first: cvtps2dq turns values beyond int32 into 0x80000000, which the pack
// would then saturate to -32768 even for large positive inputs.
inline __m128i convert4(__m128 v)
{
    // The constant is the second operand because maxps returns that operand when v is NaN, which
    // sends NaN to -32768.
    v = _mm_max_ps(v, _mm_set1_ps(-32768.0f));
    v = _mm_min_ps(v, _mm_set1_ps(32767.0f));
    return _mm_cvtps_epi32(v);
}

}  // namespace

void float_to_s16_sse2(int16_t* dst, const float* src, int n)
{
    int i = 0;
    // scalar head up to a 16-byte aligned destination
    while (i < n && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0) {
        dst[i] = float_to_s16_one(src[i]);
        ++i;
    }
    for (; i + 8 <= n; i += 8) {
        __m128i lo = convert4(_mm_loadu_ps(src + i));
        __m128i hi = convert4(_mm_loadu_ps(src + i + 4));
        __m128i packed = _mm_packs_epi32(lo, hi);
        if ((reinterpret_cast<uintptr_t>(dst + i) & 15) == 0)
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + i), packed);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
    for (; i < n; ++i)
        dst[i] = float_to_s16_one(src[i]);
}

void float_to_s16_xor_sse2(int16_t* dst, const float* src, int pairs, const uint32_t mask[4])
{
    const __m128 m = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
    int i = 0;
    for (; i + 2 <= pairs; i += 2) {
        __m128i a = convert4(_mm_xor_ps(_mm_loadu_ps(src + 4 * i), m));
        __m128i b = convert4(_mm_xor_ps(_mm_loadu_ps(src + 4 * i + 4), m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_packs_epi32(a, b));
    }
    // An odd last pair fills half a vector, so just the low 8 bytes are stored and nothing past
    // dst + 4 * pairs is written.
    if (i < pairs) {
        __m128i a = convert4(_mm_xor_ps(_mm_loadu_ps(src + 4 * i), m));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_packs_epi32(a, a));
    }
}

}  // namespace sigmd_detail

#endif
