/*
 * Reads the GPS receiver's status and two single values, and sets one parameter. GetStatus unpacks
 * four words from one reply and writes its outputs only after the query has succeeded.
 */
#include "Proxy/Board/KvProxyGPSTIME.h"

namespace Kvapi {

KVAPI_RESULT KvProxyGPSTIME::GetStatus(uint32_t* a, bool* locked, int32_t* c, uint32_t* d)
{
    if (a == nullptr || locked == nullptr || c == nullptr || d == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<uint32_t>(reply, 0);
    *locked = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 4));
    *c = KvFbGet<int32_t>(reply, 8);
    *d = KvFbGet<uint32_t>(reply, 12);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyGPSTIME::GetParam1(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyGPSTIME::GetParam2(bool* flag)
{
    return GetFlagIsOne(IoctlCode, Cmd::GetParam2, flag);
}

KVAPI_RESULT KvProxyGPSTIME::SetParam3(int value)
{
    // KvFbByte drops the higher bits, so 257 is sent as 1.
    return SetWords(IoctlCode, Cmd::SetParam3, {KvFbByte(value)});
}

} // namespace Kvapi
