// RGB conversions and the 2:1 and 4:1 scalers: the portable kinds and the scalar rests of
// the SIMD kinds.
#include <algorithm>
#include <cmath>

#include "Matrix/PixelConversions/PxCnvBits.h"
#include "Matrix/PixelConversions/PxCnvKernels.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Bits;

namespace {

int32_t Clip10(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, 0, 1023));
}

// Truncation toward zero of a double already rounded to double precision.
int32_t ClipTrunc(double v)
{
    // Values between -1 and 0 go on and truncate to 0 in the cast below. A NaN must not reach that
    // cast, whose result would be undefined.
    if (!(v > -1.0))  // also catches NaN
        return 0;
    // The upper bound is tested before the cast, since converting a double beyond the int32_t
    // range is undefined.
    return v >= 1023.0 ? 1023 : int32_t(v);
}

} // namespace

// YCbCr to RGB -------------------------------------------------------------------------------

RgbPixel YccToRgbOptC(int32_t y, int32_t cb, int32_t cr)
{
    // BT.2020 scaled by 255/219 for luma and 255/224 for chroma, 12 fraction bits.
    const int32_t g = 4769 * y - 767 * cb - 2664 * cr;
    // The offsets take out the black level and the chroma midpoint after the shift. For blue with
    // cb 512, y 64 gives 4796992 >> 12 = 1171, less 1171 is 0, and y 940 gives 2191 - 1171 = 1020.
    return {Clip10(((4769 * y + 8773 * cb) >> 12) - 1171),
            Clip10(((g < 0 ? g + 1 : g) >> 12) + 354),
            Clip10(((4769 * y + 6876 * cr) >> 12) - 934)};
}

// Turns the groups from group up to, not including, groups into two B, G, R pixels each. Both
// count from the start of the line, so a SIMD kernel passes the first group its blocks left over
// and the line's total.
void Uyvy10_Rgb10_Range(const uint8_t* src, uint8_t* dst, int64_t group, int64_t groups)
{
    // A group writes six symbols, 60 bits, so an odd group begins in mid-byte. The SIMD kernels
    // hand over at multiples of four groups, where the output is on a byte boundary: group 4
    // begins at byte 30.
    Packed10Writer out = Writer10(dst, 6 * group);
    for (; group < groups; ++group) {
        const uint64_t s = Load40(src + 5 * group);
        const int32_t cb = Sym(s, 0), cr = Sym(s, 2);
        for (int i = 1; i <= 3; i += 2) {
            const RgbPixel p = YccToRgbOptC(Sym(s, i), cb, cr);
            out.Put(p.b).Put(p.g).Put(p.r);
        }
    }
}

int32_t Uyvy10_Rgb10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 4)
        return 0;
    const double kR = a->m_YccToRgb[0], kGb = a->m_YccToRgb[1], kGr = a->m_YccToRgb[2],
                 kB = a->m_YccToRgb[3];
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], n), dst(a->m_Dst[0].m_Lines[0], n / 4 * 6);
    for (int j = 0; j < n / 4; ++j) {
        // Chroma is centred on 512 and divided by its span of 896, so a neutral pixel adds exactly
        // 0 to each colour.
        const double cb = (int(src.Get(4 * j)) - 512) / 896.0;
        const double cr = (int(src.Get(4 * j + 2)) - 512) / 896.0;
        for (int i = 0; i < 2; ++i) {
            const double y = (int(src.Get(4 * j + 1 + 2 * i)) - 64) / 876.0;
            // Luma code 940 makes y 1.0, which becomes 1020.5 and truncates to 1020. The added 0.5
            // turns ClipTrunc's truncation into rounding to nearest.
            const double b = (y + kB * cb) * 1020.0 + 0.5;
            const double g = (kGr * cr + (y + kGb * cb)) * 1020.0 + 0.5;
            const double r = (y + kR * cr) * 1020.0 + 0.5;
            dst.Set(6 * j + 3 * i, ClipTrunc(b));
            dst.Set(6 * j + 3 * i + 1, ClipTrunc(g));
            dst.Set(6 * j + 3 * i + 2, ClipTrunc(r));
        }
    }
    return 0;
}

int32_t Uyvy10_Rgb10_OptC(const PxCnvKernelArgs* a)
{
    Uyvy10_Rgb10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 0, a->m_Src[0].m_NumSymbols / 4);
    return 0;
}

// RGB to YCbCr: chroma co-sited with the even pixel ---------------------------------------------

void Rgb10_Uyvy10_Range(const int16_t* m, const uint8_t* src, uint8_t* dst, int64_t pair,
                        int64_t pairs)
{
    Packed10Writer out = Writer10(dst, 4 * pair);
    for (; pair < pairs; ++pair) {
        int32_t px[6];
        // Six symbols take 60 bits, so every second pair begins in mid-byte and the symbols are
        // fetched one by one.
        for (int i = 0; i < 6; ++i)
            px[i] = int32_t(Get10(src, 6 * pair + i));
        const int32_t b0 = px[0], g0 = px[1], r0 = px[2];
        // The shift leaves twice the result, so 129 is twice the black level 64 plus 1 for
        // rounding: 0 gives 129 >> 1 = 64, and 1752 gives 1881 >> 1 = 940. Chroma does the same
        // around 512 with 1025.
        const int32_t y0 = Clip10((((m[0] * r0 + m[1] * g0 + m[2] * b0) >> 12) + 129) >> 1);
        const int32_t cb = Clip10((((m[3] * r0 + m[4] * g0 + m[5] * b0) >> 12) + 1025) >> 1);
        const int32_t cr = Clip10((((m[6] * r0 + m[7] * g0 + m[8] * b0) >> 12) + 1025) >> 1);
        const int32_t y1 = Clip10((((m[0] * px[5] + m[1] * px[4] + m[2] * px[3]) >> 12) + 129) >> 1);
        out.Put(uint32_t(cb)).Put(uint32_t(y0)).Put(uint32_t(cr)).Put(uint32_t(y1));
    }
}

int32_t Rgb10_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 6)
        return 0;
    // Three rows, for Y, Cb and Cr, each in the order R, G, B, while the symbols of a pixel lie in
    // the order B, G, R.
    const double* m = a->m_RgbToYcc;
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], n), dst(a->m_Dst[0].m_Lines[0], n / 6 * 4);
    auto luma = [m](double r, double g, double b) {
        return ClipTrunc((m[0] * r + m[1] * g + m[2] * b) * 876.0 + 64.5);
    };
    for (int j = 0; j < n / 6; ++j) {
        double px[6];
        for (int i = 0; i < 6; ++i)
            px[i] = src.Get(6 * j + i) / 1020.0;
        const double b = px[0], g = px[1], r = px[2];
        dst.Set(4 * j, ClipTrunc((m[3] * r + m[4] * g + m[5] * b) * 896.0 + 512.5));
        dst.Set(4 * j + 1, luma(r, g, b));
        dst.Set(4 * j + 2, ClipTrunc((m[6] * r + m[7] * g + m[8] * b) * 896.0 + 512.5));
        dst.Set(4 * j + 3, luma(px[5], px[4], px[3]));
    }
    return 0;
}

int32_t Rgb10_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    Rgb10_Uyvy10_Range(a->m_RgbToYccFix, a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 0,
                       a->m_Src[0].m_NumSymbols / 6);
    return 0;
}

// Scalers: the floor of the mean of 2x2 or 4x4 neighbours, per component ------------------------

void Scale2_Range(const uint8_t* l0, const uint8_t* l1, uint8_t* dst, int64_t g, int64_t groups)
{
    // One step reads eight symbols, 10 bytes, from both lines and writes four symbols, 5 bytes; g
    // counts output groups.
    for (; g < groups; ++g) {
        const uint64_t a0 = Load40(l0 + 10 * g), a1 = Load40(l0 + 10 * g + 5);
        const uint64_t b0 = Load40(l1 + 10 * g), b1 = Load40(l1 + 10 * g + 5);
        auto mean = [&](int i, const uint64_t& x0, int j, const uint64_t& x1, const uint64_t& y0,
                        const uint64_t& y1) {
            // Index i applies to the first word of each line and j to the second. Nothing is added
            // before the shift: 100, 101, 101, 101 sum to 403 and give 100.
            return (Sym(x0, i) + Sym(x1, j) + Sym(y0, i) + Sym(y1, j)) >> 2;
        };
        // Chroma pairs the same symbol of two neighbouring groups, while luma pairs symbols 1 and
        // 3 within one group, since a group holds two lumas but one Cb and one Cr.
        Store40(dst + 5 * g, Pack4(mean(0, a0, 0, a1, b0, b1), mean(1, a0, 3, a0, b0, b0),
                                   mean(2, a0, 2, a1, b0, b1), mean(1, a1, 3, a1, b1, b1)));
    }
}

void Scale4_Range(uint8_t* const* lines, uint8_t* dst, int64_t g, int64_t groups)
{
    for (; g < groups; ++g) {
        uint32_t cb = 0, y0 = 0, cr = 0, y1 = 0;
        for (int l = 0; l < 4; ++l) {
            const uint8_t* s = lines[l] + 20 * g;
            for (int q = 0; q < 4; ++q) {
                const uint64_t v = Load40(s + 5 * q);  // one pixel pair
                cb += Sym(v, 0);
                cr += Sym(v, 2);
                (q < 2 ? y0 : y1) += Sym(v, 1) + Sym(v, 3);
            }
        }
        // Each sum has 16 terms: one Cb or Cr from four groups on four lines, or two lumas from
        // two groups on four lines. One shift by 4 therefore suits all four.
        Store40(dst + 5 * g, Pack4(cb >> 4, y0 >> 4, cr >> 4, y1 >> 4));
    }
}

namespace {

// Calls fn with the source plane, the first destination line and the source's symbol count. The
// plane count comes from the source side alone, so the destination must have as many planes.
template <class Fn>
void ScalerPlanes(const PxCnvKernelArgs* a, Fn fn)
{
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p)
        fn(a->m_Src[p], a->m_Dst[p].m_Lines[0], int64_t(a->m_Src[p].m_NumSymbols));
}

} // namespace

int32_t Uyvy10_Scale2_Ref(const PxCnvKernelArgs* a)
{
    ScalerPlanes(a, [](const PxCnvLines& s, uint8_t* d, int64_t n) {
        // Leaves only this plane; ScalerPlanes still goes on to the next.
        if (n < 8)
            return;
        SymbolPtr10 l0(s.m_Lines[0], int(n)), l1(s.m_Lines[1], int(n)), dst(d, int(n / 2));
        // Output symbol i averages source symbols kFirst[i] and kSecond[i] of both lines: Cb from
        // 0 and 4, Y from 1 and 3, Cr from 2 and 6, the second Y from 5 and 7.
        static constexpr int kFirst[4] = {0, 1, 2, 5}, kSecond[4] = {4, 3, 6, 7};
        for (int g = 0; g < n / 8; ++g)
            for (int i = 0; i < 4; ++i) {
                const int u = 8 * g + kFirst[i], v = 8 * g + kSecond[i];
                dst.Set(4 * g + i, (l0.Get(u) + l0.Get(v) + l1.Get(u) + l1.Get(v)) >> 2);
            }
    });
    return 0;
}

int32_t Uyvy10_Scale2_OptC(const PxCnvKernelArgs* a)
{
    ScalerPlanes(a, [](const PxCnvLines& s, uint8_t* d, int64_t n) {
        Scale2_Range(s.m_Lines[0], s.m_Lines[1], d, 0, n / 8);
    });
    return 0;
}

int32_t Uyvy10_Scale4_Ref(const PxCnvKernelArgs* a)
{
    ScalerPlanes(a, [](const PxCnvLines& s, uint8_t* d, int64_t n) {
        if (n < 16)
            return;
        SymbolPtr10 dst(d, int(n / 4));
        SymbolPtr10 lines[4];
        for (int l = 0; l < 4; ++l)
            lines[l].Attach(s.m_Lines[l], int(n), 10, 10);
        for (int g = 0; g < n / 16; ++g) {
            uint32_t sum[4] = {};
            for (int l = 0; l < 4; ++l)
                for (int k = 0; k < 16; ++k) {
                    const int sym = k % 4;  // Cb, Y, Cr, Y of pixel pair k / 4
                    // The first eight symbols hold the four left pixels, whose luma goes to slot
                    // 1; the right four go to slot 3. Chroma keeps its own slot: k = 9 is a luma
                    // for slot 3, k = 6 a Cr for slot 2.
                    const int slot = sym == 3 ? (k < 8 ? 1 : 3) : sym == 1 ? (k < 8 ? 1 : 3) : sym;
                    sum[slot] += lines[l].Get(16 * g + k);
                }
            for (int i = 0; i < 4; ++i)
                dst.Set(4 * g + i, sum[i] >> 4);
        }
    });
    return 0;
}

int32_t Uyvy10_Scale4_OptC(const PxCnvKernelArgs* a)
{
    ScalerPlanes(a, [](const PxCnvLines& s, uint8_t* d, int64_t n) { Scale4_Range(s.m_Lines, d, 0, n / 16); });
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
