/*
 * Lays out picture buffers and HANC buffers from the geometry of an SDI standard, or from explicit
 * sizes. The constructors shown start from the default object and then call an Init method whose
 * result they drop, so a failure shows only in the state of the object. For video, the base class
 * lays out the whole frame first, and a temporary piece per field then supplies the planes that
 * m_Fields keeps. Scaled feeds reduced sizes back through Init.
 */
#include "KvMxVideoProps.h"

#include "KvFraction.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

KvMxVideoProps::KvMxVideoProps(const MxVidStdPropsSdi& props, int pixelFormat)
    : KvMxVideoProps()
{
    InitFromVidStdProps(props, pixelFormat);
}

KvMxVideoProps::KvMxVideoProps(const KvVideoStandard& standard, int pixelFormat)
    : KvMxVideoProps()
{
    InitFromVidStd(standard, pixelFormat);
}

bool KvMxVideoProps::InitFromVidStdProps(const MxVidStdPropsSdi& props, int pixelFormat)
{
    m_Fields.clear();
    // An invalid standard has no geometry to lay out.
    if (!props.IsValid()) {
        m_PxFmt.Init(PXFMT_INVALID);
        return false;
    }
    const MxFramePropsSdi& frame = props.GetFrameProps();
    // The frame geometry of a 2160-line standard is that of a 1080-line link, so both sizes are
    // doubled. Two symbols make one pixel: 3840 / 2 * 2 gives 3840 pixels, and 1080 * 2 gives 2160
    // lines.
    const int scale = props.Is4k() ? 2 : 1;
    const int width = frame.GetNumSymsVideo() / 2 * scale;
    if (!KvMxFramePieceProps::Init(pixelFormat, width, frame.GetNumVideoLines(3) * scale, -1))
        return false;
    for (size_t i = 0; i < frame.GetFields().size() && i < 2; i++) {
        const int lines = frame.GetNumVideoLines(i == 0 ? 1 : 2) * scale;
        KvMxFramePieceProps piece;
        if (!piece.Init(pixelFormat, width, lines, -1))
            return false;
        m_Fields.push_back({lines, std::move(piece.m_Planes)});
    }
    m_FrameRateNum = frame.GetFrameRateNum();
    m_FrameRateDen = frame.GetFrameRateDen();
    return true;
}

bool KvMxVideoProps::InitFromVidStd(const KvVideoStandard& standard, int pixelFormat)
{
    const MxVidStdPropsSdi props(standard, IsVidStd4k(standard) ? 0 : -1);
    if (!props.IsValid()) {
        m_PxFmt.Init(PXFMT_INVALID);
        return false;
    }
    return InitFromVidStdProps(props, pixelFormat);
}

bool KvMxVideoProps::Init(int pixelFormat, int numFields, int width, int numLines,
                          int32_t rateNum, int32_t rateDen)
{
    m_Fields.clear();
    if (!KvMxFramePieceProps::Init(pixelFormat, width, numLines, -1))
        return false;
    for (int i = 0; i < numFields; i++) {
        // Of two fields the first takes an odd line: 487 lines split into 244 and 243. With zero
        // fields the loop does not run, so nothing is divided by zero.
        const int lines = numFields == 2 && i == 0 ? (numLines + 1) / 2 : numLines / numFields;
        KvMxFramePieceProps piece;
        if (!piece.Init(pixelFormat, width, lines, -1))
            return false;
        m_Fields.push_back({lines, std::move(piece.m_Planes)});
    }
    // Limited to 31 bits so that both parts survive the casts to int32_t.
    KvFraction rate(rateNum, rateDen);
    rate.LimitPrecision(31);
    m_FrameRateNum = int32_t(rate.m_num);
    m_FrameRateDen = int32_t(rate.m_den);
    return true;
}

int KvMxVideoProps::GetNumLines(int fieldMask) const
{
    if (!IsValid() || m_Fields.empty())
        return 0;
    // Bit 0 selects the first field and bit 1 the second, so a progressive frame gives 0 for mask
    // 2.
    int lines = (fieldMask & 1) ? m_Fields[0].m_NumLines : 0;
    if ((fieldMask & 2) && m_Fields.size() > 1)
        lines += m_Fields[1].m_NumLines;
    return lines;
}

KvMxVideoProps KvMxVideoProps::Scaled(int scaling) const
{
    if (scaling == 1)
        return *this;
    if (scaling != 2 && scaling != 3)
        return KvMxVideoProps();
    // Integer division drops the remainder: 487 lines at scaling 3 become 121, which Init splits
    // into 61 and 60.
    const int divisor = scaling == 2 ? 2 : 4;
    KvMxVideoProps scaled;
    if (!scaled.Init(GetPixelFormat(), int(m_Fields.size()), m_Width / divisor,
                     m_NumLines / divisor, m_FrameRateNum, m_FrameRateDen))
        return KvMxVideoProps();
    return scaled;
}

KvMxHancProps::KvMxHancProps(const MxFramePropsSdi& geometry, int pixelFormat)
    : KvMxHancProps()
{
    InitFromFrameProps(geometry, pixelFormat);
}

KvMxHancProps::KvMxHancProps(const KvVideoStandard& standard, int pixelFormat)
    : KvMxHancProps()
{
    InitFromVidStd(standard, pixelFormat);
}

bool KvMxHancProps::InitFromFrameProps(const MxFramePropsSdi& geometry, int pixelFormat)
{
    if (!geometry.IsValid()) {
        m_PxFmt.Init(PXFMT_INVALID);
        return false;
    }
    // CountLines includes the blanking lines, since HANC is present on them too. For 1080P50 this
    // gives (16 + 1416 + 8) / 2 = 720 by 1125 lines.
    return Init(pixelFormat, geometry.GetNumSymsHanc(true) / 2, geometry.CountLines(), 1);
}

bool KvMxHancProps::InitFromVidStd(const KvVideoStandard& standard, int pixelFormat)
{
    const MxVidStdPropsSdi props(standard, -1);
    if (!props.IsValid()) {
        m_PxFmt.Init(PXFMT_INVALID);
        return false;
    }
    return InitFromFrameProps(props.GetFrameProps(), pixelFormat);
}

} // namespace Kvapi
