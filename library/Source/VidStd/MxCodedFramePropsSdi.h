// The geometry of a whole coded frame as one buffer holds it: that of the standard for up
// to 1080 lines, twice as wide and twice as tall for a 2160-line standard.
#pragma once

#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

class MxCodedFramePropsSdi : public MxFramePropsSdi
{
public:
    explicit MxCodedFramePropsSdi(const KvVideoStandard& standard = KvVideoStandard());
    /// The 2160-line code itself, not its link code; (-1, 0) for invalid properties.
    explicit MxCodedFramePropsSdi(const MxVidStdPropsSdi& props);

    bool Init(const KvVideoStandard& standard);
    MxCodedFramePropsSdi& Assign(const MxVidStdPropsSdi& props);

    int GetFactorH() const { return m_FactorH; }
    int GetFactorV() const { return m_FactorV; }
    int GetNumSymsHancPerSubImage(bool includeEavSav) const
    {
        return GetNumSymsHanc(includeEavSav) / m_FactorH;
    }
    int GetNumSymsVideoPerSubImage() const { return GetNumSymsVideo() / m_FactorV; }

    static bool Is4k(const KvVideoStandard& standard) { return IsVidStd4k(standard); }

private:
    int32_t m_FactorH = 1;
    int32_t m_FactorV = 1;
};

} // namespace Kvapi
