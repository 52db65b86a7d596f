// 4K quad-link split and combine: square division (one quadrant per link), two-sample
// interleave (alternate pixel pairs of alternate lines) and raw sample interleave.
#include <algorithm>

#include "Matrix/MxTransformLines.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace {

// Sample i of a line in one of the link-side representations.
enum Rep { kRep8, kRep10, kRep16 };

// Reads one sample at its own bit depth; nothing is scaled, so a 10-bit value stays in the range 0
// to 1023.
template <Rep R>
inline unsigned Get(const uint8_t* line, int i)
{
    if constexpr (R == kRep8)
        return line[i];
    else if constexpr (R == kRep16)
        return Load16(line + 2 * i);
    else
        return Get10(line, i);
}
// Stores one sample without scaling or clamping: bits above the target's depth are cut off. The
// mask keeps a value wider than 10 bits from reaching Put10.
template <Rep R>
inline void Put(uint8_t* line, int i, unsigned v)
{
    if constexpr (R == kRep8)
        line[i] = uint8_t(v);
    else if constexpr (R == kRep16)
        Store16(line + 2 * i, v);
    else
        Put10(line, i, v & 0x3FF);
}
// Ties each representation to its packed UYVY format, so the templates below can ask LineSize for
// sizes without a separate format argument.
template <Rep R>
constexpr int FormatOf()
{
    return R == kRep8 ? UYVY422_8B : R == kRep16 ? UYVY422_16B : UYVY422_10B;
}
// Bytes taken by that many consecutive samples of a line, without any stride padding.
template <Rep R>
inline size_t BytesOf(int samples)
{
    return R == kRep8 ? size_t(samples) : R == kRep16 ? size_t(samples) * 2 : Bytes10(samples);
}

// Two-sample interleave: picture sample i of a line belongs to link (i / 4) & 1 of the
// pair, at link sample (i / 8) * 4 + i % 4.
inline int LinkOf(int i)
{
    // Each run of four samples is one pixel pair, so bit 2 of the index tells the link: samples 8
    // to 11 go to the first of the pair, 12 to 15 to the second.
    return (i >> 2) & 1;
}
// Counts whole runs of eight, each leaving four samples on this link. Picture sample 13 is on the
// second link at 1 * 4 + 1 = 5.
inline int LinkSample(int i)
{
    return (i >> 3) * 4 + (i & 3);
}

// Interleaved 4:2:2 sample i read from three planes (Y, Cb, Cr).
template <Rep R>
inline unsigned PlaneSample(const uint8_t* const* p, int i)
{
    // Bytes per plane sample. Planes are either 8-bit or 16-bit words, so a 10-bit representation
    // would be read as words too.
    const int b = R == kRep8 ? 1 : 2;
    const uint8_t* q;
    // The interleaved order is Cb, Y, Cr, Y. Sample 6 is therefore Cr number 1 and sample 7 is
    // luma number 3.
    switch (i & 3) {
    case 0: q = p[1] + b * (i / 4); break;
    case 2: q = p[2] + b * (i / 4); break;
    default: q = p[0] + b * (i / 2); break;
    }
    return R == kRep8 ? *q : Load16(q);
}
template <Rep R>
inline void PutPlaneSample(uint8_t* const* p, int i, unsigned v)
{
    // Uses the same index mapping as PlaneSample, so a sample read there and written here under
    // one index keeps its place. The two switches must stay alike.
    const int b = R == kRep8 ? 1 : 2;
    uint8_t* q;
    switch (i & 3) {
    case 0: q = p[1] + b * (i / 4); break;
    case 2: q = p[2] + b * (i / 4); break;
    default: q = p[0] + b * (i / 2); break;
    }
    if (R == kRep8)
        *q = uint8_t(v);
    else
        Store16(q, v);
}

// ---- square division ----

template <Rep R>
void SquareSplitCopy(const MxLineDesc& src, const MxLineDesc* links, int nLinks)
{
    // Cuts each picture line in the middle and copies the halves to a left and a right link, the
    // upper lines to links 0 and 1, the lower ones to links 2 and 3. The formats are equal, so
    // bytes are copied without unpacking.
    constexpr int f = FormatOf<R>();
    // A UYVY pixel has two samples, so a quarter of the samples is half the width in pixels: 7680
    // samples give 1920 pixels. h is both the length of a half and the offset of the right one.
    const int h = LineSize(f, 0, src.m_Samples / 4);
    const intptr_t s4 = StrideOr(src.m_Stride, LineSize(f, 0, src.m_Samples / 2));
    // The stride of link 0 serves all links, which must therefore share one line layout.
    const intptr_t ls = StrideOr(links[0].m_Stride, LineSize(f, 0, links[0].m_Samples / 2));
    for (int k = 0; k < links[0].m_Lines; ++k) {
        const uint8_t* s = LineAt(src.m_pData, s4, k);
        StreamCopy(LineAt(links[0].m_pData, ls, k), s, size_t(h));
        StreamCopy(LineAt(links[1].m_pData, ls, k), s + h, size_t(h));
    }
    // With two links the upper half alone is split; links 2 and 3 are not touched.
    if (nLinks == 4) {
        for (int k = 0; k < links[2].m_Lines; ++k) {
            // The lower half starts where link 0 ends, not at half the picture's own line count.
            const uint8_t* s = LineAt(src.m_pData, s4, links[0].m_Lines + k);
            StreamCopy(LineAt(links[2].m_pData, ls, k), s, size_t(h));
            StreamCopy(LineAt(links[3].m_pData, ls, k), s + h, size_t(h));
        }
    }
    // One fence after the last line covers all the streaming copies above.
    StoreFence();
}

// Picture line k of a square-division combine comes from links (left, right) at a line.
struct SquareRow
{
    // Index of the left link, 0 or 2; the right one is the next index.
    int m_Left;
    // Line within that link, counted from the link's own first line.
    int m_Line;
};
// Upper half while below m, then the lower links from their line 0; false past the links.
inline bool RowOf(const MxLineDesc* links, int nLinks, int m, int k, SquareRow& row)
{
    if (k < m) {
        row = {0, k};
        return true;
    }
    row = {2, k - m};
    // With two links this is false for every line from m on, so a combine stops after the upper
    // half and links[2] is not read.
    return nLinks == 4 && row.m_Line < links[2].m_Lines;
}

// The reverse of SquareSplitCopy: two link lines are put side by side to form one picture line.
// Picture lines beyond what the links supply keep their old content.
template <Rep R>
void SquareCombineCopy(const MxLineDesc* links, int nLinks, const MxLineDesc& dst)
{
    constexpr int f = FormatOf<R>();
    const int h = LineSize(f, 0, dst.m_Samples / 4);
    const intptr_t s4 = StrideOr(dst.m_Stride, 2 * h);
    const intptr_t ls = StrideOr(links[0].m_Stride, LineSize(f, 0, links[0].m_Samples / 2));
    // A picture shorter than link 0 bounds the upper half, so the lower links are then not
    // reached.
    const int m = std::min(dst.m_Lines, links[0].m_Lines);
    SquareRow row;
    // RowOf fills row before the body uses it and ends the loop at the first line no link can
    // supply.
    for (int k = 0; k < dst.m_Lines && RowOf(links, nLinks, m, k, row); ++k) {
        uint8_t* d = LineAt(dst.m_pData, s4, k);
        StreamCopy(d, LineAt(links[row.m_Left].m_pData, ls, row.m_Line), size_t(h));
        StreamCopy(d + h, LineAt(links[row.m_Left + 1].m_pData, ls, row.m_Line), size_t(h));
    }
    StoreFence();
}

// Planes Y, Cb, Cr of one half line into an interleaved link line of n samples.
template <Rep R>
void PlanesToLink(const uint8_t* const* p, uint8_t* dst, int n)
{
    // Shared by both loops, so the second carries on where the groups of four stop.
    int i = 0;
    if constexpr (R == kRep10) {
        // Four samples make one 5-byte group, so group i / 4 starts at byte i / 4 * 5: sample 8 at
        // byte 10. The plane words are cut to their low 10 bits, because Pack4 is fed directly and
        // not through Put.
        for (; i + 4 <= n; i += 4)
            Pack4(dst + i / 4 * 5, PlaneSample<kRep16>(p, i) & 0x3FF, PlaneSample<kRep16>(p, i + 1) & 0x3FF,
                  PlaneSample<kRep16>(p, i + 2) & 0x3FF, PlaneSample<kRep16>(p, i + 3) & 0x3FF);
        // Up to three samples remain when n is no multiple of 4; Put masks these itself.
        for (; i < n; ++i)
            Put<kRep10>(dst, i, PlaneSample<kRep16>(p, i));
    } else {
        for (; i < n; ++i)
            Put<R>(dst, i, PlaneSample<R>(p, i));
    }
}

// Square split from three planes; R is the link side (planes are 16-bit unless R is 8-bit).
template <Rep R>
void SquareSplitPlanes(const MxLineDesc* planes, const MxLineDesc* links, int nLinks)
{
    constexpr int pf = R == kRep8 ? YUV422P_8B : YUV422P_16B;
    constexpr int lf = FormatOf<R>();
    // The half width comes from the links, whatever the picture's width.
    const int half = links[0].m_Samples / 2;
    const int width = planes[0].m_Samples;
    // Per plane: the line step, and the byte offset at which the right half begins.
    intptr_t ps[3];
    size_t right[3];
    for (int p = 0; p < 3; ++p) {
        ps[p] = StrideOr(planes[p].m_Stride, LineSize(pf, p, width));
        // LineSize is asked per plane, since a chroma plane's half line has half the luma samples:
        // for links of 3840 samples the right half starts at luma sample 1920 and chroma sample
        // 960.
        right[p] = size_t(LineSize(pf, p, half));
    }
    // Writes one picture line into line linkLine of links left and left + 1. Both use the stride
    // of the left one.
    auto half2 = [&](int planeLine, int left, int linkLine) {
        const intptr_t ls = StrideOr(links[left].m_Stride, LineSize(lf, 0, links[left].m_Samples / 2));
        const uint8_t* l[3];
        const uint8_t* r[3];
        for (int p = 0; p < 3; ++p) {
            l[p] = LineAt(planes[p].m_pData, ps[p], planeLine);
            r[p] = l[p] + right[p];
        }
        // A half line of half pixels holds 2 * half interleaved samples, one luma and one chroma
        // sample per pixel.
        PlanesToLink<R>(l, LineAt(links[left].m_pData, ls, linkLine), 2 * half);
        PlanesToLink<R>(r, LineAt(links[left + 1].m_pData, ls, linkLine), 2 * half);
    };
    for (int k = 0; k < links[0].m_Lines; ++k)
        half2(k, 0, k);
    // The lower links continue in the planes after the lines that went to link 0, and are skipped
    // when there are two links.
    if (nLinks == 4)
        for (int k = 0; k < links[2].m_Lines; ++k)
            half2(links[0].m_Lines + k, 2, k);
}

// Whole groups of 12 samples go through the fast group conversion, the rest sample by sample. For
// n = 4096 that is 341 groups and a tail of 4 samples.
void V210ToLink(const uint8_t* src, uint8_t* dst, int n)
{
    const int whole = n / 12 * 12;
    MxTransform::V210ToUyvy10Group(src, dst, whole);
    for (int i = whole; i < n; ++i)
        Put10(dst, i, GetV210(src, i));
}

// Counterpart of V210ToLink with the same division into groups and tail; the tail indices count
// from the start of the line on both sides.
void LinkToV210(const uint8_t* src, uint8_t* dst, int n)
{
    const int whole = n / 12 * 12;
    MxTransform::Uyvy10ToV210Group(src, dst, whole);
    for (int i = whole; i < n; ++i)
        PutV210(dst, i, Get10(src, i));
}

// ---- two-sample interleave ----

// Combines picture samples [from, n) of a line from link lines a and b (from a multiple of 8).
template <Rep LinkR, Rep PicR>
void Combine2siLine(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n)
{
    // Indexed by LinkOf, so that the sample loop at the end can pick the line without a branch.
    const uint8_t* l[2] = {a, b};
    int i = from;
    if constexpr (LinkR == PicR && LinkR != kRep10) {
        // Bytes of one pixel pair, that is of four samples. In 8-bit form round i = 8 copies link
        // bytes 4 to 7 of a to picture byte 8 and those of b to byte 12.
        constexpr int pair = LinkR == kRep8 ? 4 : 8;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(dst + i / 8 * 2 * pair, a + i / 8 * pair, pair);
            std::memcpy(dst + i / 8 * 2 * pair + pair, b + i / 8 * pair, pair);
        }
    } else if constexpr (LinkR == kRep10 && PicR == kRep10) {
        // Four 10-bit samples end exactly on a byte boundary, so 5-byte groups can be moved whole
        // without unpacking.
        for (; i + 8 <= n; i += 8) {
            std::memcpy(dst + i / 8 * 10, a + i / 8 * 5, 5);
            std::memcpy(dst + i / 8 * 10 + 5, b + i / 8 * 5, 5);
        }
    } else if constexpr (LinkR == kRep10 && PicR == kRep16) {
        unsigned v[4];
        // Here the sample size changes, so each group is unpacked and widened: k picks the link,
        // and j the sample within its pixel pair.
        for (; i + 8 <= n; i += 8) {
            for (int k = 0; k < 2; ++k) {
                Unpack4(l[k] + i / 8 * 5, v);
                for (int j = 0; j < 4; ++j)
                    Store16(dst + 2 * (i + 4 * k + j), v[j]);
            }
        }
    }
    // Finishes a tail shorter than eight samples, and does the whole range for a pair of
    // representations that has no block loop above.
    for (; i < n; ++i)
        Put<PicR>(dst, i, Get<LinkR>(l[LinkOf(i)], LinkSample(i)));
}

// Combines into planes Y, Cb, Cr: nY luma samples.
template <Rep LinkR, Rep PlaneR>
void Combine2siPlanesLine(const uint8_t* a, const uint8_t* b, uint8_t* const* planes, int from, int nY)
{
    const uint8_t* l[2] = {a, b};
    // Every sample of the 2 * nY interleaved ones has its place: luma i / 2 < nY, and
    // chroma of pair q at q < (nY + 1) / 2.
    for (int i = from; i < 2 * nY; ++i)
        PutPlaneSample<PlaneR>(planes, i, Get<LinkR>(l[LinkOf(i)], LinkSample(i)));
}

// The step from one link line to the next when links lie back to back. A 10-bit picture line of
// 7680 samples leaves 3840 on each link, which is 4800 bytes.
template <Rep LinkR>
size_t LinkUsed(int pictureSamples)
{
    // Each link carries every other pixel pair of the picture line.
    return BytesOf<LinkR>(pictureSamples / 2);
}

// Gives the line function the signature of Combine2siFn. The unnamed last argument, the bytes both
// link lines hold, isn't needed because the loops read no further than n requires.
template <Rep LinkR, Rep PicR>
void Combine2siBase(const uint8_t* a, const uint8_t* b, uint8_t* dst, int n, size_t)
{
    Combine2siLine<LinkR, PicR>(a, b, dst, 0, n);
}
// The same adaptation for planes; nY counts luma samples and not interleaved ones.
template <Rep LinkR, Rep PlaneR>
void Combine2siPlanesBase(const uint8_t* a, const uint8_t* b, uint8_t* const* planes, int nY, size_t)
{
    Combine2siPlanesLine<LinkR, PlaneR>(a, b, planes, 0, nY);
}

// Splits picture samples [from, n) of line into link lines a and b (from a multiple of 8).
template <Rep PicR, Rep LinkR>
void Split2siLine(const uint8_t* src, uint8_t* a, uint8_t* b, int from, int n)
{
    // Mirrors Combine2siLine: l is indexed by LinkOf for the sample loop, and the block loops deal
    // out whole pixel pairs alternately.
    uint8_t* l[2] = {a, b};
    int i = from;
    if constexpr (PicR == LinkR && LinkR != kRep10) {
        constexpr int pair = LinkR == kRep8 ? 4 : 8;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(a + i / 8 * pair, src + i / 8 * 2 * pair, pair);
            std::memcpy(b + i / 8 * pair, src + i / 8 * 2 * pair + pair, pair);
        }
    } else if constexpr (PicR == kRep10 && LinkR == kRep10) {
        for (; i + 8 <= n; i += 8) {
            std::memcpy(a + i / 8 * 5, src + i / 8 * 10, 5);
            std::memcpy(b + i / 8 * 5, src + i / 8 * 10 + 5, 5);
        }
    }
    // Takes the tail, and the whole line when the two representations differ.
    for (; i < n; ++i)
        Put<LinkR>(l[LinkOf(i)], LinkSample(i), Get<PicR>(src, i));
}

// n counts interleaved samples, twice the luma samples of the planes, so the caller passes 2 *
// width.
template <Rep PlaneR, Rep LinkR>
void Split2siPlanesLine(const uint8_t* const* planes, uint8_t* a, uint8_t* b, int n)
{
    uint8_t* l[2] = {a, b};
    for (int i = 0; i < n; ++i)
        Put<LinkR>(l[LinkOf(i)], LinkSample(i), PlaneSample<PlaneR>(planes, i));
}

// Declared ahead because Split2si takes its address before the definition appears.
template <Rep PicR, Rep LinkR>
void Split2siBase(const uint8_t* src, uint8_t* a, uint8_t* b, int n, size_t);

template <Rep PicR, Rep LinkR>
void Split2si(const MxLineDesc& src, const MxLineDesc* links)
{
    WalkSplit2si(src, links, FormatOf<PicR>(), FormatOf<LinkR>(), &Split2siBase<PicR, LinkR>);
}

// Builds each link line directly from the three planes, without an interleaved line in between.
// PlaneR describes the planes and LinkR the links, so 16-bit planes can feed 10-bit links.
template <Rep PlaneR, Rep LinkR>
void Split2siPlanes(const MxLineDesc* planes, const MxLineDesc* links)
{
    constexpr int pf = PlaneR == kRep8 ? YUV422P_8B : YUV422P_16B;
    const int width = planes[0].m_Samples;
    intptr_t ps[3];
    for (int p = 0; p < 3; ++p)
        ps[p] = StrideOr(planes[p].m_Stride, LineSize(pf, p, width));
    QuadWalk q(links);
    for (int d = 0; d < planes[0].m_Lines; ++d) {
        const int a = (d & 1) * 2;
        const uint8_t* in[3];
        for (int p = 0; p < 3; ++p)
            in[p] = LineAt(planes[p].m_pData, ps[p], d);
        Split2siPlanesLine<PlaneR, LinkR>(in, q.Line(a), q.Line(a + 1), 2 * width);
        // Links written from planes continue by their own sample count.
        q.Next(a, d / 2, BytesOf<LinkR>(links[a].m_Samples));
        q.Next(a + 1, d / 2, BytesOf<LinkR>(links[a + 1].m_Samples));
    }
}

template <Rep PicR, Rep LinkR>
void Split2siBase(const uint8_t* src, uint8_t* a, uint8_t* b, int n, size_t)
{
    Split2siLine<PicR, LinkR>(src, a, b, 0, n);
}

// ---- raw interleave: picture sample 4n + j is sample n of link 4, 2, 3, 1 ----

constexpr int kRawLink[4] = {3, 1, 2, 0};

// Raw samples [from, n) of a line (from a multiple of 16) to or from the four link lines.
template <Rep R>
void RawLine(uint8_t* r, uint8_t* const* l, int from, int n, bool split)
{
    // Raw sample 6 is 4 * 1 + 2, so it belongs to sample 1 of links[kRawLink[2]], which is
    // links[2]. Both directions use this mapping and differ in which side is read.
    int s = from;
    if constexpr (R == kRep10) {
        // 16 raw samples (20 bytes) are one 5-byte group of each link.
        unsigned v[4][4];
        for (; s + 16 <= n; s += 16) {
            uint8_t* rg = r + s / 16 * 20;
            const int g = s / 16 * 5;
            if (split) {
                // v[k][j] is raw sample 4k + j. Packing column j for one link turns the 4 x 4
                // block round, since neighbours in the raw line belong to different links.
                for (int k = 0; k < 4; ++k)
                    Unpack4(rg + 5 * k, v[k]);
                for (int j = 0; j < 4; ++j)
                    Pack4(l[kRawLink[j]] + g, v[0][j], v[1][j], v[2][j], v[3][j]);
            } else {
                // Here v is filled by link position first, so raw group k collects sample k from
                // each of the four links.
                for (int j = 0; j < 4; ++j)
                    Unpack4(l[kRawLink[j]] + g, v[j]);
                for (int k = 0; k < 4; ++k)
                    Pack4(rg + 5 * k, v[0][k], v[1][k], v[2][k], v[3][k]);
            }
        }
    }
    // Covers the fewer than 16 samples left of a 10-bit line and the full range of the other
    // representations.
    for (; s < n; ++s) {
        uint8_t* link = l[kRawLink[s & 3]];
        if (split)
            Put<R>(link, s >> 2, Get<R>(r, s));
        else
            Put<R>(r, s, Get<R>(link, s >> 2));
    }
}

// The direction is a template argument, so the function's address fits RawFn, which has no
// parameter for it. One of the two sides is written although neither pointer is const.
template <Rep R, bool Split>
void RawBase(uint8_t* raw, uint8_t* const* links, int n)
{
    RawLine<R>(raw, links, 0, n, Split);
}

} // namespace

// The source count is ignored, as the picture is a single descriptor; nDst decides between two and
// four links.
void MxTransform::Split4kUyvy8(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    SquareSplitCopy<kRep8>(*src, dst, nDst);
}

void MxTransform::Split4kUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    SquareSplitCopy<kRep10>(*src, dst, nDst);
}

void MxTransform::Split4kUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    SquareSplitCopy<kRep16>(*src, dst, nDst);
}

// Here the links are the source, so nSrc tells whether there is a lower half.
void MxTransform::Combine4kUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    SquareCombineCopy<kRep8>(src, nSrc, *dst);
}

void MxTransform::Combine4kUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    SquareCombineCopy<kRep10>(src, nSrc, *dst);
}

void MxTransform::Combine4kUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    SquareCombineCopy<kRep16>(src, nSrc, *dst);
}

// Converts each quadrant as if it were a picture of its own: a descriptor copy is narrowed to half
// the samples and its start moved from quadrant to quadrant.
void MxTransform::Split4kUyvy16ToUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    MxLineDesc half = *src;
    half.m_Samples = src->m_Samples / 2;
    // The stride must be made explicit before the width is halved in effect. Back-to-back lines
    // would otherwise be stepped by half a line, and the second line would start in the right half
    // of the first.
    half.m_Stride = int32_t(StrideOr(src->m_Stride, LineSize(UYVY422_16B, 0, src->m_Samples / 2)));
    // Two bytes per sample, so this is the byte offset of the right half.
    const size_t right = size_t(half.m_Samples) * 2;
    // The class name in the call bypasses virtual dispatch, so this form uses the base conversion
    // even in an object that overrides it.
    MxTransform::Uyvy16ToUyvy10(&half, &dst[0]);
    half.m_pData = src->m_pData + right;
    MxTransform::Uyvy16ToUyvy10(&half, &dst[1]);
    if (nDst == 4) {
        // First byte of the lower half, the picture line after those given to link 0.
        uint8_t* lower = src->m_pData + intptr_t(half.m_Stride) * dst[0].m_Lines;
        half.m_pData = lower + right;
        MxTransform::Uyvy16ToUyvy10(&half, &dst[3]);
        half.m_pData = lower;
        MxTransform::Uyvy16ToUyvy10(&half, &dst[2]);
    }
}

void MxTransform::Split4kYuv422P8ToUyvy8(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    SquareSplitPlanes<kRep8>(src, dst, nDst);
}

void MxTransform::Split4kYuv422P16ToUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    SquareSplitPlanes<kRep16>(src, dst, nDst);
}

// The template argument names the link side; the planes are read as 16-bit words and cut to 10
// bits.
void MxTransform::Split4kYuv422P16ToUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    SquareSplitPlanes<kRep10>(src, dst, nDst);
}

void MxTransform::Split4kV210ToUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int nDst)
{
    // Bytes of half a V210 line, used as the start of the right half. The right half must thus
    // begin at a V210 group of its own and not in the middle of a word.
    const int half = LineSize(V210, 0, src->m_Samples / 4);
    const intptr_t s4 = StrideOr(src->m_Stride, 2 * half);
    const intptr_t ls = StrideOr(dst[0].m_Stride, LineSize(UYVY422_10B, 0, dst[0].m_Samples / 2));
    // The sample count of link 0 is used for all four links.
    const int n = dst[0].m_Samples;
    for (int k = 0; k < dst[0].m_Lines; ++k) {
        const uint8_t* s = LineAt(src->m_pData, s4, k);
        V210ToLink(s, LineAt(dst[0].m_pData, ls, k), n);
        V210ToLink(s + half, LineAt(dst[1].m_pData, ls, k), n);
    }
    if (nDst == 4) {
        for (int k = 0; k < dst[2].m_Lines; ++k) {
            const uint8_t* s = LineAt(src->m_pData, s4, dst[0].m_Lines + k);
            V210ToLink(s, LineAt(dst[2].m_pData, ls, k), n);
            V210ToLink(s + half, LineAt(dst[3].m_pData, ls, k), n);
        }
    }
}

// Lines are chosen by RowOf as in the copying combine, but each link line is repacked into V210,
// the right one starting half bytes into the picture line.
void MxTransform::Combine4kUyvy10ToV210(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    const int half = LineSize(V210, 0, dst->m_Samples / 4);
    const intptr_t s4 = StrideOr(dst->m_Stride, 2 * half);
    const intptr_t ls = StrideOr(src[0].m_Stride, LineSize(UYVY422_10B, 0, src[0].m_Samples / 2));
    const int n = src[0].m_Samples;
    const int m = std::min(dst->m_Lines, src[0].m_Lines);
    SquareRow row;
    for (int k = 0; k < dst->m_Lines && RowOf(src, nSrc, m, k, row); ++k) {
        uint8_t* d = LineAt(dst->m_pData, s4, k);
        LinkToV210(LineAt(src[row.m_Left].m_pData, ls, row.m_Line), d, n);
        LinkToV210(LineAt(src[row.m_Left + 1].m_pData, ls, row.m_Line), d + half, n);
    }
}

// The walk is separate from the conversion of a half line, so another line function can be used
// with the same stepping.
void MxTransform::Combine4kUyvy10ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    WalkCombine4kTo422P16(src, nSrc, dst, &Uyvy10ToP16Half);
}

namespace MxTf {

// Joins the quadrants and reduces chroma to 4:2:0 in one pass, taking two picture lines at a time.
// The chroma plane is stepped with the luma stride, so both planes must share it.
void WalkCombine4kTo420(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, Line2to3 fn)
{
    const intptr_t ls = StrideOr(src[0].m_Stride, LineSize(UYVY422_8B, 0, src[0].m_Samples / 2));
    const intptr_t ys = StrideOr(dst[0].m_Stride, LineSize(YUV420P2_8B, 0, dst[0].m_Samples));
    const int n = src[0].m_Samples;
    const int top = src[0].m_Lines;
    auto lineOf = [&](int index, int side, const uint8_t*& line) {
        const int link = (index < top ? 0 : 2) + side;
        const int l = index < top ? index : index - top;
        if (link >= nSrc || l >= src[link].m_Lines)
            return false;
        line = LineAt(src[link].m_pData, ls, l);
        return true;
    };
    const int lines = dst[0].m_Lines;
    // Two luma lines share one chroma line, hence steps of two and chroma line i / 2.
    for (int i = 0; i < lines; i += 2) {
        for (int side = 0; side < 2; ++side) {
            const uint8_t* a;
            const uint8_t* b;
            // A link line of n samples covers n / 2 pixels, so the right side starts n / 2 luma
            // bytes in.
            uint8_t* y0 = LineAt(dst[0].m_pData, ys, i) + side * (n / 2);
            // Without a first line the links are exhausted, so the whole walk ends and later
            // picture lines stay unwritten.
            if (!lineOf(i, side, a))
                return;
            if (i + 1 == lines || !lineOf(i + 1, side, b)) {
                // The last line of an odd count has no partner: its luma only.
                Uyvy8ToY8Line(a, y0, n);
                // Goes on to the other side, whose luma in this last line is still to be written.
                continue;
            }
            // y0 + ys is the second luma line. The chroma offset is also n / 2 bytes, since
            // interleaved Cb and Cr take two bytes for every two pixels.
            fn(a, b, y0, y0 + ys, LineAt(dst[1].m_pData, ys, i / 2) + side * (n / 2), n);
        }
    }
}

// Each 5-byte group gives two luma words and one word of each chroma plane, so the pointers move
// by 4, 2 and 2 bytes. The 10-bit values stay in the low bits. The last argument, the bytes in the
// link line, is not needed here.
void Uyvy10ToP16Half(const uint8_t* s, uint8_t* y, uint8_t* cb, uint8_t* cr, int groups, size_t)
{
    unsigned v[4];
    for (int g = 0; g < groups; ++g, s += 5, y += 4, cb += 2, cr += 2) {
        Unpack4(s, v);
        Store16(cb, v[0]);
        Store16(y, v[1]);
        Store16(cr, v[2]);
        Store16(y + 2, v[3]);
    }
}

void WalkCombine4kTo422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, HalfTo422Fn fn)
{
    // One group is two pixels, so a quarter of the luma samples is the number of groups in half a
    // line: 3840 gives 960.
    const int groups = dst[0].m_Samples / 4;
    const int m = std::min(src[0].m_Lines, dst[0].m_Lines);
    Walk links[4] = {Walk(src[0]), Walk(src[1]), Walk(src[nSrc == 4 ? 2 : 0]), Walk(src[nSrc == 4 ? 3 : 1])};
    Walk p[3] = {Walk(dst[0]), Walk(dst[1]), Walk(dst[2])};
    SquareRow row;
    for (int k = 0; k < dst[0].m_Lines && RowOf(src, nSrc, m, k, row); ++k) {
        for (int side = 0; side < 2; ++side) {
            // A reference, because the walker must keep its position between picture lines; a copy
            // would read the same link line again.
            Walk& w = links[row.m_Left + side];
            // The right side lies groups * 2 luma words and groups chroma words further on, which
            // is 4 and 2 bytes per group.
            fn(w.Line(), p[0].Line() + side * groups * 4, p[1].Line() + side * groups * 2,
               p[2].Line() + side * groups * 2, groups, Bytes10(src[row.m_Left + side].m_Samples));
            // Steps by the link's own line number, which starts again at 0 for the lower links,
            // while the planes below step by picture line.
            w.Next(row.m_Line, size_t(groups) * 5);
        }
        // Both halves together: 2 * groups groups of 4 luma bytes, and half of that in each chroma
        // plane.
        p[0].Next(k, size_t(groups) * 8);
        p[1].Next(k, size_t(groups) * 4);
        p[2].Next(k, size_t(groups) * 4);
    }
}

// Run-time counterpart of BytesOf. A format that is neither the 8-bit nor the 16-bit one is
// counted as packed 10-bit.
size_t LinkBytes(int format, int samples)
{
    return format == UYVY422_8B ? size_t(samples) : format == UYVY422_16B ? size_t(samples) * 2 : Bytes10(samples);
}

// Pairs each picture line with its two link lines and leaves the sample work to fn. Link line d /
// 2 serves picture line d, as each pair of links carries every other line.
void WalkCombine2si(const MxLineDesc* links, const MxLineDesc& dst, int linkFormat, int format,
                    Combine2siFn fn)
{
    const intptr_t s4 = StrideOr(dst.m_Stride, LineSize(format, 0, dst.m_Samples / 2));
    const int n = dst.m_Samples;
    QuadWalk q(links);
    for (int d = 0; d < dst.m_Lines; ++d) {
        const int a = (d & 1) * 2;
        // The bytes present in both lines, the smaller of the two, tell fn how far it can read;
        // the base functions ignore it.
        const size_t have = std::min(LinkBytes(linkFormat, links[a].m_Samples),
                                     LinkBytes(linkFormat, links[a + 1].m_Samples));
        fn(q.Line(a), q.Line(a + 1), LineAt(dst.m_pData, s4, d), n, have);
        q.Next(a, d / 2, LinkBytes(linkFormat, n / 2));
        q.Next(a + 1, d / 2, LinkBytes(linkFormat, n / 2));
    }
}

// Plane form of WalkCombine2si: the three planes have walkers of their own, and the width is given
// in luma samples.
void WalkCombine2siPlanes(const MxLineDesc* links, const MxLineDesc* planes, int linkFormat,
                          Combine2siPlanesFn fn)
{
    const int nY = planes[0].m_Samples;
    // Bytes per plane sample: 10-bit links are widened to 16-bit words.
    const size_t b = linkFormat == UYVY422_8B ? 1 : 2;
    Walk p[3] = {Walk(planes[0]), Walk(planes[1]), Walk(planes[2])};
    QuadWalk q(links);
    for (int d = 0; d < planes[0].m_Lines; ++d) {
        const int a = (d & 1) * 2;
        uint8_t* out[3] = {p[0].Line(), p[1].Line(), p[2].Line()};
        const size_t have = std::min(LinkBytes(linkFormat, links[a].m_Samples),
                                     LinkBytes(linkFormat, links[a + 1].m_Samples));
        fn(q.Line(a), q.Line(a + 1), out, nY, have);
        // The 2 * nY interleaved samples are shared by two links, so each link line advances by nY
        // samples.
        q.Next(a, d / 2, LinkBytes(linkFormat, nY));
        q.Next(a + 1, d / 2, LinkBytes(linkFormat, nY));
        p[0].Next(d, size_t(nY) * b);
        // An odd luma count rounds up, because the last chroma sample then serves a single luma
        // sample.
        p[1].Next(d, size_t(nY + 1) / 2 * b);
        p[2].Next(d, size_t(nY + 1) / 2 * b);
    }
}

// Here fn's last argument is the size of the source line, not of the links; the links advance by
// half the picture's samples each.
void WalkSplit2si(const MxLineDesc& src, const MxLineDesc* links, int format, int linkFormat,
                  Split2siFn fn)
{
    const int n = src.m_Samples;
    Walk s(src);
    QuadWalk q(links);
    for (int d = 0; d < src.m_Lines; ++d) {
        const int a = (d & 1) * 2;
        fn(s.Line(), q.Line(a), q.Line(a + 1), n, LinkBytes(format, n));
        s.Next(d, LinkBytes(format, n));
        q.Next(a, d / 2, LinkBytes(linkFormat, n / 2));
        q.Next(a + 1, d / 2, LinkBytes(linkFormat, n / 2));
    }
}

// In raw form line i of the raw picture is spread over line i of all four links, so there is no
// alternation of link pairs. The same walk splits and combines, as fn decides which side it
// writes.
void WalkRaw(const MxLineDesc& raw, int lines, const MxLineDesc* links, int format, RawFn fn)
{
    const intptr_t rs = StrideOr(raw.m_Stride, LineSize(format, 0, raw.m_Samples / 2));
    // One stride, taken from link 0, is used for the four links.
    const intptr_t ls = StrideOr(links[0].m_Stride, LineSize(format, 0, links[0].m_Samples / 2));
    for (int i = 0; i < lines; ++i) {
        uint8_t* l[4];
        for (int k = 0; k < 4; ++k)
            l[k] = LineAt(links[k].m_pData, ls, i);
        fn(LineAt(raw.m_pData, rs, i), l, raw.m_Samples);
    }
}

// Makes the template, which is local to this source, callable from other sources. A caller that
// has done the first samples itself passes from to have the rest done, and from must be a multiple
// of 8.
void Combine2si8Line(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n)
{
    Combine2siLine<kRep8, kRep8>(a, b, dst, from, n);
}
void Combine2si10Line(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n)
{
    Combine2siLine<kRep10, kRep10>(a, b, dst, from, n);
}
void Combine2si10To16Line(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n)
{
    Combine2siLine<kRep10, kRep16>(a, b, dst, from, n);
}
// from counts interleaved samples but nY luma samples, so the range done is [from, 2 * nY).
void Combine2si8ToPlanesLine(const uint8_t* a, const uint8_t* b, uint8_t* const* p, int from, int nY)
{
    Combine2siPlanesLine<kRep8, kRep8>(a, b, p, from, nY);
}
void Combine2si16ToPlanesLine(const uint8_t* a, const uint8_t* b, uint8_t* const* p, int from, int nY)
{
    Combine2siPlanesLine<kRep16, kRep16>(a, b, p, from, nY);
}
void Split2si10Line(const uint8_t* src, uint8_t* a, uint8_t* b, int from, int n)
{
    Split2siLine<kRep10, kRep10>(src, a, b, from, n);
}
// from must be a multiple of 16 here, as the block loop derives the byte offsets of its groups
// from s / 16.
void Raw10Line(uint8_t* raw, uint8_t* const* links, int from, int n, bool split)
{
    RawLine<kRep10>(raw, links, from, n, split);
}
void Raw16Line(uint8_t* raw, uint8_t* const* links, int from, int n, bool split)
{
    RawLine<kRep16>(raw, links, from, n, split);
}

} // namespace MxTf

void MxTransform::Combine4kUyvy8ToYuv420P2_8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    WalkCombine4kTo420(src, nSrc, dst, &Uyvy8ToYuv420P2_8Line);
}

// Neither count is read: the two-sample interleave needs all four links, and QuadWalk takes their
// descriptors from src.
void MxTransform::Combine4k2siUyvy8(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_8B, UYVY422_8B, &Combine2siBase<kRep8, kRep8>);
}

void MxTransform::Combine4k2siUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_10B, UYVY422_10B, &Combine2siBase<kRep10, kRep10>);
}

void MxTransform::Combine4k2siUyvy10ToUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_10B, UYVY422_16B, &Combine2siBase<kRep10, kRep16>);
}

void MxTransform::Combine4k2siUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_16B, UYVY422_16B, &Combine2siBase<kRep16, kRep16>);
}

void MxTransform::Combine4k2siUyvy8ToYuv422P8(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2siPlanes(src, dst, UYVY422_8B, &Combine2siPlanesBase<kRep8, kRep8>);
}

void MxTransform::Combine4k2siUyvy10ToYuv422P16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2siPlanes(src, dst, UYVY422_10B, &Combine2siPlanesBase<kRep10, kRep16>);
}

void MxTransform::Combine4k2siUyvy16ToYuv422P16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2siPlanes(src, dst, UYVY422_16B, &Combine2siPlanesBase<kRep16, kRep16>);
}

// Goes by way of a small packed buffer: link groups are first put in picture order, then converted
// to V210.
void MxTransform::Combine4k2siUyvy10ToV210(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    const intptr_t s4 = StrideOr(dst->m_Stride, LineSize(V210, 0, dst->m_Samples / 2));
    const int n = dst->m_Samples;
    QuadWalk q(src);
    for (int d = 0; d < dst->m_Lines; ++d) {
        const int a = (d & 1) * 2;
        const uint8_t* l[2] = {q.Line(a), q.Line(a + 1)};
        uint8_t* out = LineAt(dst->m_pData, s4, d);
        int i = 0;
        // Three pairs of each link, alternately, make two V210 groups.
        uint8_t packed[30];
        // 24 samples are six 5-byte groups, 30 bytes packed, and become two V210 groups of 16
        // bytes.
        for (; i + 24 <= n; i += 24, out += 32) {
            // Even g comes from the first link and odd g from the second. For i = 24 and g = 3 the
            // source is group 3 + 1 = 4 of the second link, at byte 20.
            for (int g = 0; g < 6; ++g)
                std::memcpy(packed + 5 * g, l[g & 1] + (i / 8 + g / 2) * 5, 5);
            MxTransform::Uyvy10ToV210Group(packed, out, 24);
        }
        // out has already moved past the whole blocks, so the V210 index restarts at k while the
        // link position still needs the full index i + k.
        for (int k = 0; i + k < n; ++k)
            PutV210(out, k, Get10(l[LinkOf(i + k)], LinkSample(i + k)));
        q.Next(a, d / 2, LinkUsed<kRep10>(n));
        q.Next(a + 1, d / 2, LinkUsed<kRep10>(n));
    }
}

// The destination is the raw side, so its line count sets the length of the walk.
void MxTransform::Combine4k2siRaw10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*dst, dst->m_Lines, src, UYVY422_10B, &RawBase<kRep10, false>);
}

void MxTransform::Combine4k2siRaw16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*dst, dst->m_Lines, src, UYVY422_16B, &RawBase<kRep16, false>);
}

void MxTransform::Split4k2siUyvy8(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    Split2si<kRep8, kRep8>(*src, dst);
}

void MxTransform::Split4k2siUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    Split2si<kRep10, kRep10>(*src, dst);
}

void MxTransform::Split4k2siUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    Split2si<kRep16, kRep16>(*src, dst);
}

void MxTransform::Split4k2siYuv422P8ToUyvy8(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    Split2siPlanes<kRep8, kRep8>(src, dst);
}

void MxTransform::Split4k2siYuv422P16ToUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    Split2siPlanes<kRep16, kRep16>(src, dst);
}

void MxTransform::Split4k2siYuv422P16ToUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    Split2siPlanes<kRep16, kRep10>(src, dst);
}

// Reverse of Combine4k2siUyvy10ToV210: two V210 groups are unpacked into the buffer, and its six
// 5-byte groups are then dealt to the two links in turn.
void MxTransform::Split4k2siV210ToUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    const int n = src->m_Samples;
    Walk s(*src);
    QuadWalk q(dst);
    for (int d = 0; d < src->m_Lines; ++d) {
        const int a = (d & 1) * 2;
        uint8_t* l[2] = {q.Line(a), q.Line(a + 1)};
        const uint8_t* in = s.Line();
        int i = 0;
        uint8_t packed[30];
        for (; i + 24 <= n; i += 24, in += 32) {
            MxTransform::V210ToUyvy10Group(in, packed, 24);
            for (int g = 0; g < 6; ++g)
                std::memcpy(l[g & 1] + (i / 8 + g / 2) * 5, packed + 5 * g, 5);
        }
        // The tail mixes the same two indices: in has moved on and is read at k, while the link
        // position is computed from i + k.
        for (int k = 0; i + k < n; ++k)
            Put10(l[LinkOf(i + k)], LinkSample(i + k), GetV210(in, k));
        // Lines without a stride are stepped by a full V210 line, which LineSize takes in pixels,
        // hence n / 2.
        s.Next(d, size_t(LineSize(V210, 0, n / 2)));
        q.Next(a, d / 2, LinkUsed<kRep10>(n));
        q.Next(a + 1, d / 2, LinkUsed<kRep10>(n));
    }
}

void MxTransform::Split4k2siRaw10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*src, src->m_Lines, dst, UYVY422_10B, &RawBase<kRep10, true>);
}

void MxTransform::Split4k2siRaw16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*src, src->m_Lines, dst, UYVY422_16B, &RawBase<kRep16, true>);
}

} // namespace Kvapi::Hlm1_0
