#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "core/rng.h"

void sigmd_detail::mt_rng_twist_sse2(uint32_t* state)
{
    constexpr int kWords = 156, kPos1 = 122;
    auto* s = reinterpret_cast<__m128i*>(state);
    const __m128i mask = _mm_set_epi32(int(0xbffffff6u), int(0xbffaffffu), int(0xddfecb7fu), int(0xdfffffefu));
    __m128i r1 = _mm_load_si128(s + kWords - 2), r2 = _mm_load_si128(s + kWords - 1);
    auto step = [&](int i, int j) {
        __m128i a = _mm_load_si128(s + i), b = _mm_load_si128(s + j);
        __m128i r = _mm_xor_si128(a, _mm_slli_si128(a, 1));
        r = _mm_xor_si128(r, _mm_and_si128(_mm_srli_epi32(b, 11), mask));
        r = _mm_xor_si128(r, _mm_srli_si128(r1, 1));
        r = _mm_xor_si128(r, _mm_slli_epi32(r2, 18));
        _mm_store_si128(s + i, r);
        r1 = r2;
        r2 = r;
    };
    int i = 0;
    for (; i < kWords - kPos1; ++i)
        step(i, i + kPos1);
    for (; i < kWords; ++i)
        step(i, i + kPos1 - kWords);
}

#endif
