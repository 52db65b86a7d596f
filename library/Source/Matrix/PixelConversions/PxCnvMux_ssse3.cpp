// Quad-link 4K multiplexing, SSSE3: packed or 16-bit multiplexed lines, moved eight lanes
// at a time with word interleaves.
#include "Matrix/PixelConversions/PxCnvKernels.h"
#include "Matrix/PixelConversions/PxCnvSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Simd;

namespace {

// Eight multiplexed symbols: ten packed bytes or eight words.
template <bool Mux16> V1 LoadMux(const uint8_t* mux, int64_t group)
{
    // A group starts at byte 16 * group or 10 * group. Eight 10-bit symbols fill exactly ten
    // bytes, so packed groups also begin on a byte boundary.
    return Mux16 ? LoadSamples<V1, 16>(mux + 16 * group, 0) : Unpack10(Load10<V1>(mux + 10 * group, 0));
}
template <bool Mux16> void StoreMux(uint8_t* mux, int64_t group, V1 v)
{
    if (Mux16)
        Store16(mux + 16 * group, 0, v);
    else
        Store10(mux + 10 * group, 0, Pack10(v));
}

// Per 32 multiplexed symbols: symbol m goes to link entry (3, 1, 2, 0)[m % 4] as its
// symbol m / 4. Entry r of the interleaved result holds the symbols with m % 4 == r.
template <bool Mux16> int32_t Demux4k(const PxCnvKernelArgs* a)
{
    // A granule is eight multiplexed symbols, two for each link. The division drops a trailing
    // part granule, whose symbols are not converted.
    const int64_t granules = a->m_Src[0].m_NumSymbols / 8;
    const uint8_t* mux = a->m_Src[0].m_Lines[0];
    uint8_t* const* links = a->m_Dst[0].m_Lines;
    int64_t g = 0;
    // Four granules are the smallest step that fills one eight-lane register per link, hence one
    // ten-byte store.
    for (; g + 4 <= granules; g += 4) {
        const V1 l0 = LoadMux<Mux16>(mux, g), l1 = LoadMux<Mux16>(mux, g + 1);
        const V1 l2 = LoadMux<Mux16>(mux, g + 2), l3 = LoadMux<Mux16>(mux, g + 3);
        // Two rounds of interleaving sort the symbols by m % 4. With l0 = 0-7 and l1 = 8-15, a01
        // is 0, 8, 1, 9, 2, 10, 3, 11 and b01 is 4, 12, 5, 13, 6, 14, 7, 15, so e becomes 0, 4, 8,
        // 12, 1, 5, 9, 13 and f holds remainders 2 and 3 in the same way.
        const V1 a01 = Unlo16(l0, l1), b01 = Unhi16(l0, l1), a23 = Unlo16(l2, l3), b23 = Unhi16(l2, l3);
        const V1 e = Unlo16(a01, b01), f = Unhi16(a01, b01), h = Unlo16(a23, b23), k = Unhi16(a23, b23);
        const int64_t out = g / 4 * 10;
        // The low halves of e and h join to 0, 4, ... 28, remainder 0, which belongs to entry 3.
        // The stores run in remainder order, not in link order.
        Store10(links[3] + out, 0, Pack10(Unlo64(e, h)));
        Store10(links[1] + out, 0, Pack10(Unhi64(e, h)));
        Store10(links[2] + out, 0, Pack10(Unlo64(f, k)));
        Store10(links[0] + out, 0, Pack10(Unhi64(f, k)));
    }
    // At most three granules remain; the scalar routine continues at the same g and returns at
    // once when none are left.
    Demux4k_Range(mux, Mux16, links, g, granules);
    return 0;
}

template <bool Mux16> int32_t Mux4k(const PxCnvKernelArgs* a)
{
    const int64_t granules = a->m_Dst[0].m_NumSymbols / 8;
    uint8_t* const* links = a->m_Src[0].m_Lines;
    uint8_t* mux = a->m_Dst[0].m_Lines[0];
    int64_t g = 0;
    for (; g + 4 <= granules; g += 4) {
        const int64_t in = g / 4 * 10;
        // r0 to r3 are numbered by the remainder m % 4 they supply, which is why the entries are
        // read in the order 3, 1, 2, 0.
        const V1 r0 = Unpack10(Load10<V1>(links[3] + in, 0)), r1 = Unpack10(Load10<V1>(links[1] + in, 0));
        const V1 r2 = Unpack10(Load10<V1>(links[2] + in, 0)), r3 = Unpack10(Load10<V1>(links[0] + in, 0));
        const V1 e = Unlo64(r0, r1), h = Unhi64(r0, r1), f = Unlo64(r2, r3), k = Unhi64(r2, r3);
        // Even and odd lanes undo the interleave: e = 0, 4, 8, 12, 1, 5, 9, 13 and f = 2, 6, 10,
        // 14, 3, 7, 11, 15 give a01 = 0, 8, 1, 9, 2, 10, 3, 11, and its even lanes followed by
        // those of b01 are 0 to 7 in order.
        const V1 a01 = EvenLanes(e, f), b01 = OddLanes(e, f), a23 = EvenLanes(h, k), b23 = OddLanes(h, k);
        StoreMux<Mux16>(mux, g, EvenLanes(a01, b01));
        StoreMux<Mux16>(mux, g + 1, OddLanes(a01, b01));
        StoreMux<Mux16>(mux, g + 2, EvenLanes(a23, b23));
        StoreMux<Mux16>(mux, g + 3, OddLanes(a23, b23));
    }
    Mux4k_Range(links, mux, Mux16, g, granules);
    return 0;
}

// 2SI, per 16 multiplexed symbols: picture line 0 takes m = 3, 7, 11, 15, 1, 5, 9, 13 and
// line 1 takes m = 2, 6, 10, 14, 0, 4, 8, 12.
template <bool Mux16> int32_t Demux4k2si(const PxCnvKernelArgs* a)
{
    const int64_t blocks = a->m_Src[0].m_NumSymbols / 16;
    const uint8_t* mux = a->m_Src[0].m_Lines[0];
    uint8_t* const* lines = a->m_Dst[0].m_Lines;
    const LaneSel line0 = MakeSel({3, 7, 11, 15, 1, 5, 9, 13});
    const LaneSel line1 = MakeSel({2, 6, 10, 14, 0, 4, 8, 12});
    int64_t b = 0;
    // A block is two full groups in and one ten-byte group out per line, so no scalar rest is
    // needed.
    for (; b < blocks; ++b) {
        const V1 m0 = LoadMux<Mux16>(mux, 2 * b), m1 = LoadMux<Mux16>(mux, 2 * b + 1);
        Store10(lines[0] + 10 * b, 0, Pack10(Pick2(m0, m1, line0)));
        Store10(lines[1] + 10 * b, 0, Pack10(Pick2(m0, m1, line1)));
    }
    return 0;
}

template <bool Mux16> int32_t Mux4k2si(const PxCnvKernelArgs* a)
{
    const int64_t blocks = a->m_Dst[0].m_NumSymbols / 16;
    uint8_t* const* lines = a->m_Src[0].m_Lines;
    uint8_t* mux = a->m_Dst[0].m_Lines[0];
    // Registers 0 and 1: the eight symbols of picture line 0 and of line 1.
    const LaneSel first = MakeSel({12, 4, 8, 0, 13, 5, 9, 1});
    const LaneSel second = MakeSel({14, 6, 10, 2, 15, 7, 11, 3});
    for (int64_t b = 0; b < blocks; ++b) {
        const V1 p0 = Unpack10(Load10<V1>(lines[0] + 10 * b, 0));
        const V1 p1 = Unpack10(Load10<V1>(lines[1] + 10 * b, 0));
        StoreMux<Mux16>(mux, 2 * b, Pick2(p0, p1, first));
        StoreMux<Mux16>(mux, 2 * b + 1, Pick2(p0, p1, second));
    }
    return 0;
}

} // namespace

// The template argument gives the width of the multiplexed side alone; the link or picture lines
// stay packed 10-bit in both forms.
int32_t Demux4k_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Demux4k<false>(a); }
int32_t Demux4k_Uyvy16_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Demux4k<true>(a); }
int32_t Mux4k_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Mux4k<false>(a); }
int32_t Mux4k_Uyvy10_Uyvy16_Ssse3(const PxCnvKernelArgs* a) { return Mux4k<true>(a); }
int32_t Demux4k2si_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Demux4k2si<false>(a); }
int32_t Demux4k2si_Uyvy16_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Demux4k2si<true>(a); }
int32_t Mux4k2si_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Mux4k2si<false>(a); }
int32_t Mux4k2si_Uyvy10_Uyvy16_Ssse3(const PxCnvKernelArgs* a) { return Mux4k2si<true>(a); }

} // namespace Kvapi::PixelConversions::Kernels
