// Transport streams for round trips: packets that carry their own index, so a gap,
// a repeat or a corrupted byte shows at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

/// count 188-byte packets from index first on: sync byte, the index big-endian in bytes
/// 1-4, then bytes derived from the index and the position.
inline std::vector<uint8_t> IndexedPackets(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> ts(188 * size_t(count));
    for (uint32_t i = first; i < first + count; ++i) {
        uint8_t* p = ts.data() + 188 * size_t(i - first);
        p[0] = 0x47;
        for (int k = 0; k < 4; ++k)
            p[1 + k] = static_cast<uint8_t>(i >> (24 - 8 * k));
        for (int k = 5; k < 188; ++k)
            p[k] = static_cast<uint8_t>(i * 7 + k);
    }
    return ts;
}

/// The index IndexedPackets put in a packet.
inline uint32_t IndexedPacketIndex(const uint8_t* p)
{
    return uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
}

/// The first count packets.
inline std::vector<uint8_t> IndexedPackets(uint32_t count)
{
    return IndexedPackets(0, count);
}

/// Packet k of a PID, payload only: the index big-endian in bytes 4-7, the rest derived
/// from both.
inline std::array<uint8_t, 188> PidPacket(int pid, uint32_t k)
{
    std::array<uint8_t, 188> p{};
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (k & 0xF));
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<uint8_t>(k >> (24 - 8 * i));
    for (int i = 8; i < 188; ++i)
        p[i] = static_cast<uint8_t>(k * 13 + i * 7 + pid);
    return p;
}

/// The index PidPacket put in a packet.
inline uint32_t PidPacketIndex(const uint8_t* p)
{
    return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

} // namespace kvtest
