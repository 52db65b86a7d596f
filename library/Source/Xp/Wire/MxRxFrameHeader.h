// The header the channel SDI receiver writes into its receive ring in front of every frame;
// the frame's lines follow it after padding to the ring's DMA unit. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KvWire {

#pragma pack(push, 1)

struct MxRxFrameHeader
{
    uint32_t m_marker;
    /// Bits 4-7: 1 for a 2160-line frame; bits 0-3 are not interpreted.
    uint8_t m_flags;
    uint8_t m_reserved;
    uint16_t m_sequence;
    uint64_t m_time;
};

#pragma pack(pop)

static_assert(sizeof(MxRxFrameHeader) == 16);
static_assert(offsetof(MxRxFrameHeader, m_flags) == 4 && offsetof(MxRxFrameHeader, m_sequence) == 6 &&
              offsetof(MxRxFrameHeader, m_time) == 8);

inline constexpr uint32_t MxRxFrameMarker = 0xFFEFFBFE;
inline constexpr uint32_t MxRxFrameHeaderBytes = sizeof(MxRxFrameHeader);

inline int MxRxFrameIs2160(const MxRxFrameHeader& h) { return h.m_flags >> 4; }

inline MxRxFrameHeader MakeMxRxFrameHeader(bool is2160, uint16_t sequence, uint64_t time)
{
    MxRxFrameHeader h{};
    h.m_marker = MxRxFrameMarker;
    h.m_flags = uint8_t(is2160 ? 0x10 : 0);
    h.m_sequence = sequence;
    h.m_time = time;
    return h;
}

/// Reads a header from bytes of any alignment.
inline MxRxFrameHeader ReadMxRxFrameHeader(const void* bytes)
{
    MxRxFrameHeader h;
    std::memcpy(&h, bytes, sizeof h);
    return h;
}

} // namespace KvWire
