/*
 * Chooses the processor-specific implementation of the line operations and finds the operation
 * that serves a request. Instance builds one dispatching object, whose CreateImpl call makes the
 * implementation that callers then use. The Find functions scan constant tables and hand back a
 * pointer to a virtual member, so invoking it on the object from Instance reaches that object's
 * override. The rest are building blocks for operations: conversion between packed 10-bit samples
 * and V210, a streaming copy, and walkers that step line pointers through planes and links.
 * StreamCopy leaves the fence to its caller, which runs StoreFence once after its last line.
 */
#include "Matrix/MxTransform.h"

#include <emmintrin.h>

#include "KvMxFramePieceProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"

namespace Kvapi::Hlm1_0 {

MxTransform::MxTransform(const CpuFeatures& features) : m_pImpl(CreateImpl(features)) {}

MxTransform::~MxTransform()
{
    // Null in an implementation object, so deleting the dispatching object's implementation ends
    // there and doesn't go on to a further one.
    delete m_pImpl;
}

// Tests run from the most capable set down and the first match wins, so a processor that reports
// several sets gets the widest form. The fallback must use the default constructor: the one taking
// features calls back into this function and would recurse without end.
MxTransform* MxTransform::CreateImpl(const CpuFeatures& f)
{
    // The AVX2 flag is only set when the operating system saves the AVX state.
    if (f.m_avx2)
        return new MxTransformAvx2;
    if (f.m_sse41)
        return new MxTransformSse41;
    if (f.m_ssse3)
        return new MxTransformSsse3;
    return new MxTransform;
}

namespace {

// Returns the filled structure by value, so that Instance can pass it straight to the constructor
// of its static object.
CpuFeatures ProcessorFeatures()
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return f;
}

// Made before main, so that no frame thread pays for it.
[[maybe_unused]] MxTransform& g_ProcessTransform = MxTransform::Instance();

} // namespace

// The function-local static is built once even when several threads arrive together. The reference
// stays valid until static objects are destroyed at exit.
MxTransform& MxTransform::Instance()
{
    // The dispatching object owns the implementation; callers get the implementation
    // itself, so each operation reaches the processor's form through one virtual call.
    static MxTransform s_Transform(ProcessorFeatures());
    return *s_Transform.GetImpl();
}

// Format pairs of the conversion action.
namespace {

// One row of the conversion table. The pointer names a virtual member, so calling through it still
// selects the override of the object it is applied to.
struct ConvertEntry
{
    int m_Src, m_Dst;
    MxTransform::ConvertOp m_Op;
};

using T = MxTransform;
// A pair without a row is unsupported, as no two-step route is searched: V210 to UYVY422_8B fails
// although V210 to UYVY422_10B is listed. YUYV sources reuse the UYVY operations, because
// exchanging luma and chroma positions is the same work both ways; YUYV422_10B to UYVY422_16B
// therefore runs Uyvy10ToYuyv16.
const ConvertEntry kConvert[] = {
    {UYVY422_8B, UYVY422_8B, &T::CopyLines8},
    {UYVY422_8B, YUYV422_8B, &T::SwapUyvyYuyv8},
    {UYVY422_8B, Y_8B, &T::Uyvy8ToY8},
    {UYVY422_8B, YUV422P_8B, &T::Uyvy8ToYuv422P8},
    {UYVY422_8B, YUV422P2_8B, &T::Uyvy8ToYuv422P2_8},
    {UYVY422_8B, YUV420P2_8B, &T::Uyvy8ToYuv420P2_8},
    {UYVY422_8B, BGR_8B, &T::Uyvy8ToBgr8},
    {UYVY422_8B, BGRX_8B, &T::Uyvy8ToBgrx8},
    {UYVY422_10B, UYVY422_8B, &T::Uyvy10ToUyvy8},
    {UYVY422_10B, UYVY422_10B, &T::CopyLines10},
    {UYVY422_10B, UYVY422_16B, &T::Uyvy10ToUyvy16},
    {UYVY422_10B, UYVY422_10B_NBO, &T::Uyvy10ToUyvy10Nbo},
    {UYVY422_10B, YUYV422_8B, &T::Uyvy10ToYuyv8},
    {UYVY422_10B, YUYV422_10B, &T::SwapUyvyYuyv10},
    {UYVY422_10B, YUYV422_16B, &T::Uyvy10ToYuyv16},
    {UYVY422_10B, YUV420P2_8B, &T::Uyvy10ToYuv420P2_8},
    {UYVY422_10B, BGR_8B, &T::Uyvy10ToBgr8},
    {UYVY422_10B, BGRX_8B, &T::Uyvy10ToBgrx8},
    {UYVY422_10B, V210, &T::Uyvy10ToV210},
    {UYVY422_16B, UYVY422_8B, &T::Cnv16To8},
    {UYVY422_16B, UYVY422_10B, &T::Uyvy16ToUyvy10},
    {UYVY422_16B, UYVY422_16B, &T::CopyLines16},
    {UYVY422_16B, YUYV422_16B, &T::SwapUyvyYuyv16},
    {UYVY422_16B, Y_8B, &T::Uyvy16ToY8},
    {UYVY422_16B, Y_16B, &T::Uyvy16ToY16},
    {UYVY422_16B, YUV422P_16B, &T::Uyvy16ToYuv422P16},
    {UYVY422_16B, YUV422P2_16B, &T::Uyvy16ToYuv422P2_16},
    {YUYV422_8B, UYVY422_8B, &T::SwapUyvyYuyv8},
    {YUYV422_8B, YUYV422_8B, &T::CopyLines8},
    {YUYV422_8B, Y_8B, &T::Yuyv8ToY8},
    {YUYV422_10B, UYVY422_10B, &T::SwapUyvyYuyv10},
    {YUYV422_10B, UYVY422_16B, &T::Uyvy10ToYuyv16},
    {YUYV422_10B, YUYV422_8B, &T::Uyvy10ToUyvy8},
    {YUYV422_10B, YUYV422_10B, &T::CopyLines10},
    {YUYV422_10B, YUYV422_16B, &T::Uyvy10ToUyvy16},
    {YUYV422_16B, UYVY422_16B, &T::SwapUyvyYuyv16},
    {YUYV422_16B, YUYV422_16B, &T::CopyLines16},
    {Y_16B, Y_8B, &T::Cnv16To8},
    {YUV422P_8B, UYVY422_8B, &T::Yuv422P8ToUyvy8},
    {YUV422P_16B, UYVY422_10B, &T::Yuv422P16ToUyvy10},
    {YUV422P_16B, UYVY422_16B, &T::Yuv422P16ToUyvy16},
    {YUV422P2_8B, UYVY422_8B, &T::Yuv422P2_8ToUyvy8},
    {YUV422P2_16B, UYVY422_10B, &T::Yuv422P2_16ToUyvy10},
    {YUV422P2_16B, UYVY422_16B, &T::Yuv422P2_16ToUyvy16},
    {YUV422P2_16B, Y_8B, &T::Cnv16To8},  // the Y plane only
    {YUV420P2_8B, UYVY422_8B, &T::Yuv420P2_8ToUyvy8},
    {YUV420P2_8B, YUV420P2_8B, &T::CopyLinesYuv420P2_8},
    {BGR_8B, UYVY422_8B, &T::Bgr8ToUyvy8},
    {BGR_8B, BGR_8B, &T::CopyLinesBgr8},
    {V210, UYVY422_10B, &T::V210ToUyvy10},
    {V210, V210, &T::CopyLinesV210},
};

// One row of either quad-link table. m_Fmt4k is the picture side and m_LinkFmt the link side in
// both directions, whichever of them is the source.
struct QuadEntry
{
    bool m_TwoSi;
    int m_Fmt4k, m_LinkFmt;
    MxTransform::QuadOp m_Op;
};

const QuadEntry kSplit[] = {
    {true, UYVY422_8B, UYVY422_8B, &T::Split4k2siUyvy8},
    {true, UYVY422_10B, UYVY422_10B, &T::Split4k2siUyvy10},
    {true, UYVY422_16B, UYVY422_16B, &T::Split4k2siUyvy16},
    {true, YUV422P_8B, UYVY422_8B, &T::Split4k2siYuv422P8ToUyvy8},
    {true, YUV422P_16B, UYVY422_16B, &T::Split4k2siYuv422P16ToUyvy16},
    {true, YUV422P_16B, UYVY422_10B, &T::Split4k2siYuv422P16ToUyvy10},
    {true, V210, UYVY422_10B, &T::Split4k2siV210ToUyvy10},
    {false, UYVY422_8B, UYVY422_8B, &T::Split4kUyvy8},
    {false, UYVY422_10B, UYVY422_10B, &T::Split4kUyvy10},
    {false, UYVY422_16B, UYVY422_16B, &T::Split4kUyvy16},
    {false, UYVY422_16B, UYVY422_10B, &T::Split4kUyvy16ToUyvy10},
    {false, YUV422P_8B, UYVY422_8B, &T::Split4kYuv422P8ToUyvy8},
    {false, YUV422P_16B, UYVY422_16B, &T::Split4kYuv422P16ToUyvy16},
    {false, YUV422P_16B, UYVY422_10B, &T::Split4kYuv422P16ToUyvy10},
    {false, V210, UYVY422_10B, &T::Split4kV210ToUyvy10},
};

// Not a mirror of kSplit: 10-bit links combine into UYVY422_16B by two-sample interleave but not
// by square division, and YUV420P2_8B is a target of square division alone.
const QuadEntry kCombine[] = {
    {true, UYVY422_8B, UYVY422_8B, &T::Combine4k2siUyvy8},
    {true, YUV422P_8B, UYVY422_8B, &T::Combine4k2siUyvy8ToYuv422P8},
    {true, UYVY422_10B, UYVY422_10B, &T::Combine4k2siUyvy10},
    {true, UYVY422_16B, UYVY422_10B, &T::Combine4k2siUyvy10ToUyvy16},
    {true, YUV422P_16B, UYVY422_10B, &T::Combine4k2siUyvy10ToYuv422P16},
    {true, V210, UYVY422_10B, &T::Combine4k2siUyvy10ToV210},
    {true, UYVY422_16B, UYVY422_16B, &T::Combine4k2siUyvy16},
    {true, YUV422P_16B, UYVY422_16B, &T::Combine4k2siUyvy16ToYuv422P16},
    {false, UYVY422_8B, UYVY422_8B, &T::Combine4kUyvy8},
    {false, YUV420P2_8B, UYVY422_8B, &T::Combine4kUyvy8ToYuv420P2_8},
    {false, UYVY422_10B, UYVY422_10B, &T::Combine4kUyvy10},
    {false, YUV422P_16B, UYVY422_10B, &T::Combine4kUyvy10ToYuv422P16},
    {false, V210, UYVY422_10B, &T::Combine4kUyvy10ToV210},
    {false, UYVY422_16B, UYVY422_16B, &T::Combine4kUyvy16},
};

// Square division for level B, two-sample interleave for the others; -1 is neither.
KVAPI_RESULT Division(int linkStandard, bool& twoSi)
{
    // twoSi stays unset for an unsupported standard, so callers must check the result before they
    // read it.
    switch (linkStandard) {
    case KVAPI_VIDLNK_4K_SMPTE425B: twoSi = false; return KVAPI_OK;
    case KVAPI_VIDLNK_4K_SMPTE425:
    case KVAPI_VIDLNK_4K_SMPTE2081:
    case KVAPI_VIDLNK_4K_SMPTE2082: twoSi = true; return KVAPI_OK;
    default: return KVAPI_E_NOT_SUPPORTED;
    }
}

// Scans for the row matching division, picture format and link format. On failure op keeps its old
// value, so the caller must look at the result before using it.
template <size_t N>
KVAPI_RESULT FindQuad(const QuadEntry (&table)[N], int fmt4k, int linkFormat, int linkStandard,
                      MxTransform::QuadOp& op)
{
    bool twoSi;
    if (auto r = Division(linkStandard, twoSi); r != KVAPI_OK)
        return r;
    for (const auto& e : table) {
        if (e.m_TwoSi == twoSi && e.m_Fmt4k == fmt4k && e.m_LinkFmt == linkFormat) {
            op = e.m_Op;
            return KVAPI_OK;
        }
    }
    return KVAPI_E_NOT_SUPPORTED;
}

// Raw lines need no table: the formats must be equal and the standard must use two-sample
// interleave, after which the format picks the sample size and split picks the direction.
KVAPI_RESULT FindRaw(int a, int b, int linkStandard, bool split, MxTransform::QuadOp& op)
{
    bool twoSi;
    // The order matters: twoSi is read after Division has succeeded and so has set it.
    if (Division(linkStandard, twoSi) != KVAPI_OK || !twoSi || a != b)
        return KVAPI_E_NOT_SUPPORTED;
    if (a == UYVY422_10B) {
        op = split ? &T::Split4k2siRaw10 : &T::Combine4k2siRaw10;
        return KVAPI_OK;
    }
    if (a == UYVY422_16B) {
        op = split ? &T::Split4k2siRaw16 : &T::Combine4k2siRaw16;
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace

// The first row with both formats wins, and op is written on success alone.
KVAPI_RESULT MxTransform::FindConvert(int srcFormat, int dstFormat, ConvertOp& op)
{
    for (const auto& e : kConvert) {
        if (e.m_Src == srcFormat && e.m_Dst == dstFormat) {
            op = e.m_Op;
            return KVAPI_OK;
        }
    }
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT MxTransform::FindSplit4k(int fmt4k, int linkFormat, int linkStandard, QuadOp& op)
{
    return FindQuad(kSplit, fmt4k, linkFormat, linkStandard, op);
}

// Takes the link format first, in source-to-destination order, and swaps the two for FindQuad,
// which expects the picture format first.
KVAPI_RESULT MxTransform::FindCombine4k(int linkFormat, int fmt4k, int linkStandard, QuadOp& op)
{
    return FindQuad(kCombine, fmt4k, linkFormat, linkStandard, op);
}

KVAPI_RESULT MxTransform::FindSplit4kRaw(int srcFormat, int linkFormat, int linkStandard, QuadOp& op)
{
    return FindRaw(srcFormat, linkFormat, linkStandard, true, op);
}

KVAPI_RESULT MxTransform::FindCombine4kRaw(int linkFormat, int dstFormat, int linkStandard, QuadOp& op)
{
    return FindRaw(linkFormat, dstFormat, linkStandard, false, op);
}

// Twelve 10-bit samples fill 120 bits, or 15 bytes; V210 holds three per 32-bit word with the top
// two bits clear, hence 16 bytes. A remainder below 12 samples is not converted and is left to the
// caller.
void MxTransform::Uyvy10ToV210Group(const uint8_t* src, uint8_t* dst, int n)
{
    for (int i = 0; i + 12 <= n; i += 12, src += 15, dst += 16) {
        // 15 bytes only: a 16-byte read would pass the end of the last group of a line.
        const uint32_t d0 = MxTf::Load32(src), d1 = MxTf::Load32(src + 4), d2 = MxTf::Load32(src + 8);
        const uint32_t d3 = src[12] | uint32_t(src[13]) << 8 | uint32_t(src[14]) << 16;
        MxTf::Store32(dst, d0 & 0x3FFFFFFF);
        // Word 1 holds bits 30 to 59 of the group: the top 2 bits of d0 and the low 28 of d1. The
        // next words take 4 + 26 and 6 + 24 bits in the same way.
        MxTf::Store32(dst + 4, (d0 >> 30 | d1 << 2) & 0x3FFFFFFF);
        MxTf::Store32(dst + 8, (d1 >> 28 | d2 << 4) & 0x3FFFFFFF);
        MxTf::Store32(dst + 12, (d2 >> 26 | d3 << 6) & 0x3FFFFFFF);
    }
}

// Closes the two-bit gaps between the words again. Nothing masks the words before they are joined,
// so bits 30 and 31 of the first three must be zero.
void MxTransform::V210ToUyvy10Group(const uint8_t* src, uint8_t* dst, int n)
{
    for (int i = 0; i + 12 <= n; i += 12, src += 16, dst += 15) {
        const uint32_t w0 = MxTf::Load32(src), w1 = MxTf::Load32(src + 4);
        const uint32_t w2 = MxTf::Load32(src + 8), w3 = MxTf::Load32(src + 12);
        MxTf::Store32(dst, w0 | w1 << 30);
        MxTf::Store32(dst + 4, w1 >> 2 | w2 << 28);
        MxTf::Store32(dst + 8, w2 >> 4 | w3 << 26);
        // The low 6 bits of w3 are already in the store above. The other 24 go out bytewise, since
        // a 32-bit store would write a sixteenth byte, past the group.
        const uint32_t t = w3 >> 6;
        dst[12] = uint8_t(t);
        dst[13] = uint8_t(t >> 8);
        dst[14] = uint8_t(t >> 16);
    }
}

namespace MxTf {

// Copies with stores that bypass the cache. With dst 5 bytes past a 64-byte boundary and n = 200,
// it copies 11 single bytes, three 16-byte blocks, two 64-byte blocks and a tail of 13 bytes.
void StreamCopy(uint8_t* dst, const uint8_t* src, size_t n)
{
    size_t i = 0;
    // The streaming store requires a 16-byte aligned destination and faults on any other.
    while (i < n && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0) {
        dst[i] = src[i];
        ++i;
    }
    // Moves on to a 64-byte boundary, so that each round of the main loop fills a whole cache
    // line.
    for (; i + 16 <= n && (reinterpret_cast<uintptr_t>(dst + i) & 63) != 0; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    // One test is enough, because i then grows by 64 and the source alignment no longer changes.
    const bool aligned = (reinterpret_cast<uintptr_t>(src + i) & 15) == 0;
    for (; i + 64 <= n; i += 64) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k) {
            const auto* s = reinterpret_cast<const __m128i*>(src + i + 16 * k);
            v[k] = aligned ? _mm_load_si128(s) : _mm_loadu_si128(s);
        }
        for (int k = 0; k < 4; ++k)
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16 * k), v[k]);
    }
    for (; i < n; ++i)
        dst[i] = src[i];
}

// Streaming stores are weakly ordered; the fence makes them visible before stores that follow,
// such as a flag that hands the buffer to another thread.
void StoreFence()
{
    _mm_sfence();
}

void Walk11(const MxLineDesc& src, const MxLineDesc& dst, int lines, int n, Line11 fn,
            size_t srcUsed, size_t dstUsed)
{
    Walk s(src), d(dst);
    for (int i = 0; i < lines; ++i) {
        fn(s.Line(), d.Line(), n);
        s.Next(i, srcUsed);
        d.Next(i, dstUsed);
    }
}

// Serves two or three destination planes. With two, the third walker stands on plane 1, so
// planes[2] is not read, and it isn't advanced; fn then has no use for out[2].
void Walk1P(const MxLineDesc& src, const MxLineDesc* planes, int numPlanes, int lines, int n,
            Line1P fn, size_t srcUsed, const size_t* planeUsed)
{
    Walk s(src);
    Walk p[3] = {Walk(planes[0]), Walk(planes[1]), Walk(planes[numPlanes > 2 ? 2 : 1])};
    for (int i = 0; i < lines; ++i) {
        uint8_t* out[3] = {p[0].Line(), p[1].Line(), p[2].Line()};
        fn(s.Line(), out, n);
        s.Next(i, srcUsed);
        for (int k = 0; k < numPlanes; ++k)
            p[k].Next(i, planeUsed[k]);
    }
}

// Keeps the pointer to the descriptors and reads four of them, so the array must have four entries
// and outlive the walker.
QuadWalk::QuadWalk(const MxLineDesc* links) : m_pLinks(links)
{
    for (int k = 0; k < 4; ++k)
        m_pLine[k] = links[k].m_pData;
}

void QuadWalk::Next(int link, int linkLine, size_t used)
{
    const MxLineDesc& d = m_pLinks[link];
    m_pLine[link] = d.m_Stride > 0 ? d.m_pData + intptr_t(d.m_Stride) * (linkLine + 1)
                                   : m_pLine[link] + used;
}

} // namespace MxTf

} // namespace Kvapi::Hlm1_0
