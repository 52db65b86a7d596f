// Helpers of the SSSE3 and SSE4.1 line transforms; included only by sources built with
// SSSE3 or more. Internal linkage: no copy can stand in for code of another instruction set.
#pragma once

#include <tmmintrin.h>

#include <cstdint>

namespace Kvapi::Hlm1_0::MxTfSse {

static inline __m128i Load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
static inline void Store(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
/// Eight packed 10-bit samples (the 10 bytes at the start of v) as 16-bit words: each word
/// takes the two bytes that hold its sample, a multiply moves the sample to the top and a
/// shift brings it down.
static inline __m128i Unpack8(__m128i v)
{
    const __m128i shuf = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m128i mul = _mm_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1);
    return _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(v, shuf), mul), 6);
}

} // namespace Kvapi::Hlm1_0::MxTfSse
