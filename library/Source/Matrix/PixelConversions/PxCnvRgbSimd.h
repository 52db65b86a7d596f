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

// Four 30-bit words (one pixel each: B, G, R at bits 0, 10, 20) of each half as the 15
// bytes of their packed stream, a zero sixteenth byte after them: with the words paired
// into two 60-bit fields, the second field's low four bits finish byte 7.
template <class T> T PackWords30(T w)
{
    const T low32 = Bc<T>(_mm_set1_epi64x(0xFFFFFFFF));
    const T high34 = Bc<T>(_mm_set1_epi64x(int64_t(0xFFFFFFFFC0000000ull)));
    const T first = Bc<T>(_mm_set_epi64x(0, -1));
    const T e = Or(And(w, low32), And(Srli64<2>(w), high34));
    const T lo = Or(e, Srli128Bytes8(Slli64<60>(e)));
    return Or(And(lo, first), AndNot(first, Srli64<4>(e)));
}

// B, G, R lanes of pixels 0-3 (low) or 4-7 (high) as 30-bit words.
template <class T, bool High> T Words30(T b, T g, T r)
{
    const T bg = High ? Unhi16(b, g) : Unlo16(b, g);
    const T rz = High ? Unhi16(r, Zero(r)) : Unlo16(r, Zero(r));
    return Or(Madd16(bg, Bc<T>(_mm_set1_epi32(1 << 26 | 1))), Slli32<20>(rz));
}

// 30 bytes of one block; the last block of a line without a rest after it ends exactly
// there, every other may spill its zero sixteenth byte onto what comes next.
inline void StoreRgbBlock(uint8_t* o, V1 p0, V1 p1, bool exactEnd)
{
    _mm_storeu_si128(reinterpret_cast<V1*>(o), p0);
    if (!exactEnd) {
        _mm_storeu_si128(reinterpret_cast<V1*>(o + 15), p1);
        return;
    }
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<V1*>(bytes), p1);
    std::memcpy(o + 15, bytes, 15);
}
#ifdef __AVX2__
inline void StoreRgbBlock(uint8_t* o, V2 p0, V2 p1, bool exactEnd)
{
    StoreRgbBlock(o, _mm256_castsi256_si128(p0), _mm256_castsi256_si128(p1), false);
    StoreRgbBlock(o + 30, _mm256_extracti128_si256(p0, 1), _mm256_extracti128_si256(p1, 1), exactEnd);
}
#endif

// YCbCr to RGB: 16 UYVY symbols (eight pixels) per register half, `blocks` half-blocks;
// exactEnd when nothing of the line follows the last block.
template <class T>
void YccToRgbBlocks(const PxCnvKernelArgs* a, int64_t blocks, bool exactEnd)
{
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const int16_t* f = a->m_YccToRgbFix;
    const T gain = Set16<T>(f[0]), cR = Set16<T>(f[1]), oR = Set16<T>(f[2]), cGb = Set16<T>(f[3]);
    const T cGr = Set16<T>(f[4]), oG = Set16<T>(f[5]), cB = Set16<T>(f[6]), oB = Set16<T>(f[7]);
    // The chroma of each pixel pair to both pixels.
    const LaneSel cbSel = MakeSel({0, 0, 2, 2, 4, 4, 6, 6}), crSel = MakeSel({1, 1, 3, 3, 5, 5, 7, 7});
    for (int64_t b = 0; b < blocks; b += kHalves<T>) {
        const T l0 = Unpack10(Load10<T>(s + 20 * b, 20));
        const T l1 = Unpack10(Load10<T>(s + 20 * b + 10, 20));
        const T c = EvenLanes(l0, l1);
        const T y = Mulhu16(Slli16<4>(OddLanes(l0, l1)), gain);
        const T cb = Slli16<4>(Pick1(c, cbSel)), cr = Slli16<4>(Pick1(c, crSel));
        const T red = Clip10(Srai16<1>(Add16(Add16(y, Mulhi16(cr, cR)), oR)));
        const T green = Clip10(Srai16<1>(Add16(Add16(y, Mulhi16(cb, cGb)), Add16(Mulhi16(cr, cGr), oG))));
        const T blue = Clip10(Srai16<1>(Add16(Add16(y, Mulhi16(cb, cB)), oB)));
        StoreRgbBlock(d + 30 * b, PackWords30(Words30<T, false>(blue, green, red)),
                      PackWords30(Words30<T, true>(blue, green, red)), exactEnd && b + kHalves<T> >= blocks);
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
