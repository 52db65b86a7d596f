// Vector bodies of the planar 4:2:2 and 4:2:0 conversions at 8, 10 and 16 bits, over
// 128-bit or 256-bit registers. Included by the SIMD sources only.
#pragma once

#include "Matrix/PixelConversions/PxCnvKernels.h"
#include "Matrix/PixelConversions/PxCnvSimd.h"

namespace Kvapi::PixelConversions::Simd {
namespace {

// UYVY to three planes: 32 symbols (eight pixel pairs) per register half.
template <class T, int Bits>
int32_t UyvyToPlanes3(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;  // pixel pairs
    constexpr ptrdiff_t kB = Bytes8(Bits);
    const int64_t pairs = a->m_Src[0].m_NumSymbols / 4;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* const dst[3] = {a->m_Dst[0].m_Lines[0], a->m_Dst[1].m_Lines[0], a->m_Dst[2].m_Lines[0]};
    int64_t p = 0;
    for (; p + kStep <= pairs; p += kStep) {
        const uint8_t* in = s + p * 5;
        const T l0 = Unpack10(Load10<T>(in, 40)), l1 = Unpack10(Load10<T>(in + 10, 40));
        const T l2 = Unpack10(Load10<T>(in + 20, 40)), l3 = Unpack10(Load10<T>(in + 30, 40));
        const T c01 = EvenLanes(l0, l1), c23 = EvenLanes(l2, l3);
        uint8_t* y = dst[0] + p / 8 * 2 * kB;
        StoreSamples<T, Bits>(y, 2 * kB, OddLanes(l0, l1));
        StoreSamples<T, Bits>(y + kB, 2 * kB, OddLanes(l2, l3));
        StoreSamples<T, Bits>(dst[1] + p / 8 * kB, kB, EvenLanes(c01, c23));
        StoreSamples<T, Bits>(dst[2] + p / 8 * kB, kB, OddLanes(c01, c23));
    }
    Kernels::UyvyToPlanes_Range(s, dst, 3, Bits, p, pairs);
    return 0;
}

// UYVY to two planes: 16 symbols per register half into eight Y and eight Cb, Cr.
template <class T, int Bits>
int32_t UyvyToPlanes2(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 16 * kHalves<T>;  // UYVY symbols
    constexpr ptrdiff_t kB = Bytes8(Bits);
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* const dst[2] = {a->m_Dst[0].m_Lines[0], a->m_Dst[1].m_Lines[0]};
    int64_t k = 0;
    for (; k + kStep <= n; k += kStep) {
        const T l0 = Unpack10(Load10<T>(s + k / 8 * 10, 20)), l1 = Unpack10(Load10<T>(s + k / 8 * 10 + 10, 20));
        StoreSamples<T, Bits>(dst[0] + k / 16 * kB, kB, OddLanes(l0, l1));
        StoreSamples<T, Bits>(dst[1] + k / 16 * kB, kB, EvenLanes(l0, l1));
    }
    if constexpr (Bits == 10)
        Kernels::UyvyToP2_10_Range(s, dst[0], dst[1], k / 2, n / 2);  // symbol pairs
    else
        Kernels::UyvyToPlanes_Range(s, dst, 2, Bits, k / 4, n / 4);
    return 0;
}

// Three planes to UYVY: eight pixel pairs per register half.
template <class T, int Bits>
int32_t Planes3ToUyvy(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    constexpr ptrdiff_t kB = Bytes8(Bits);
    const int64_t pairs = a->m_Src[0].m_NumSymbols / 2;
    uint8_t* const src[3] = {a->m_Src[0].m_Lines[0], a->m_Src[1].m_Lines[0], a->m_Src[2].m_Lines[0]};
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    int64_t p = 0;
    for (; p + kStep <= pairs; p += kStep) {
        const uint8_t* y = src[0] + p / 8 * 2 * kB;
        const T y0 = LoadSamples<T, Bits>(y, 2 * kB), y1 = LoadSamples<T, Bits>(y + kB, 2 * kB);
        const T cb = LoadSamples<T, Bits>(src[1] + p / 8 * kB, kB);
        const T cr = LoadSamples<T, Bits>(src[2] + p / 8 * kB, kB);
        const T lo = Unlo16(cb, cr), hi = Unhi16(cb, cr);
        uint8_t* out = d + p * 5;
        Store10(out, 40, Pack10(Unlo16(lo, y0)));
        Store10(out + 10, 40, Pack10(Unhi16(lo, y0)));
        Store10(out + 20, 40, Pack10(Unlo16(hi, y1)));
        Store10(out + 30, 40, Pack10(Unhi16(hi, y1)));
    }
    Kernels::PlanesToUyvy_Range(src, 3, Bits, d, p, pairs);
    return 0;
}

// Two planes to UYVY: eight pixels per register half, from pixel i on; the pixel reached.
template <class T, int Bits>
int64_t Planes2ToUyvySteps(uint8_t* const src[2], uint8_t* d, int64_t i, int64_t n)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    constexpr ptrdiff_t kB = Bytes8(Bits);
    for (; i + kStep <= n; i += kStep) {
        const T y = LoadSamples<T, Bits>(src[0] + i / 8 * kB, kB);
        const T c = LoadSamples<T, Bits>(src[1] + i / 8 * kB, kB);
        Store10(d + i / 8 * 20, 20, Pack10(Unlo16(c, y)));
        Store10(d + i / 8 * 20 + 10, 20, Pack10(Unhi16(c, y)));
    }
    return i;
}

// Two planes to UYVY; a wide register leaves a last half step to a narrow one.
template <class T, int Bits>
int32_t Planes2ToUyvy(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    uint8_t* const src[2] = {a->m_Src[0].m_Lines[0], a->m_Src[1].m_Lines[0]};
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    int64_t i = Planes2ToUyvySteps<T, Bits>(src, d, 0, n);
    if constexpr (kHalves<T> > 1)
        i = Planes2ToUyvySteps<V1, Bits>(src, d, i, n);
    Kernels::PlanesToUyvy_Range(src, 2, Bits, d, i, n);
    return 0;
}

// Two UYVY lines to 4:2:0: 16 symbols of each line per register half.
template <class T, int Bits>
int32_t UyvyTo420(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 16 * kHalves<T>;
    constexpr ptrdiff_t kB = Bytes8(Bits);
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* sa = a->m_Src[0].m_Lines[0];
    const uint8_t* sb = a->m_Src[0].m_Lines[1];
    uint8_t* ya = a->m_Dst[0].m_Lines[0];
    uint8_t* yb = a->m_Dst[0].m_Lines[1];
    uint8_t* c = a->m_Dst[1].m_Lines[0];
    int64_t k = 0;
    for (; k + kStep <= n; k += kStep) {
        const int64_t in = k / 8 * 10, out = k / 16 * kB;
        const T a0 = Unpack10(Load10<T>(sa + in, 20)), a1 = Unpack10(Load10<T>(sa + in + 10, 20));
        const T b0 = Unpack10(Load10<T>(sb + in, 20)), b1 = Unpack10(Load10<T>(sb + in + 10, 20));
        StoreSamples<T, Bits>(ya + out, kB, OddLanes(a0, a1));
        StoreSamples<T, Bits>(yb + out, kB, OddLanes(b0, b1));
        // Sums of two 10-bit values fit the 16-bit lanes.
        StoreSamples<T, Bits>(c + out, kB, Srli16<1>(Add16(EvenLanes(a0, a1), EvenLanes(b0, b1))));
    }
    Kernels::UyvyTo420_Range(sa, sb, ya, yb, c, Bits, k / 4, n / 4);
    return 0;
}

// 4:2:0 to two UYVY lines: eight pixels of each line per register half.
template <class T, int Bits>
int32_t From420(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    constexpr ptrdiff_t kB = Bytes8(Bits);
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* ya = a->m_Src[0].m_Lines[0];
    const uint8_t* yb = a->m_Src[0].m_Lines[1];
    const uint8_t* c = a->m_Src[1].m_Lines[0];
    uint8_t* da = a->m_Dst[0].m_Lines[0];
    uint8_t* db = a->m_Dst[0].m_Lines[1];
    int64_t i = 0;
    for (; i + kStep <= n; i += kStep) {
        const int64_t in = i / 8 * kB, out = i / 8 * 20;
        const T ch = LoadSamples<T, Bits>(c + in, kB);
        const T y0 = LoadSamples<T, Bits>(ya + in, kB), y1 = LoadSamples<T, Bits>(yb + in, kB);
        Store10(da + out, 20, Pack10(Unlo16(ch, y0)));
        Store10(da + out + 10, 20, Pack10(Unhi16(ch, y0)));
        Store10(db + out, 20, Pack10(Unlo16(ch, y1)));
        Store10(db + out + 10, 20, Pack10(Unhi16(ch, y1)));
    }
    Kernels::From420_Range(ya, yb, c, Bits, da, db, i, n);
    return 0;
}

} // namespace
} // namespace Kvapi::PixelConversions::Simd
