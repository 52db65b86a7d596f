/*
 * Command 0 reads the block's operational mode and command 1 sets it, both against the ThreeState
 * modes.
 */
#include "Proxy/KvProxyDATAC.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATAC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyDATAC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
