// The header the host writes into the transmit ring in front of every frame; the frame's
// lines follow it after padding to the ring's DMA unit. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KvWire {

#pragma pack(push, 1)

struct MxTxFrameHeader
{
    uint32_t m_marker;
    /// Bits 4-7: 1 for a 2160-line frame; bits 0-3 zero.
    uint8_t m_flags;
    /// Bit 0: 1; bits 1-3: the rate code.
    uint8_t m_rate;
    uint16_t m_reserved;
    uint16_t m_frameNo;
    uint16_t m_lines;
    uint16_t m_hancUnits;  ///< HANC bytes of a line / DMA unit
    uint16_t m_hancSyms;
    uint16_t m_videoUnits;  ///< active-video bytes of a line / DMA unit
    uint16_t m_videoSyms;
};

#pragma pack(pop)

static_assert(sizeof(MxTxFrameHeader) == 20);
static_assert(offsetof(MxTxFrameHeader, m_rate) == 5 && offsetof(MxTxFrameHeader, m_frameNo) == 8 &&
              offsetof(MxTxFrameHeader, m_lines) == 10 && offsetof(MxTxFrameHeader, m_videoSyms) == 18);

inline constexpr uint32_t MxTxFrameMarker = 0xFFEFFBFE;
inline constexpr uint32_t MxTxFrameHeaderBytes = sizeof(MxTxFrameHeader);
inline constexpr size_t MxTxFrameNoOffset = offsetof(MxTxFrameHeader, m_frameNo);

inline int MxTxFrameIs2160(const MxTxFrameHeader& h) { return h.m_flags >> 4; }
inline int MxTxFrameRateCode(const MxTxFrameHeader& h) { return (h.m_rate >> 1) & 7; }

/// Reads a header from bytes of any alignment.
inline MxTxFrameHeader ReadMxTxFrameHeader(const void* bytes)
{
    MxTxFrameHeader h;
    std::memcpy(&h, bytes, sizeof h);
    return h;
}

} // namespace KvWire
