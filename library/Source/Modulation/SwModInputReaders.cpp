/*
 * Finds packet starts in a byte ring and gives a flat view of bytes that may wrap. Both finders
 * peek a fixed-size header, test it, and on a mismatch drop one byte and try again. On success
 * nothing of the packet has been consumed, so the header is still at the read position for the
 * caller to take or skip.
 */
#include "Modulation/SwModInputReaders.h"

namespace Kvapi {

namespace {

// Little-endian: the bytes 44 50 give 0x5044.
uint64_t SwModLe(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

} // namespace

void SwModMakeRecordHeader(uint8_t* out, int length, int64_t timeNum, int64_t timeDen)
{
    auto put = [out](int at, uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k)
            out[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put(0, kSwModRecordMarker, 2);
    put(2, static_cast<uint32_t>(length), 2);
    put(4, 0, 4);
    put(8, static_cast<uint64_t>(timeNum), 8);
    put(16, static_cast<uint64_t>(timeDen), 8);
}

bool SwModFindRecord(SwModFifo& fifo, SwModRecordHeader& header)
{
    uint8_t h[kSwModRecordHeader];
    while (fifo.Peek(h, kSwModRecordHeader) == KVAPI_OK) {
        const uint32_t n = static_cast<uint32_t>(SwModLe(h + 2, 2));
        if (SwModLe(h, 2) == kSwModRecordMarker && n <= static_cast<uint32_t>(kSwModRecordMaxPayload)) {
            header.m_Length = static_cast<int32_t>(n);
            header.m_TimeNum = static_cast<int64_t>(SwModLe(h + 8, 8));
            header.m_TimeDen = static_cast<int64_t>(SwModLe(h + 16, 8));
            return true;
        }
        // One byte only, because a real header may begin inside the bytes just rejected.
        fifo.Consume(1);
    }
    return false;
}

bool SwModFindAfPacket(SwModFifo& fifo, uint32_t& payloadLength)
{
    uint8_t h[kSwModAfHeader];
    while (fifo.Peek(h, kSwModAfHeader) == KVAPI_OK) {
        // Big-endian, unlike the record header: 00 00 01 02 gives 258.
        const uint32_t l = static_cast<uint32_t>(h[2]) << 24 | static_cast<uint32_t>(h[3]) << 16 |
                           static_cast<uint32_t>(h[4]) << 8 | h[5];
        // 64 bits: a length near 2^32 must not wrap below the limit.
        if (h[0] == 'A' && h[1] == 'F' && h[9] == 'T' &&
            static_cast<int64_t>(l) + kSwModAfOverhead <= kSwModAfMaxPacket) {
            payloadLength = l;
            return true;
        }
        fifo.Consume(1);
    }
    return false;
}

const uint8_t* SwModContiguous(SwModFifo& fifo, int n, uint8_t* scratch)
{
    uint8_t* ptr = nullptr;
    int contiguous = 0;
    if (fifo.WaitRead(ptr, contiguous, n, 0) != KVAPI_OK)
        return nullptr;
    if (contiguous >= n)
        return ptr;
    // The bytes wrap at the ring's end, so scratch must hold at least n bytes.
    return fifo.Peek(scratch, n) == KVAPI_OK ? scratch : nullptr;
}

} // namespace Kvapi
