// Vector bodies of the RGB conversions and the scalers. The colour blocks compute in 16-bit
// fixed point from the record's matrices; the groups after the last block take the
// portable formula. Included by the SIMD sources only.
#pragma once

#include <algorithm>

#include "Matrix/PixelConversions/PxCnvKernels.h"
#include "Matrix/PixelConversions/PxCnvSimd.h"

namespace Kvapi::PixelConversions::Simd {
namespace {

template <class T> T Clip10(T v)
{
    return Min16(Max16(v, Zero(v)), Set16<T>(1023));
}

// YCbCr to RGB: 16 UYVY symbols (eight pixels) per register half, `blocks` half-blocks.
template <class T>
void YccToRgbBlocks(const PxCnvKernelArgs* a, int64_t blocks)
{
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const int16_t* f = a->m_YccToRgbFix;
    const T gain = Set16<T>(f[0]), cR = Set16<T>(f[1]), oR = Set16<T>(f[2]), cGb = Set16<T>(f[3]);
    const T cGr = Set16<T>(f[4]), oG = Set16<T>(f[5]), cB = Set16<T>(f[6]), oB = Set16<T>(f[7]);
    // The chroma of each pixel pair to both pixels.
    const LaneSel cbSel = MakeSel({0, 0, 2, 2, 4, 4, 6, 6}), crSel = MakeSel({1, 1, 3, 3, 5, 5, 7, 7});
    // B, G, R of pixels 0-7 into three registers of eight symbols.
    const LaneSel out0 = MakeSel({0, 8, 16, 1, 9, 17, 2, 10});
    const LaneSel out1 = MakeSel({18, 3, 11, 19, 4, 12, 20, 5});
    const LaneSel out2 = MakeSel({13, 21, 6, 14, 22, 7, 15, 23});
    for (int64_t b = 0; b < blocks; b += kHalves<T>) {
        const T l0 = Unpack10(Load10<T>(s + 20 * b, 20));
        const T l1 = Unpack10(Load10<T>(s + 20 * b + 10, 20));
        const T c = EvenLanes(l0, l1);
        const T y = Mulhu16(Slli16<4>(OddLanes(l0, l1)), gain);
        const T cb = Slli16<4>(Pick1(c, cbSel)), cr = Slli16<4>(Pick1(c, crSel));
        const T red = Clip10(Srai16<1>(Add16(Add16(y, Mulhi16(cr, cR)), oR)));
        const T green = Clip10(Srai16<1>(Add16(Add16(y, Mulhi16(cb, cGb)), Add16(Mulhi16(cr, cGr), oG))));
        const T blue = Clip10(Srai16<1>(Add16(Add16(y, Mulhi16(cb, cB)), oB)));
        uint8_t* o = d + 30 * b;
        Store10(o, 30, Pack10(Pick3(blue, green, red, out0)));
        Store10(o + 10, 30, Pack10(Pick3(blue, green, red, out1)));
        Store10(o + 20, 30, Pack10(Pick3(blue, green, red, out2)));
    }
}

// Means of 2x2 neighbours: 16 symbols of each line per register half into eight.
template <class T>
int64_t Scale2Blocks(const uint8_t* l0, const uint8_t* l1, uint8_t* d, int64_t n)
{
    constexpr int64_t kStep = 16 * kHalves<T>;
    const LaneSel order = MakeSel({0, 4, 1, 3, 2, 6, 5, 7});
    int64_t k = 0;
    for (; k + kStep <= n; k += kStep) {
        const uint8_t* a = l0 + k / 8 * 10;
        const uint8_t* b = l1 + k / 8 * 10;
        const T s0 = Add16(Unpack10(Load10<T>(a, 20)), Unpack10(Load10<T>(b, 20)));
        const T s1 = Add16(Unpack10(Load10<T>(a + 10, 20)), Unpack10(Load10<T>(b + 10, 20)));
        Store10(d + k / 16 * 10, 10, Pack10(Srli16<2>(Hadd16(Pick1(s0, order), Pick1(s1, order)))));
    }
    return k;
}

// Means of 4x4 neighbours: 32 symbols of each line per register half into eight.
template <class T>
int64_t Scale4Blocks(uint8_t* const* lines, uint8_t* d, int64_t n)
{
    constexpr int64_t kStep = 32 * kHalves<T>;
    const LaneSel first = MakeSel({0, 4, 2, 6, 1, 3, 5, 7});
    const LaneSel second = MakeSel({0, 4, 2, 3, 1, 5, 6, 7});
    int64_t k = 0;
    for (; k + kStep <= n; k += kStep) {
        T sum[4];
        for (int g = 0; g < 4; ++g) {
            sum[g] = Unpack10(Load10<T>(lines[0] + k / 8 * 10 + 10 * g, 40));
            for (int l = 1; l < 4; ++l)
                sum[g] = Add16(sum[g], Unpack10(Load10<T>(lines[l] + k / 8 * 10 + 10 * g, 40)));
        }
        const T p0 = Hadd16(Pick1(sum[0], first), Pick1(sum[1], first));
        const T p1 = Hadd16(Pick1(sum[2], first), Pick1(sum[3], first));
        Store10(d + k / 32 * 10, 10, Pack10(Srli16<4>(Hadd16(Pick1(p0, second), Pick1(p1, second)))));
    }
    return k;
}

} // namespace
} // namespace Kvapi::PixelConversions::Simd
