// The SIMD implementations of the line transforms. Each class needs the instruction sets
// of its base and its own; its operations live in the sources named after that set.
#pragma once

#include "Matrix/MxTransform.h"

namespace Kvapi::Hlm1_0 {

// First level of the chain. An operation not overridden here, such as the quarter scales, runs the
// MxTransform version, so callers can use any level through the same interface.
class MxTransformSsse3 : public MxTransform
{
public:
    void Uyvy10ToYuyv16(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy10ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst) override;
    void SwapUyvyYuyv8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void SwapUyvyYuyv16(const MxLineDesc* src, const MxLineDesc* dst) override;
    // dst points to two descriptors here, luma and then interleaved chroma; the three-plane forms
    // take three, in the order Y, Cb, Cr.
    void Uyvy8ToYuv422P2_8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy16ToYuv422P2_16(const MxLineDesc* src, const MxLineDesc* dst) override;
    // The chroma mean rounds up in the vector steps, so a byte may be one above the base result.
    void Uyvy8ToYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy8ToYuv422P8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy16ToYuv422P16(const MxLineDesc* src, const MxLineDesc* dst) override;
    // The planes are in src here, three descriptors, and the sample count is read from dst.
    void Yuv422P8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Cnv16To8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy8ToY8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy16ToY16(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy8ToBgr8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy8ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Bgr8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void ScaleHalfUyvy8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void ScaleHalfUyvy16(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Combine4k2siUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4k2siUyvy10ToUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4k2siUyvy8ToYuv422P8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4k2siUyvy16ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4kUyvy8ToYuv420P2_8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4kUyvy10ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Split4k2siUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
};

// Adds the raw combine and split operations and inherits the rest from the SSSE3 level. An object
// of this class still executes SSSE3 code, so the processor must have both sets.
class MxTransformSse41 : public MxTransformSsse3
{
public:
    void Combine4k2siRaw10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4k2siRaw16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Split4k2siRaw10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Split4k2siRaw16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
};

// Replaces only some inherited operations. Uyvy8ToBgr8, for example, still runs the SSSE3 code,
// while Uyvy8ToBgrx8 has its own form here. A change to an SSSE3 operation therefore also reaches
// AVX2 objects unless it is overridden below.
class MxTransformAvx2 : public MxTransformSse41
{
public:
    void Yuv422P8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Cnv16To8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Uyvy8ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst) override;
    void Bgr8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst) override;
    // No lower SIMD level overrides this one, so SSSE3 and SSE4.1 objects use the MxTransform
    // version.
    void Combine4k2siUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Combine4k2siRaw10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    void Split4k2siRaw10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
    // Only the split has an AVX2 form for raw 16-bit; Combine4k2siRaw16 comes from the SSE4.1
    // level.
    void Split4k2siRaw16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst) override;
};

} // namespace Kvapi::Hlm1_0
