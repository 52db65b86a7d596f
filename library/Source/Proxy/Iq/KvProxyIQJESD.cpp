/*
 * Drives the data-converter link with two commands that carry no arguments, a readable flag, a
 * settable flag and the three-state operational mode. Each method is one request.
 */
#include "Proxy/Iq/KvProxyIQJESD.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQJESD::Command0()
{
    return Command(IoctlCode, Cmd::Command0);
}

KVAPI_RESULT KvProxyIQJESD::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQJESD::GetFlag2(bool* flag)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetFlag2, flag);
}

KVAPI_RESULT KvProxyIQJESD::Command3()
{
    return Command(IoctlCode, Cmd::Command3);
}

KVAPI_RESULT KvProxyIQJESD::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQJESD::SetFlag5(int flag)
{
    // The flag is cut to its low byte, so 0x101 is sent as 1.
    return SetWords(IoctlCode, Cmd::SetFlag5, {KvFbByte(flag)});
}

} // namespace Kvapi
