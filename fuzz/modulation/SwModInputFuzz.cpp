// Arbitrary bytes in a stream ring of host modulation, read as packet records (byte 0
// even) or as DRM AF packets (odd), in ring pieces the input sizes. Whatever a reader
// accepts starts with its marker and fits its limit; every step consumes bytes or stops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Modulation/SwModFifo.h"
#include "Modulation/SwModInputReaders.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool records = (data[0] & 1) == 0;
    SwModFifo fifo;
    if (fifo.Init() != KVAPI_OK || fifo.Allocate(3 * 65536) != KVAPI_OK)
        return 0;
    std::vector<uint8_t> scratch(65536);
    size_t at = 1;
    while (at < size) {
        const size_t piece = std::min<size_t>(size - at, size_t(fifo.Room()));
        if (piece == 0 || fifo.Write(data + at, int(piece), 0) != KVAPI_OK)
            std::abort();
        at += piece;
        for (;;) {
            const int before = fifo.Load();
            int total = 0;
            if (records) {
                SwModRecordHeader h;
                if (!SwModFindRecord(fifo, h))
                    break;
                if (h.m_Length < 0 || h.m_Length > kSwModRecordMaxPayload)
                    std::abort();
                total = h.m_Length + kSwModRecordHeader;
            } else {
                uint32_t l = 0;
                if (!SwModFindAfPacket(fifo, l))
                    break;
                if (int64_t(l) + kSwModAfOverhead > kSwModAfMaxPacket)
                    std::abort();
                total = int(l) + kSwModAfOverhead;
            }
            if (fifo.Load() < total)
                break;  // the rest of it comes with the next piece
            const uint8_t* p = SwModContiguous(fifo, total, scratch.data());
            if (p == nullptr)
                std::abort();
            if (records ? (p[0] != 0x44 || p[1] != 0x50) : (p[0] != 'A' || p[1] != 'F' || p[9] != 'T'))
                std::abort();
            fifo.Consume(total);
            if (fifo.Load() >= before)
                std::abort();
        }
    }
    return 0;
}
