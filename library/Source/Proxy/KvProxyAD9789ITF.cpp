/*
 * Reads the block's three-state operational mode with command 0 and sets it with command 1.
 */
#include "Proxy/KvProxyAD9789ITF.h"

namespace Kvapi {

KVAPI_RESULT KvProxyAD9789ITF::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyAD9789ITF::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 1, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
