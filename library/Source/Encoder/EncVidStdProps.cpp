/*
 * Asks KvapiGetVidStdInfo about a video-standard code and keeps the few properties the encoder
 * parameters use.
 */
#include "Encoder/EncVidStdProps.h"

#include "KvapiVidStd.h"

namespace Kvapi {

bool GetEncVidStdProps(int vidStd, EncVidStdProps& props)
{
    KvVidStdInfo info{};
    if (KvapiGetVidStdInfo(KvVideoStandard{vidStd, 0}, &info) != KVAPI_OK)
        return false;
    // Reached only on success, so a refused code leaves props as it was.
    props.m_IsHd = info.m_IsHd;
    props.m_Width = info.m_Width;
    props.m_Lines = info.m_Height == 487 ? 480 : info.m_Height;
    props.m_IsInterlaced = info.m_IsInterlaced;
    props.m_FrameRate = info.m_FrameRate;
    props.m_FieldRate = info.m_FieldRate;
    return true;
}

} // namespace Kvapi
