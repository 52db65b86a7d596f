/*
 * Reads and sets the unpacker's three-state operational mode and a two-valued setting, one request
 * per call.
 */
#include "Proxy/Iq/KvProxyIQUNPCK.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQUNPCK::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQUNPCK::GetParam1(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyIQUNPCK::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQUNPCK::SetPackMode(int value)
{
    // The bounds are inclusive, so 0 and 1 are the only modes in range.
    return SetRange(IoctlCode, Cmd::SetPackMode, 0, 1, value);
}

} // namespace Kvapi
