/*
 * Decodes the fields of a payload identifier word and moves the word to and from an ancillary data
 * packet. The getters are plain shifts and masks on m_Word, while reading and writing check the
 * packet before they change anything.
 */
#include "VidStd/MxVpid.h"

#include <bit>

#include "KvFraction.h"

namespace Kvapi {

int MxVpid::GetBitDepth() const
{
    static constexpr int kDepths[4] = {8, 10, 12, 0};
    return kDepths[(m_Word >> 24) & 3];
}

std::pair<int32_t, int32_t> MxVpid::GetPictureRate() const
{
    KvFraction rate;
    switch ((m_Word >> 8) & 0xF) {
    case 2: rate = KvFraction(24000, 1001); break;
    case 3: rate = KvFraction(24, 1); break;
    case 4: rate = KvFraction(48000, 1001); break;
    case 5: rate = KvFraction(25, 1); break;
    case 6: rate = KvFraction(30000, 1001); break;
    case 7: rate = KvFraction(30, 1); break;
    case 8: rate = KvFraction(48, 1); break;
    case 9: rate = KvFraction(50, 1); break;
    case 10: rate = KvFraction(60000, 1001); break;
    case 11: rate = KvFraction(60, 1); break;
    // Rate codes 0, 1 and 12 to 15 end here; callers must not divide by this denominator.
    default: return {0, 0};
    }
    rate.LimitPrecision(31);
    return {int32_t(rate.m_num), int32_t(rate.m_den)};
}

// link is written unconditionally and must not be null. Shifting the unsigned word leaves just its
// top bits, so payload 0x97 gives channels 0 to 3 and 0xC0 or 0xCE 0 to 7.
int MxVpid::GetChannelAndLink(int* link) const
{
    *link = -1;
    switch (GetPayloadCode()) {
    case 0x97:
        return int(m_Word >> 30);
    case 0x98:
        *link = int(m_Word >> 29);
        return int(m_Word >> 30);
    case 0xC0:
    case 0xCE:
        return int(m_Word >> 29);
    default:
        *link = int((m_Word >> 30) & 1);
        return 0;
    }
}

namespace {

constexpr int kVpidDid = 0x41;
constexpr int kVpidSdid = 0x01;
constexpr int kVpidWords = 4;

} // namespace

KVAPI_RESULT MxVpid::ReadFromAnc(const KvMxAncPacket& packet)
{
    if (packet.m_pData == nullptr)
        return KVAPI_E_INVALID_BUF;
    if ((packet.m_Did & 0xFF) != kVpidDid || (packet.m_Sdid & 0xFF) != kVpidSdid
        || packet.m_NumWords != kVpidWords)
        return KVAPI_E_INVALID_ANC;
    uint32_t word = 0;
    for (int i = 0; i < kVpidWords; i++)
        word |= uint32_t(packet.m_pData[i] & 0xFF) << (8 * i);
    m_Word = word;
    return KVAPI_OK;
}

KVAPI_RESULT MxVpid::ReadFromAncOrZero(const KvMxAncPacket& packet)
{
    // Cleared beforehand because ReadFromAnc keeps the old word when it fails.
    m_Word = 0;
    return ReadFromAnc(packet);
}

KVAPI_RESULT MxVpid::WriteToAnc(KvMxAncPacket& packet) const
{
    if (packet.m_pData == nullptr)
        return KVAPI_E_INVALID_BUF;
    // On entry m_NumWords is the room in the buffer; on success it becomes the word count.
    if (packet.m_NumWords < kVpidWords)
        return KVAPI_E_BUF_TOO_SMALL;
    packet.m_Did = kVpidDid;
    packet.m_Sdid = kVpidSdid;
    packet.m_NumWords = kVpidWords;
    for (int i = 0; i < kVpidWords; i++) {
        const unsigned byte = (m_Word >> (8 * i)) & 0xFF;
        // Bit 8 makes the parity of bits 0..8 even; bit 9 is its inverse.
        const unsigned parity = std::popcount(byte) & 1u;
        // Byte 0x85 has three bits set and becomes 0x185; byte 0x00 becomes 0x200.
        packet.m_pData[i] = uint16_t(byte | parity << 8 | (parity ^ 1) << 9);
    }
    packet.m_Checksum = 0;
    return KVAPI_OK;
}

} // namespace Kvapi
