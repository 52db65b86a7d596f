// A video standard as one link of SDI carries it: the picture size of the whole standard
// and the geometry of one link's signal (a 2160-line standard travels as 1080-line links).
#pragma once

#include <cstdint>

#include "KvapiVidStd.h"
#include "VidStd/SdiFrameProps.h"

namespace Kvapi {

class MxVidStdPropsSdi;

class SdiVideoProps
{
public:
    SdiVideoProps() = default;
    virtual ~SdiVideoProps() = default;
    SdiVideoProps(const SdiVideoProps&) = default;
    SdiVideoProps& operator=(const SdiVideoProps&) = default;

    /// Keeps the link index.
    void Reset();
    /// A 2160-line code needs a link index 0..3, any other code -1; false otherwise (the
    /// record is then unchanged) or when the geometry fails (the frame props stay reset).
    bool Init(const KvVideoStandard& standard, int linkIndex);

    int GetNumVideoLines(int field) const;
    int GetNumSubImages() const { return uint32_t(m_LinkIndex) <= 3 ? 4 : 1; }

    bool operator==(const MxVidStdPropsSdi& other) const;
    bool operator!=(const MxVidStdPropsSdi& other) const { return !(*this == other); }

    KvVideoStandard m_VideoStandard;
    int32_t m_LinkIndex = -1;
    SdiFrameProps m_FrameProps;
    int32_t m_Width = 0;
    int32_t m_Height = 0;
};

/// Codes 50 to 55 and 62 to 66.
bool IsSdi2160Code(int code);

/// The ST 352 payload identifier, byte 1 in bits 0-7 up to byte 4 in bits 24-31;
/// 0x01000000 for a code outside 50..89.
uint32_t ComputeSdiPayloadId(const KvVideoStandard& standard, int linkStandard, int linkIndex,
                             bool secondStream);

/// 0 SD, 1 HD, 2 3G, 3 6G, 4 12G; -1 for a code or link standard that does not fit.
int GetVideoStandardSdiRate(const KvVideoStandard& standard, int linkStandard);

} // namespace Kvapi
