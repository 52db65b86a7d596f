/*
 * Reads and sets one operational mode; both directions use the three-state set, so they accept the
 * same modes.
 */
#include "Proxy/Asi/KvProxyIOPARIN.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIOPARIN::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIOPARIN::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
