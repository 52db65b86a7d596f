/*
 * Turns a receiver's status into a video standard record. Update resets the current fields, stops
 * there without lock, and otherwise matches the measurement to a standard. That result is saved in
 * the m_det fields before the single-link adjustment may replace it.
 */
#include "Proxy/Sdi/KvRxVidStdInfo.h"

#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/MxVpid.h"

namespace Kvapi {

void KvRxVidStdInfo::Update(const KvSdiRxStatus& status, bool singleLinkAdjust)
{
    m_vidStd = -1;
    m_linkStd = 0;
    m_linkIndex = -1;
    m_channel = -1;
    m_vpid = 0;
    m_reserved = 0;
    m_streamMode = 0;
    if (!status.IsLocked())
        return;

    const std::array<int32_t, 4>& g = status.m_geometry;
    // The matcher takes the two line counts first, then the two symbol counts.
    const MxVidStdPropsSdi props = MxVidStdPropsSdi::FromMeasurement(
        g[2], g[3], g[0], g[1], status.m_frameRate, status.m_geometryFlag, status.m_vpid, 0,
        status.m_rateCode);
    if (props.IsValid()) {
        m_vidStd = props.GetVidStd().m_VidStd;
        m_linkStd = props.GetVidStd().m_Variant;
        m_linkIndex = props.GetLinkStd();
    }
    // Copied even when nothing matched, which sets them to -1, 0 and -1.
    m_detVidStd = m_vidStd;
    m_detLinkStd = m_linkStd;
    m_detLinkIndex = m_linkIndex;
    m_vpid = int32_t(status.m_vpid);
    if (status.m_vpid != 0) {
        const MxVpid vpid(status.m_vpid);
        // Channel 0 in the identifier becomes 1.
        m_channel = vpid.GetChannel() + 1;
        m_streamMode = vpid.GetStreamMode();
    }
    if (singleLinkAdjust && props.Is4k() && props.GetNumLinks() == 1) {
        const KvVideoStandard& link = props.GetFrameProps().GetVidStd();
        m_vidStd = link.m_VidStd;
        m_linkStd = link.m_Variant;
        m_linkIndex = -1;
    }
}

} // namespace Kvapi
