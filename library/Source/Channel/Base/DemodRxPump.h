// One worker pass over a receive DMA ring: the records are converted in place while a
// whole chunk lies before the ring's end, only the chunk at the wrap is copied; the ring
// is released in whole words. A ring offers GetReadPtr (load, contiguous), PeekData and
// SkipData; the converter reports what it consumed of the bytes it was handed.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

/// `chunk` () gives the bytes a conversion needs and `copy` the buffer for the one at the
/// wrap (at least that large); `convert` (data, length, &consumed). Ends when less than a
/// chunk is left, or at a step that consumes nothing or claims more than it was given.
template <class Ring, class ChunkFn, class ConvertFn>
void DemodPumpRing(Ring& ring, uint8_t* copy, ChunkFn chunk, ConvertFn convert)
{
    int load = 0, contiguous = 0;
    const uint8_t* at = ring.GetReadPtr(&load, &contiguous);
    int size = chunk();
    while (at != nullptr && size > 0 && load >= size) {
        int consumed = 0;
        int given = 0;
        if (contiguous >= size) {
            given = contiguous < load ? contiguous : load;
            convert(at, given, &consumed);
        } else {
            if (copy == nullptr || ring.PeekData(copy, size) != KVAPI_OK)
                break;
            given = size;
            convert(copy, size, &consumed);
        }
        // Whole words only: up to 3 bytes already converted come again and are searched
        // past.
        const int skip = consumed & ~3;
        if (consumed > given || skip <= 0 || ring.SkipData(skip) != KVAPI_OK)
            break;
        load -= skip;
        size = chunk();
        if (load < size)
            break;
        at = ring.GetReadPtr(&load, &contiguous);
    }
}

} // namespace Kvapi
