/*
 * Reads and sets the DAC's operating mode through the base-class mode helpers, both with the same
 * three-state table.
 */
#include "Proxy/Rf/KvProxyAD9789ITF.h"

namespace Kvapi {

KVAPI_RESULT KvProxyAD9789ITF::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyAD9789ITF::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
