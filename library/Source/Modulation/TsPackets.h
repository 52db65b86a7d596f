// Helpers shared by the transport-stream blocks: packet constants, the null packet and the
// MPEG-2 systems CRC-32 (0x04C11DB7 from 0xFFFFFFFF, unreflected, no final inversion).
#pragma once

#include <cstdint>

namespace Kvapi {

constexpr int kTsPacketSize = 188;
constexpr uint8_t kTsSyncByte = 0x47;
constexpr int kTsNullPid = 0x1FFF;

/// The CRC register after `length` bytes, starting from `crc`; the start value of a section
/// is 0xFFFFFFFF. Computed incrementally across packets by passing the previous result.
uint32_t TsCrc32(const uint8_t* data, int length, uint32_t crc = 0xFFFFFFFFu);

/// Overwrites a packet of `size` bytes (188 or 204) with the null packet.
void TsMakeNullPacket(uint8_t* packet, int size = kTsPacketSize);

inline int TsPid(const uint8_t* packet) { return ((packet[1] & 0x1F) << 8) | packet[2]; }
inline bool TsPusi(const uint8_t* packet) { return (packet[1] & 0x40) != 0; }

/// Writes `crc` most significant byte first.
inline void TsPutCrc(uint8_t* at, uint32_t crc)
{
    at[0] = uint8_t(crc >> 24);
    at[1] = uint8_t(crc >> 16);
    at[2] = uint8_t(crc >> 8);
    at[3] = uint8_t(crc);
}

} // namespace Kvapi
