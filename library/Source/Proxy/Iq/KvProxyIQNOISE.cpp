/*
 * Reads a one-byte parameter of the noise generator and reads or sets its three-state operational
 * mode.
 */
#include "Proxy/Iq/KvProxyIQNOISE.h"

namespace Kvapi {

KVAPI_RESULT KvProxyIQNOISE::GetParam0(uint8_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The reply is a single byte, not a 32-bit word, so the word helpers do not fit.
    uint8_t reply[1];
    if (auto r = Query(IoctlCode, Cmd::GetParam0, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *value = reply[0];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQNOISE::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQNOISE::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
