/*
 * Reads and sets the clock crossing's operational mode, using the same ThreeState table as the
 * converter block.
 */
#include "Proxy/Dma/KvProxyDATACDC.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATACDC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyDATACDC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
