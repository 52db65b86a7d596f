// Line transforms of the matrix: conversions between pixel formats, downscaling, 4K
// quad-link split and combine and field operations over whole lines. One process-wide
// object holds the implementation chosen for the processor (SSSE3, SSE4.1, AVX2 or the
// SSE2 base); all callers reach the operations through it.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/XpCpu.h"

namespace Kvapi {

/// One plane of lines as an operation reads or writes it.
struct MxLineDesc
{
    uint8_t* m_pData = nullptr;  ///< first byte of line 0
    int32_t m_Samples = 0;       ///< samples (components) per line of this plane
    int32_t m_Lines = 0;
    int32_t m_Stride = -1;  ///< bytes from line to line; below 1: lines back to back
    int32_t m_Matrix = 0;   ///< RGB conversions: 2 BT.709, 3 BT.2020, else BT.601
    uint8_t m_TopDown = 1;  ///< RGB conversions flip the picture when the two sides differ
};

namespace Hlm1_0 {

class MxTransform
{
public:
    /// An implementation object (the base operations).
    MxTransform() = default;
    /// The dispatching object: makes the implementation for these features, the most
    /// capable of AVX2 (with the operating system's AVX support), SSE4.1, SSSE3 and the base.
    explicit MxTransform(const CpuFeatures& features);
    virtual ~MxTransform();
    MxTransform(const MxTransform&) = delete;
    MxTransform& operator=(const MxTransform&) = delete;

    /// The implementation chosen for this processor, made before main from
    /// GetCpuFeatures; the one object every caller uses.
    static MxTransform& Instance();
    /// New implementation object for the features; the caller deletes it.
    static MxTransform* CreateImpl(const CpuFeatures& features);
    /// The implementation object all callers use; null in an implementation object.
    MxTransform* GetImpl() const { return m_pImpl; }

    using ConvertOp = void (MxTransform::*)(const MxLineDesc*, const MxLineDesc*);
    using QuadOp = void (MxTransform::*)(const MxLineDesc*, int, const MxLineDesc*, int);
    /// The operation that serves a pair of pixel formats; KVAPI_E_NOT_SUPPORTED otherwise.
    static KVAPI_RESULT FindConvert(int srcFormat, int dstFormat, ConvertOp& op);
    /// The split (4K to links) or combine (links to 4K) operation for the link standard
    /// and the two formats; KVAPI_E_NOT_SUPPORTED for any other combination.
    static KVAPI_RESULT FindSplit4k(int fmt4k, int linkFormat, int linkStandard, QuadOp& op);
    static KVAPI_RESULT FindCombine4k(int linkFormat, int fmt4k, int linkStandard, QuadOp& op);
    /// Raw quad-link lines: two-sample interleave only, same format on both sides.
    static KVAPI_RESULT FindSplit4kRaw(int srcFormat, int linkFormat, int linkStandard, QuadOp& op);
    static KVAPI_RESULT FindCombine4kRaw(int linkFormat, int dstFormat, int linkStandard, QuadOp& op);

    // Each operation converts whole planes of lines: one descriptor, or an array of them
    // for planes (plane 0 first), links (link 1 first) and fields (field 1 first).
    virtual void Yuv422P16ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuv422P2_16ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToYuyv8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToYuyv16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy16ToY8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Cnv16To8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy16ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToUyvy10Nbo(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void CopyLines8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void CopyLines10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void CopyLines16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void CopyLinesYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void CopyLinesBgr8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void CopyLinesV210(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void SwapUyvyYuyv8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void SwapUyvyYuyv10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void SwapUyvyYuyv16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy8ToYuv422P2_8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy16ToYuv422P2_16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy8ToYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuv422P2_8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuv422P2_16ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuv420P2_8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy8ToYuv422P8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy16ToYuv422P16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy8ToY8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy16ToY16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuyv8ToY8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuv422P8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Yuv422P16ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy8ToBgr8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToBgr8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy8ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Bgr8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void Uyvy10ToV210(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void V210ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void ScaleHalfUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void ScaleQuarterUyvy8(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void ScaleHalfUyvy10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void ScaleQuarterUyvy10(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void ScaleHalfUyvy16(const MxLineDesc* src, const MxLineDesc* dst);
    virtual void ScaleQuarterUyvy16(const MxLineDesc* src, const MxLineDesc* dst);
    // Quad-link operations: (source array, its entries, destination array, its entries).
    virtual void Combine4k2siUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy10ToUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy8ToYuv422P8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy10ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy16ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siUyvy10ToV210(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4kUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4kUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4kUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4kUyvy10ToV210(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4kUyvy8ToYuv420P2_8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4kUyvy10ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siRaw10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Combine4k2siRaw16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kUyvy16ToUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kYuv422P8ToUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kYuv422P16ToUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kYuv422P16ToUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4kV210ToUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siYuv422P8ToUyvy8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siYuv422P16ToUyvy16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siYuv422P16ToUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siV210ToUyvy10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siRaw10(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    virtual void Split4k2siRaw16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int nDst);
    // Fields: the fields side is an array of two (field 1 holds the frame's even lines).
    virtual void MergeFieldsUyvy8(const MxLineDesc* fields, const MxLineDesc* frame);
    virtual void MergeFieldsUyvy10(const MxLineDesc* fields, const MxLineDesc* frame);
    virtual void DoubleFieldUyvy8(const MxLineDesc* fields, const MxLineDesc* frame);
    virtual void DoubleFieldUyvy10(const MxLineDesc* fields, const MxLineDesc* frame);
    virtual void DeinterlaceUyvy8(const MxLineDesc* fields, const MxLineDesc* frame);
    virtual void DeinterlaceUyvy10(const MxLineDesc* fields, const MxLineDesc* frame);
    virtual void SplitFieldsUyvy8(const MxLineDesc* frame, const MxLineDesc* fields);
    virtual void SplitFieldsV210(const MxLineDesc* frame, const MxLineDesc* fields);
    virtual void SplitFields(const MxLineDesc* frame, const MxLineDesc* fields, int pixelFormat);

    /// Converts n samples (a multiple of 12) of packed 10-bit UYVY to V210 words and back.
    static void Uyvy10ToV210Group(const uint8_t* src, uint8_t* dst, int n);
    static void V210ToUyvy10Group(const uint8_t* src, uint8_t* dst, int n);

private:
    MxTransform* m_pImpl = nullptr;
};

} // namespace Hlm1_0
} // namespace Kvapi
