// The four-byte SMPTE ST 352 video payload identifier as one 32-bit word: byte 1 in bits
// 7..0 up to byte 4 in bits 31..24.
#pragma once

#include <cstdint>
#include <utility>

#include "KvMxAncPacket.h"
#include "KvapiResult.h"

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

    /// Takes the word from a payload-identifier packet (DID 0x41, SDID 0x01, 4 user
    /// words; only the low 8 bits of DID and SDID count). KVAPI_E_INVALID_BUF without user
    /// words, KVAPI_E_INVALID_ANC for any other packet; the word is then kept.
    KVAPI_RESULT ReadFromAnc(const KvMxAncPacket& packet);
    /// As ReadFromAnc, but the word reads 0 after a failure.
    KVAPI_RESULT ReadFromAncOrZero(const KvMxAncPacket& packet);
    /// Fills the packet with the word as four parity-protected user words and a zero
    /// checksum (the packet's builder computes it). KVAPI_E_INVALID_BUF without a buffer,
    /// KVAPI_E_BUF_TOO_SMALL when m_NumWords gives room for fewer than 4 words; the packet
    /// is then left unchanged.
    KVAPI_RESULT WriteToAnc(KvMxAncPacket& packet) const;

private:
    uint32_t m_Word = 0;
};

} // namespace Kvapi
