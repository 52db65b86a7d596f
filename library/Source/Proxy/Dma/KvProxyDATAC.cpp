/*
 * Reads and sets the converter block's operational mode; both directions share the ThreeState
 * table, so their values match.
 */
#include "Proxy/Dma/KvProxyDATAC.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATAC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyDATAC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
