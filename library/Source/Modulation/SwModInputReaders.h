// Readers of the framed inputs of host modulation over a stream ring: packet records
// ("DP" header, length, time) and DRM AF packets. Bytes that start no valid header are
// skipped one at a time.
#pragma once

#include <cstdint>

#include "Modulation/SwModFifo.h"

namespace Kvapi {

constexpr int kSwModRecordHeader = 24;
constexpr int kSwModRecordMaxPayload = 65512;
constexpr uint16_t kSwModRecordMarker = 0x5044;
constexpr int kSwModAfHeader = 10;
constexpr int kSwModAfOverhead = 12;
constexpr int64_t kSwModAfMaxPacket = 65536;
constexpr int kSwModIsdbS3Block = 5810;

struct SwModRecordHeader
{
    int32_t m_Length = 0;
    int64_t m_TimeNum = 0;
    int64_t m_TimeDen = 0;
};

/// Writes the 24-byte header of a packet record.
void SwModMakeRecordHeader(uint8_t* out, int length, int64_t timeNum, int64_t timeDen);

/// Skips to the next packet-record header with a length of at most 65512. True with the
/// header when one starts at the read position; false when fewer than 24 bytes are left.
bool SwModFindRecord(SwModFifo& fifo, SwModRecordHeader& header);

/// Skips to the next AF packet header ("AF", 'T' at offset 9, L + 12 <= 65536). True with
/// the payload length when one starts at the read position; false when fewer than 10
/// bytes are left.
bool SwModFindAfPacket(SwModFifo& fifo, uint32_t& payloadLength);

/// The n bytes at the read position, in place or copied to scratch when they wrap.
const uint8_t* SwModContiguous(SwModFifo& fifo, int n, uint8_t* scratch);

} // namespace Kvapi
