// What the base line transforms share with their SIMD forms: the line walks, packed 10-bit
// sample access and the scalar line kernels that convert heads and tails. Helpers with
// loops are defined once, in the base sources, so that no copy compiled for a wider
// instruction set can stand in for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KvMxFramePieceProps.h"
#include "Matrix/MxTransform.h"
#include "Matrix/MxUtility.h"

namespace Kvapi::Hlm1_0::MxTf {

/// Bytes of one line of a format (no alignment); plane 0 is luma.
inline int LineSize(int format, int plane, int width)
{
    return MxUtility::GetLineSize(format, plane != 0, width, -1);
}

/// A stride of exactly -1 replaced by the line size.
inline intptr_t StrideOr(int stride, int lineSize)
{
    return stride == -1 ? lineSize : stride;
}

inline uint8_t* LineAt(uint8_t* data, intptr_t stride, int line)
{
    return data + stride * line;
}

/// One descriptor walked line by line: a positive stride places line i at data + stride * i,
/// any other continues after the bytes the previous line used.
struct Walk
{
    explicit Walk(const MxLineDesc& d) : m_pBase(d.m_pData), m_Stride(d.m_Stride), m_pLine(d.m_pData) {}
    uint8_t* Line() const { return m_pLine; }
    void Next(int line, size_t used)
    {
        m_pLine = m_Stride > 0 ? m_pBase + intptr_t(m_Stride) * (line + 1) : m_pLine + used;
    }
    uint8_t* m_pBase;
    int32_t m_Stride;
    uint8_t* m_pLine;
};

inline uint16_t Load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void Store16(uint8_t* p, unsigned v)
{
    const uint16_t w = uint16_t(v);
    std::memcpy(p, &w, 2);
}
inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

/// Sample k of a packed 10-bit stream starting at bit 0 of p; reads its two bytes only.
inline unsigned Get10(const uint8_t* p, int k)
{
    const uint8_t* b = p + (k * 10) / 8;
    return ((b[0] | unsigned(b[1]) << 8) >> ((k * 10) % 8)) & 0x3FF;
}
/// Writes sample k of a packed stream, leaving every other bit of its two bytes alone.
inline void Put10(uint8_t* p, int k, unsigned v)
{
    uint8_t* b = p + (k * 10) / 8;
    const int s = (k * 10) % 8;
    const unsigned w = (b[0] | unsigned(b[1]) << 8) & ~(0x3FFu << s);
    const unsigned r = w | (v & 0x3FF) << s;
    b[0] = uint8_t(r);
    b[1] = uint8_t(r >> 8);
}
inline void Unpack4(const uint8_t* g, unsigned s[4])
{
    s[0] = g[0] | (g[1] & 3u) << 8;
    s[1] = g[1] >> 2 | (g[2] & 15u) << 6;
    s[2] = g[2] >> 4 | (g[3] & 63u) << 4;
    s[3] = g[3] >> 6 | unsigned(g[4]) << 2;
}
inline void Pack4(uint8_t* g, unsigned s0, unsigned s1, unsigned s2, unsigned s3)
{
    g[0] = uint8_t(s0);
    g[1] = uint8_t(s0 >> 8 | s1 << 2);
    g[2] = uint8_t(s1 >> 6 | s2 << 4);
    g[3] = uint8_t(s2 >> 4 | s3 << 6);
    g[4] = uint8_t(s3 >> 2);
}
/// Bytes that hold the first n samples of a packed 10-bit stream.
inline size_t Bytes10(int n)
{
    return (size_t(n) * 10 + 7) / 8;
}

/// Sample k (slot order) of a V210 line, and its writer: slot 0 of a word starts the word
/// afresh, the others are merged in.
inline unsigned GetV210(const uint8_t* p, int k)
{
    return (Load32(p + 4 * (k / 3)) >> (10 * (k % 3))) & 0x3FF;
}
inline void PutV210(uint8_t* p, int k, unsigned v)
{
    uint8_t* w = p + 4 * (k / 3);
    const int slot = k % 3;
    Store32(w, slot == 0 ? (v & 0x3FF) : Load32(w) | (v & 0x3FF) << (10 * slot));
}

/// Copies n bytes, the aligned body with cache-bypassing stores; the caller fences.
void StreamCopy(uint8_t* dst, const uint8_t* src, size_t n);
/// Orders the cache-bypassing stores of an operation before its return.
void StoreFence();

// Line kernels: one line of n samples (of the source unless said otherwise).
using Line11 = void (*)(const uint8_t* src, uint8_t* dst, int n);
using Line1P = void (*)(const uint8_t* src, uint8_t* const* planes, int n);
/// Two source lines into two luma lines and one chroma line (4:2:0).
using Line2to3 = void (*)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                          uint8_t* c, int n);
/// Two source lines into one destination line of n destination samples (halving).
using Line2to1 = void (*)(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n);

/// Lines of one plane into one plane, positive stride rule; n source samples per line.
void Walk11(const MxLineDesc& src, const MxLineDesc& dst, int lines, int n, Line11 fn,
            size_t srcUsed, size_t dstUsed);
/// Lines of one plane into planes (used bytes per plane given).
void Walk1P(const MxLineDesc& src, const MxLineDesc* planes, int numPlanes, int lines, int n,
            Line1P fn, size_t srcUsed, const size_t* planeUsed);

/// Planes into one interleaved line; n destination samples per line.
using LineP1 = void (*)(const uint8_t* const* planes, uint8_t* dst, int n);
/// Planes into one interleaved line, positive stride rule (used bytes per plane given).
void WalkP1(const MxLineDesc* planes, int numPlanes, const MxLineDesc& dst, int lines, int n,
            LineP1 fn, const size_t* planeUsed, size_t dstUsed);

void Uyvy10ToYuyv16Line(const uint8_t* src, uint8_t* dst, int n);
void Uyvy10ToUyvy16Line(const uint8_t* src, uint8_t* dst, int n);
void SwapUyvyYuyv8Line(const uint8_t* src, uint8_t* dst, int n);
void SwapUyvyYuyv16Line(const uint8_t* src, uint8_t* dst, int n);
void Uyvy8ToY8Line(const uint8_t* src, uint8_t* dst, int n);
void Uyvy16ToY16Line(const uint8_t* src, uint8_t* dst, int n);
/// Low bits of 16-bit words dropped: bits 2-9 of each word.
void Cnv16To8Line(const uint8_t* src, uint8_t* dst, int n);
/// Y, Cb and Cr planes (in that order) into a UYVY 8-bit line.
void Yuv422P8ToUyvy8Line(const uint8_t* const* planes, uint8_t* dst, int n);
void Uyvy8ToYuv422P2_8Line(const uint8_t* src, uint8_t* const* planes, int n);
void Uyvy16ToYuv422P2_16Line(const uint8_t* src, uint8_t* const* planes, int n);
void Uyvy8ToYuv422P8Line(const uint8_t* src, uint8_t* const* planes, int n);
void Uyvy16ToYuv422P16Line(const uint8_t* src, uint8_t* const* planes, int n);
void Uyvy8ToYuv420P2_8Line(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                           uint8_t* c, int n);
void ScaleHalfUyvy8Line(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n);
void ScaleHalfUyvy16Line(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n);

/// The 4:2:0 walk of Uyvy8ToYuv420P2_8 with its line-pair kernel.
void WalkUyvy8To420(const MxLineDesc& src, const MxLineDesc* planes, Line2to3 fn);
/// The 4:2:0 combine walk of Combine4kUyvy8ToYuv420P2_8 over the links' line pairs.
void WalkCombine4kTo420(const MxLineDesc* links, int numLinks, const MxLineDesc* planes, Line2to3 fn);
/// The halving walk of ScaleHalfUyvy8 (bytesPerSample 1) and ScaleHalfUyvy16 (2).
void WalkScaleHalf(const MxLineDesc& src, const MxLineDesc& dst, int format, Line2to1 fn);

// YCbCr / RGB: the extended-precision pair conversions, the walk, and the tables.
struct RgbMatrix
{
    float m_RCr, m_GCb, m_GCr, m_BCb;     ///< YCbCr to RGB
    float m_Y[3], m_Cb[3], m_Cr[3];       ///< RGB to YCbCr, columns R, G, B
};
const RgbMatrix& RgbMatrixOf(int matrixField);
const RgbMatrix& RgbMatrixAt(int index);
/// Index 0 BT.601, 1 BT.709, 2 BT.2020.
int RgbMatrixIndex(int matrixField);
/// n source bytes of UYVY 8-bit to 3 or 4 bytes per pixel.
void Uyvy8ToRgbLine(const uint8_t* src, uint8_t* dst, int n, const RgbMatrix& m, int bpp);
/// n source bytes of BGR to UYVY 8-bit.
void Bgr8ToUyvy8Line(const uint8_t* src, uint8_t* dst, int n, const RgbMatrix& m);
using RgbLine = void (*)(const uint8_t* src, uint8_t* dst, int n, int matrixIndex);
/// Lines of an RGB conversion: reversed source order when the top-down flags differ.
void WalkRgb(const MxLineDesc& src, const MxLineDesc& dst, int srcFormat, RgbLine fn,
             size_t srcUsed, size_t dstUsed);

// Quad-link helpers.
/// Per-link cursors of a two-sample-interleave walk: link (line & 1) * 2 and the next one.
struct QuadWalk
{
    explicit QuadWalk(const MxLineDesc* links);
    uint8_t* Line(int link) const { return m_pLine[link]; }
    void Next(int link, int linkLine, size_t used);
    const MxLineDesc* m_pLinks;
    uint8_t* m_pLine[4];
};

/// Bytes of n samples of a packed 4:2:2 format.
size_t LinkBytes(int format, int samples);
/// Picture line of n samples from link lines a and b; have = bytes each link line holds.
using Combine2siFn = void (*)(const uint8_t* a, const uint8_t* b, uint8_t* dst, int n, size_t have);
using Combine2siPlanesFn = void (*)(const uint8_t* a, const uint8_t* b, uint8_t* const* planes,
                                    int nY, size_t have);
/// Link lines a and b from a picture line of n samples holding `have` bytes.
using Split2siFn = void (*)(const uint8_t* src, uint8_t* a, uint8_t* b, int n, size_t have);
/// One raw line of n samples and the four link lines.
using RawFn = void (*)(uint8_t* raw, uint8_t* const* links, int n);
void WalkCombine2si(const MxLineDesc* links, const MxLineDesc& dst, int linkFormat, int format,
                    Combine2siFn fn);
void WalkCombine2siPlanes(const MxLineDesc* links, const MxLineDesc* planes, int linkFormat,
                          Combine2siPlanesFn fn);
void WalkSplit2si(const MxLineDesc& src, const MxLineDesc* links, int format, int linkFormat,
                  Split2siFn fn);
void WalkRaw(const MxLineDesc& raw, int lines, const MxLineDesc* links, int format, RawFn fn);
// Scalar rests of the quad-link lines, from picture (or raw) sample `from` on.
void Combine2si8Line(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n);
void Combine2si10Line(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n);
void Combine2si10To16Line(const uint8_t* a, const uint8_t* b, uint8_t* dst, int from, int n);
void Combine2si8ToPlanesLine(const uint8_t* a, const uint8_t* b, uint8_t* const* p, int from, int nY);
void Combine2si16ToPlanesLine(const uint8_t* a, const uint8_t* b, uint8_t* const* p, int from, int nY);
/// One link line's groups unpacked into half a line of each 16-bit plane.
using HalfTo422Fn = void (*)(const uint8_t* link, uint8_t* y, uint8_t* cb, uint8_t* cr, int groups,
                             size_t have);
void WalkCombine4kTo422P16(const MxLineDesc* links, int numLinks, const MxLineDesc* planes, HalfTo422Fn fn);
void Uyvy10ToP16Half(const uint8_t* s, uint8_t* y, uint8_t* cb, uint8_t* cr, int groups, size_t have);
/// The SSSE3 4:2:0 line-pair kernel (chroma of its vector steps rounded up); SSSE3 only.
void Uyvy8ToYuv420Ssse3(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                        uint8_t* c, int n);
void Split2si10Line(const uint8_t* src, uint8_t* a, uint8_t* b, int from, int n);
void Raw10Line(uint8_t* raw, uint8_t* const* links, int from, int n, bool split);
void Raw16Line(uint8_t* raw, uint8_t* const* links, int from, int n, bool split);

} // namespace Kvapi::Hlm1_0::MxTf
