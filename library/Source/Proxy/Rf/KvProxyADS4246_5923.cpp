/*
 * Reads and sets the ADC's operating mode through the base-class mode helpers, both with the same
 * two-state table.
 */
#include "Proxy/Rf/KvProxyADS4246_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyADS4246_5923::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyADS4246_5923::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

} // namespace Kvapi
