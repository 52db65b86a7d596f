// Planar and interleaved 4:2:2 and 4:2:0 conversions. Partial groups at a line's end write
// only the samples whose source lies inside the line.
#include "Matrix/MxTransformLines.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace MxTf {

// Even samples are chroma and odd ones luma, so sample pair j fills c[j] and y[j]; Cb and Cr stay
// interleaved in planes[1]. n counts samples, not pixels.
void Uyvy8ToYuv422P2_8Line(const uint8_t* src, uint8_t* const* planes, int n)
{
    uint8_t* y = planes[0];
    uint8_t* c = planes[1];
    for (int j = 0; 2 * j < n; ++j) {
        c[j] = src[2 * j];
        // An odd n ends on a chroma sample. With n = 5, c[2] takes src[4], while y[2] would need
        // src[5], which lies past the line.
        if (2 * j + 1 < n)
            y[j] = src[2 * j + 1];
    }
}

// Same split as the 8-bit kernel, but the planes are byte pointers, so each sample index is
// doubled: pair j starts at byte 4 * j of the source and lands at byte 2 * j of each plane.
void Uyvy16ToYuv422P2_16Line(const uint8_t* src, uint8_t* const* planes, int n)
{
    for (int j = 0; 2 * j < n; ++j) {
        Store16(planes[1] + 2 * j, Load16(src + 4 * j));
        if (2 * j + 1 < n)
            Store16(planes[0] + 2 * j, Load16(src + 4 * j + 2));
    }
}

void Uyvy8ToYuv422P8Line(const uint8_t* src, uint8_t* const* planes, int n)
{
    for (int i = 0; i < n; ++i) {
        // The order within a group of four is Cb, Y, Cr, Y. Each chroma plane gets one sample per
        // group (i / 4) and luma gets two (i / 2), so sample 6 goes to planes[2][1] and sample 7
        // to planes[0][3].
        switch (i & 3) {
        case 0: planes[1][i / 4] = src[i]; break;
        case 2: planes[2][i / 4] = src[i]; break;
        default: planes[0][i / 2] = src[i]; break;
        }
    }
}

void Uyvy16ToYuv422P16Line(const uint8_t* src, uint8_t* const* planes, int n)
{
    for (int i = 0; i < n; ++i) {
        const uint16_t v = Load16(src + 2 * i);
        switch (i & 3) {
        case 0: Store16(planes[1] + 2 * (i / 4), v); break;
        case 2: Store16(planes[2] + 2 * (i / 4), v); break;
        default: Store16(planes[0] + 2 * (i / 2), v); break;
        }
    }
}

// Two source lines become two luma lines and one interleaved chroma line, so all three
// destinations must be distinct lines.
void Uyvy8ToYuv420P2_8Line(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                           uint8_t* c, int n)
{
    for (int i = 0; i < n; ++i) {
        if (i & 1) {
            y0[i / 2] = s0[i];
            y1[i / 2] = s1[i];
        } else {
            // The sum is formed as int, so it cannot wrap at 255. The halving truncates: 10 and 13
            // give 11.
            c[i / 2] = uint8_t((s0[i] + s1[i]) / 2);
        }
    }
}

// Takes the lines in pairs and leaves the sample work to fn. The line count comes from the luma
// plane, so the source must hold at least that many lines.
void WalkUyvy8To420(const MxLineDesc& src, const MxLineDesc* planes, Line2to3 fn)
{
    const int n = src.m_Samples;
    const intptr_t ss = StrideOr(src.m_Stride, LineSize(UYVY422_8B, 0, n / 2));
    // This one stride steps both planes: an interleaved chroma line holds as many bytes as a luma
    // line when n is a multiple of 4.
    const intptr_t ps = StrideOr(planes[0].m_Stride, LineSize(YUV420P2_8B, 0, n / 2));
    const int lines = planes[0].m_Lines;
    int k = 0;
    for (; 2 * k + 1 < lines; ++k)
        fn(LineAt(src.m_pData, ss, 2 * k), LineAt(src.m_pData, ss, 2 * k + 1),
           LineAt(planes[0].m_pData, ps, 2 * k), LineAt(planes[0].m_pData, ps, 2 * k + 1),
           LineAt(planes[1].m_pData, ps, k), n);
    if (lines & 1)
        Uyvy8ToY8Line(LineAt(src.m_pData, ss, lines - 1), LineAt(planes[0].m_pData, ps, lines - 1), n);
}

// Planes into one interleaved line, positive stride rule; n destination samples per line.
void WalkP1(const MxLineDesc* planes, int numPlanes, const MxLineDesc& dst, int lines, int n,
            LineP1 fn, const size_t* planeUsed, size_t dstUsed)
{
    // With two planes the third entry repeats planes[1], which keeps the array filled without
    // touching planes[2]. It is never advanced then, and a two-plane fn must not read it.
    Walk p[3] = {Walk(planes[0]), Walk(planes[1]), Walk(planes[numPlanes > 2 ? 2 : 1])};
    Walk d(dst);
    for (int i = 0; i < lines; ++i) {
        const uint8_t* in[3] = {p[0].Line(), p[1].Line(), p[2].Line()};
        fn(in, d.Line(), n);
        d.Next(i, dstUsed);
        for (int k = 0; k < numPlanes; ++k)
            p[k].Next(i, planeUsed[k]);
    }
}

} // namespace MxTf

namespace {

// Destination sample i of a UYVY line and where it comes from in three or two planes.
inline unsigned Plane3Sample(const uint8_t* const* p, int i, int bytes)
{
    const uint8_t* q;
    // Inverse of the 4:2:2 three-plane split: sample 4 is p[1][1], sample 5 is p[0][2] and sample
    // 6 is p[2][1], each index scaled by the sample size.
    switch (i & 3) {
    case 0: q = p[1] + bytes * (i / 4); break;
    case 2: q = p[2] + bytes * (i / 4); break;
    default: q = p[0] + bytes * (i / 2); break;
    }
    return bytes == 1 ? *q : Load16(q);
}
inline unsigned Plane2Sample(const uint8_t* const* p, int i, int bytes)
{
    // Both planes use index i / 2 because the chroma plane already alternates Cb and Cr: samples 0
    // and 2 read its entries 0 and 1.
    const uint8_t* q = (i & 1) ? p[0] + bytes * (i / 2) : p[1] + bytes * (i / 2);
    return bytes == 1 ? *q : Load16(q);
}

// Two-plane instances never read p[2], so a caller may pass an array of just two pointers, as
// Yuv420P2_8ToUyvy8 does.
template <int Planes, int Bytes>
void PlanesToUyvyLine(const uint8_t* const* p, uint8_t* dst, int n)
{
    for (int i = 0; i < n; ++i) {
        const unsigned v = Planes == 3 ? Plane3Sample(p, i, Bytes) : Plane2Sample(p, i, Bytes);
        if (Bytes == 1)
            dst[i] = uint8_t(v);
        else
            Store16(dst + 2 * i, v);
    }
}

// Planes of 16-bit words into packed 10-bit UYVY: whole groups per line; a 4:2:2 two-plane
// line that ends inside a group continues that group with the next line's samples when
// the lines follow each other.
template <int Planes>
void PlanesToUyvy10(const MxLineDesc* planes, const MxLineDesc& dst, bool partial)
{
    const int n = dst.m_Samples;
    Walk p[3] = {Walk(planes[0]), Walk(planes[1]), Walk(planes[Planes - 1])};
    uint8_t* line = dst.m_pData;
    // Position of the next sample within the current 5-byte group, 0 to 3. It is declared outside
    // the line loop so that an unfinished group can carry over to the next line.
    int phase = 0;
    for (int i = 0; i < dst.m_Lines; ++i) {
        const uint8_t* in[3] = {p[0].Line(), p[1].Line(), p[2].Line()};
        // With n = 10, whole is 8 without partial and 10 with it.
        const int whole = partial ? n : n / 4 * 4;
        for (int k = 0; k < whole; ++k) {
            const unsigned v = Planes == 3 ? Plane3Sample(in, k, 2) : Plane2Sample(in, k, 2);
            // Packs a complete group at once, which is possible only when the output is at a group
            // start and four samples remain. The k += 3 below plus the loop's own increment makes
            // four.
            if (phase == 0 && k + 4 <= whole) {
                Pack4(line, v & 0x3FF, (Planes == 3 ? Plane3Sample(in, k + 1, 2) : Plane2Sample(in, k + 1, 2)) & 0x3FF,
                      (Planes == 3 ? Plane3Sample(in, k + 2, 2) : Plane2Sample(in, k + 2, 2)) & 0x3FF,
                      (Planes == 3 ? Plane3Sample(in, k + 3, 2) : Plane2Sample(in, k + 3, 2)) & 0x3FF);
                line += 5;
                k += 3;
                continue;
            }
            Put10(line, phase, v);
            if (++phase == 4) {
                phase = 0;
                line += 5;
            }
        }
        // A positive stride gives each line its own start, so the phase must restart with it.
        // Otherwise both line and phase carry on from where the samples ended.
        if (dst.m_Stride > 0) {
            line = dst.m_pData + intptr_t(dst.m_Stride) * (i + 1);
            phase = 0;
        }
        const size_t luma = size_t(whole / 2) * 2;
        // Bytes consumed per line, two per sample. For whole = 8 with three planes, luma takes 8
        // bytes and Cb and Cr 4 each; for whole = 10 with two planes, luma and chroma take 10
        // each.
        const size_t chroma = Planes == 3 ? size_t((whole + 3) / 4) * 2 : size_t((whole + 1) / 2) * 2;
        p[0].Next(i, luma);
        p[1].Next(i, chroma);
        if (Planes == 3)
            p[2].Next(i, size_t((whole + 1) / 4) * 2);
    }
}

void Uyvy10ToYuv420Line(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                        uint8_t* c, int n)
{
    int i = 0;
    unsigned a[4], b[4];
    for (; i + 4 <= n; i += 4, s0 += 5, s1 += 5) {
        Unpack4(s0, a);
        Unpack4(s1, b);
        // Averages the two lines and drops from 10 to 8 bits in one truncating division. Reducing
        // each first would lose more: 3 and 5 give 1 here, but 0 and 1 would average to 0. The
        // largest sum, 2046, gives 255.
        c[i / 2] = uint8_t((a[0] + b[0]) / 8);
        c[i / 2 + 1] = uint8_t((a[2] + b[2]) / 8);
        y0[i / 2] = uint8_t(a[1] >> 2);
        y0[i / 2 + 1] = uint8_t(a[3] >> 2);
        y1[i / 2] = uint8_t(b[1] >> 2);
        y1[i / 2 + 1] = uint8_t(b[3] >> 2);
    }
    // s0 and s1 already point at the unfinished group, so k indexes within it. As i is a multiple
    // of 4, the parity of k still tells luma from chroma.
    for (int k = 0; i + k < n; ++k) {
        const int o = (i + k) / 2;
        if (k & 1) {
            y0[o] = uint8_t(Get10(s0, k) >> 2);
            y1[o] = uint8_t(Get10(s1, k) >> 2);
        } else {
            c[o] = uint8_t((Get10(s0, k) + Get10(s1, k)) / 8);
        }
    }
}

// Used for an odd last line. Here k counts from the start of the line and so runs past the first
// group, unlike in the remainder loop above.
void Uyvy10LumaLine(const uint8_t* s, uint8_t* y, int n)
{
    for (int k = 1; k < n; k += 2)
        y[k / 2] = uint8_t(Get10(s, k) >> 2);
}

} // namespace

void MxTf::Yuv422P8ToUyvy8Line(const uint8_t* const* planes, uint8_t* dst, int n)
{
    PlanesToUyvyLine<3, 1>(planes, dst, n);
}

void MxTransform::Yuv422P16ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst)
{
    PlanesToUyvy10<3>(src, *dst, false);
}

void MxTransform::Yuv422P2_16ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst)
{
    // A remainder of two samples (odd pixel count) is packed and continued on the next line.
    PlanesToUyvy10<2>(src, *dst, dst->m_Samples % 4 == 2);
}

void MxTransform::Uyvy8ToYuv422P2_8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // Bytes each plane receives per line, matching what the kernel writes: n = 5 gives 2 luma and
    // 3 chroma.
    const size_t used[2] = {size_t(n / 2), size_t(n + 1) / 2};
    Walk1P(*src, dst, 2, dst[0].m_Lines, n, &Uyvy8ToYuv422P2_8Line, size_t(n), used);
}

void MxTransform::Uyvy16ToYuv422P2_16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // The division comes before the scaling to bytes, so only complete samples count: n = 5 gives
    // 4 and 6 bytes.
    const size_t used[2] = {size_t(n / 2) * 2, size_t(n + 1) / 2 * 2};
    Walk1P(*src, dst, 2, dst[0].m_Lines, n, &Uyvy16ToYuv422P2_16Line, size_t(n) * 2, used);
}

void MxTransform::Uyvy8ToYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst)
{
    WalkUyvy8To420(*src, dst, &Uyvy8ToYuv420P2_8Line);
}

void MxTransform::Uyvy10ToYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // Same pairing of lines as WalkUyvy8To420, but the source line size is that of the packed
    // 10-bit format. n / 2 is the width in pixels.
    const intptr_t ss = StrideOr(src->m_Stride, LineSize(UYVY422_10B, 0, n / 2));
    const intptr_t ps = StrideOr(dst[0].m_Stride, LineSize(YUV420P2_8B, 0, n / 2));
    const int lines = dst[0].m_Lines;
    int k = 0;
    for (; 2 * k + 1 < lines; ++k)
        Uyvy10ToYuv420Line(LineAt(src->m_pData, ss, 2 * k), LineAt(src->m_pData, ss, 2 * k + 1),
                           LineAt(dst[0].m_pData, ps, 2 * k), LineAt(dst[0].m_pData, ps, 2 * k + 1),
                           LineAt(dst[1].m_pData, ps, k), n);
    if (lines & 1)
        Uyvy10LumaLine(LineAt(src->m_pData, ss, lines - 1), LineAt(dst[0].m_pData, ps, lines - 1), n);
}

void MxTransform::Yuv422P2_8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    const size_t used[2] = {size_t(n / 2), size_t(n + 1) / 2};
    WalkP1(src, 2, *dst, dst->m_Lines, n, &PlanesToUyvyLine<2, 1>, used, size_t(n));
}

void MxTransform::Yuv422P2_16ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    const size_t used[2] = {size_t(n / 2) * 2, size_t(n + 1) / 2 * 2};
    WalkP1(src, 2, *dst, dst->m_Lines, n, &PlanesToUyvyLine<2, 2>, used, size_t(n) * 2);
}

void MxTransform::Yuv420P2_8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    Walk y(src[0]), d(*dst);
    const uint8_t* c = src[1].m_pData;
    for (int i = 0; i < dst->m_Lines; ++i) {
        const uint8_t* in[2] = {y.Line(), c};
        // Chroma is repeated for the second line of a pair, not interpolated.
        PlanesToUyvyLine<2, 1>(in, d.Line(), n);
        y.Next(i, size_t(n / 2));
        d.Next(i, size_t(n));
        // One chroma line serves two output lines.
        if (src[1].m_Stride > 0)
            c = src[1].m_pData + intptr_t(src[1].m_Stride) * ((i + 1) / 2);
        else if (i & 1)
            c += size_t(n + 1) / 2;
    }
}

void MxTransform::Uyvy8ToYuv422P8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // Cb sits at samples 0, 4, 8 and Cr at 2, 6, 10, hence the different rounding: n = 5 gives 2
    // luma, 2 Cb and 1 Cr, and n = 7 gives 3, 2 and 2.
    const size_t used[3] = {size_t(n / 2), size_t(n + 3) / 4, size_t(n + 1) / 4};
    Walk1P(*src, dst, 3, dst[0].m_Lines, n, &Uyvy8ToYuv422P8Line, size_t(n), used);
}

void MxTransform::Uyvy16ToYuv422P16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const size_t used[3] = {size_t(n / 2) * 2, size_t(n + 3) / 4 * 2, size_t(n + 1) / 4 * 2};
    Walk1P(*src, dst, 3, dst[0].m_Lines, n, &Uyvy16ToYuv422P16Line, size_t(n) * 2, used);
}

void MxTransform::Yuv422P8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    const size_t used[3] = {size_t(n / 2), size_t(n + 3) / 4, size_t(n + 1) / 4};
    // The line count comes from the source's luma plane here, while the two-plane conversions take
    // it from the destination.
    WalkP1(src, 3, *dst, src[0].m_Lines, n, &Yuv422P8ToUyvy8Line, used, size_t(n));
}

void MxTransform::Yuv422P16ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    const size_t used[3] = {size_t(n / 2) * 2, size_t(n + 3) / 4 * 2, size_t(n + 1) / 4 * 2};
    WalkP1(src, 3, *dst, src[0].m_Lines, n, &PlanesToUyvyLine<3, 2>, used, size_t(n) * 2);
}

} // namespace Kvapi::Hlm1_0
