/*
 * Command 0 reads the mode of the crossing and command 1 sets it, both against the ThreeState
 * modes.
 */
#include "Proxy/KvProxyDATACDC.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATACDC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyDATACDC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
