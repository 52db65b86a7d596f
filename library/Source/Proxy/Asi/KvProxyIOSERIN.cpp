/*
 * Reads and sets one operational mode by handing the three-state set to the base-class mode
 * helpers.
 */
#include "Proxy/Asi/KvProxyIOSERIN.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIOSERIN::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIOSERIN::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
