/*
 * Command 0 reads the operational mode of the input and command 1 sets it, both against the
 * ThreeState modes.
 */
#include "Proxy/KvProxyIOSERIN.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIOSERIN::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIOSERIN::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
