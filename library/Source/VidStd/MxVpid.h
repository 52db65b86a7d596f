// The four-byte SMPTE ST 352 video payload identifier as one 32-bit word: byte 1 in bits
// 7..0 up to byte 4 in bits 31..24.
#pragma once

#include <cstdint>
#include <utility>

namespace Kvapi {

class MxVpid
{
public:
    MxVpid() = default;
    explicit MxVpid(uint32_t word) : m_Word(word) {}

    void Set(uint32_t word) { m_Word = word; }
    uint32_t Get() const { return m_Word; }

    int GetPayloadCode() const { return int(m_Word & 0xFF); }
    /// 2 with bit 23 set, else 1.
    int GetStreamMode() const { return (m_Word >> 23) & 1 ? 2 : 1; }
    /// 8, 10 or 12; 0 for the reserved code.
    int GetBitDepth() const;
    bool IsInterlacedTransport() const { return ((m_Word >> 15) & 1) == 0; }
    bool IsInterlacedPicture() const { return ((m_Word >> 14) & 1) == 0; }
    /// Frame rate of the picture-rate code (bits 11..8); 0/0 for codes without a rate.
    std::pair<int32_t, int32_t> GetPictureRate() const;
    /// Channel number; the link number (-1 when the payload has none) goes to *link.
    int GetChannelAndLink(int* link) const;
    int GetChannel() const
    {
        int link;
        return GetChannelAndLink(&link);
    }

private:
    uint32_t m_Word = 0;
};

} // namespace Kvapi
