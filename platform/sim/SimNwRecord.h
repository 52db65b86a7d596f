// Receive records of a network pipe as the card writes them: one datagram of the test
// wrapped in its Ethernet, IP and UDP headers behind the record descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace KvSim {

struct SimDatagram
{
    std::vector<uint8_t> m_payload;  ///< the UDP payload
    uint16_t m_dstPort = 5000;
    uint16_t m_srcPort = 6000;
    bool m_ipv6 = false;
    /// IPv4 in the first 4 bytes.
    std::array<uint8_t, 16> m_dst{239, 1, 2, 3};
    std::array<uint8_t, 16> m_src{192, 168, 1, 10};
    int m_vlanId = -1;  ///< -1: no 802.1Q tag
    uint32_t m_seconds = 0;
    uint32_t m_nanoseconds = 0;
};

/// The whole record, a multiple of 8 bytes; empty when the frame would not fit the
/// descriptor's 11-bit length or the record its 8-bit unit count.
std::vector<uint8_t> SimNwRxRecord(const SimDatagram& datagram);

/// Offset of the UDP payload in a record SimNwRxRecord made.
uint32_t SimNwRxPayloadOffset(const SimDatagram& datagram);

} // namespace KvSim
