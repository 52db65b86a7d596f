// 10-bit repacking, AVX2: two groups per 128-bit lane, one in each 64-bit word; a byte
// shuffle on the way in and on the way out does the byte order.
#include "AvFifo/Repack10.h"

#include <immintrin.h>

namespace Kvapi::AvFifo::St2110::Repack10Detail {

namespace {

inline __m256i Rp10Avx2Reverse(__m256i v)
{
    const __m256i m0 = _mm256_set1_epi64x(0x3FF);
    const __m256i m1 = _mm256_set1_epi64x(0xFFC00);
    const __m256i a = _mm256_slli_epi64(_mm256_and_si256(v, m0), 30);
    const __m256i b = _mm256_slli_epi64(_mm256_and_si256(v, m1), 10);
    const __m256i c = _mm256_and_si256(_mm256_srli_epi64(v, 10), m1);
    const __m256i d = _mm256_and_si256(_mm256_srli_epi64(v, 30), m0);
    return _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
}

// Groups 0-1 from in, 2-3 from in + 10, each 128-bit lane shuffled by inMask.
inline __m256i Rp10Avx2Load4(const uint8_t* in, __m256i inMask)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 10));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), inMask);
}

// Sixteen bytes stored per two groups; the next store overwrites the last six.
inline void Rp10Avx2Store4(uint8_t* out, __m256i v, __m256i outMask)
{
    const __m256i s = _mm256_shuffle_epi8(v, outMask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 10), _mm256_extracti128_si256(s, 1));
}

size_t Rp10Avx2Run(const uint8_t* in, uint8_t* out, size_t groups, __m256i inMask, __m256i outMask)
{
    size_t g = 0;
    // Each step reads and writes 46 bytes from its start: 10 groups must be left.
    for (; g + 10 <= groups; g += 8, in += 40, out += 40) {
        const __m256i a = Rp10Avx2Reverse(Rp10Avx2Load4(in, inMask));
        const __m256i b = Rp10Avx2Reverse(Rp10Avx2Load4(in + 20, inMask));
        Rp10Avx2Store4(out, a, outMask);
        Rp10Avx2Store4(out + 20, b, outMask);
    }
    return g;
}

// Five bytes of a group into the low end of a 64-bit word, as they come or reversed.
inline __m256i Rp10Avx2Straight()
{
    return _mm256_setr_epi8(0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1,
                            0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1);
}

inline __m256i Rp10Avx2Reversed()
{
    return _mm256_setr_epi8(4, 3, 2, 1, 0, -1, -1, -1, 9, 8, 7, 6, 5, -1, -1, -1,
                            4, 3, 2, 1, 0, -1, -1, -1, 9, 8, 7, 6, 5, -1, -1, -1);
}

// The low five bytes of both words packed together, as they are or reversed.
inline __m256i Rp10Avx2PackStraight()
{
    return _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,
                            0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
}

inline __m256i Rp10Avx2PackReversed()
{
    return _mm256_setr_epi8(4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1,
                            4, 3, 2, 1, 0, 12, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1);
}

} // namespace

size_t HostToNetworkAvx2(const uint8_t* in, uint8_t* out, size_t groups)
{
    return Rp10Avx2Run(in, out, groups, Rp10Avx2Straight(), Rp10Avx2PackReversed());
}

size_t NetworkToHostAvx2(const uint8_t* in, uint8_t* out, size_t groups)
{
    return Rp10Avx2Run(in, out, groups, Rp10Avx2Reversed(), Rp10Avx2PackStraight());
}

} // namespace Kvapi::AvFifo::St2110::Repack10Detail
