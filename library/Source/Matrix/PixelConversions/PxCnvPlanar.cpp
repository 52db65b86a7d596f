// Planar and two-plane 4:2:2 and 4:2:0 conversions: the portable kinds and the scalar
// rests of the SIMD kinds (which also serve the fused depth forms).
#include "Matrix/PixelConversions/PxCnvBits.h"
#include "Matrix/PixelConversions/PxCnvKernels.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Bits;

namespace {

// Writes samples of one plane from a given index on, at 8, 10 or 16 bits; 10-bit values
// in, the 8-bit form drops the two low bits.
class SampleWriter
{
public:
    // The packed writer is set up for 10 bits alone, as it must track a position inside a byte;
    // the 8-bit and 16-bit forms address by m_Index. A width other than 8 or 10 is written as
    // 16-bit.
    SampleWriter(uint8_t* line, int bits, int64_t first)
        : m_Line(line), m_Bits(bits), m_Index(first)
    {
        if (bits == 10)
            m_W10 = Writer10(line, first);
    }
    void Put(uint32_t v)
    {
        if (m_Bits == 10)
            m_W10.Put(v);
        else if (m_Bits == 8)
            m_Line[m_Index] = uint8_t(v >> 2);
        else
            Put16(m_Line, m_Index, v);
        ++m_Index;
    }

private:
    uint8_t* m_Line;
    int m_Bits;
    int64_t m_Index;
    Packed10Writer m_W10{};
};

// Sample k of a plane at 8, 10 or 16 bits, as a 10-bit value (16-bit: bits 0-9).
uint32_t GetSample(const uint8_t* line, int bits, int64_t k)
{
    // An 8-bit sample is scaled by 4, so 255 becomes 1020 and not 1023. SampleWriter's shift by 2
    // gives the same 255 back.
    if (bits == 10)
        return Get10(line, k);
    if (bits == 8)
        return uint32_t(line[k]) << 2;
    return Get16(line, k) & 0x3FF;
}

} // namespace

// UYVY to planes ---------------------------------------------------------------------------

void UyvyToPlanes_Range(const uint8_t* src, uint8_t* const* dst, int planes, int bits,
                        int64_t pair, int64_t pairs)
{
    // pair counts pixel pairs of four symbols, or five source bytes. Only three 10-bit planes have
    // a group loop here; the other forms go through the writers below.
    if (planes == 3 && bits == 10) {
        // Four pairs are needed because a chroma plane gains one sample per pair, and four samples
        // make a whole five-byte group.
        for (; (pair & 3) == 0 && pair + 4 <= pairs; pair += 4) {  // 20 bytes in, 10 + 5 + 5 out
            const uint8_t* s = src + 5 * pair;
            uint64_t g[4];
            for (int i = 0; i < 4; ++i)
                g[i] = Load40(s + 5 * i);
            // The product is formed before the division, which is exact as pair is a multiple of
            // 4: pair = 4 gives byte 10 in the luma plane and byte 5 in the chroma planes.
            Store40(dst[0] + 5 * pair / 2, Pack4(Sym(g[0], 1), Sym(g[0], 3), Sym(g[1], 1), Sym(g[1], 3)));
            Store40(dst[0] + 5 * pair / 2 + 5, Pack4(Sym(g[2], 1), Sym(g[2], 3), Sym(g[3], 1), Sym(g[3], 3)));
            Store40(dst[1] + 5 * pair / 4, Pack4(Sym(g[0], 0), Sym(g[1], 0), Sym(g[2], 0), Sym(g[3], 0)));
            Store40(dst[2] + 5 * pair / 4, Pack4(Sym(g[0], 2), Sym(g[1], 2), Sym(g[2], 2), Sym(g[3], 2)));
        }
    }
    // Leaves before any writer is positioned when the group loop, or the SIMD kernel before it,
    // has consumed the line.
    if (pair >= pairs)
        return;
    // The luma plane holds two samples per pair, so it starts at twice the chroma index.
    SampleWriter y(dst[0], bits, 2 * pair);
    if (planes == 3) {
        SampleWriter cb(dst[1], bits, pair), cr(dst[2], bits, pair);
        for (; pair < pairs; ++pair) {
            const uint64_t g = Load40(src + 5 * pair);
            cb.Put(Sym(g, 0));
            y.Put(Sym(g, 1));
            cr.Put(Sym(g, 2));
            y.Put(Sym(g, 3));
        }
        return;
    }
    // With two planes the chroma samples share one line and advance at the same rate as luma.
    SampleWriter c(dst[1], bits, 2 * pair);  // Cb first
    for (; pair < pairs; ++pair) {
        const uint64_t g = Load40(src + 5 * pair);
        c.Put(Sym(g, 0));
        y.Put(Sym(g, 1));
        c.Put(Sym(g, 2));
        y.Put(Sym(g, 3));
    }
}

// Symbol pairs q: chroma[q] = s[2q], Y[q] = s[2q + 1].
void UyvyToP2_10_Range(const uint8_t* src, uint8_t* y, uint8_t* c, int64_t q, int64_t end)
{
    // q counts luma samples, each with one chroma sample beside it. Four of them read ten bytes
    // and write five to both planes, so q = 4 reads at byte 10 and writes at byte 5.
    for (; (q & 3) == 0 && q + 4 <= end; q += 4) {
        const uint64_t g0 = Load40(src + q / 2 * 5), g1 = Load40(src + q / 2 * 5 + 5);
        Store40(y + q / 4 * 5, Pack4(Sym(g0, 1), Sym(g0, 3), Sym(g1, 1), Sym(g1, 3)));
        Store40(c + q / 4 * 5, Pack4(Sym(g0, 0), Sym(g0, 2), Sym(g1, 0), Sym(g1, 2)));
    }
    // The writers start where the group loop stopped, or at the original q if that was not a
    // multiple of 4.
    Packed10Writer wy = Writer10(y, q), wc = Writer10(c, q);
    for (; q < end; ++q) {
        wc.Put(Get10(src, 2 * q));
        wy.Put(Get10(src, 2 * q + 1));
    }
}

int32_t Uyvy10_Yuv422P10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    // Fewer than four symbols hold no complete pixel pair. Above that, n / 4 ignores a trailing
    // part pair: n = 10 converts two pairs.
    if (n < 4)
        return 0;
    SymbolPtr10 s(a->m_Src[0].m_Lines[0], n), y(a->m_Dst[0].m_Lines[0], n / 2);
    SymbolPtr10 cb(a->m_Dst[1].m_Lines[0], n / 4), cr(a->m_Dst[2].m_Lines[0], n / 4);
    for (int p = 0; p < n / 4; ++p) {
        cb.Set(p, s.Get(4 * p));
        y.Set(2 * p, s.Get(4 * p + 1));
        cr.Set(p, s.Get(4 * p + 2));
        y.Set(2 * p + 1, s.Get(4 * p + 3));
    }
    return 0;
}

int32_t Uyvy10_Yuv422P10_OptC(const PxCnvKernelArgs* a)
{
    // Gathers the first line of each plane into the pointer array that the range routine shares
    // with other plane layouts.
    uint8_t* const dst[3] = {a->m_Dst[0].m_Lines[0], a->m_Dst[1].m_Lines[0], a->m_Dst[2].m_Lines[0]};
    UyvyToPlanes_Range(a->m_Src[0].m_Lines[0], dst, 3, 10, 0, a->m_Src[0].m_NumSymbols / 4);
    return 0;
}

int32_t Uyvy10_Yuv422P2_10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 4)
        return 0;
    SymbolPtr10 s(a->m_Src[0].m_Lines[0], n), y(a->m_Dst[0].m_Lines[0], n / 2);
    SymbolPtr10 c(a->m_Dst[1].m_Lines[0], n / 2);
    for (int p = 0; p < n / 4; ++p) {
        // Even chroma positions take Cb (symbol 4p) and odd ones Cr (symbol 4p + 2), the two-plane
        // counterpart of the separate views in the three-plane kind.
        c.Set(2 * p, s.Get(4 * p));
        y.Set(2 * p, s.Get(4 * p + 1));
        c.Set(2 * p + 1, s.Get(4 * p + 2));
        y.Set(2 * p + 1, s.Get(4 * p + 3));
    }
    return 0;
}

int32_t Uyvy10_Yuv422P2_10_OptC(const PxCnvKernelArgs* a)
{
    // The end is given in symbol pairs, half the symbol count, not in pixel pairs as for
    // UyvyToPlanes_Range.
    UyvyToP2_10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], a->m_Dst[1].m_Lines[0], 0,
                      a->m_Src[0].m_NumSymbols / 2);
    return 0;
}

// Planes to UYVY: units are pixel pairs from three planes, pixels from two -----------------

void PlanesToUyvy_Range(uint8_t* const* src, int planes, int bits, uint8_t* dst, int64_t u,
                        int64_t end)
{
    if (bits == 10 && planes == 3) {
        // u = 4 reads luma at byte 10 and chroma at byte 5, and writes at byte 20. The test on u
        // keeps these offsets on group boundaries.
        for (; (u & 3) == 0 && u + 4 <= end; u += 4) {  // 10 + 5 + 5 bytes in, 20 out
            const uint64_t y0 = Load40(src[0] + u / 2 * 5), y1 = Load40(src[0] + u / 2 * 5 + 5);
            const uint64_t cb = Load40(src[1] + u / 4 * 5), cr = Load40(src[2] + u / 4 * 5);
            uint8_t* d = dst + 5 * u;
            Store40(d, Pack4(Sym(cb, 0), Sym(y0, 0), Sym(cr, 0), Sym(y0, 1)));
            Store40(d + 5, Pack4(Sym(cb, 1), Sym(y0, 2), Sym(cr, 1), Sym(y0, 3)));
            Store40(d + 10, Pack4(Sym(cb, 2), Sym(y1, 0), Sym(cr, 2), Sym(y1, 1)));
            Store40(d + 15, Pack4(Sym(cb, 3), Sym(y1, 2), Sym(cr, 3), Sym(y1, 3)));
        }
    } else if (bits == 10) {
        // With two planes a unit is half as large, so u = 4 reads both planes at byte 5 and writes
        // at byte 10.
        for (; (u & 3) == 0 && u + 4 <= end; u += 4) {  // 5 + 5 bytes in, 10 out
            const uint64_t y = Load40(src[0] + u / 4 * 5), c = Load40(src[1] + u / 4 * 5);
            Store40(dst + u / 2 * 5, Pack4(Sym(c, 0), Sym(y, 0), Sym(c, 1), Sym(y, 1)));
            Store40(dst + u / 2 * 5 + 5, Pack4(Sym(c, 2), Sym(y, 2), Sym(c, 3), Sym(y, 3)));
        }
    }
    // A unit makes four symbols from three planes but two from two planes, hence the two start
    // positions. For 8-bit and 16-bit planes this loop does the whole range.
    Packed10Writer w = Writer10(dst, planes == 3 ? 4 * u : 2 * u);
    for (; u < end; ++u) {
        // Two planes need no test for Cb or Cr: the chroma line already alternates them, so even u
        // yields Cb, Y and odd u yields Cr, Y.
        if (planes == 3)
            w.Put(GetSample(src[1], bits, u))
                .Put(GetSample(src[0], bits, 2 * u))
                .Put(GetSample(src[2], bits, u))
                .Put(GetSample(src[0], bits, 2 * u + 1));
        else
            w.Put(GetSample(src[1], bits, u)).Put(GetSample(src[0], bits, u));
    }
}

int32_t Yuv422P10_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    // n is the luma count. An odd last sample has no complete chroma pair and is dropped: n = 5
    // writes eight symbols.
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 2)
        return 0;
    SymbolPtr10 y(a->m_Src[0].m_Lines[0], n), cb(a->m_Src[1].m_Lines[0], n / 2);
    SymbolPtr10 cr(a->m_Src[2].m_Lines[0], n / 2), d(a->m_Dst[0].m_Lines[0], n / 2 * 4);
    for (int p = 0; p < n / 2; ++p) {
        d.Set(4 * p, cb.Get(p));
        d.Set(4 * p + 1, y.Get(2 * p));
        d.Set(4 * p + 2, cr.Get(p));
        d.Set(4 * p + 3, y.Get(2 * p + 1));
    }
    return 0;
}

int32_t Yuv422P10_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    uint8_t* const src[3] = {a->m_Src[0].m_Lines[0], a->m_Src[1].m_Lines[0], a->m_Src[2].m_Lines[0]};
    // Half the luma count, because the unit for three planes is a pixel pair.
    PlanesToUyvy_Range(src, 3, 10, a->m_Dst[0].m_Lines[0], 0, a->m_Src[0].m_NumSymbols / 2);
    return 0;
}

int32_t Yuv422P2_10_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 1)
        return 0;
    SymbolPtr10 y(a->m_Src[0].m_Lines[0], n), c(a->m_Src[1].m_Lines[0], n);
    SymbolPtr10 d(a->m_Dst[0].m_Lines[0], 2 * n);
    // Works pixel by pixel, so an odd n is also converted; its last chroma sample is then a Cb
    // without its Cr.
    for (int i = 0; i < n; ++i) {
        d.Set(2 * i, c.Get(i));
        d.Set(2 * i + 1, y.Get(i));
    }
    return 0;
}

int32_t Yuv422P2_10_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    uint8_t* const src[2] = {a->m_Src[0].m_Lines[0], a->m_Src[1].m_Lines[0]};
    // The luma count is passed unhalved, as the unit for two planes is a single pixel.
    PlanesToUyvy_Range(src, 2, 10, a->m_Dst[0].m_Lines[0], 0, a->m_Src[0].m_NumSymbols);
    return 0;
}

// 4:2:0: two UYVY lines and one chroma line; chroma is the mean of the pair, rounded down --

void UyvyTo420_Range(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* c,
                     int bits, int64_t pair, int64_t pairs)
{
    if (bits == 10) {
        // Two pixel pairs are eight symbols per line and give four samples to each of the three
        // outputs, a whole five-byte group. With pair = 2 the outputs are at byte 5.
        for (; (pair & 1) == 0 && pair + 2 <= pairs; pair += 2) {  // 10 bytes of each line
            const uint64_t a0 = Load40(a + 5 * pair), a1 = Load40(a + 5 * pair + 5);
            const uint64_t b0 = Load40(b + 5 * pair), b1 = Load40(b + 5 * pair + 5);
            Store40(ya + 5 * pair / 2, Pack4(Sym(a0, 1), Sym(a0, 3), Sym(a1, 1), Sym(a1, 3)));
            Store40(yb + 5 * pair / 2, Pack4(Sym(b0, 1), Sym(b0, 3), Sym(b1, 1), Sym(b1, 3)));
            // The sum needs 11 bits, so it is halved before packing: 513 and 512 add to 1025 and
            // store 512.
            Store40(c + 5 * pair / 2,
                    Pack4((Sym(a0, 0) + Sym(b0, 0)) >> 1, (Sym(a0, 2) + Sym(b0, 2)) >> 1,
                          (Sym(a1, 0) + Sym(b1, 0)) >> 1, (Sym(a1, 2) + Sym(b1, 2)) >> 1));
        }
    }
    // The three outputs advance together, two samples per pair: the chroma line holds Cb and Cr
    // for each pair, as many samples as one luma line.
    SampleWriter wa(ya, bits, 2 * pair), wb(yb, bits, 2 * pair), wc(c, bits, 2 * pair);
    for (; pair < pairs; ++pair) {
        const uint64_t ga = Load40(a + 5 * pair), gb = Load40(b + 5 * pair);
        wa.Put(Sym(ga, 1));
        wa.Put(Sym(ga, 3));
        wb.Put(Sym(gb, 1));
        wb.Put(Sym(gb, 3));
        // The 8-bit form is the 10-bit mean with its two low bits dropped.
        wc.Put((Sym(ga, 0) + Sym(gb, 0)) >> 1);
        // Dropping bits before averaging would differ: 515 and 517 have the mean 516, stored in 8
        // bits as 129, while 128 and 129 would average to 128.
        wc.Put((Sym(ga, 2) + Sym(gb, 2)) >> 1);
    }
}

void From420_Range(const uint8_t* ya, const uint8_t* yb, const uint8_t* c, int bits, uint8_t* a,
                   uint8_t* b, int64_t i, int64_t end)
{
    if (bits == 10) {
        // i counts pixels. Four of them read one five-byte group from both luma lines and the
        // chroma line, and write ten bytes to both outputs.
        for (; (i & 3) == 0 && i + 4 <= end; i += 4) {
            const uint64_t gy0 = Load40(ya + i / 4 * 5), gy1 = Load40(yb + i / 4 * 5);
            const uint64_t gc = Load40(c + i / 4 * 5);
            uint8_t* da = a + i / 2 * 5;
            uint8_t* db = b + i / 2 * 5;
            // Both output lines take their chroma from the same gc; it is repeated vertically, not
            // interpolated.
            Store40(da, Pack4(Sym(gc, 0), Sym(gy0, 0), Sym(gc, 1), Sym(gy0, 1)));
            Store40(da + 5, Pack4(Sym(gc, 2), Sym(gy0, 2), Sym(gc, 3), Sym(gy0, 3)));
            Store40(db, Pack4(Sym(gc, 0), Sym(gy1, 0), Sym(gc, 1), Sym(gy1, 1)));
            Store40(db + 5, Pack4(Sym(gc, 2), Sym(gy1, 2), Sym(gc, 3), Sym(gy1, 3)));
        }
    }
    Packed10Writer wa = Writer10(a, 2 * i), wb = Writer10(b, 2 * i);
    for (; i < end; ++i) {
        // Read once and written to both lines. The sample is widened to 10 bits first, as the
        // output is packed 10-bit whatever the plane width.
        const uint32_t ch = GetSample(c, bits, i);
        wa.Put(ch).Put(GetSample(ya, bits, i));
        wb.Put(ch).Put(GetSample(yb, bits, i));
    }
}

int32_t Uyvy10_Yuv420P2_10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 4)
        return 0;
    SymbolPtr10 sa(a->m_Src[0].m_Lines[0], n), sb(a->m_Src[0].m_Lines[1], n);
    SymbolPtr10 ya(a->m_Dst[0].m_Lines[0], n / 2), yb(a->m_Dst[0].m_Lines[1], n / 2);
    SymbolPtr10 c(a->m_Dst[1].m_Lines[0], n / 2);
    for (int p = 0; p < n / 4; ++p) {
        ya.Set(2 * p, sa.Get(4 * p + 1));
        ya.Set(2 * p + 1, sa.Get(4 * p + 3));
        yb.Set(2 * p, sb.Get(4 * p + 1));
        yb.Set(2 * p + 1, sb.Get(4 * p + 3));
        // Cb is averaged between the two lines at the same pixel pair, not along the line. For p =
        // 1 that is symbol 4 of both lines, stored at chroma position 2.
        c.Set(2 * p, (sa.Get(4 * p) + sb.Get(4 * p)) >> 1);
        c.Set(2 * p + 1, (sa.Get(4 * p + 2) + sb.Get(4 * p + 2)) >> 1);
    }
    return 0;
}

int32_t Uyvy10_Yuv420P2_10_OptC(const PxCnvKernelArgs* a)
{
    // The count describes one source line and is divided by the four symbols of a pixel pair; the
    // second line must be equally long.
    UyvyTo420_Range(a->m_Src[0].m_Lines[0], a->m_Src[0].m_Lines[1], a->m_Dst[0].m_Lines[0],
                    a->m_Dst[0].m_Lines[1], a->m_Dst[1].m_Lines[0], 10, 0, a->m_Src[0].m_NumSymbols / 4);
    return 0;
}

int32_t Yuv420P2_10_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    // n is the luma count of one line, and the chroma line must hold as many samples. Both
    // destination lines receive 2n symbols.
    const int n = a->m_Src[0].m_NumSymbols;
    if (n < 1)
        return 0;
    SymbolPtr10 ya(a->m_Src[0].m_Lines[0], n), yb(a->m_Src[0].m_Lines[1], n);
    SymbolPtr10 c(a->m_Src[1].m_Lines[0], n);
    SymbolPtr10 da(a->m_Dst[0].m_Lines[0], 2 * n), db(a->m_Dst[0].m_Lines[1], 2 * n);
    for (int i = 0; i < n; ++i) {
        da.Set(2 * i, c.Get(i));
        da.Set(2 * i + 1, ya.Get(i));
        db.Set(2 * i, c.Get(i));
        db.Set(2 * i + 1, yb.Get(i));
    }
    return 0;
}

int32_t Yuv420P2_10_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    // The end is the luma count itself, since From420_Range advances by single pixels while
    // UyvyTo420_Range advances by pairs.
    From420_Range(a->m_Src[0].m_Lines[0], a->m_Src[0].m_Lines[1], a->m_Src[1].m_Lines[0], 10,
                  a->m_Dst[0].m_Lines[0], a->m_Dst[0].m_Lines[1], 0, a->m_Src[0].m_NumSymbols);
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
