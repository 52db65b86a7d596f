/*
 * Reads and sets the ASI transmitter's operational mode, reads one 0-or-1 parameter, writes
 * another and clears the flags. Each method is a single driver command whose permitted values are
 * fixed by the base-class helper call.
 */
#include "Proxy/Asi/KvProxyASITXG.h"

namespace Kvapi {

KVAPI_RESULT KvProxyASITXG::GetParam0(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetParam0, value);
}

KVAPI_RESULT KvProxyASITXG::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyASITXG::SetParam2(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam2, 0, 1, value);
}

KVAPI_RESULT KvProxyASITXG::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyASITXG::ClearFlags()
{
    return Command(IoctlCode, Cmd::ClearFlags);
}

} // namespace Kvapi
