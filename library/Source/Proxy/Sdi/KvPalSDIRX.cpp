/*
 * Gets the video standard by handing this object itself to the shared reader.
 */
#include "Proxy/Sdi/KvPalSDIRX.h"

namespace Kvapi {

KVAPI_RESULT KvPalSDIRX::GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust)
{
    return KvReadRxVidStdInfo(*this, info, singleLinkAdjust);
}

} // namespace Kvapi
