// A video standard bound to the way it travels over SDI: a standard of up to 1080 lines on
// one link, a 2160-line standard as four 1080-line sub-images on four 3G links or on one
// 6G or 12G link, chosen by its link standard.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

/// Codes 50 to 55 and 62 to 66.
bool IsVidStd4k(const KvVideoStandard& standard);
/// 1 for link standard -1, else 4.
int GetNumSubImagesOfLinkStd(int linkStd);
/// 4 for the quad-link standards 0 and 1, else 1.
int GetNumLinksOfLinkStd(int linkStd);
/// The link index a port's IOSTD value asks for: 2 for 6G-SDI, 3 for 12G-SDI, else -1.
int LinkIndexOfIoStd(int ioStdValue);

/// What a sender of whole SDI frames needs of a standard.
struct MxVideoPropsAll
{
    double m_FrameRate = 0;        ///< frames per second
    int64_t m_NumWordsPerFrame = 0;  ///< 10-bit words of the serial stream per frame
};

class MxVidStdPropsSdi
{
public:
    /// Built invalid, then initialised with the arguments (ask IsValid).
    explicit MxVidStdPropsSdi(const KvVideoStandard& standard = KvVideoStandard(), int linkStd = -1);
    virtual ~MxVidStdPropsSdi() = default;
    MxVidStdPropsSdi(const MxVidStdPropsSdi&) = default;
    MxVidStdPropsSdi& operator=(const MxVidStdPropsSdi&) = default;

    /// False for a refused pair, a link standard outside -1..3 or a 2160-line code
    /// without a link standard; the object is then invalid with link standard -1.
    bool Init(const KvVideoStandard& standard, int linkStd);

    bool IsValid() const { return m_VidStd.m_VidStd != -1; }
    bool IsVidStd(int code) const { return IsValid() && m_VidStd.m_VidStd == code; }
    bool IsLinkStd(int linkStd) const { return IsValid() && m_LinkStd == linkStd; }
    bool Is4k() const { return IsVidStd4k(m_VidStd); }
    bool Is4k2si() const { return Is4k() && (m_LinkStd == 0 || m_LinkStd == 2 || m_LinkStd == 3); }
    bool Is4k425B() const { return Is4k() && m_LinkStd == 1; }
    int GetNumSubImages() const { return GetNumSubImagesOfLinkStd(m_LinkStd); }
    int GetNumLinks() const { return GetNumLinksOfLinkStd(m_LinkStd); }
    std::pair<int32_t, int32_t> GetFrameRate() const { return GetFrameRateOfVidStd(m_VidStd); }

    const KvVideoStandard& GetVidStd() const { return m_VidStd; }
    int GetLinkStd() const { return m_LinkStd; }
    /// Geometry of one link: the 1080-line standard of the same rate for a 2160-line code.
    const MxFramePropsSdi& GetFrameProps() const { return m_FrameProps; }

    /// The full picture in the pixel format.
    KvMxVideoProps GetVideoProps(int pixelFormat) const;
    /// The HANC space of one link.
    KvMxHancProps GetHancProps(int pixelFormat) const;
    /// The areas above and below the active picture of each field of one link, in field
    /// order; an empty list for a format without a layout.
    std::vector<KvMxVancProps> GetVancProps(int pixelFormat) const;

    /// Frame rate and words per frame of a standard of up to 1080 lines;
    /// KVAPI_E_INVALID_VIDSTD for any other.
    static KVAPI_RESULT VideoStandardToMxVideoPropsAll(const KvVideoStandard& standard,
                                                       MxVideoPropsAll* props);
    /// The same for a standard on a link index: -1 as above; 0 to 3 only for a 2160-line
    /// standard, whose words are those of its whole picture. KVAPI_E_INVALID_LINKSTD for
    /// any other index or a shorter standard with an index.
    static KVAPI_RESULT VideoStandardToMxVideoProps(const KvVideoStandard& standard, int linkIndex,
                                                    MxVideoPropsAll* props);

    /// The standard a payload identifier announces; invalid when it names none.
    static MxVidStdPropsSdi FromVpid(uint32_t vpid);
    /// The standard of a measured signal: through the payload identifier when it fits the
    /// measurement, else the first standard of the measurement table that fits.
    static MxVidStdPropsSdi FromMeasurement(int field1Lines, int field2Lines, int hBlankSyms,
                                            int videoSyms, double frameRate, bool levelB,
                                            uint32_t vpid, int unused, int sdiRate);
    /// The first of the 40 single-link geometries (88, 89, 80..87, 70..79, 67..69, 56..61,
    /// 50..55, 62..66) that passes every test; invalid when none does.
    static MxFramePropsSdi MatchMeasurement(int field1Lines, int field2Lines, int hBlankSyms,
                                            int videoSyms, double frameRate, bool levelB,
                                            uint32_t vpid, int unused, int sdiRate);

private:
    KvVideoStandard m_VidStd;
    int32_t m_LinkStd = -1;
    MxFramePropsSdi m_FrameProps;
};

} // namespace Kvapi
