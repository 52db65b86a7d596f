/*
 * Gives each operation of the block its own command number, 0 to 4, and leaves the exchange to the
 * shared helpers.
 */
#include "Proxy/KvProxyASITXG.h"

namespace Kvapi {

KVAPI_RESULT KvProxyASITXG::GetParam0(int* value)
{
    return GetStrict01(IoctlCode, 0, value);
}

KVAPI_RESULT KvProxyASITXG::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyASITXG::SetParam2(int value)
{
    // The bounds passed for value are 0 and 1.
    return SetRange(IoctlCode, 2, 0, 1, value);
}

KVAPI_RESULT KvProxyASITXG::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 3, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyASITXG::ClearFlags()
{
    return Command(IoctlCode, 4);
}

} // namespace Kvapi
