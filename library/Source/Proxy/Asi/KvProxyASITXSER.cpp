/*
 * Reads and sets one operational mode, both through base-class helpers given the same three-state
 * mode set.
 */
#include "Proxy/Asi/KvProxyASITXSER.h"

namespace Kvapi {

KVAPI_RESULT KvProxyASITXSER::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyASITXSER::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
