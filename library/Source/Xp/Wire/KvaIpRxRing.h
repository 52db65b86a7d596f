// The ring a classic card's IP receive channel shares with the driver: a header of three
// 32-bit words (host order), then the ring, then the driver's working areas.
#pragma once

#include <cstdint>

namespace KvWire {

inline constexpr uint32_t KvaIpRxReadAt = 0;   ///< read offset into the ring, the host's
inline constexpr uint32_t KvaIpRxWriteAt = 4;  ///< write offset into the ring, the driver's
inline constexpr uint32_t KvaIpRxAreaAt = 8;   ///< bytes behind the header
inline constexpr uint32_t KvaIpRxHeaderBytes = 12;
/// The buffer-size request's first word is the ring size plus these spare bytes.
inline constexpr uint32_t KvaIpRxRingSlack = 256;
/// Shared-buffer request: mode and kind that share the ring, kind that withdraws it.
inline constexpr int32_t KvaIpRxShareMode = 0;
inline constexpr int32_t KvaIpRxShareKind = 3;
inline constexpr int32_t KvaIpRxWithdrawKind = 2;

} // namespace KvWire
