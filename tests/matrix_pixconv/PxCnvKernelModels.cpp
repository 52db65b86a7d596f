/*
 * Computes the output that each pixel conversion kernel is expected to produce, and lists the
 * conversions with the plane layouts to try them on. A case joins a conversion id, a function that
 * turns a symbol count and phase into a Shape, and a model that writes the expected lines. Plain
 * conversions are modelled by their REF kernel, fused ones by two REF kernels with random-filled
 * 10-bit lines between them. The colour conversions are recomputed symbol by symbol, with the
 * formula chosen by implementation type and by position in the line. MakeArgs turns a Shape and
 * its line pointers into kernel arguments, for callers and for the two-step models alike.
 */
#include "PxCnvKernelModels.h"

#include <algorithm>
#include <cmath>

namespace PxCnvTest {

namespace {

// The callers here invoke the result unchecked and ask only for PXCNV_REF, so a conversion named
// in a model must have a REF kernel.
PxCnvKernel Kernel(PxCnvId id, PxCnvImplType kind)
{
    return PxCnvGetConversion(id).GetKernel(kind);
}

// Clamps to the 10-bit range while still 64 bits wide, so the narrowing to int cannot wrap.
int Clip(int64_t v)
{
    return int(std::clamp<int64_t>(v, 0, 1023));
}

// The range is tested before the cast, because converting an out-of-range double to int is
// undefined. Truncation is toward zero: -0.7 gives 0 and 1022.9 gives 1022.
int ClipTrunc(double v)
{
    return v <= -1.0 ? 0 : v >= 1023.0 ? 1023 : int(std::trunc(v));
}

// Floor of a * b / 65536: the high half of a 16 x 16-bit product.
int HighHalf(int a, int b)
{
    // A product of two 16-bit values is exact in a double, and floor rounds negative results down:
    // -1 * 1 gives -1, not 0.
    return int(std::floor(double(a) * double(b) / 65536.0));
}

// A negative symbol count is held at 0; bytes and count keep their defaults unless a case sets
// them afterwards.
Plane P(int bits, int64_t syms, int lines = 1)
{
    return Plane{bits, std::max<int64_t>(syms, 0), lines};
}

// Temporary planes of a shape at 10 bits, filled at random.
struct Temp
{
    // Keeps the planes, line counts and symbol counts of the given shape and changes only the
    // sample width.
    Temp(const std::vector<Plane>& like, std::mt19937& rng)
    {
        for (const Plane& p : like) {
            Plane t = p;
            t.bits = 10;
            // A size set for the original width would be wrong at 10 bits; a negative value makes
            // PlaneBytes derive it again.
            t.bytes = -1;
            planes.push_back(t);
            ptrs.emplace_back();
            for (int l = 0; l < p.lines; ++l) {
                // The 16 extra bytes keep an access slightly past the last symbol inside the
                // buffer.
                store.emplace_back(size_t(PlaneBytes(t)) + 16);
                Fill(store.back().data(), store.back().size(), rng);
                // When store grows, its inner vectors are moved and keep their heap buffers, so
                // the pointers taken here stay valid. A copied Temp would still point into the
                // original's buffers.
                ptrs.back().push_back(store.back().data());
            }
        }
    }
    std::vector<Plane> planes;
    LinePtrs ptrs;
    std::vector<std::vector<uint8_t>> store;
};

// Takes the line pointers back out of kernel arguments, grouped by plane, so that a two-step model
// can pair them with temporary lines.
LinePtrs Ptrs(const PxCnvLines* planes, int n)
{
    LinePtrs out;
    for (int p = 0; p < n; ++p) {
        out.emplace_back();
        // A line count of 0 is read as one line, so the first pointer is taken in any case.
        for (int l = 0; l < std::max(planes[p].m_NumLines, 1); ++l)
            out.back().push_back(planes[p].m_Lines[l]);
    }
    return out;
}

// A depth kernel over every line of every plane, one line per call.
void DepthPerLine(PxCnvId id, const std::vector<Plane>& from, const LinePtrs& src, const LinePtrs& dst)
{
    for (size_t p = 0; p < from.size(); ++p)
        for (int l = 0; l < from[p].lines; ++l) {
            PxCnvKernelArgs a;
            a.m_NumSrc = a.m_NumDst = 1;
            a.m_Src[0].m_Lines[0] = src[p][size_t(l)];
            a.m_Dst[0].m_Lines[0] = dst[p][size_t(l)];
            // A depth step changes the sample width but not the number of symbols, so the source
            // count serves both sides.
            a.m_Src[0].m_NumSymbols = a.m_Dst[0].m_NumSymbols = int32_t(from[p].syms);
            Kernel(id, PXCNV_REF)(&a);
        }
}

using Model = std::function<int32_t(const PxCnvKernelArgs&, const Shape&, PxCnvImplType, std::mt19937&)>;

// Ignores the implementation type: the other kernels of such a conversion are held to the same
// output as REF. The kernel is looked up when the model runs, not when the table is built.
Model Ref(PxCnvId id)
{
    return [id](const PxCnvKernelArgs& a, const Shape&, PxCnvImplType, std::mt19937&) {
        return Kernel(id, PXCNV_REF)(&a);
    };
}

// A layout step on 10-bit lines, then a depth step on its output.
Model LayoutThenDepth(PxCnvId layout, PxCnvId depth)
{
    return [=](const PxCnvKernelArgs& a, const Shape& s, PxCnvImplType, std::mt19937& rng) {
        // Shaped like the destination, since the layout step has already split or joined the
        // planes. For 8-bit planar output from 16 symbols it holds 10-bit lines of 8, 4 and 4
        // symbols, which the depth step then narrows.
        Temp t(s.dst, rng);
        // Only the layout step receives the phase; the depth step starts at the beginning of each
        // temporary line.
        PxCnvKernelArgs first = MakeArgs({s.src, t.planes, s.phase}, Ptrs(a.m_Src, a.m_NumSrc), t.ptrs);
        Kernel(layout, PXCNV_REF)(&first);
        DepthPerLine(depth, t.planes, t.ptrs, Ptrs(a.m_Dst, a.m_NumDst));
        return 0;
    };
}

// A depth step on the source, then a layout step on 10-bit lines.
Model DepthThenLayout(PxCnvId depth, PxCnvId layout)
{
    return [=](const PxCnvKernelArgs& a, const Shape& s, PxCnvImplType, std::mt19937& rng) {
        // Shaped like the source, since here the depth changes first and the planes are rearranged
        // afterwards.
        Temp t(s.src, rng);
        DepthPerLine(depth, s.src, Ptrs(a.m_Src, a.m_NumSrc), t.ptrs);
        PxCnvKernelArgs second = MakeArgs({t.planes, s.dst, s.phase}, t.ptrs, Ptrs(a.m_Dst, a.m_NumDst));
        Kernel(layout, PXCNV_REF)(&second);
        return 0;
    };
}

// The number of four-symbol groups handled by the vector loop; the groups after them use the
// scalar formula. SSSE3 takes 16 symbols a block but needs 21 to start: n = 20 gives 0 groups, 21
// gives 4, 37 gives 8. AVX2 takes 32 and needs 37: 36 gives 0, 37 gives 8, 69 gives 16.
int64_t RgbBlockGroups(PxCnvImplType kind, int64_t n)
{
    if (kind == PXCNV_SSSE3)
        return n > 20 ? 4 * (((n - 21) >> 4) + 1) : 0;
    if (kind == PXCNV_AVX2)
        return n >= 37 ? 8 * (((n - 37) >> 5) + 1) : 0;
    // Any other type has no vector part, so its whole line follows the scalar formula unless it is
    // REF.
    return 0;
}

// Turns each group Cb Y Cr Y into two pixels that share the group's chroma.
int32_t YccToRgbModel(const PxCnvKernelArgs& a, const Shape&, PxCnvImplType kind, std::mt19937&)
{
    const int64_t n = a.m_Src[0].m_NumSymbols;
    const int64_t simdGroups = RgbBlockGroups(kind, n);
    // An incomplete last group is dropped: n = 22 gives 5 groups and leaves the last two symbols
    // unread.
    for (int64_t j = 0; j < n / 4; ++j) {
        const uint8_t* s = a.m_Src[0].m_Lines[0];
        const int cb = int(GetSym(s, 10, 4 * j)), cr = int(GetSym(s, 10, 4 * j + 2));
        for (int i = 0; i < 2; ++i) {
            const int y = int(GetSym(s, 10, 4 * j + 1 + 2 * i));
            // The formulas round differently, so the switch must fall on the right group. With
            // SSSE3 and n = 40 there are 10 groups: 0 to 7 use the vector formula, 8 and 9 the
            // scalar one.
            const Rgb px = kind == PXCNV_REF ? YccToRgbRef(a, y, cb, cr)
                         : j < simdGroups    ? YccToRgbSimd(a, y, cb, cr)
                                             : YccToRgbOptC(y, cb, cr);
            uint8_t* d = a.m_Dst[0].m_Lines[0];
            // Six output symbols a group, as B, G, R twice: the second pixel of group 1 takes its
            // luma from symbol 7 and lands in symbols 9 to 11.
            SetSym(d, 10, 6 * j + 3 * i, uint32_t(px.b));
            SetSym(d, 10, 6 * j + 3 * i + 1, uint32_t(px.g));
            SetSym(d, 10, 6 * j + 3 * i + 2, uint32_t(px.r));
        }
    }
    return 0;
}

int32_t RgbToYccModel(const PxCnvKernelArgs& a, const Shape&, PxCnvImplType kind, std::mt19937&)
{
    const int64_t n = a.m_Src[0].m_NumSymbols;
    // Counts pairs of pixels, six symbols each. A block is 24 symbols, or 4 pairs, and needs 29 to
    // start: n = 28 gives 0, 29 gives 4, 53 gives 8. Types other than SSSE3 get 0 here, so AVX2 is
    // modelled by the scalar formula.
    const int64_t simdPairs = kind == PXCNV_SSSE3 && n > 28 ? 4 * ((n - 29) / 24 + 1) : 0;
    for (int64_t j = 0; j < n / 6; ++j) {
        int px[6];
        for (int i = 0; i < 6; ++i)
            px[i] = int(GetSym(a.m_Src[0].m_Lines[0], 10, 6 * j + i));
        // With SSSE3 and n = 60 there are 10 pairs: 0 to 7 follow the vector formula, 8 and 9 the
        // scalar one.
        const RgbFormula f = kind == PXCNV_REF ? RgbFormula::Ref : j < simdPairs ? RgbFormula::Simd : RgbFormula::OptC;
        const Ycc out = RgbToYcc(a, f, px);
        uint8_t* d = a.m_Dst[0].m_Lines[0];
        SetSym(d, 10, 4 * j, uint32_t(out.cb));
        SetSym(d, 10, 4 * j + 1, uint32_t(out.y0));
        SetSym(d, 10, 4 * j + 2, uint32_t(out.cr));
        SetSym(d, 10, 4 * j + 3, uint32_t(out.y1));
    }
    return 0;
}

// Builds the table. In the shape functions n is the symbol count of the packed source line or,
// where a conversion joins planes, of a luma line; the other counts follow from it by integer
// division.
std::vector<ConvCase> BuildCases()
{
    std::vector<ConvCase> cases;
    auto depth = [](int in, int out) {
        // Two planes of different lengths: each plane's own count drives it.
        return [in, out](int64_t n, int) {
            return Shape{{P(in, n), P(in, n / 2 + 1)}, {P(out, n), P(out, n / 2 + 1)}};
        };
    };
    cases.push_back({PXCNV_BLANK_UYVY10,
                     [](int64_t n, int phase) {
                         Plane d = P(10, n);
                         // The line starts 2 * phase bits into its first byte, so it may need one
                         // byte more: 4 symbols fill 5 bytes at phase 0, but at phase 3 (6 + 40 +
                         // 7) / 8 gives 6.
                         d.bytes = (2 * phase + 10 * n + 7) / 8;
                         return Shape{{}, {d}, phase};
                     },
                     Ref(PXCNV_BLANK_UYVY10), 1, {0, 1, 2, 3}, true});
    cases.push_back({PXCNV_CNV10_16, depth(10, 16), Ref(PXCNV_CNV10_16)});
    cases.push_back({PXCNV_CNV10_8, depth(10, 8), Ref(PXCNV_CNV10_8)});
    cases.push_back({PXCNV_CNV16_10, depth(16, 10), Ref(PXCNV_CNV16_10)});
    cases.push_back({PXCNV_CNV8_10, depth(8, 10), Ref(PXCNV_CNV8_10)});
    cases.push_back({PXCNV_COPY10, depth(10, 10), Ref(PXCNV_COPY10)});
    auto same10 = [](int64_t n, int) { return Shape{{P(10, n)}, {P(10, n)}}; };
    cases.push_back({PXCNV_CNVFULL_Q2SI, same10, Ref(PXCNV_CNVFULL_Q2SI), 8});
    cases.push_back({PXCNV_CNVQ2SI_FULL, same10, Ref(PXCNV_CNVQ2SI_FULL), 8});

    auto demux = [](int muxBits, int links) {
        // The links are lines of a single plane, not planes of their own: 16 symbols over 4 links
        // give 4 lines of 4.
        return [=](int64_t n, int) { return Shape{{P(muxBits, n)}, {P(10, n / links, links)}}; };
    };
    auto mux = [](int muxBits, int links) {
        return [=](int64_t n, int) {
            Shape s{{P(10, n / links, links)}, {P(muxBits, n)}};
            return s;
        };
    };
    cases.push_back({PXCNV_DEMUX4K_UYVY10, demux(10, 4), Ref(PXCNV_DEMUX4K_UYVY10)});
    cases.push_back({PXCNV_DEMUX4K2SI_UYVY10, demux(10, 2), Ref(PXCNV_DEMUX4K2SI_UYVY10)});
    cases.push_back({PXCNV_MUX4K_UYVY10, mux(10, 4), Ref(PXCNV_MUX4K_UYVY10)});
    cases.push_back({PXCNV_MUX4K2SI_UYVY10, mux(10, 2), Ref(PXCNV_MUX4K2SI_UYVY10)});
    // The REF demultiplexer used here works on 10-bit symbols, so 16-bit input is narrowed first;
    // the 16-bit multiplexers below widen last for the same reason.
    cases.push_back({PXCNV_DEMUX4K_UYVY16_UYVY10, demux(16, 4), DepthThenLayout(PXCNV_CNV16_10, PXCNV_DEMUX4K_UYVY10)});
    cases.push_back({PXCNV_DEMUX4K2SI_UYVY16_UYVY10, demux(16, 2), DepthThenLayout(PXCNV_CNV16_10, PXCNV_DEMUX4K2SI_UYVY10)});
    cases.push_back({PXCNV_MUX4K_UYVY10_UYVY16, mux(16, 4), LayoutThenDepth(PXCNV_MUX4K_UYVY10, PXCNV_CNV10_16)});
    cases.push_back({PXCNV_MUX4K2SI_UYVY10_UYVY16, mux(16, 2), LayoutThenDepth(PXCNV_MUX4K2SI_UYVY10, PXCNV_CNV10_16)});

    // Three symbols a pixel become two: n = 12 gives 8. The model works in whole pairs of pixels,
    // so n = 15 leaves room for 10 symbols and only 8 are written.
    ConvCase rgbIn{PXCNV_RGB10_UYVY10, [](int64_t n, int) { return Shape{{P(10, n)}, {P(10, 2 * (n / 3))}}; },
                   RgbToYccModel};
    rgbIn.colour = true;
    cases.push_back(rgbIn);
    // Two symbols a pixel become three: n = 8 gives 12. With n = 22 the line has room for 33,
    // while the model's 5 whole groups write 30.
    ConvCase rgbOut{PXCNV_UYVY10_RGB10, [](int64_t n, int) { return Shape{{P(10, n)}, {P(10, 3 * (n / 2))}}; },
                    YccToRgbModel};
    rgbOut.colour = true;
    cases.push_back(rgbOut);
    // Scaling shrinks both directions: two lines of n symbols give one of n / 2, and the next case
    // takes four lines to one of n / 4.
    cases.push_back({PXCNV_UYVY10_SCALE2, [](int64_t n, int) { return Shape{{P(10, n, 2)}, {P(10, n / 2)}}; },
                     Ref(PXCNV_UYVY10_SCALE2)});
    cases.push_back({PXCNV_UYVY10_SCALE4, [](int64_t n, int) { return Shape{{P(10, n, 4)}, {P(10, n / 4)}}; },
                     Ref(PXCNV_UYVY10_SCALE4)});

    cases.push_back({PXCNV_UYVY10_V210, [](int64_t n, int) { return Shape{{P(10, n)}, {P(kV210, n)}}; },
                     Ref(PXCNV_UYVY10_V210)});
    cases.push_back({PXCNV_V210_UYVY10, [](int64_t n, int) { return Shape{{P(kV210, n)}, {P(10, n)}}; },
                     Ref(PXCNV_V210_UYVY10)});
    cases.push_back({PXCNV_PACK_V210,
                     [](int64_t n, int phase) {
                         Plane d = P(kV210, n + phase);
                         // The plane is sized for the symbols in front of the phase as well, but
                         // the kernel is told only those it writes: n = 6 at phase 2 reserves 8
                         // and passes 6.
                         d.count = n;
                         return Shape{{P(kV210, n)}, {d}, phase};
                     },
                     Ref(PXCNV_PACK_V210), 1, {0, 1, 2}});
    cases.push_back({PXCNV_UNPACK_V210,
                     [](int64_t n, int phase) { return Shape{{P(kV210, n + phase)}, {P(kV210, n)}, phase}; },
                     Ref(PXCNV_UNPACK_V210), 1, {0, 1, 2}});
    cases.push_back({PXCNV_UYVY10_Y10, [](int64_t n, int) { return Shape{{P(10, n)}, {P(10, n / 2)}}; },
                     Ref(PXCNV_UYVY10_Y10)});
    cases.push_back({PXCNV_Y10_UYVY10, [](int64_t n, int) { return Shape{{P(10, n)}, {P(10, 2 * n)}}; },
                     Ref(PXCNV_Y10_UYVY10)});
    auto yuyv = [](int bits) { return [bits](int64_t n, int) { return Shape{{P(10, n)}, {P(bits, n)}}; }; };
    cases.push_back({PXCNV_UYVY10_YUYV10, yuyv(10), Ref(PXCNV_UYVY10_YUYV10)});
    cases.push_back({PXCNV_YUYV10_UYVY10, yuyv(10), Ref(PXCNV_YUYV10_UYVY10)});
    cases.push_back({PXCNV_UYVY10_YUYV8, yuyv(8), LayoutThenDepth(PXCNV_UYVY10_YUYV10, PXCNV_CNV10_8)});
    cases.push_back({PXCNV_UYVY10_YUYV16, yuyv(16), LayoutThenDepth(PXCNV_UYVY10_YUYV10, PXCNV_CNV10_16)});

    // Half the packed symbols are luma and a quarter go to each chroma plane: n = 16 gives 8, 4
    // and 4.
    auto to3 = [](int bits) {
        return [bits](int64_t n, int) { return Shape{{P(10, n)}, {P(bits, n / 2), P(bits, n / 4), P(bits, n / 4)}}; };
    };
    auto to2 = [](int bits) {
        return [bits](int64_t n, int) { return Shape{{P(10, n)}, {P(bits, n / 2), P(bits, n / 2)}}; };
    };
    // In this direction n counts luma, so the packed line is twice as long: 8, 4 and 4 symbols
    // give 16.
    auto from3 = [](int bits) {
        return [bits](int64_t n, int) { return Shape{{P(bits, n), P(bits, n / 2), P(bits, n / 2)}, {P(10, 2 * n)}}; };
    };
    auto from2 = [](int bits) {
        return [bits](int64_t n, int) { return Shape{{P(bits, n), P(bits, n)}, {P(10, 2 * n)}}; };
    };
    // Two packed lines share one chroma line: n = 16 gives two luma lines of 8 and a single line
    // of 8 chroma symbols.
    auto to420 = [](int bits) {
        return [bits](int64_t n, int) { return Shape{{P(10, n, 2)}, {P(bits, n / 2, 2), P(bits, n / 2)}}; };
    };
    auto from420 = [](int bits) {
        return [bits](int64_t n, int) { return Shape{{P(bits, n, 2), P(bits, n)}, {P(10, 2 * n, 2)}}; };
    };
    cases.push_back({PXCNV_UYVY10_YUV422P10, to3(10), Ref(PXCNV_UYVY10_YUV422P10)});
    cases.push_back({PXCNV_UYVY10_YUV422P16, to3(16), LayoutThenDepth(PXCNV_UYVY10_YUV422P10, PXCNV_CNV10_16)});
    cases.push_back({PXCNV_UYVY10_YUV422P8, to3(8), LayoutThenDepth(PXCNV_UYVY10_YUV422P10, PXCNV_CNV10_8)});
    cases.push_back({PXCNV_UYVY10_YUV422P2_10, to2(10), Ref(PXCNV_UYVY10_YUV422P2_10)});
    cases.push_back({PXCNV_UYVY10_YUV422P2_16, to2(16), LayoutThenDepth(PXCNV_UYVY10_YUV422P2_10, PXCNV_CNV10_16)});
    cases.push_back({PXCNV_UYVY10_YUV422P2_8, to2(8), LayoutThenDepth(PXCNV_UYVY10_YUV422P2_10, PXCNV_CNV10_8)});
    cases.push_back({PXCNV_YUV422P10_UYVY10, from3(10), Ref(PXCNV_YUV422P10_UYVY10)});
    cases.push_back({PXCNV_YUV422P8_UYVY10, from3(8), DepthThenLayout(PXCNV_CNV8_10, PXCNV_YUV422P10_UYVY10)});
    cases.push_back({PXCNV_YUV422P16_UYVY10, from3(16), DepthThenLayout(PXCNV_CNV16_10, PXCNV_YUV422P10_UYVY10)});
    cases.push_back({PXCNV_YUV422P2_10_UYVY10, from2(10), Ref(PXCNV_YUV422P2_10_UYVY10)});
    cases.push_back({PXCNV_YUV422P2_8_UYVY10, from2(8), DepthThenLayout(PXCNV_CNV8_10, PXCNV_YUV422P2_10_UYVY10)});
    cases.push_back({PXCNV_YUV422P2_16_UYVY10, from2(16), DepthThenLayout(PXCNV_CNV16_10, PXCNV_YUV422P2_10_UYVY10)});
    cases.push_back({PXCNV_UYVY10_YUV420P2_10, to420(10), Ref(PXCNV_UYVY10_YUV420P2_10)});
    cases.push_back({PXCNV_UYVY10_YUV420P2_8, to420(8), LayoutThenDepth(PXCNV_UYVY10_YUV420P2_10, PXCNV_CNV10_8)});
    cases.push_back({PXCNV_YUV420P2_10_UYVY10, from420(10), Ref(PXCNV_YUV420P2_10_UYVY10)});
    cases.push_back({PXCNV_YUV420P2_8_UYVY10, from420(8), DepthThenLayout(PXCNV_CNV8_10, PXCNV_YUV420P2_10_UYVY10)});
    return cases;
}

} // namespace

// An explicit size wins, even 0; only a negative one is replaced by the size that the width and
// symbol count require.
int64_t PlaneBytes(const Plane& p)
{
    return p.bytes >= 0 ? p.bytes : LineBytes(p.bits, p.syms);
}

// Both pointer lists must follow the shape: one entry per plane, in the same order, with at least
// as many pointers as the plane has lines. None of this is checked.
PxCnvKernelArgs MakeArgs(const Shape& s, const LinePtrs& src, const LinePtrs& dst)
{
    PxCnvKernelArgs a;
    a.m_Phase = s.phase;
    for (int side = 0; side < 2; ++side) {
        const auto& planes = side == 0 ? s.src : s.dst;
        const LinePtrs& ptrs = side == 0 ? src : dst;
        PxCnvLines* out = side == 0 ? a.m_Src : a.m_Dst;
        (side == 0 ? a.m_NumSrc : a.m_NumDst) = int32_t(planes.size());
        for (size_t p = 0; p < planes.size(); ++p) {
            out[p].m_NumLines = planes[p].lines;
            // count overrides syms when it is set, so a plane may be larger than what the kernel
            // is told to process.
            out[p].m_NumSymbols = int32_t(planes[p].count >= 0 ? planes[p].count : planes[p].syms);
            for (int l = 0; l < planes[p].lines; ++l)
                out[p].m_Lines[l] = ptrs[p][size_t(l)];
        }
    }
    return a;
}

const std::vector<ConvCase>& AllCases()
{
    // Built on the first call and kept for the rest of the program, so references into the table
    // stay valid.
    static const std::vector<ConvCase> cases = BuildCases();
    return cases;
}

// Scales luma and chroma to unit ranges, applies the matrix and rounds by adding 0.5 before
// truncation. With y = 940 and neutral chroma of 512, yy is 1 and every component comes to 1020.
Rgb YccToRgbRef(const PxCnvKernelArgs& a, int y, int cb, int cr)
{
    const double* k = a.m_YccToRgb;  // Cr->R, Cb->G, Cr->G, Cb->B
    // Floating-point sums depend on their order, so keep the grouping of the additions below when
    // changing this.
    const double yy = (y - 64) / 876.0, b = (cb - 512) / 896.0, r = (cr - 512) / 896.0;
    return {ClipTrunc((yy + k[3] * b) * 1020.0 + 0.5), ClipTrunc((k[2] * r + (yy + k[1] * b)) * 1020.0 + 0.5),
            ClipTrunc((yy + k[0] * r) * 1020.0 + 0.5)};
}

// Uses fixed 12-bit coefficients and ignores the matrix in the arguments. y = 940 with chroma 512
// gives blue 2191 - 1171 = 1020, but red 1953 - 934 = 1019 and green 665 + 354 = 1019, one below
// the REF formula.
Rgb YccToRgbOptC(int y, int cb, int cr)
{
    // A negative green sum gets 1 added before the shift, which matters only just below a multiple
    // of 4096: -1 yields 0 instead of -1.
    const int64_t g = 4769LL * y - 767LL * cb - 2664LL * cr;
    auto shift12 = [](int64_t v) { return int64_t(std::floor(double(v) / 4096.0)); };
    return {Clip(shift12(4769LL * y + 8773LL * cb) - 1171), Clip(shift12(g < 0 ? g + 1 : g) + 354),
            Clip(shift12(4769LL * y + 6876LL * cr) - 934)};
}

// Works on samples scaled by 16 and takes the high half of each product, so every term is rounded
// down before the sum; that is where it can part from the scalar formula.
Rgb YccToRgbSimd(const PxCnvKernelArgs& a, int y, int cb, int cr)
{
    const int16_t* f = a.m_YccToRgbFix;
    // The luma coefficient is read as unsigned, so values above 32767 keep their size; 16 * 1023 *
    // 65535 still fits in an int.
    const int yq = (16 * y * int(uint16_t(f[0]))) >> 16;
    // Floor rather than integer division, which would round negative sums toward zero.
    auto half = [](int v) { return int(std::floor(v / 2.0)); };
    return {Clip(half(yq + HighHalf(16 * cb, f[6]) + f[7])),
            Clip(half(yq + HighHalf(16 * cb, f[3]) + HighHalf(16 * cr, f[4]) + f[5])),
            Clip(half(yq + HighHalf(16 * cr, f[1]) + f[2]))};
}

// Row 0 of the matrix yields luma, row 1 Cb and row 2 Cr, each with its own offset.
Ycc RgbToYcc(const PxCnvKernelArgs& a, RgbFormula f, const int (&px)[6])
{
    // Pixel 0 gives the chroma and Y0, pixel 1 only Y1; symbols run B, G, R.
    auto comp = [&](int row, int p, int offset10) -> int {
        const int b = px[3 * p], g = px[3 * p + 1], r = px[3 * p + 2];
        if (f == RgbFormula::Ref) {
            const double* m = a.m_RgbToYcc + 3 * row;
            const double range = row == 0 ? 876.0 : 896.0;
            // The matrix rows run R, G, B while the symbols run B, G, R. If a luma row sums to 1,
            // three components of 1020 give 876 + 64 = 940.
            return ClipTrunc((m[0] * (r / 1020.0) + m[1] * (g / 1020.0) + m[2] * (b / 1020.0)) * range + offset10 + 0.5);
        }
        const int16_t* m = a.m_RgbToYccFix + 3 * row;
        if (f == RgbFormula::OptC) {
            const int64_t sum = int64_t(m[0]) * r + int64_t(m[1]) * g + int64_t(m[2]) * b;
            // After the division by 4096 one fraction bit is left, so the offset is doubled and
            // the 1 rounds: 1751 + 128 + 1 = 1880, halved to 940.
            return Clip(int64_t(std::floor((std::floor(sum / 4096.0) + 2 * offset10 + 1) / 2.0)));
        }
        // 32 * 1023 is 32736 and still fits a signed 16-bit lane. Each term is rounded down
        // separately and two fraction bits remain, so the offset is taken four times: a sum of
        // 3501 gives (3501 + 256 + 3) / 4 = 940, and 3500 gives 939.
        const int sum = HighHalf(m[0], 32 * r) + HighHalf(m[1], 32 * g) + HighHalf(m[2], 32 * b);
        return Clip(int64_t(std::floor((sum + 4 * offset10 + 3) / 4.0)));
    };
    return {comp(1, 0, 512), comp(0, 0, 64), comp(2, 0, 512), comp(0, 1, 64)};
}

} // namespace PxCnvTest
