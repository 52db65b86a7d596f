// Vector bodies of the packed YUV conversions (luma only, YUYV, V210), over 128-bit or
// 256-bit registers. Included by the SIMD sources only.
#pragma once

#include "Matrix/PixelConversions/PxCnvKernels.h"
#include "Matrix/PixelConversions/PxCnvSimd.h"

namespace Kvapi::PixelConversions::Simd {
namespace {

// Eight Y per register half, from sixteen UYVY symbols.
template <class T>
int32_t UyvyToY(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    const int64_t w = a->m_Src[0].m_NumSymbols / 2;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    int64_t k = 0;
    for (; k + kStep <= w; k += kStep) {
        const T l0 = Unpack10(Load10<T>(s + k / 8 * 20, 20));
        const T l1 = Unpack10(Load10<T>(s + k / 8 * 20 + 10, 20));
        Store10(d + k / 8 * 10, 10, Pack10(OddLanes(l0, l1)));
    }
    Kernels::Uyvy10_Y10_Range(s, d, k, w);
    return 0;
}

// Sixteen UYVY symbols per register half, from eight Y and the chroma of no colour.
template <class T>
int32_t YToUyvy(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    const int64_t w = a->m_Src[0].m_NumSymbols;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const T grey = Set16<T>(512);
    int64_t k = 0;
    for (; k + kStep <= w; k += kStep) {
        const T y = Unpack10(Load10<T>(s + k / 8 * 10, 10));
        Store10(d + k / 8 * 20, 20, Pack10(Unlo16(grey, y)));
        Store10(d + k / 8 * 20 + 10, 20, Pack10(Unhi16(grey, y)));
    }
    Kernels::Y10_Uyvy10_Range(s, d, k, w);
    return 0;
}

// The two symbols of every pair exchanged, eight symbols per register half; the result
// stored at 8, 10 or 16 bits.
template <class T, int Out>
int32_t SwapPairs(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    const int64_t n = a->m_Src[0].m_NumSymbols & ~int64_t(1);
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const T swap = Bc<T>(_mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    int64_t k = 0;
    for (; k + kStep <= n; k += kStep)
        StoreSamples<T, Out>(d + k / 8 * Bytes8(Out), Bytes8(Out),
                             Shuf(Unpack10(Load10<T>(s + k / 8 * 10, 10)), swap));
    if constexpr (Out == 10)
        Kernels::Uyvy10_Yuyv10_Range(s, d, k, n);
    else if constexpr (Out == 8)
        Kernels::Uyvy10_Yuyv8_Range(s, d, k, n);
    else
        Kernels::Uyvy10_Yuyv16_Range(s, d, k, n);
    return 0;
}

#ifdef __SSE4_1__
inline V1 Blend16F0(V1 a, V1 b) { return _mm_blend_epi16(a, b, 0xF0); }
#ifdef __AVX2__
inline V2 Blend16F0(V2 a, V2 b) { return _mm256_blend_epi16(a, b, 0xF0); }
#endif

// Twelve packed symbols (15 bytes) per register half into four V210 words: with bytes 0-7
// in the low and 7-14 in the high 64 bits, word i is a 30-bit field at bit 0, 30 (low)
// or 4, 34 (high) of its element.
template <class T>
int32_t UyvyToV210(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 12 * kHalves<T>;
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const T m30 = Bc<T>(_mm_set1_epi64x(0x3FFFFFFF));
    int64_t k = 0;
    for (; k + kStep <= n; k += kStep) {
        const T x = Load15<T>(s + k / 12 * 15, 15);
        const T first = And(Blend16F0(x, Srli64<4>(x)), m30);
        const T second = And(Blend16F0(Srli64<30>(x), Srli64<34>(x)), m30);
        Store16(d + k / 12 * 16, 16, Or(first, Slli64<32>(second)));
    }
    Kernels::Uyvy10_V210_Range(s, d, k, n);
    return 0;
}
#endif

} // namespace
} // namespace Kvapi::PixelConversions::Simd
