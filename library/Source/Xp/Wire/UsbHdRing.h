// The receive ring a USB HD port shares with the driver, and the stream the driver writes
// into it. Block (little-endian 32-bit words): total size, overflow word (nonzero when the
// driver lost data), the word 8, the slot count N, the first slot index (-1 until the
// driver starts a stream), N slot entries {ready word, length in bytes}, then N slots of
// the driver's ring-slot size. Slots are filled and consumed in index order, wrapping
// after N - 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvWire {

constexpr size_t kUsbRingTotalSize = 0;
constexpr size_t kUsbRingOverflow = 4;
constexpr size_t kUsbRingWord8 = 8;
constexpr size_t kUsbRingNumSlots = 12;
constexpr size_t kUsbRingFirstSlot = 16;
constexpr size_t kUsbRingSlotTable = 20;
constexpr size_t kUsbRingEntryBytes = 8;  ///< {ready, length}
constexpr uint32_t kUsbRingWord8Value = 8;

/// The data area of a block of n slots.
constexpr size_t UsbRingDataOffset(uint32_t numSlots)
{
    return kUsbRingSlotTable + size_t(kUsbRingEntryBytes) * numSlots;
}

// Stream words.
constexpr uint32_t kUsbStreamMarker = 0xFFFFF;      ///< starts a frame, ends the previous one
constexpr uint32_t kUsbStreamStart2 = 0xF0000000u;  ///< follows the marker
constexpr uint32_t kUsbHeaderSeqMask = 0xFF;
constexpr int kUsbHeaderKindShift = 8;
constexpr uint32_t kUsbHeaderKindMask = 0xF;
/// Ends an ANC section of a line-structured payload (10-bit symbols).
constexpr uint16_t kUsbSectionEnd = 0x3FE;
/// Bits of the line header symbol.
constexpr uint16_t kUsbLineField2 = 0x100;
constexpr uint16_t kUsbLineVbi = 0x080;

// Port status words of the stream request's replies.
constexpr uint32_t kUsbDevNotUsb3 = 0x4;           ///< device word
constexpr uint32_t kUsbPortInsufBw = 0x1u << 16;   ///< port word, byte 2 bit 0
constexpr uint32_t kUsbPortFrameHalt = 0x2u << 16; ///< port word, byte 2 bit 1

} // namespace KvWire
