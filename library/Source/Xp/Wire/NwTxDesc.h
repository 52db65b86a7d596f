// The descriptor in front of every frame a new-generation card sends from a network pipe's
// transmit ring: 18 bytes, then the Ethernet frame, then fill to the pipe's alignment.
// Entries follow one another and may wrap at the ring end. The card fills the IPv4 header
// checksum and the UDP checksum, found through the offsets in bytes 4 and 5.
// Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvWire {

constexpr size_t kNwTxDescSize = 18;
constexpr uint16_t kNwTxDescMagic = 0xEEEE;  ///< bytes 0-1
constexpr size_t kNwTxDescUnits = 2;         ///< entry length in 8-byte units
constexpr uint32_t kNwTxDescUnit = 8;
constexpr size_t kNwTxDescLengthLow = 3;     ///< frame length bits 0-7
/// Bits 0-2: frame length bits 8-10; bits 3-7: IP source address offset in 4-byte words.
constexpr size_t kNwTxDescLengthHigh = 4;
constexpr size_t kNwTxDescUdpOffset = 5;     ///< UDP header offset in 4-byte words
constexpr size_t kNwTxDescIpKind = 6;
constexpr uint8_t kNwTxDescIpv4 = 0x03;
constexpr uint8_t kNwTxDescIpv6 = 0x05;
constexpr size_t kNwTxDescFlags = 7;
constexpr uint8_t kNwTxDescFlagsValue = 0x02;
constexpr size_t kNwTxDescNs = 8;            ///< u32, transmit time: nanoseconds part
constexpr size_t kNwTxDescSeconds = 12;      ///< u32, transmit time: seconds part
constexpr uint32_t kNwTxMaxFrame = 0x7FF;

} // namespace KvWire
