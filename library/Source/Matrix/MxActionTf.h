// Moves one buffer's contents into another of the same kind (video, raw SDI, ANC): planned
// once as a view, a copy, one conversion or a chain of conversions, then run per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "Matrix/MxAction.h"
#include "KvMxFrame.h"
#include "Matrix/MxTransform.h"

namespace Kvapi {

class MxDataBufAnc;
class MxDataBufRawSdi;
class MxDataBufVideo;

namespace Hlm1_0 {

/// The conversion operation of a format pair over whole planes; KVAPI_E_NOT_SUPPORTED,
/// nothing written, for a pair without one.
KVAPI_RESULT MxTfConvert(int srcFormat, int dstFormat, const MxLineDesc* src, const MxLineDesc* dst);
/// Downscaling of one plane from one scaling to a smaller one (1, 2 or 3).
KVAPI_RESULT MxTfScale(int format, int srcScaling, int dstScaling, const MxLineDesc* src, const MxLineDesc* dst);

/// The quad-link operations of a format pair and link standard; KVAPI_E_NOT_SUPPORTED,
/// nothing written, for any other.
KVAPI_RESULT MxTfSplit4k(int fmt4k, int linkFormat, int linkStd, const MxLineDesc* src, int nSrc, const MxLineDesc* dst,
                         int nDst);
KVAPI_RESULT MxTfCombine4k(int linkFormat, int fmt4k, int linkStd, const MxLineDesc* src, int nSrc, const MxLineDesc* dst,
                           int nDst);
KVAPI_RESULT MxTfSplit4kRaw(int srcFormat, int linkFormat, int linkStd, const MxLineDesc* src, int nSrc,
                            const MxLineDesc* dst, int nDst);
KVAPI_RESULT MxTfCombine4kRaw(int linkFormat, int dstFormat, int linkStd, const MxLineDesc* src, int nSrc,
                              const MxLineDesc* dst, int nDst);

/// Field operations between two fields (field 1 first) and a frame: kind 0 merges, 1
/// doubles field 1, 2 deinterlaces; format UYVY422_8B or UYVY422_10B. KVAPI_E_NOT_SUPPORTED,
/// nothing written, for any other kind or format.
KVAPI_RESULT MxTfFields(const MxLineDesc* fields, int kind, const MxLineDesc* frame, int format);
/// Splits a UYVY422_8B, UYVY422_10B or V210 frame into its two fields; KVAPI_E_NOT_SUPPORTED,
/// nothing written, for any other format.
KVAPI_RESULT MxTfSplitFields(const MxLineDesc* frame, int format, const MxLineDesc* fields);
/// The same with the format of each side: KVAPI_E_INVALID_ARG when they differ or a side
/// is missing.
KVAPI_RESULT MxTfFields(const MxLineDesc* fields, int fieldsFormat, int kind, const MxLineDesc* frame,
                        int frameFormat);
KVAPI_RESULT MxTfSplitFields(const MxLineDesc* frame, int frameFormat, const MxLineDesc* fields,
                             int fieldsFormat);

/// Descriptors of every plane of a video buffer, skipping lines at the top; false for a
/// format without them. The first descriptor carries the size class.
bool MxTfVideoDescs(const MxDataBufVideo& b, MxLineDesc* out, int skipLines, int sizeClass);
/// The descriptor of a raw buffer; false for the 8-bit raw formats.
bool MxTfRawDesc(const MxDataBufRawSdi& b, MxLineDesc& out);
/// Bytes from one line of a plane to the next.
int64_t MxTfPlaneStride(const KvMxVideoBuf& d, int plane);

/// HANC lines of variable length (each line as long as its data: EAV, HANC, SAV) into
/// lines of E + H + A symbols. Reads at most srcSyms symbols and writes at most dstSyms;
/// once the line sequence is lost (or the source ends) every later line is zeros.
/// Answers the symbols written.
int32_t MxRebuildHancLines(const uint16_t* src, int32_t srcSyms, uint16_t* dst, int32_t dstSyms, int32_t eavSyms,
                           int32_t hancSyms, int32_t savSyms, int32_t numLines);

class MxActionTf : public MxAction
{
public:
    enum Flags : uint32_t {
        kFormat = 0x00000100, kStride = 0x00000200, kScaling = 0x00010000, kLines = 0x01000000,
        kCopy = 0x02000000, kRebuild = 0x04000000,
    };

    MxActionTf() : MxAction(kTf) {}

    KVAPI_RESULT Execute(IMxFrame& frame, bool prereqsOk) override;
    virtual bool IsPassThrough() const { return m_Flags == 0 || m_Flags == kLines; }

    void SetSource(MxDataBuf* source);
    KVAPI_RESULT Prepare(IMxFrame& frame);
    void ShareMemory();
    bool RegisterSourceUse(int32_t use);
    KVAPI_RESULT Run(IMxFrame& frame);

    MxDataBuf* m_pSrc = nullptr;
    bool m_Shared = false;
    uint32_t m_Flags = 0;
    /// One reference each.
    std::vector<MxActionTf*> m_Children;

protected:
    ~MxActionTf() override;

private:
    KVAPI_RESULT PrepareVideo(IMxFrame& frame, MxDataBufVideo& s, MxDataBufVideo& t);
    KVAPI_RESULT PrepareRaw(MxDataBufRawSdi& s, MxDataBufRawSdi& t);
    KVAPI_RESULT PrepareAnc(IMxFrame& frame, MxDataBufAnc& s, MxDataBufAnc& t);
    KVAPI_RESULT AddChild(IMxFrame& frame, MxDataBuf* from, MxDataBuf* to);
    KVAPI_RESULT ConvertVideo();
    KVAPI_RESULT ConvertAnc();
    KVAPI_RESULT ConvertRaw();
    KVAPI_RESULT CopyVideo();
    KVAPI_RESULT CopyAnc();
    KVAPI_RESULT ScaleVideo();
    KVAPI_RESULT RebuildHanc(IMxFrame& frame);
};

} // namespace Hlm1_0
} // namespace Kvapi
