// Ring buffers in host memory that a block reads or fills: their size from the block's
// page multiple and reserve, and copies that wrap at the ring's end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KvapiResult.h"

namespace Kvapi {

inline constexpr int32_t KvRingPageSize = 4096;

/// The ring for at least size bytes (size > 0) in units of pageMultiple pages, and its
/// usable part, the ring less the reserve (in bits). The two sizes come from the driver:
/// KVAPI_E_DEV_DRIVER when no ring can have them, KVAPI_E_INVALID_ARG when the ring
/// would exceed 32 bits.
KVAPI_RESULT KvRingSizes(int size, int32_t pageMultiple, int32_t reserveBits, int32_t* bufferSize,
                         int32_t* fifoSize);

/// value modulo size, in 0..size-1 also for a negative value.
inline int32_t KvRingModulo(int64_t value, int32_t size)
{
    const int64_t m = value % size;
    return int32_t(m < 0 ? m + size : m);
}

/// count bytes (at most size) from the ring at offset, wrapping at its end.
inline void KvRingCopyOut(const uint8_t* ring, int32_t size, int32_t offset, uint8_t* dst, int32_t count)
{
    const int32_t first = std::min(count, size - offset);
    std::memcpy(dst, ring + offset, size_t(first));
    if (first < count)
        std::memcpy(dst + first, ring, size_t(count - first));
}

inline void KvRingCopyIn(uint8_t* ring, int32_t size, int32_t offset, const uint8_t* src, int32_t count)
{
    const int32_t first = std::min(count, size - offset);
    std::memcpy(ring + offset, src, size_t(first));
    if (first < count)
        std::memcpy(ring, src + first, size_t(count - first));
}

} // namespace Kvapi
