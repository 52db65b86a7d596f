// The video standard an SDI receiver detects, as the receive access objects report it.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Proxy/Sdi/KvSdiRxStatus.h"

namespace Kvapi {

struct KvRxVidStdInfo
{
    /// Video-standard code, -1 when none was detected.
    int32_t m_vidStd = -1;
    /// The second word of the standard pair (the line variant), 0 when none was detected.
    int32_t m_linkStd = 0;
    /// Link standard of a 2160-line standard (0 to 3); -1 for a picture that needs none
    /// and when none was detected.
    int32_t m_linkIndex = -1;
    /// One more than the channel number in the payload identifier; -1 without one.
    int32_t m_channel = -1;
    /// The received payload identifier, 0 when none.
    int32_t m_vpid = 0;
    int32_t m_reserved = 0;
    /// Stream mode of the payload identifier (1 or 2), 0 without one.
    int32_t m_streamMode = 0;
    /// The standard as detected, before the single-link adjustment.
    int32_t m_detVidStd = -1;
    int32_t m_detLinkStd = 0;
    int32_t m_detLinkIndex = -1;

    /// Fills the record from a receiver's status. Without lock the detected standard is
    /// cleared and the fields of the detected standard keep their values. With the
    /// adjustment a 2160-line standard on one link reports the standard of that link.
    void Update(const KvSdiRxStatus& status, bool singleLinkAdjust);

    bool operator==(const KvRxVidStdInfo&) const = default;
};

/// Reads the status of a receiver through its proxy and fills the record; a failed read
/// leaves the record untouched.
template <class P>
KVAPI_RESULT KvReadRxVidStdInfo(P& proxy, KvRxVidStdInfo* info, bool singleLinkAdjust)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvSdiRxStatus status;
    if (auto r = proxy.GetStatus(&status); r != KVAPI_OK)
        return r;
    info->Update(status, singleLinkAdjust);
    return KVAPI_OK;
}

} // namespace Kvapi
