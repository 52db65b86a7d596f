/*
 * Reads the operational mode and a 0-or-1 parameter with commands 0 and 1, and sets a mode and a
 * 0-or-1 parameter with 2 and 3.
 */
#include "Proxy/KvProxyIQUNPCK.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQUNPCK::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQUNPCK::GetParam1(int* value)
{
    return GetStrict01(IoctlCode, 1, value);
}

KVAPI_RESULT KvProxyIQUNPCK::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 2, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQUNPCK::SetParam3(int value)
{
    return SetRange(IoctlCode, 3, 0, 1, value);
}

} // namespace Kvapi
