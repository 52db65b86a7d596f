/*
 * Regenerates the generator state with SSE2, one 128-bit word per step, giving the same words as
 * mt_rng_twist_plain. The state must be 16-byte aligned, which mt_rng declares.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "core/rng.h"

void sigmd_detail::mt_rng_twist_sse2(uint32_t* state)
{
    auto* s = reinterpret_cast<__m128i*>(state);
    // Loaded unaligned because the table is a plain uint32_t array.
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMtMask));
    __m128i r1 = _mm_load_si128(s + kMtWords - 2), r2 = _mm_load_si128(s + kMtWords - 1);
    auto step = [&](int i, int j) {
        __m128i a = _mm_load_si128(s + i), b = _mm_load_si128(s + j);
        __m128i r = _mm_xor_si128(a, _mm_slli_si128(a, 1));
        r = _mm_xor_si128(r, _mm_and_si128(_mm_srli_epi32(b, kMtSr1), mask));
        r = _mm_xor_si128(r, _mm_srli_si128(r1, 1));
        r = _mm_xor_si128(r, _mm_slli_epi32(r2, kMtSl1));
        _mm_store_si128(s + i, r);
        r1 = r2;
        r2 = r;
    };
    int i = 0;
    // Two loops replace the modulo: words 0 to 33 pair with 122 to 155, and words 34 to 155 with 0
    // to 121, already renewed.
    for (; i < kMtWords - kMtPos1; ++i)
        step(i, i + kMtPos1);
    for (; i < kMtWords; ++i)
        step(i, i + kMtPos1 - kMtWords);
}

#endif
