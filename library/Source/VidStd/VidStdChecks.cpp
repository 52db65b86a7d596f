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
    if (standard.m_VidStd == -1 || linkIndex == -1)
        return KVAPI_OK;
    if (linkIndex >= 0 && linkIndex <= 3 && IsVidStd4k(standard))
        return KVAPI_OK;
    return KVAPI_E_INVALID_LINKSTD;
}

} // namespace Kvapi
