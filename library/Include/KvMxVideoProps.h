// The three kinds of frame piece of a video standard: the active picture (with a plane
// layout per field and the frame rate), the horizontal ancillary space of all lines, and
// one vertical ancillary area.
#pragma once

#include <cstdint>
#include <vector>

#include "KvMxFramePieceProps.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class MxFramePropsSdi;
class MxVidStdPropsSdi;

/// The active lines of one field and their planes.
struct MxVideoFieldProps
{
    int32_t m_NumLines = 0;
    std::vector<MxPlaneProps> m_Planes;
};

class KvMxVideoProps : public KvMxFramePieceProps
{
public:
    KvMxVideoProps() : KvMxFramePieceProps(PIECE_VIDEO) {}
    KvMxVideoProps(const MxVidStdPropsSdi& props, int pixelFormat);
    KvMxVideoProps(const KvVideoStandard& standard, int pixelFormat);
    KvMxVideoProps(const KvMxVideoProps&) = default;
    KvMxVideoProps& operator=(const KvMxVideoProps&) = default;
    ~KvMxVideoProps() override = default;

    /// The full picture (3840 x 2160 for a 2160-line standard) and its fields; false for
    /// an invalid standard or a format without a layout.
    bool InitFromVidStdProps(const MxVidStdPropsSdi& props, int pixelFormat);
    /// As InitFromVidStdProps, a 2160-line standard taken with link standard 0.
    bool InitFromVidStd(const KvVideoStandard& standard, int pixelFormat);
    /// numFields fields of the lines (the first of two takes the odd line).
    bool Init(int pixelFormat, int numFields, int width, int numLines, int32_t rateNum,
              int32_t rateDen);

    bool IsInterlaced() const { return IsValid() && m_Fields.size() >= 2; }
    /// Field mask: bit 0 field 1, bit 1 field 2.
    int GetNumLines(int fieldMask) const;
    /// 1 full size, 2 half, 3 quarter; any other scaling gives an invalid object.
    KvMxVideoProps Scaled(int scaling) const;

    std::vector<MxVideoFieldProps> m_Fields;
    int32_t m_FrameRateNum = 0;
    int32_t m_FrameRateDen = 1;
};

class KvMxHancProps : public KvMxFramePieceProps
{
public:
    KvMxHancProps() : KvMxFramePieceProps(PIECE_HANC) {}
    KvMxHancProps(const MxFramePropsSdi& geometry, int pixelFormat);
    KvMxHancProps(const KvVideoStandard& standard, int pixelFormat);
    KvMxHancProps(const KvMxHancProps&) = default;
    KvMxHancProps& operator=(const KvMxHancProps&) = default;
    ~KvMxHancProps() override = default;

    /// EAV, HANC and SAV of every line, two symbols a pixel, from line 1.
    bool InitFromFrameProps(const MxFramePropsSdi& geometry, int pixelFormat);
    /// Refuses a 2160-line standard, which needs a link standard.
    bool InitFromVidStd(const KvVideoStandard& standard, int pixelFormat);
};

class KvMxVancProps : public KvMxFramePieceProps
{
public:
    KvMxVancProps() : KvMxFramePieceProps(PIECE_VANC) {}
    KvMxVancProps(int pixelFormat, int width, int numLines, int firstLine)
        : KvMxFramePieceProps(PIECE_VANC, pixelFormat, width, numLines, firstLine)
    {
    }
    KvMxVancProps(const KvMxVancProps&) = default;
    KvMxVancProps& operator=(const KvMxVancProps&) = default;
    ~KvMxVancProps() override = default;
};

} // namespace Kvapi
