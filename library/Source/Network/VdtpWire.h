// Vdtp on the wire: the values the host, the device stand-in and the tests share.
#pragma once

#include <cstdint>

namespace Kvapi::VdtpWire {

// Byte 0 of every packet.
inline constexpr uint8_t kTypeExtended = 0x80;
inline constexpr uint8_t kTypeKeepAlive = 0x40;
inline constexpr uint8_t kTypeRequest = 0x20;
inline constexpr uint8_t kTypePayload = 0x10;
// Byte 1: a data packet sent again on request.
inline constexpr uint8_t kTypeRetransmitted = 0x01;

inline constexpr int kBasicHeaderSize = 8;
inline constexpr int kExtendedHeaderSize = 28;
inline constexpr int kMaxPacketSize = 1500;
inline constexpr int kPayloadSize = 1024;
inline constexpr uint16_t kLengthMask = 0x07FF;

// The device's UDP port of a port number (1-based).
inline constexpr int kInputPortBase = 6999;
inline constexpr int kOutputPortBase = 7099;

// Status bits of the extended header (little-endian on the wire).
inline constexpr uint16_t kStatusPacketSizeMask = 0x0003;
inline constexpr uint16_t kStatusClkDet = 0x0004;
inline constexpr uint16_t kStatusAsiLock = 0x0008;
inline constexpr uint16_t kStatusRateOk = 0x0010;
inline constexpr uint16_t kStatusAsiInv = 0x0020;
inline constexpr uint16_t kStatusOverUnderflow = 0x0200;
inline constexpr uint16_t kStatusDeviceCondition = 0x0400;

// The device stamps its packets with a 54 MHz clock.
inline constexpr int kTimeStampHz = 54000000;

// Error flags of a data path (current and latched words).
inline constexpr uint32_t kFlagOverUnderflow = 0x02;
inline constexpr uint32_t kFlagDevice = 0x04;
inline constexpr uint32_t kFlagNoPacket = 0x40;
inline constexpr uint32_t kFlagDataError = 0x80;

} // namespace Kvapi::VdtpWire
