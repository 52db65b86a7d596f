/*
 * Reads the inversion flag and the operational mode with commands 0 and 1, and sets them in the
 * same order with 2 and 3.
 */
#include "Proxy/KvProxyIQINV.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQINV::GetInversion(bool* inverted)
{
    return GetFlagIsOne(IoctlCode, 0, inverted);
}

KVAPI_RESULT KvProxyIQINV::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQINV::SetInversion(int flag)
{
    // Sent through KvFbByte rather than SetRange, so no range is given.
    return SetWords(IoctlCode, 2, {KvFbByte(flag)});
}

KVAPI_RESULT KvProxyIQINV::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 3, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
