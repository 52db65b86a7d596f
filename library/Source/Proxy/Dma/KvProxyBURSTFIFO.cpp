/*
 * Wraps the burst FIFO's own commands on top of the shared FIFO block; the event count is unsigned
 * here, unlike the data FIFO's, so the latched-flag template casts it.
 */
#include "Proxy/Dma/KvProxyBURSTFIFO.h"

namespace Kvapi {

KVAPI_RESULT KvProxyBURSTFIFO::GetEventCount(uint32_t* count)
{
    return QueryWord(IoctlCode, Cmd::GetEventCount, count);
}

KVAPI_RESULT KvProxyBURSTFIFO::GetProperties(int* flags, int32_t* w1, int32_t* fifoSize)
{
    if (flags == nullptr || w1 == nullptr || fifoSize == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Three words: flags at 0, w1 at 4, size at 8; nothing is written unless the query succeeds.
    uint8_t reply[12];
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flags = KvFbFlags01(KvFbGet<uint32_t>(reply, 0));
    *w1 = KvFbGet<int32_t>(reply, 4);
    *fifoSize = KvFbGet<int32_t>(reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyBURSTFIFO::GetParam6(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetParam6, value);
}

KVAPI_RESULT KvProxyBURSTFIFO::SetParam9(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam9, 0, 1, value);
}

} // namespace Kvapi
