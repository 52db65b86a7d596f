// The classic card driver's IP transmit ring: a block the host shares with the driver
// (shared-buffer command 1, mode 0, kind 1, keyed by the transmit channel id), a 20-byte
// header, then entries. An entry is a 32-byte descriptor, two filler bytes on cards whose
// network MAC wants the IP header aligned, the Ethernet frame, and zero to three bytes to a
// multiple of 4. Entries never wrap: one that would end closer than kIpTxMaxEntry to the
// end of the data starts the next at offset 0. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvWire {

// Ring header, byte offsets.
constexpr size_t kIpTxRingRead = 0;        ///< u32, driver: read offset into the data
constexpr size_t kIpTxRingWrite = 4;       ///< u32, host: write offset into the data
constexpr size_t kIpTxRingStartCount = 8;  ///< u64, driver: reference-clock count at send start
constexpr size_t kIpTxRingDataSize = 16;   ///< u32, host: bytes of data
constexpr size_t kIpTxRingHeader = 20;

/// The largest entry (descriptor, filler and frame), and the room kept at the data's end.
constexpr uint32_t kIpTxMaxEntry = 1646;

// Shared-buffer request words of the ring.
constexpr uint32_t kIpTxSharedMode = 0;
constexpr uint32_t kIpTxSharedKind = 1;

// Descriptor, byte offsets and values.
constexpr size_t kIpTxDescSize = 32;
constexpr uint32_t kIpTxDescMagic = 0x4B5641A0;  ///< bytes 0-3
constexpr size_t kIpTxDescVersion = 4;
constexpr uint8_t kIpTxDescVersionValue = 0x20;
constexpr size_t kIpTxDescChecksum = 7;
constexpr uint8_t kIpTxChecksumHost = 1;  ///< the frame carries its checksums
constexpr uint8_t kIpTxChecksumCard = 3;  ///< the card fills the IPv4 and UDP checksums
constexpr size_t kIpTxDescTime = 8;       ///< u32, reference-clock ticks after send start
constexpr size_t kIpTxDescLength = 16;    ///< u16, bits 0-10: entry bytes after the descriptor
constexpr uint16_t kIpTxDescLengthMask = 0x7FF;
constexpr size_t kIpTxDescRaw = 20;
constexpr uint8_t kIpTxRawOffload = 7;  ///< a raw frame whose checksums the card fills
constexpr uint32_t kIpTxAlignFill = 2;   ///< filler bytes between descriptor and frame

} // namespace KvWire
