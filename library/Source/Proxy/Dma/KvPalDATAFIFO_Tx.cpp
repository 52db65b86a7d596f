/*
 * Narrows the proxy's multi-word replies to single words; each getter reads into locals, so a
 * failed call leaves the caller's output unwritten.
 */
#include "Proxy/Dma/KvPalDATAFIFO_Tx.h"

namespace Kvapi {

// index subscripts the four-word array directly, so it must be 0 to 3; the two callers pass 0 and
// 2.
KVAPI_RESULT KvPalDATAFIFO_Tx::PropertyWord(int index, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int flags = 0;
    std::array<int32_t, 4> words{};
    if (auto r = GetProperties(&flags, &words); r != KVAPI_OK)
        return r;
    *value = words[size_t(index)];
    return KVAPI_OK;
}

KVAPI_RESULT KvPalDATAFIFO_Tx::GetPropertyWord1(int* value)
{
    return PropertyWord(0, value);
}

KVAPI_RESULT KvPalDATAFIFO_Tx::GetPropertyWord3(int* value)
{
    return PropertyWord(2, value);
}

KVAPI_RESULT KvPalDATAFIFO_Tx::GetFifoStatusWord1(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 3> status{};
    if (auto r = GetFifoStatus(&status); r != KVAPI_OK)
        return r;
    *value = status[0];
    return KVAPI_OK;
}

} // namespace Kvapi
