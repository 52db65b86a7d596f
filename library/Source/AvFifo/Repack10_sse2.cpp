// 10-bit repacking, SSE2: two groups per register, one in each 64-bit lane.
#include "AvFifo/Repack10.h"

#include <emmintrin.h>

namespace Kvapi::AvFifo::St2110::Repack10Detail {

namespace {

// The four 10-bit fields of the low 40 bits of each lane in reverse order.
inline __m128i Rp10Sse2Reverse(__m128i v)
{
    const __m128i m0 = _mm_set1_epi64x(0x3FF);
    const __m128i m1 = _mm_set1_epi64x(0xFFC00);
    const __m128i a = _mm_slli_epi64(_mm_and_si128(v, m0), 30);
    const __m128i b = _mm_slli_epi64(_mm_and_si128(v, m1), 10);
    const __m128i c = _mm_and_si128(_mm_srli_epi64(v, 10), m1);
    const __m128i d = _mm_and_si128(_mm_srli_epi64(v, 30), m0);
    return _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
}

// Byte order of each 64-bit lane reversed.
inline __m128i Rp10Sse2Bswap64(__m128i v)
{
    const __m128i s = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0x1B), 0x1B);
}

inline __m128i Rp10Sse2Load2(const uint8_t* in)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 5)));
}

// Eight bytes stored per group; the next group overwrites the last three.
inline void Rp10Sse2Store2(uint8_t* out, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 5), _mm_unpackhi_epi64(v, v));
}

} // namespace

size_t HostToNetworkSse2(const uint8_t* in, uint8_t* out, size_t groups)
{
    size_t g = 0;
    // Each step reads and writes 13 bytes from its start: 3 groups must be left.
    for (; g + 3 <= groups; g += 2, in += 10, out += 10) {
        const __m128i w = Rp10Sse2Reverse(Rp10Sse2Load2(in));
        Rp10Sse2Store2(out, Rp10Sse2Bswap64(_mm_slli_epi64(w, 24)));
    }
    return g;
}

size_t NetworkToHostSse2(const uint8_t* in, uint8_t* out, size_t groups)
{
    size_t g = 0;
    for (; g + 3 <= groups; g += 2, in += 10, out += 10) {
        const __m128i w = _mm_srli_epi64(Rp10Sse2Bswap64(Rp10Sse2Load2(in)), 24);
        Rp10Sse2Store2(out, Rp10Sse2Reverse(w));
    }
    return g;
}

} // namespace Kvapi::AvFifo::St2110::Repack10Detail
