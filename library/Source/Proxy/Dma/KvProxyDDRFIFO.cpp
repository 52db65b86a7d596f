/*
 * Wraps the DDR FIFO's load, status and operational mode commands; the transmit access object
 * builds its narrower getters on the first two.
 */
#include "Proxy/Dma/KvProxyDDRFIFO.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDDRFIFO::GetFifoLoad(int32_t* load)
{
    return QueryWord(IoctlCode, Cmd::GetFifoLoad, load);
}

KVAPI_RESULT KvProxyDDRFIFO::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

// The 64-bit value comes first in the reply although it is the second argument, so the offsets
// must not follow the parameter order.
KVAPI_RESULT KvProxyDDRFIFO::GetStatus(int32_t* a, uint64_t* v, int32_t* b)
{
    if (a == nullptr || v == nullptr || b == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<int32_t>(reply, 8);
    *v = KvFbGet<uint64_t>(reply, 0);
    *b = KvFbGet<int32_t>(reply, 12);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyDDRFIFO::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
