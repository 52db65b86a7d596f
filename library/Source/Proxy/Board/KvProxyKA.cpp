/*
 * Reads the keep-alive block's status, triggers it and sets its configuration. GetStatus writes
 * its three outputs only after a successful query.
 */
#include "Proxy/Board/KvProxyKA.h"

namespace Kvapi {

KVAPI_RESULT KvProxyKA::GetStatus(bool* flag0, int32_t* value, bool* flag2)
{
    if (flag0 == nullptr || value == nullptr || flag2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[12];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flag0 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 0));
    *value = KvFbGet<int32_t>(reply, 4);
    *flag2 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 8));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyKA::Trigger()
{
    return Command(IoctlCode, Cmd::Trigger);
}

KVAPI_RESULT KvProxyKA::SetConfig(int flag, int32_t value)
{
    // The flag is cut to its low byte, so 256 is sent as 0, while the value keeps all 32 bits.
    return SetWords(IoctlCode, Cmd::SetConfig, {KvFbByte(flag), uint32_t(value)});
}

} // namespace Kvapi
