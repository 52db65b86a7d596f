/*
 * Keeps ancillary packets in two lists and answers filtered queries over them. AddPacket first
 * writes the packet's words into the shared ANC buffer and then appends an entry pointing at them,
 * while AddEntry takes an entry whose words already exist. MarkPackets only sets flags on matching
 * entries, and GetPackets hands out pointers into the same words. The buffers must therefore
 * outlive both the entries and the fetched records.
 */
#include "Matrix/MxAncToc.h"

#include <algorithm>

#include "KvMxAncPacket.h"
#include "Matrix/MxFrame.h"

namespace Kvapi {

namespace {

constexpr size_t kAncTocReserve = 4096;

} // namespace

MxAncToc::MxAncToc()
{
    m_Hanc.reserve(kAncTocReserve);
    m_Vanc.reserve(kAncTocReserve);
}

KVAPI_RESULT MxAncToc::AddPacket(const KvMxAncPacket& packet, int selector, int stream,
                                 MxCommonData& common)
{
    const int dc = packet.m_NumWords;
    if (dc < 0 || dc > 255 || (dc > 0 && packet.m_pData == nullptr))
        return KVAPI_E_INVALID_SIZE;
    // Summed in 64 bits, so the room check below cannot overflow. A DC of 10 needs 17 words.
    const int64_t words = int64_t(dc) + MxAncWords::kPacketExtra;
    if (common.m_pAncMemory == nullptr || common.m_AncWritePos < 0
        || int64_t(common.m_AncWritePos) + words > common.m_AncMemorySize)
        return KVAPI_E_BUF_TOO_LARGE;
    uint16_t* start = common.m_pAncMemory + common.m_AncWritePos;
    uint16_t* w = start;
    *w++ = 0x000;
    *w++ = 0x3FF;
    *w++ = 0x3FF;
    *w++ = MxAncWords::ParityWord(packet.m_Did);
    *w++ = MxAncWords::ParityWord(packet.m_Sdid);
    *w++ = MxAncWords::ParityWord(dc);
    // User words are copied as they are; parity is added only to DID, SDID and DC.
    w = std::copy(packet.m_pData, packet.m_pData + dc, w);
    *w = MxAncWords::kChecksum;
    common.m_AncWritePos += int32_t(words);

    MxAncTocEntry e;
    e.m_pPacket = start;
    e.m_Did = packet.m_Did;
    e.m_Sdid = packet.m_Sdid;
    e.m_NumWords = int32_t(words);
    e.m_Line = packet.m_Line;
    e.m_HorPos = -1;
    e.m_Stream = stream;
    List(selector).push_back(e);
    return KVAPI_OK;
}

KVAPI_RESULT MxAncToc::MarkPackets(int did, int sdid, int firstLine, int lastLine, int selector,
                                   int stream, int mode)
{
    // The DID must match exactly here: -1 is no wildcard, unlike in GetPackets.
    for (MxAncTocEntry& e : List(selector)) {
        if (stream != -1 && e.m_Stream != stream)
            continue;
        if (e.m_Did != did)
            continue;
        // With bit 7 of the DID set, the second word is a block number, so the sdid filter is
        // skipped.
        if ((e.m_Did & 0x80) == 0 && sdid != -1 && e.m_Sdid != sdid)
            continue;
        if (e.m_Line < firstLine || (lastLine != -1 && e.m_Line > lastLine))
            continue;
        if (mode == 1)
            e.m_MarkDelete = 1;
        else
            e.m_Delete = 1;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxAncToc::GetPackets(int did, int sdid, KvMxAncPacket* out, int& count, int selector,
                                  int streamMask, int firstLine, int lastLine) const
{
    // A negative count means no room, and a null out turns the call into a pure count.
    const int capacity = out != nullptr ? std::max(count, 0) : 0;
    int matches = 0;
    for (const MxAncTocEntry& e : List(selector)) {
        // Streams are tested as bits: mask 3 takes streams 1 and 2. An entry with stream -1 has
        // every bit set and passes any nonzero mask.
        if (streamMask != -1 && (streamMask & e.m_Stream) == 0)
            continue;
        if (firstLine != -1 && (e.m_Line < firstLine || e.m_Line > lastLine))
            continue;
        if (did != -1 && e.m_Did != did)
            continue;
        if (sdid != -1 && (e.m_Did & 0x80) == 0 && e.m_Sdid != sdid)
            continue;
        if (out != nullptr && matches < capacity) {
            KvMxAncPacket& p = out[matches];
            p.m_Did = e.m_Did;
            p.m_Sdid = e.m_Sdid;
            p.m_NumWords = e.m_NumWords - MxAncWords::kPacketExtra;
            p.m_Checksum = e.m_pPacket != nullptr && e.m_NumWords > 0 ? e.m_pPacket[e.m_NumWords - 1] : 0;
            p.m_pData = e.m_pPacket != nullptr ? e.m_pPacket + MxAncWords::kHeaderWords : nullptr;
            p.m_Line = e.m_Line;
            p.m_Stream = e.m_Stream;
        }
        // Counting goes on past the capacity, so after KVAPI_E_BUF_TOO_SMALL the caller knows the
        // size to allocate, and the records that fitted are filled.
        matches++;
    }
    count = matches;
    return out != nullptr && matches > capacity ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

void MxAncToc::Sort()
{
    // Stability matters: packets on the same line keep the order in which they were added.
    const auto byLine = [](const MxAncTocEntry& a, const MxAncTocEntry& b) { return a.m_Line < b.m_Line; };
    std::stable_sort(m_Hanc.begin(), m_Hanc.end(), byLine);
    std::stable_sort(m_Vanc.begin(), m_Vanc.end(), byLine);
}

void MxAncToc::Clear()
{
    // Clearing keeps the reserved capacity and leaves the packet words and the write position
    // alone.
    m_Hanc.clear();
    m_Vanc.clear();
}

KVAPI_RESULT MxAncToc::AddEntry(const MxAncTocEntry& entry, int selector)
{
    List(selector).push_back(entry);
    return KVAPI_OK;
}

} // namespace Kvapi
