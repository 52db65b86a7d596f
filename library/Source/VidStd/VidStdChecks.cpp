/*
 * Validates a standard, a link index and the pair of them, and derives the standard that one link
 * carries. The checks build on each other: the pair check runs the standard check first, and the
 * link derivation relies on the pair check to let nothing but 2160-line standards through with a
 * link standard of 0 or more.
 */
#include "VidStd/VidStdChecks.h"

#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

KVAPI_RESULT KvVideoStandard::Check(const KvVideoStandard& standard)
{
    const int code = standard.m_VidStd;
    const int variant = standard.m_Variant;
    if ((code == -1 || (code >= 50 && code <= 87)) && variant == 0)
        return KVAPI_OK;
    if (code == 88 && (variant == 0 || variant == 1))
        return KVAPI_OK;
    if (code == 89 && (variant == 0 || variant == 2))
        return KVAPI_OK;
    return KVAPI_E_INVALID_VIDSTD;
}

KVAPI_RESULT CheckLinkIndex(int linkIndex)
{
    return linkIndex >= -1 && linkIndex <= 3 ? KVAPI_OK : KVAPI_E_INVALID_LINKSTD;
}

KVAPI_RESULT CheckVidStdLink(const KvVideoStandard& standard, int linkIndex)
{
    if (const KVAPI_RESULT r = KvVideoStandard::Check(standard); r != KVAPI_OK)
        return r;
    // Code -1 accepts whatever link index comes with it, even one that CheckLinkIndex would
    // refuse.
    if (standard.m_VidStd == -1 || linkIndex == -1)
        return KVAPI_OK;
    if (linkIndex >= 0 && linkIndex <= 3 && IsVidStd4k(standard))
        return KVAPI_OK;
    return KVAPI_E_INVALID_LINKSTD;
}

KVAPI_RESULT VideoStandardToLinkStandard(const KvVideoStandard& standard, int linkStd,
                                         int* vidStd, int* linkVidStd)
{
    if (vidStd == nullptr || linkVidStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    *vidStd = -1;
    *linkVidStd = -1;
    if (const KVAPI_RESULT r = CheckVidStdLink(standard, linkStd); r != KVAPI_OK)
        return r;
    const int code = standard.m_VidStd;
    *vidStd = code;
    if (code == -1 || linkStd == -1)
        return KVAPI_OK;
    *linkVidStd = linkStd;
    // Past the checks the code is a 2160-line one, so not being in the 50 to 60 range means the
    // 23.98 to 30 range.
    const bool high = code >= KVAPI_VIDSTD_2160P50 && code <= KVAPI_VIDSTD_2160P60B;
    // The standard travels whole on a single link, so the output set above stands.
    if ((high && linkStd == KVAPI_VIDLNK_4K_SMPTE2082) ||
        (!high && linkStd == KVAPI_VIDLNK_4K_SMPTE2081))
        return KVAPI_OK;
    // Each of the four links carries one quadrant at the same rate.
    *vidStd = high ? code - KVAPI_VIDSTD_2160P50 + KVAPI_VIDSTD_1080P50
                   : code - KVAPI_VIDSTD_2160P23_98 + KVAPI_VIDSTD_1080P23_98;
    return KVAPI_OK;
}

} // namespace Kvapi
