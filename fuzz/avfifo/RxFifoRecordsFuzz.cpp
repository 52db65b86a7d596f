// The receive FIFO's reader over a ring the card filled: the fuzzer's first two bytes
// place the read position, the rest is the ring. Every record handed on must lie whole
// in the ring or the bounce buffer and be as long as its length byte says.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "AvFifo/RxFifoImpl.h"
#include "Xp/Wire/NwPipeRecord.h"

using namespace Kvapi::AvFifo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // A copy of exactly the ring, so that reading past it is caught.
    const std::vector<uint8_t> ring(data + 2, data + size);
    const int ringSize = int(ring.size());
    const int at = (data[0] | data[1] << 8) % ringSize / 8 * 8;
    const int available = ringSize;
    const int contiguous = ringSize - at;
    std::vector<uint8_t> bounce(RxFifo::Impl::kBounceBytes);
    int total = 0;
    const RecordWalk walk =
        WalkRecords(ring.data(), ring.data() + at, available, contiguous, bounce.data(), [&](const uint8_t* r, int n) {
            if (n != int(KvWire::NwRecBytes(r)) || n < 16 || n > RxFifo::Impl::kBounceBytes)
                std::abort();
            volatile uint8_t last = r[n - 1];
            (void)last;
            total += n;
        });
    if (walk.m_Consumed != total || walk.m_Consumed > available)
        std::abort();
    return 0;
}
