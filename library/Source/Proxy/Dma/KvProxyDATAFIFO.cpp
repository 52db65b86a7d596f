/*
 * Adds the data FIFO's own queries to the shared FIFO block; the event count feeds the latched
 * flags of the access object.
 */
#include "Proxy/Dma/KvProxyDATAFIFO.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATAFIFO::GetParam4(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam4, value);
}

KVAPI_RESULT KvProxyDATAFIFO::GetEventCount(int32_t* count)
{
    return QueryWord(IoctlCode, Cmd::GetEventCount, count);
}

KVAPI_RESULT KvProxyDATAFIFO::GetProperties(int* flags, std::array<int32_t, 4>* words)
{
    if (flags == nullptr || words == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[20];
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flags = KvFbFlags01(KvFbGet<uint32_t>(reply, 0));
    // The words follow the flags word, so i = 3 reads at 16 and ends at the reply's 20 bytes.
    for (uint32_t i = 0; i < 4; ++i)
        (*words)[i] = KvFbGet<int32_t>(reply, 4 + 4 * i);
    return KVAPI_OK;
}

} // namespace Kvapi
