// Conversions between transport-stream rates and the transmit rate register of the classic
// cards (a 2^29 fraction of 27 MHz x 188 bits per packet size), and the scaling of the P/Q
// numerically controlled oscillator. Pure arithmetic, 64-bit throughout.
#pragma once

#include <cstdint>

namespace Kvapi {

/// The packet size a transmit mode sends: 192 for 18, 204 for 19-21, else 188.
int TxModePacketSize(int mode);
/// Rate in bps from the register value; rounds half up.
int64_t TsRateFromRegister(uint32_t reg, int packetSize);
/// The register value of a rate, to the nearest integer, saturated at 0xFFFFFFFF (the top
/// rates reach 2^32, which would wrap to 0 in the 32-bit register).
uint32_t TsRateToRegister(int64_t bps, int packetSize);
/// bps x packet size above this does not fit the register.
inline constexpr int64_t kMaxTsRateBitsPerPacket = 40608000187LL;

/// P clamped to Q and both doubled until bit 31 of Q is set; Q = 0 leaves both.
void ScalePqNco(uint32_t* p, uint32_t* q);
/// a and b scaled by one power of two into the NCO's range (a <= 8b, b >= 1).
void ScaleRatio(int64_t* a, int64_t* b);

} // namespace Kvapi
