// Transport streams for round trips: packets that carry their own index, so a gap,
// a repeat or a corrupted byte shows at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

/// count 188-byte packets: sync byte, the index big-endian in bytes 1-4, then bytes
/// derived from the index and the position.
inline std::vector<uint8_t> IndexedPackets(uint32_t count)
{
    std::vector<uint8_t> ts(188 * size_t(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = &ts[188 * size_t(i)];
        p[0] = 0x47;
        for (int k = 0; k < 4; ++k)
            p[1 + k] = static_cast<uint8_t>(i >> (24 - 8 * k));
        for (int k = 5; k < 188; ++k)
            p[k] = static_cast<uint8_t>(i * 7 + k);
    }
    return ts;
}

} // namespace kvtest
