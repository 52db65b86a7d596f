/*
 * Commands 0 and 3 carry no data, 1 and 2 read the mode and a flag, and 4 and 5 set a mode and a
 * flag. The numbers mix reads and writes, so they cannot be derived from one another.
 */
#include "Proxy/KvProxyIQJESD.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQJESD::Command0()
{
    return Command(IoctlCode, 0);
}

KVAPI_RESULT KvProxyIQJESD::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQJESD::GetFlag2(bool* flag)
{
    return GetFlagIsOne(IoctlCode, 2, flag);
}

KVAPI_RESULT KvProxyIQJESD::Command3()
{
    return Command(IoctlCode, 3);
}

KVAPI_RESULT KvProxyIQJESD::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 4, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQJESD::SetFlag5(int flag)
{
    return SetWords(IoctlCode, 5, {KvFbByte(flag)});
}

} // namespace Kvapi
