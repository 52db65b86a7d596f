// Vector bodies of the depth conversions, over 128-bit (one block per step) or 256-bit
// registers (two). Included by the SSSE3 and AVX2 sources only.
#pragma once

#include <algorithm>

#include "Matrix/PixelConversions/PxCnvKernels.h"
#include "Matrix/PixelConversions/PxCnvSimd.h"

namespace Kvapi::PixelConversions::Simd {
namespace {

// 10-bit to 8-bit, eight symbols per register half: the byte pair that holds the top eight
// bits of each symbol, moved by a multiply into the pair's upper byte, which is kept.
// Returns the symbols done.
template <class T>
int64_t Cnv10To8Blocks(const uint8_t* s, uint8_t* d, int64_t n)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    const V1 pairs = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 4, -1, 5, 6, 6, 7, 7, 8, 9, -1);
    const T mul = Bc<T>(_mm_setr_epi16(64, 16, 4, 256, 64, 16, 4, 256));
    const T upper = Bc<T>(_mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    int64_t k = 0;
    if constexpr (kHalves<T> == 1) {
        for (; k + kStep <= n; k += kStep) {
            const V1 v = _mm_mullo_epi16(_mm_shuffle_epi8(Load10_1(s + k / 8 * 10), pairs), mul);
            _mm_storel_epi64(reinterpret_cast<V1*>(d + k), _mm_shuffle_epi8(v, upper));
        }
    }
#ifdef __AVX2__
    if constexpr (kHalves<T> == 2) {
        // Both 16-byte loads stay inside the two blocks' 20 bytes: the second starts 4 bytes
        // on, so its block begins at byte 6 of the upper half.
        const V1 pairsUpper = _mm_setr_epi8(6, 7, 7, 8, 8, 9, 10, -1, 11, 12, 12, 13, 13, 14, 15, -1);
        const V2 gather = _mm256_inserti128_si256(_mm256_castsi128_si256(pairs), pairsUpper, 1);
        for (; k + kStep <= n; k += kStep) {
            const uint8_t* p = s + k / 8 * 10;
            const V2 in = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const V1*>(p))),
                                                  _mm_loadu_si128(reinterpret_cast<const V1*>(p + 4)), 1);
            const V2 bytes = _mm256_shuffle_epi8(_mm256_mullo_epi16(_mm256_shuffle_epi8(in, gather), mul), upper);
            _mm_storeu_si128(reinterpret_cast<V1*>(d + k), _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
        }
    }
#endif
    return k;
}

// Per plane: blocks of eight symbols per register half, then the scalar rest.
template <class T, int In, int Out>
int32_t Depth(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p) {
        const int64_t n = a->m_Src[p].m_NumSymbols;
        const uint8_t* s = a->m_Src[p].m_Lines[0];
        uint8_t* d = a->m_Dst[p].m_Lines[0];
        int64_t k = 0;
        if constexpr (In == 10 && Out == 8)
            k = Cnv10To8Blocks<T>(s, d, n);
        for (; k + kStep <= n; k += kStep)
            StoreSamples<T, Out>(d + k / 8 * Bytes8(Out), Bytes8(Out),
                                 LoadSamples<T, In>(s + k / 8 * Bytes8(In), Bytes8(In)));
        if (k >= n)
            continue;
        if constexpr (In == 10 && Out == 16)
            Kernels::Cnv10_16_Range(s, d, k, n);
        else if constexpr (In == 10 && Out == 8)
            Kernels::Cnv10_8_Range(s, d, k, n);
        else if constexpr (In == 16)
            Kernels::Cnv16_10_Range(s, d, k, n);
        else
            Kernels::Cnv8_10_Range(s, d, k, n);
    }
    return 0;
}

} // namespace
} // namespace Kvapi::PixelConversions::Simd
