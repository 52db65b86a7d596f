/*
 * Reads the block's two-state operational mode with command 0 and sets it with command 1.
 */
#include "Proxy/KvProxyADS4246_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyADS4246_5923::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyADS4246_5923::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 1, KvOpModes::TwoState, mode);
}

} // namespace Kvapi
