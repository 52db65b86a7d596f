// Tables of contents: packets written word by word, selection by identifiers, streams and
// lines, marks, stable sorting; and the DID table's audio rows.
#include <gtest/gtest.h>

#include <vector>

#include "KvMxAncPacket.h"
#include "Matrix/MxAncDidInfo.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxFrame.h"

using namespace Kvapi;

namespace {

// Smallest concrete common data: a null constructor argument and stubbed overrides, so a test can
// set the ancillary memory fields by hand and hand the object straight to AddPacket.
class TocCommonData : public MxCommonData
{
public:
    TocCommonData() : MxCommonData(nullptr) {}
    ~TocCommonData() override = default;
    void Reset() override {}
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
};

// Keeps everything AddPacket touches alive together. m_Common points into m_Words, so m_Words must
// not be resized after construction, and a copied fixture would still write into the source's
// buffer.
struct TocFixture
{
    // Eight extra words lie beyond the size given to the table as m_AncMemorySize. They hold
    // 0xBEEF, so a write past the end shows up at m_Words[words] instead of corrupting the heap.
    explicit TocFixture(int words) : m_Words(size_t(words) + 8, 0xBEEF)
    {
        m_Common.m_pAncMemory = m_Words.data();
        m_Common.m_AncMemorySize = words;
    }
    // Stores the data in m_Data first because the packet carries only a pointer to it. Later calls
    // may grow the outer vector, but moving an inner vector keeps its heap storage, so earlier
    // data pointers stay valid. Checksum and horizontal position are left at the packet's
    // defaults.
    KVAPI_RESULT Add(int did, int sdid, std::vector<uint16_t> data, int line, int selector, int stream)
    {
        m_Data.push_back(std::move(data));
        KvMxAncPacket p;
        p.m_Did = did;
        p.m_Sdid = sdid;
        p.m_NumWords = int(m_Data.back().size());
        p.m_pData = m_Data.back().data();
        p.m_Line = line;
        return m_Toc.AddPacket(p, selector, stream, m_Common);
    }
    std::vector<uint16_t> m_Words;
    std::vector<std::vector<uint16_t>> m_Data;
    TocCommonData m_Common;
    MxAncToc m_Toc;
};

TEST(MxAncTocTest, ParityWords)
{
    // Bit 8 makes the parity of the low nine bits even and bit 9 is its inverse. 0x01 has one set
    // bit, so bit 8 is set: 0x101. 0x03 has two, so bit 9 is set: 0x203. For 0x1E7 only the low
    // byte counts: 0xE7 has six set bits, giving 0x2E7.
    const struct { int v; uint16_t w; } cases[] = {
        {0x00, 0x200}, {0x01, 0x101}, {0x03, 0x203}, {0x41, 0x241}, {0x80, 0x180}, {0xFF, 0x2FF}, {0x1E7, 0x2E7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MxAncWords::ParityWord(c.v), c.w) << c.v;
    for (int v = 0; v < 256; v++) {
        const uint16_t w = MxAncWords::ParityWord(v);
        EXPECT_EQ(__builtin_popcount(w & 0x1FF) % 2, 0) << v;
        EXPECT_EQ((w >> 9) & 1, ((w >> 8) & 1) ^ 1) << v;
        EXPECT_EQ(w & 0xFF, v);
    }
}

TEST(MxAncTocTest, AddWritesThePacketAndFillsTheBufferExactly)
{
    // A packet takes seven words besides its data: three for the 000 3FF 3FF flag, then DID, SDID,
    // data count and checksum. An empty packet and one with four data words therefore need 7 + 11
    // = 18.
    TocFixture f(7 + 11);
    ASSERT_EQ(f.Add(0x61, 0x02, {}, 9, 4, 2), KVAPI_OK);
    ASSERT_EQ(f.Add(0x41, 0x01, {0x189, 0x3FF, 0x000, 0x2A5}, 10, 2, 1), KVAPI_OK);
    // DID, SDID and count get parity bits (count 4 becomes 0x104), while data words go in
    // unchanged, even 0x3FF and 0x000. The last word is 0x0CC for both packets although their
    // contents differ, so it does not depend on them.
    const std::vector<uint16_t> want{0x000, 0x3FF, 0x3FF, 0x161, 0x102, 0x200, 0x0CC,
                                     0x000, 0x3FF, 0x3FF, 0x241, 0x101, 0x104, 0x189, 0x3FF, 0x000, 0x2A5, 0x0CC};
    EXPECT_EQ(std::vector<uint16_t>(f.m_Words.begin(), f.m_Words.begin() + 18), want);
    EXPECT_EQ(f.m_Words[18], 0xBEEF);
    EXPECT_EQ(f.m_Common.m_AncWritePos, 18);
    ASSERT_EQ(f.m_Toc.m_Vanc.size(), 1u);
    ASSERT_EQ(f.m_Toc.m_Hanc.size(), 1u);
    // Selector 2 files a packet under m_Hanc and selector 4 under m_Vanc, yet both share one
    // memory block. That is why this entry, first in its list, starts at word 7, behind the other
    // packet.
    const MxAncTocEntry& e = f.m_Toc.m_Hanc[0];
    EXPECT_EQ(e.m_pPacket, f.m_Words.data() + 7);
    EXPECT_EQ(e.m_NumWords, 11);
    EXPECT_EQ(e.m_Line, 10);
    EXPECT_EQ(e.m_HorPos, -1);
    EXPECT_EQ(e.m_Stream, 1);

    // Full: nothing more is written or recorded.
    EXPECT_EQ(f.Add(0x61, 0x02, {}, 9, 4, 2), KVAPI_E_BUF_TOO_LARGE);
    EXPECT_EQ(f.m_Common.m_AncWritePos, 18);
    EXPECT_EQ(f.m_Toc.m_Vanc.size(), 1u);
    EXPECT_EQ(f.m_Words[18], 0xBEEF);

    // Four data words need 11 words and only 10 exist. The size has to be checked before the first
    // word is written, otherwise the flag words would already have replaced 0xBEEF at the start.
    TocFixture one(7 + 3);
    EXPECT_EQ(one.Add(0x61, 0x02, {1, 2, 3, 4}, 9, 4, 2), KVAPI_E_BUF_TOO_LARGE);
    EXPECT_EQ(one.m_Common.m_AncWritePos, 0);
    EXPECT_TRUE(one.m_Toc.m_Vanc.empty());
    EXPECT_EQ(one.m_Words[0], 0xBEEF);
}

TEST(MxAncTocTest, GetPacketsSelectsAndCountsEveryMatch)
{
    TocFixture f(1000);
    ASSERT_EQ(f.Add(0x61, 0x01, {7}, 9, 4, 2), KVAPI_OK);
    ASSERT_EQ(f.Add(0x61, 0x02, {8, 9}, 10, 4, 1), KVAPI_OK);
    ASSERT_EQ(f.Add(0xE7, 0x05, {}, 11, 4, 8), KVAPI_OK);  // type 1: word 4 is a DBN
    ASSERT_EQ(f.Add(0x61, 0x01, {}, 12, 4, -1), KVAPI_OK);
    // Same identifiers as other entries but in the horizontal list, so the counts for selector 4
    // below must leave it out.
    ASSERT_EQ(f.Add(0x61, 0x01, {}, 12, 2, 2), KVAPI_OK);

    // A value of -1 leaves DID, SDID, stream or first line open, and a last line of 0 sets no
    // upper limit. Line bounds are inclusive: 10 to 11 finds the packets on both lines. A range
    // without matches gives count 0 and still KVAPI_OK.
    const struct { int did, sdid, streamMask, first, last, want; } cases[] = {
        {-1, -1, -1, -1, 0, 4},
        {0x61, -1, -1, -1, 0, 3},
        {0x61, 0x01, -1, -1, 0, 2},
        {0xE7, 0x33, -1, -1, 0, 1},  // SDID not compared for a type-1 DID
        {-1, -1, 2, -1, 0, 2},       // the SD entry (stream -1) matches every mask
        {-1, -1, 4, -1, 0, 1},
        {-1, -1, -1, 10, 11, 2},
        {-1, -1, -1, 13, 20, 0},
    };
    for (const auto& c : cases) {
        int count = 0;
        // With a null output array the call only counts, and a count of 0 on entry is not reported
        // as too small.
        EXPECT_EQ(f.m_Toc.GetPackets(c.did, c.sdid, nullptr, count, 4, c.streamMask, c.first, c.last), KVAPI_OK);
        EXPECT_EQ(count, c.want) << c.did << " " << c.sdid << " " << c.streamMask << " " << c.first;
    }

    KvMxAncPacket out[3];
    // On entry count is the capacity, on return the number of matches. Here two of four packets
    // are filled in and the result is KVAPI_E_BUF_TOO_SMALL; the third array element exists to
    // catch a write past the stated capacity.
    int count = 2;
    EXPECT_EQ(f.m_Toc.GetPackets(-1, -1, out, count, 4, -1, -1, 0), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(out[1].m_Did, 0x61);
    EXPECT_EQ(out[1].m_Sdid, 0x02);
    EXPECT_EQ(out[1].m_NumWords, 2);
    EXPECT_EQ(out[1].m_Checksum, 0x0CC);
    // The data pointer refers into the packet memory itself, six words in, after the flag, DID,
    // SDID and count. It is usable only as long as that memory is.
    EXPECT_EQ(out[1].m_pData, f.m_Toc.m_Vanc[1].m_pPacket + 6);
    EXPECT_EQ(out[1].m_pData[1], 9);
    EXPECT_EQ(out[1].m_Line, 10);
    EXPECT_EQ(out[1].m_Stream, 1);
    EXPECT_EQ(out[2].m_Did, -1);  // past the capacity: untouched
    // The previous call left the match total 4 here, so the capacity has to be set again before
    // the array is reused.
    count = 3;
    EXPECT_EQ(f.m_Toc.GetPackets(0x61, -1, out, count, 2, -1, -1, 0), KVAPI_OK);
    EXPECT_EQ(count, 1);
}

TEST(MxAncTocTest, MarksSelectByStreamAndKeepPacketsListed)
{
    TocFixture f(1000);
    ASSERT_EQ(f.Add(0x61, 0x01, {}, 9, 4, 2), KVAPI_OK);
    ASSERT_EQ(f.Add(0x61, 0x02, {}, 10, 4, 2), KVAPI_OK);
    ASSERT_EQ(f.Add(0xE7, 0x07, {}, 11, 4, 2), KVAPI_OK);
    ASSERT_EQ(f.Add(0x61, 0x01, {}, 12, 4, -1), KVAPI_OK);
    ASSERT_EQ(f.Add(0x61, 0x01, {}, 20, 4, 1), KVAPI_OK);

    // Packs both flags of each entry into one number, in list order: 1 for marked, 2 for deleted,
    // 3 for both.
    const auto flags = [&f] {
        std::vector<int> v;
        for (const MxAncTocEntry& e : f.m_Toc.m_Vanc)
            v.push_back(e.m_Delete * 2 + e.m_MarkDelete);
        return v;
    };
    // Mode 1 sets m_MarkDelete and mode 2 sets m_Delete. Stream -1 selects all streams: in the
    // second row entries 0, 3 and 4 match with streams 2, -1 and 1. A last line of -1 leaves the
    // range open.
    const struct { int did, sdid, first, last, stream, mode; std::vector<int> want; } cases[] = {
        {0x61, 0x01, 1, -1, 2, 1, {1, 0, 0, 0, 0}},
        {0x61, 0x01, 1, -1, -1, 2, {2, 0, 0, 2, 2}},
        {0x61, -1, 1, -1, 2, 2, {2, 2, 0, 0, 0}},   // SDID -1 selects every SDID
        {0xE7, 0x55, 1, -1, 2, 2, {0, 0, 2, 0, 0}},  // not compared for a type-1 DID
        {0x61, 0x01, 10, 19, -1, 2, {0, 0, 0, 2, 0}},
        {0x61, 0x01, 1, -1, 4, 2, {0, 0, 0, 0, 0}},  // SD entry only for stream -1
    };
    for (const auto& c : cases) {
        // Flags stay on the entries between calls, so they are cleared to judge each row alone.
        for (MxAncTocEntry& e : f.m_Toc.m_Vanc)
            e.m_Delete = e.m_MarkDelete = 0;
        EXPECT_EQ(f.m_Toc.MarkPackets(c.did, c.sdid, c.first, c.last, 4, c.stream, c.mode), KVAPI_OK);
        EXPECT_EQ(flags(), c.want) << c.did << " " << c.sdid << " " << c.first << " " << c.stream;
    }
    int count = 0;
    EXPECT_EQ(f.m_Toc.GetPackets(0x61, 0x01, nullptr, count, 4, -1, -1, 0), KVAPI_OK);
    EXPECT_EQ(count, 3);  // deleted packets are still listed
}

TEST(MxAncTocTest, SortIsStableByLine)
{
    MxAncToc toc;
    const int lines[] = {5, 3, 5, 1, 3, 5};
    for (int k = 0; k < 6; k++) {
        MxAncTocEntry e;
        e.m_Line = lines[k];
        // The horizontal position carries the insertion index, which lets the order of entries
        // with equal lines be read back after sorting.
        e.m_HorPos = k;
        toc.AddEntry(e, 2);
        toc.AddEntry(e, 4);
    }
    toc.Sort();
    for (const auto* list : {&toc.m_Hanc, &toc.m_Vanc}) {
        std::vector<int> order;
        for (const MxAncTocEntry& e : *list)
            order.push_back(e.m_HorPos);
        EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 0, 2, 5}));
    }
    const size_t room = toc.m_Hanc.capacity();
    EXPECT_GE(room, 4096u);
    toc.Clear();
    EXPECT_TRUE(toc.m_Hanc.empty());
    EXPECT_TRUE(toc.m_Vanc.empty());
    // Clear drops the entries but keeps the storage, so refilling up to that capacity needs no
    // allocation.
    EXPECT_EQ(toc.m_Hanc.capacity(), room);
}

TEST(MxAncDidInfoTest, TableClassifiesEveryDid)
{
    const AncDidTable& table = GetAncDidTable();
    // The first channel is four times the group: 0xA4 is group 7, so channels 28 to 31. Type 3
    // steps down by two per group (0xFF to 0xF9), the others by one, with groups 4 to 7 in the
    // 0xA0 range.
    const struct { int did, type, group, first; } audio[] = {
        {0xFF, 3, 0, 0}, {0xF9, 3, 3, 12}, {0xE7, 4, 0, 0}, {0xE4, 4, 3, 12}, {0xA7, 4, 4, 16}, {0xA4, 4, 7, 28},
        {0xEF, 6, 0, 0}, {0xEC, 6, 3, 12}, {0xE3, 7, 0, 0}, {0xE0, 7, 3, 12}, {0xA3, 7, 4, 16}, {0xA0, 7, 7, 28},
    };
    int audioEntries = 0;
    for (int n = 0; n < 256; n++) {
        EXPECT_EQ(table[n].m_Did, n);
        if (table[n].m_Type >= 2)
            audioEntries++;
    }
    // Four groups each for types 3 and 6 and eight each for types 4 and 7 make 24.
    EXPECT_EQ(audioEntries, 24);
    for (const auto& a : audio) {
        SCOPED_TRACE(a.did);
        // Setting bits 8 and 9 imitates a DID word with its parity bits still on; the lookup has
        // to use the low byte alone.
        const auto* info = dynamic_cast<const MxAncDidInfoAudio*>(&table[a.did | 0x300]);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_Type, a.type);
        EXPECT_EQ(info->m_Group, a.group);
        EXPECT_EQ(info->m_FirstChannel, a.first);
        EXPECT_EQ(info->m_LastChannel, a.first + 3);
        const bool control = a.type >= 6;
        EXPECT_EQ(dynamic_cast<const MxAncDidInfoAudioControl*>(info) != nullptr, control);
    }
    EXPECT_EQ(table[0x80].m_Type, MxAncDidInfo::kDeleted);
    EXPECT_EQ(table[0x41].m_Type, MxAncDidInfo::kPlain);
    EXPECT_EQ(table[0xFE].m_Type, MxAncDidInfo::kPlain);  // extended SD audio: ordinary

    MxAncDidInfoAudioGroup group;
    EXPECT_EQ(group.m_Type, MxAncDidInfo::kAudioGroup);
    // 0xE3 is a control DID, so the search fails and must leave DID and type as they were. A
    // successful Find overwrites the type, as 0xFF does below once the second argument is false.
    EXPECT_FALSE(group.Find(0xE3));
    EXPECT_EQ(group.m_Did, -1);
    EXPECT_EQ(group.m_Type, MxAncDidInfo::kAudioGroup);
    EXPECT_FALSE(group.Find(0xFF, true));
    EXPECT_TRUE(group.Find(0xFF, false));
    EXPECT_EQ(group.m_Type, MxAncDidInfo::kSdAudio);
    MxAncDidInfoAudioControl control;
    EXPECT_EQ(control.m_Type, MxAncDidInfo::kAudioControl);
    EXPECT_TRUE(control.Find(0xA1));
    // 0xA3 is group 4, and 0xA1 lies two below it, hence group 6.
    EXPECT_EQ(control.m_Group, 6);
    ASSERT_EQ(MakeAncAudioGroupList(true).size(), 8u);
    ASSERT_EQ(MakeAncAudioControlList(false).size(), 4u);
    // The list runs 0xE7 to 0xE4, then 0xA7 downwards, so index 5 is 0xA6. The sizes are asserted
    // first because an index past the end would be undefined.
    EXPECT_EQ(MakeAncAudioGroupList(true)[5].m_Did, 0xA6);
    EXPECT_EQ(MakeAncAudioControlList(false)[2].m_Did, 0xED);
}

} // namespace
