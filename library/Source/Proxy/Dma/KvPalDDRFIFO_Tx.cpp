/*
 * Offers the FIFO load and the two halves of the status reply as separate reads, each one a fresh
 * driver query.
 */
#include "Proxy/Dma/KvPalDDRFIFO_Tx.h"

namespace Kvapi {

KVAPI_RESULT KvPalDDRFIFO_Tx::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t l = 0;
    // The qualified name reaches the proxy's method, which this class's method of the same name
    // hides.
    if (auto r = KvProxyDDRFIFO::GetFifoLoad(&l); r != KVAPI_OK)
        return r;
    *load = l;
    return KVAPI_OK;
}

// Needs both pointers non-null: each caller checks its own and passes a local for the half it
// drops.
KVAPI_RESULT KvPalDDRFIFO_Tx::ReadStatus(int32_t* word, uint64_t* value)
{
    int32_t a = 0;
    uint64_t v = 0;
    int32_t b = 0;
    if (auto r = GetStatus(&a, &v, &b); r >= 0x1000)
        return r;
    *word = a;
    *value = v;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalDDRFIFO_Tx::GetStatusWord(int* word)
{
    if (word == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint64_t v = 0;
    return ReadStatus(word, &v);
}

KVAPI_RESULT KvPalDDRFIFO_Tx::GetStatusValue(uint64_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t a = 0;
    return ReadStatus(&a, value);
}

} // namespace Kvapi
