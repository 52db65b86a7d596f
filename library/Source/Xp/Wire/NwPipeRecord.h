// The record a network pipe's ring carries, one per Ethernet frame, back to back: a
// descriptor of 18 bytes (host order), then the frame. Records are whole 8-byte units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KvWire {

inline constexpr uint16_t NwRecordMarker = 0xEEEE;
inline constexpr uint32_t NwRecordUnit = 8;
inline constexpr uint32_t NwRecordMinUnits = 2;
/// Bytes of the descriptor in front of the Ethernet frame.
inline constexpr uint32_t NwRecordHeaderBytes = 18;
/// The frame length counts the 4-byte frame check sequence on receive.
inline constexpr uint32_t NwRecordFcsBytes = 4;
/// The frame length field holds 11 bits.
inline constexpr uint32_t NwRecordMaxFrame = 0x7FF;

// Byte offsets in the descriptor.
inline constexpr uint32_t NwRecMarkerAt = 0;    ///< 2 bytes, NwRecordMarker
inline constexpr uint32_t NwRecUnitsAt = 2;     ///< record length in 8-byte units
inline constexpr uint32_t NwRecFrameLenAt = 3;  ///< bits 0-10 frame length; tx bits 11-15 source address word
inline constexpr uint32_t NwRecUdpWordAt = 5;   ///< UDP header offset in 4-byte words
inline constexpr uint32_t NwRecFlagsAt = 6;     ///< bit 0 IP packet; tx: 3 IPv4, 5 IPv6
inline constexpr uint32_t NwRecTxCtrlAt = 7;    ///< tx bit 1: timed transmission
inline constexpr uint32_t NwRecNsAt = 8;        ///< 4 bytes nanoseconds
inline constexpr uint32_t NwRecSecAt = 12;      ///< 4 bytes seconds
inline constexpr uint8_t NwRecFlagIp = 0x01;

inline uint16_t NwRecGet16(const uint8_t* record, uint32_t at)
{
    return uint16_t(record[at] | record[at + 1] << 8);
}

inline uint32_t NwRecGet32(const uint8_t* record, uint32_t at)
{
    uint32_t v;
    std::memcpy(&v, record + at, 4);
    return v;  // host order is little-endian on every supported target
}

inline void NwRecPut16(uint8_t* record, uint32_t at, uint16_t v)
{
    record[at] = uint8_t(v);
    record[at + 1] = uint8_t(v >> 8);
}

inline void NwRecPut32(uint8_t* record, uint32_t at, uint32_t v) { std::memcpy(record + at, &v, 4); }

/// The Ethernet frame length (with the frame check sequence on receive).
inline uint32_t NwRecFrameLength(const uint8_t* record)
{
    return NwRecGet16(record, NwRecFrameLenAt) & NwRecordMaxFrame;
}

/// Bytes of a record in the ring.
inline uint32_t NwRecBytes(const uint8_t* record) { return record[NwRecUnitsAt] * NwRecordUnit; }

} // namespace KvWire
