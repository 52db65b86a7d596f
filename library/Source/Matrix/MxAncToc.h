// The table of contents of a frame's ancillary packets of one link: one list for the
// horizontal and one for the vertical ancillary space. Entries point into the frame's ANC
// word buffer (added packets) or into received lines (parsed packets); nothing is owned.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class KvMxAncPacket;
class MxCommonData;

/// ANC packet words: the data flag, then DID, SDID (or DBN) and DC with even parity.
namespace MxAncWords {
constexpr uint16_t kChecksum = 0x0CC;
constexpr int kHeaderWords = 6;   ///< flag, DID, SDID, DC
constexpr int kPacketExtra = 7;   ///< header and checksum around the user words
constexpr int kSpaceHanc = 2;

constexpr std::array<uint16_t, 256> MakeParityTable()
{
    std::array<uint16_t, 256> t{};
    for (int v = 0; v < 256; v++) {
        int ones = 0;
        for (int b = 0; b < 8; b++)
            ones += (v >> b) & 1;
        t[size_t(v)] = uint16_t(v | ((ones & 1) ? 0x100 : 0x200));
    }
    return t;
}
inline constexpr std::array<uint16_t, 256> kParityTable = MakeParityTable();

/// The parity word of an 8-bit value: bit 8 makes bits 0..8 even, bit 9 is its inverse.
inline uint16_t ParityWord(int value)
{
    return kParityTable[size_t(value & 0xFF)];
}
inline bool IsZeroLike(uint16_t w) { return (w & 0x3FC) == 0; }
inline bool IsOnesLike(uint16_t w) { return (w & 0x3FC) == 0x3FC; }
} // namespace MxAncWords

struct MxAncTocEntry
{
    uint16_t* m_pPacket = nullptr;  ///< first word, the data flag
    int32_t m_Did = -1;
    int32_t m_Sdid = -1;           ///< the data block number for a type-1 DID
    int32_t m_NumWords = 0;        ///< DC + 7
    int32_t m_Line = -1;           ///< from 1
    int32_t m_HorPos = -1;         ///< 0 at the first active-video word; -1 none
    int32_t m_Stream = -1;         ///< 1 C, 2 Y, 4/8 C/Y of link B, -1 SD
    uint8_t m_Delete = 0;          ///< left out by the builder
    uint8_t m_MarkDelete = 0;      ///< emitted with the DID word of DID 0x80
};

class MxAncToc
{
public:
    MxAncToc();
    virtual ~MxAncToc() = default;

    /// Writes the packet at the common data's write position and records it.
    /// KVAPI_E_BUF_TOO_LARGE, nothing written, when it does not fit.
    KVAPI_RESULT AddPacket(const KvMxAncPacket& packet, int selector, int stream, MxCommonData& common);
    /// sdid -1 selects every SDID; mode 1 marks for deletion, any other deletes.
    KVAPI_RESULT MarkPackets(int did, int sdid, int firstLine, int lastLine, int selector, int stream,
                             int mode);
    /// count: capacity in, matches out; the records point into the packets' buffers.
    KVAPI_RESULT GetPackets(int did, int sdid, KvMxAncPacket* out, int& count, int selector,
                            int streamMask, int firstLine, int lastLine) const;
    /// Stable by line.
    void Sort();
    void Clear();
    KVAPI_RESULT AddEntry(const MxAncTocEntry& entry, int selector);

    std::vector<MxAncTocEntry>& List(int selector) { return selector == MxAncWords::kSpaceHanc ? m_Hanc : m_Vanc; }
    const std::vector<MxAncTocEntry>& List(int selector) const
    {
        return selector == MxAncWords::kSpaceHanc ? m_Hanc : m_Vanc;
    }

    std::vector<MxAncTocEntry> m_Hanc;
    std::vector<MxAncTocEntry> m_Vanc;
};

} // namespace Kvapi
