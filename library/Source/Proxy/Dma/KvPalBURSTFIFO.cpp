/*
 * Picks single values out of the block's replies: the load is the second FIFO status word, the
 * size the third property, and the caller's variable is written only on success.
 */
#include "Proxy/Dma/KvPalBURSTFIFO.h"

namespace Kvapi {

KVAPI_RESULT KvPalBURSTFIFO::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 4> status{};
    if (auto r = GetFifoStatus(&status); r != KVAPI_OK)
        return r;
    *load = status[1];
    return KVAPI_OK;
}

KVAPI_RESULT KvPalBURSTFIFO::GetFifoSize(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    int flags = 0;
    int32_t w1 = 0;
    int32_t fifoSize = 0;
    if (auto r = GetProperties(&flags, &w1, &fifoSize); r != KVAPI_OK)
        return r;
    *size = fifoSize;
    return KVAPI_OK;
}

} // namespace Kvapi
