/*
 * Rounds a requested size up to whole ring units in 64-bit arithmetic and writes both results only
 * on success.
 */
#include "Proxy/Core/KvRing.h"

#include <climits>

namespace Kvapi {

KVAPI_RESULT KvRingSizes(int size, int32_t pageMultiple, int32_t reserveBits, int32_t* bufferSize,
                         int32_t* fifoSize)
{
    const int64_t unit = int64_t(pageMultiple) * KvRingPageSize;
    if (pageMultiple <= 0 || unit > INT32_MAX || reserveBits < 0)
        return KVAPI_E_DEV_DRIVER;
    // With size 10000 and pageMultiple 2 the unit is 8192 and the ring 16384; 1024 reserve bits
    // then leave 16256 usable.
    const int64_t ring = (int64_t(size) + unit - 1) / unit * unit;
    if (ring > INT32_MAX)
        return KVAPI_E_INVALID_ARG;
    const int32_t reserve = reserveBits / 8;
    if (reserve > ring)
        return KVAPI_E_DEV_DRIVER;
    *bufferSize = int32_t(ring);
    *fifoSize = int32_t(ring) - reserve;
    return KVAPI_OK;
}

} // namespace Kvapi
