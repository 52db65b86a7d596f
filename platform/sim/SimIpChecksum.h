// The checksum engine of the simulated network cards: what they fill in a frame the host
// left them to complete.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvSim {

/// Fills the IPv4 header checksum (IPv4 only) and the UDP checksum over its pseudo-header
/// (0 sent as 0xFFFF); ip and udp point into a frame that ends at end. Nothing is written
/// when the headers do not fit.
void SimFillIpUdpChecksums(uint8_t* ip, bool ipv6, uint8_t* udp, const uint8_t* end);

/// The same for an Ethernet frame, found through its type (a VLAN tag skipped).
void SimFillFrameChecksums(uint8_t* frame, size_t bytes);

} // namespace KvSim
