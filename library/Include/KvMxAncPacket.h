// One ancillary-data packet of a matrix frame, as applications hand packets in and out.
#pragma once

#include <cstdint>

namespace Kvapi {

class KvMxAncPacket
{
public:
    KvMxAncPacket() = default;
    KvMxAncPacket(const KvMxAncPacket&) = default;
    KvMxAncPacket& operator=(const KvMxAncPacket&) = default;
    /// The user words are not owned.
    virtual ~KvMxAncPacket() = default;

    int32_t m_Did = -1;
    /// For a DID with bit 7 set, the data block number.
    int32_t m_Sdid = -1;
    /// User words in the packet (0..255); where a packet is written, the room of m_pData
    /// on entry and the count on return.
    int32_t m_NumWords = 0;
    int32_t m_Checksum = 0;
    /// One 10-bit word per 16-bit symbol; null when the packet has none.
    uint16_t* m_pData = nullptr;
    int32_t m_Line = -1;
    int32_t m_Stream = 0;
};

} // namespace Kvapi
