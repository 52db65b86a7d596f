/*
 * Reads and sets the inversion flag and the three-state operational mode, each call being a single
 * driver request. Nothing is cached here, so a getter asks the driver again.
 */
#include "Proxy/Iq/KvProxyIQINV.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQINV::GetInversion(bool* inverted)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetInversion, inverted);
}

KVAPI_RESULT KvProxyIQINV::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQINV::SetInversion(int flag)
{
    // Only the low 8 bits count: 0x100 is sent as 0.
    return SetWords(IoctlCode, Cmd::SetInversion, {KvFbByte(flag)});
}

KVAPI_RESULT KvProxyIQINV::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
