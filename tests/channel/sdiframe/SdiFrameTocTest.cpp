// The table of contents of an SD frame and the extractions over it, on frames whose
// packets the test writes into the horizontal and vertical blanking.
#include <gtest/gtest.h>

#include <vector>

#include "Channel/Sdi/KvSdi.h"
#include "SdiTestFrames.h"

using namespace Kvapi;
using SdiTest::MakeSymbols;
using SdiTest::Pack;
using SdiTest::PutAncPacket;

namespace {

// The fixture's frame has 625 lines of 1728 symbols with video from 288; the 525-line frame has
// 1716 symbols with video from 276.
constexpr uint32_t kFull625 = KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B;
constexpr uint32_t kFull525 = KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B;
constexpr int kBoth = KvSdiUtility::kTocVideo | KvSdiUtility::kTocAnc;

struct AudioWord
{
    int channel;
    uint16_t sample;  // the top 16 bits of the 20-bit sample
    bool skip;
};

// Three words per sample; bit 9 and the four low sample bits are set so that only the
// named bits may reach the output.
std::vector<uint16_t> AudioUser(const std::vector<AudioWord>& words)
{
    std::vector<uint16_t> user;
    for (const AudioWord& w : words) {
        user.push_back(uint16_t(0x200 | (w.sample & 3) << 7 | 0xF << 3 | w.channel << 1));
        user.push_back(uint16_t(0x200 | ((w.sample >> 2) & 0x1FF)));
        // Bit 5 of the third word is the one that makes ExtractAudio leave the sample out.
        user.push_back(uint16_t(0x200 | (w.skip ? 0x20 : 0) | ((w.sample >> 11) & 0x1F)));
    }
    return user;
}

// One unit of extracted video: the top 8 bits of two neighbouring symbols, the earlier one in the
// low byte. Unit k of a 625-line frame starts at symbol 288 + 2k.
uint16_t Top8Pair(int line, int i)
{
    return uint16_t(SdiTest::Ramp(line, i) >> 2 | (SdiTest::Ramp(line, i + 1) >> 2) << 8);
}

struct Built
{
    KVAPI_RESULT result;
    std::vector<KvSdiTocEntry> entries;
};

// Builds the table and copies the entries, so they remain valid for the test when the same KvSdi
// builds another table. After a failure the pointer may still be null, which is why it is read on
// success alone.
Built Build(KvSdi& sdi, const std::vector<uint8_t>& frame, uint32_t format, int mask)
{
    const KvSdiTocEntry* e = nullptr;
    int n = 0;
    const KVAPI_RESULT r = sdi.BuildFrameToc(frame.data(), int(frame.size()), format, mask, &e, &n);
    return {r, r == KVAPI_OK ? std::vector<KvSdiTocEntry>(e, e + n) : std::vector<KvSdiTocEntry>()};
}

// Holds one frame that the tests share. The constructor draws the ramp, writes packets into the
// symbols and packs them last, since m_Frame is a snapshot that later changes to m_Symbols do not
// reach. Tests then call Build first and extract afterwards, because the extractions work on the
// table kept inside m_Sdi.
class SdiFrameTocTest : public ::testing::Test
{
protected:
    SdiFrameTocTest() : m_Symbols(MakeSymbols(kFull625, SdiTest::Ramp))
    {
        // Line 10: an audio packet and an empty one in HANC, a packet in the active area.
        int at = PutAncPacket(m_Symbols, 10, 4, 0x2FF, 0x200,
                              AudioUser({{0, 0x1234, false}, {1, 0x5678, true}, {2, 0xABCD, false},
                                         {3, 0x0F0F, false}, {0, 0xFFFF, false}}));
        // Start of the second packet, as returned by the first PutAncPacket. The expected entries
        // need it.
        m_SecondAt = at;
        PutAncPacket(m_Symbols, 10, at, 0x141, 0x101, {});
        PutAncPacket(m_Symbols, 10, 288, 0x161, 0x162, {0x101, 0x102, 0x103});
        // An active line of field 1 and a blanking line of field 2.
        PutAncPacket(m_Symbols, 100, 4, 0x2FF, 0x200, AudioUser({{1, 0x1111, true}, {0, 0x8001, false}}));
        // This packet has another DID, 0x1FD, so its sample 0x2222 must not appear when audio is
        // asked for under 0x2FF.
        PutAncPacket(m_Symbols, 320, 4, 0x1FD, 0x200, AudioUser({{0, 0x2222, false}}));
        m_Frame = Pack(m_Symbols, kFull625);
    }

    KvSdi m_Sdi;
    SdiTest::Symbols m_Symbols;
    std::vector<uint8_t> m_Frame;
    int m_SecondAt = 0;
};

} // namespace

TEST_F(SdiFrameTocTest, EntriesOfPacketsAndVideoLines)
{
    const Built b = Build(m_Sdi, m_Frame, kFull625, kBoth);
    ASSERT_EQ(b.result, KVAPI_OK);
    std::vector<KvSdiTocEntry> anc;
    // Indexed by the field number, 1 or 2; element 0 has no use.
    int video[3] = {0, 0, 0};
    for (const KvSdiTocEntry& e : b.entries) {
        if (e.m_EntryType == KvSdiTocEntry::VIDEO_LINE) {
            ++video[e.m_Field];
            // Video entries cover the active part alone: 1440 symbols from 288, without the SAV
            // before them.
            EXPECT_EQ(e.m_Position, 288);
            EXPECT_EQ(e.m_Length, 1440);
        } else {
            anc.push_back(e);
        }
    }
    EXPECT_EQ(video[1], 288);
    EXPECT_EQ(video[2], 288);
    // Type 2 is a packet in horizontal blanking, 3 one in the active area. The position is that of
    // the first preamble word, but the length starts at the DID: DID, SDID, count, data and
    // checksum, so 15 data words give 19. The DID keeps its ten bits, while the SDID loses its top
    // two: 0x162 becomes 0x62.
    const struct { int type, line, field, position, length, ancType, did, sdid, dc; } want[] = {
        {2, 10, 1, 4, 19, 1, 0x2FF, 0x00, 15},
        {2, 10, 1, m_SecondAt, 4, 2, 0x141, 0x01, 0},
        {3, 10, 1, 288, 7, 2, 0x161, 0x62, 3},
        {2, 100, 1, 4, 10, 1, 0x2FF, 0x00, 6},
        {2, 320, 2, 4, 7, 1, 0x1FD, 0x00, 3},
    };
    ASSERT_EQ(anc.size(), std::size(want));
    for (size_t i = 0; i < anc.size(); ++i) {
        SCOPED_TRACE(i);
        const KvSdiTocEntry& e = anc[i];
        EXPECT_EQ(e.m_EntryType, want[i].type);
        EXPECT_EQ(e.m_Line, want[i].line);
        EXPECT_EQ(e.m_Field, want[i].field);
        EXPECT_EQ(e.m_Position, want[i].position);
        EXPECT_EQ(e.m_Length, want[i].length);
        EXPECT_EQ(e.m_AncType, want[i].ancType);
        EXPECT_EQ(e.m_Did, want[i].did);
        EXPECT_EQ(e.m_Sdid, want[i].sdid);
        EXPECT_EQ(e.m_DataCount, want[i].dc);
    }
    // The packet words as written.
    std::vector<uint16_t> words(19);
    int capacity = 19;
    ASSERT_EQ(m_Sdi.ExtractAncPacket(&anc[0], words.data(), &capacity), KVAPI_OK);
    EXPECT_EQ(capacity, 19);
    const uint16_t* line10 = m_Symbols.sym.data() + 9 * 1728;
    EXPECT_TRUE(std::equal(words.begin(), words.end(), line10 + 7));
    // One word short is refused; a packet is not delivered in part.
    capacity = 18;
    EXPECT_EQ(m_Sdi.ExtractAncPacket(&anc[0], words.data(), &capacity), KVAPI_E_INVALID_SIZE);
}

TEST_F(SdiFrameTocTest, AudioOfTheMaskedChannels)
{
    ASSERT_EQ(Build(m_Sdi, m_Frame, kFull625, kBoth).result, KVAPI_OK);
    const struct { int mask; std::vector<int16_t> samples; int found; } cases[] = {
        {0x3, {0x1234, int16_t(0xFFFF), int16_t(0x8001)}, 0x1},
        {0xF, {0x1234, int16_t(0xABCD), 0x0F0F, int16_t(0xFFFF), int16_t(0x8001)}, 0xD},
        {0x2, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<int16_t> out(8);
        int mask = c.mask, capacity = 8;
        ASSERT_EQ(m_Sdi.ExtractAudio(0x2FF, &mask, out.data(), &capacity), KVAPI_OK);
        out.resize(size_t(capacity));
        EXPECT_EQ(out, c.samples);
        EXPECT_EQ(mask, c.found);
    }
    std::vector<int16_t> two(2);
    // Five samples pass this mask, so two places are too few.
    int mask = 0xF, capacity = 2;
    EXPECT_EQ(m_Sdi.ExtractAudio(0x2FF, &mask, two.data(), &capacity), KVAPI_E_BUF_TOO_SMALL);
}

TEST_F(SdiFrameTocTest, VideoLinesAndFields)
{
    const Built b = Build(m_Sdi, m_Frame, kFull625, KvSdiUtility::kTocVideo);
    ASSERT_EQ(b.result, KVAPI_OK);
    ASSERT_EQ(b.entries.size(), 576u);
    const KvSdiTocEntry& first = b.entries[0];
    EXPECT_EQ(first.m_Line, 23);
    std::vector<uint16_t> line(720);
    // Capacity is counted in 16-bit units, two symbols each, so a line of 1440 symbols needs 720.
    int capacity = 720;
    ASSERT_EQ(m_Sdi.ExtractVideoLine(&first, line.data(), &capacity), KVAPI_OK);
    EXPECT_EQ(capacity, 720);
    for (int k = 0; k < 720; ++k)
        ASSERT_EQ(line[size_t(k)], Top8Pair(23, 288 + 2 * k)) << k;
    capacity = 719;
    EXPECT_EQ(m_Sdi.ExtractVideoLine(&first, line.data(), &capacity), KVAPI_E_INVALID_SIZE);

    // Field 2 back to back: its second line starts at unit 720.
    std::vector<uint16_t> field(720 * 288);
    capacity = int(field.size());
    // A stride of -1 packs the lines without gaps; other negative strides are refused as
    // arguments.
    ASSERT_EQ(m_Sdi.ExtractVideoField(field.data(), &capacity, 2, -1), KVAPI_OK);
    EXPECT_EQ(capacity, 720 * 288);
    EXPECT_EQ(field[720], Top8Pair(337, 288));
    EXPECT_EQ(field.back(), Top8Pair(623, 1726));
    // A stride that does not fit stops at the first line beyond the output.
    capacity = int(field.size());
    // A line n occupies units from n * 1000 to n * 1000 + 719. In 207360 units that fits up to n =
    // 206, while the field has 288 lines.
    EXPECT_EQ(m_Sdi.ExtractVideoField(field.data(), &capacity, 1, 1000), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_Sdi.ExtractVideoField(field.data(), &capacity, 1, -2), KVAPI_E_INVALID_ARG);
    capacity = 100 * 1000;
    std::vector<uint16_t> strided(size_t(capacity) + 720);
    capacity = int(strided.size());
    EXPECT_EQ(m_Sdi.ExtractVideoField(strided.data(), &capacity, 1, 1000), KVAPI_E_INVALID_SIZE);
}

TEST_F(SdiFrameTocTest, FramesOfOtherWidthsAndLineCounts)
{
    // 525 lines: packets in HANC and VANC of both fields, 244 + 243 video lines.
    SdiTest::Symbols s = MakeSymbols(kFull525, SdiTest::Ramp);
    PutAncPacket(s, 1, 4, 0x2FF, 0x200, AudioUser({{0, 0x4321, false}}));
    PutAncPacket(s, 270, 276, 0x141, 0x101, {0x100, 0x200});
    const std::vector<uint8_t> frame = Pack(s, kFull525);
    const Built b = Build(m_Sdi, frame, kFull525, kBoth);
    ASSERT_EQ(b.result, KVAPI_OK);
    // 244 + 243 video lines and the two packets written above.
    ASSERT_EQ(b.entries.size(), 487u + 2);
    EXPECT_EQ(b.entries[0].m_EntryType, 2);
    EXPECT_EQ(b.entries[0].m_Line, 1);
    EXPECT_EQ(b.entries[0].m_Field, 1);
    const KvSdiTocEntry* vanc = nullptr;
    for (const KvSdiTocEntry& e : b.entries)
        if (e.m_EntryType == 3)
            vanc = &e;
    ASSERT_NE(vanc, nullptr);
    EXPECT_EQ(vanc->m_Line, 270);
    EXPECT_EQ(vanc->m_Field, 2);
    EXPECT_EQ(vanc->m_Position, 276);
    EXPECT_EQ(vanc->m_Length, 6);

    // The same video from 8-bit and 16-bit frames.
    for (uint32_t width : {uint32_t(KV_SDI_8B), uint32_t(KV_SDI_10B | KV_SDI_16B)}) {
        SCOPED_TRACE(width);
        const uint32_t f = KV_SDI_FULL | KV_SDI_625 | width;
        const std::vector<uint8_t> other = Pack(m_Symbols, f);
        const Built v = Build(m_Sdi, other, f, KvSdiUtility::kTocVideo);
        ASSERT_EQ(v.result, KVAPI_OK);
        ASSERT_EQ(v.entries.size(), 576u);
        std::vector<uint16_t> line(720);
        int capacity = 720;
        ASSERT_EQ(m_Sdi.ExtractVideoLine(&v.entries[300], line.data(), &capacity), KVAPI_OK);
        EXPECT_EQ(line[5], Top8Pair(v.entries[300].m_Line, 298));
    }
    // An 8-bit frame can be indexed for video but not for packets, so the same frame fails once
    // kTocAnc is in the mask.
    EXPECT_EQ(Build(m_Sdi, Pack(m_Symbols, KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B),
                    KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B, kBoth).result,
              KVAPI_E_NOT_SUPPORTED);
}

TEST_F(SdiFrameTocTest, RefusalsAndBrokenFrames)
{
    const KvSdiTocEntry* e = nullptr;
    int n = 0, capacity = 8, mask = 1;
    std::vector<uint16_t> out(8);
    std::vector<int16_t> audio(8);
    // These calls have to come before the first Build, while m_Sdi holds no table.
    EXPECT_EQ(m_Sdi.GetFrameToc(&e, &n), KVAPI_E_NO_FRAME);
    KvSdiTocEntry any;
    EXPECT_EQ(m_Sdi.ExtractAncPacket(&any, out.data(), &capacity), KVAPI_E_NO_FRAME);
    EXPECT_EQ(m_Sdi.ExtractAudio(0x2FF, &mask, audio.data(), &capacity), KVAPI_E_NO_FRAME);
    EXPECT_EQ(m_Sdi.ExtractVideoLine(&any, out.data(), &capacity), KVAPI_E_NO_FRAME);
    EXPECT_EQ(m_Sdi.ExtractVideoField(out.data(), &capacity, 1, -1), KVAPI_E_NO_FRAME);

    const int size = int(m_Frame.size());
    const struct { const char* what; const uint8_t* frame; int size; uint32_t format; bool entries; KVAPI_RESULT want; } cases[] = {
        {"null frame", nullptr, size, kFull625, true, KVAPI_E_INVALID_BUF},
        {"null entries", m_Frame.data(), size, kFull625, false, KVAPI_E_INVALID_ARG},
        {"active video", m_Frame.data(), size, kFull625 ^ KV_SDI_FULL ^ KV_SDI_ACTVID, true, KVAPI_E_UNSUP_FORMAT},
        {"compressed", m_Frame.data(), size, kFull625 | KV_SDI_COMPRESSED, true, KVAPI_E_UNSUP_FORMAT},
        {"16 bits without 10", m_Frame.data(), size, kFull625 ^ KV_SDI_10B ^ KV_SDI_16B, true, KVAPI_E_UNSUP_FORMAT},
        {"short", m_Frame.data(), size - 4, kFull625, true, KVAPI_E_INVALID_SIZE},
        {"no line count", m_Frame.data(), size, kFull625 ^ KV_SDI_625, true, KVAPI_E_INVALID_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m_Sdi.BuildFrameToc(c.frame, c.size, c.format, kBoth, c.entries ? &e : nullptr, &n), c.want);
    }

    // A line without its EAV: the entries found before it stay readable.
    SdiTest::Symbols broken = m_Symbols;
    broken.sym[size_t(199) * 1728] = 0x3FE;
    SdiTest::Symbols wrongField = m_Symbols;
    wrongField.sym[size_t(399) * 1728 + 287] = 0x200;  // an active SAV of field 1 in field 2
    for (const auto& [frame, line] : {std::pair{Pack(broken, kFull625), 200}, std::pair{Pack(wrongField, kFull625), 400}}) {
        SCOPED_TRACE(line);
        // Reset for each frame, so the null check after the failed call means that this call
        // handed out no entries. The partial table has to be fetched with GetFrameToc.
        e = nullptr;
        EXPECT_EQ(m_Sdi.BuildFrameToc(frame.data(), size, kFull625, kBoth, &e, &n), KVAPI_E_OUT_OF_SYNC);
        EXPECT_EQ(e, nullptr);
        ASSERT_EQ(m_Sdi.GetFrameToc(&e, &n), KVAPI_OK);
        ASSERT_GT(n, 0);
        EXPECT_LT(e[n - 1].m_Line, line);
    }

    // A table built for one kind of entry answers requests for the other with "no such data", and
    // an entry of the wrong kind is refused by its type.
    const Built video = Build(m_Sdi, m_Frame, kFull625, KvSdiUtility::kTocVideo);
    ASSERT_EQ(video.result, KVAPI_OK);
    capacity = 8;
    EXPECT_EQ(m_Sdi.ExtractAudio(0x2FF, &mask, audio.data(), &capacity), KVAPI_E_NO_SUCH_DATA);
    EXPECT_EQ(m_Sdi.ExtractAncPacket(&video.entries[0], out.data(), &capacity), KVAPI_E_INVALID_TYPE);
    const Built anc = Build(m_Sdi, m_Frame, kFull625, KvSdiUtility::kTocAnc);
    ASSERT_EQ(anc.result, KVAPI_OK);
    EXPECT_EQ(m_Sdi.ExtractVideoLine(&anc.entries[0], out.data(), &capacity), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(m_Sdi.ExtractVideoField(out.data(), &capacity, 1, -1), KVAPI_E_NO_SUCH_DATA);
}

TEST_F(SdiFrameTocTest, TableKeepsTheFirst16384Entries)
{
    SdiTest::Symbols s = MakeSymbols(kFull625, SdiTest::Black);
    for (int line = 1; line <= 625; ++line)
        for (int at = 4; at + 7 <= 284;)
            at = PutAncPacket(s, line, at, 0x180, 0x100, {});
    const Built b = Build(m_Sdi, Pack(s, kFull625), kFull625, kBoth);
    ASSERT_EQ(b.result, KVAPI_OK);
    ASSERT_EQ(b.entries.size(), 16384u);
    EXPECT_EQ(b.entries.back().m_EntryType, 2);
    EXPECT_EQ(b.entries.back().m_AncType, 1);
}

// Packets that step over both timing references and come back to where the chain began.
TEST_F(SdiFrameTocTest, PacketChainAroundTheLineEnds)
{
    SdiTest::Symbols s = MakeSymbols(kFull625, SdiTest::Black);
    const int line = 10;
    // One data word makes a packet of 8 symbols, so this step leaves no gap between packets.
    for (int at = 288; at < 1720; at += 8)
        PutAncPacket(s, line, at, 0x141, 0x101, {0x100});
    // Twelve symbols from 1720 reach past the end of the line at 1728. The third to fifth data
    // words fall where a timing reference has 0x3FF, 0, 0, so the packet count carries the chain
    // across it. The packet at 276 does the same over the SAV at 284.
    PutAncPacket(s, line, 1720, 0x141, 0x101, {0x100, 0x100, 0x3FF, 0, 0});
    for (int at = 4; at < 276; at += 8)
        PutAncPacket(s, line, at, 0x141, 0x101, {0x100});
    PutAncPacket(s, line, 276, 0x141, 0x101, {0x100, 0x100, 0x3FF, 0, 0});
    uint16_t* p = s.sym.data() + size_t(line - 1) * 1728;
    const SdiTest::Symbols clean = MakeSymbols(kFull625, SdiTest::Black);
    const uint16_t* q = clean.sym.data() + size_t(line - 1) * 1728;
    // Puts the proper timing references back over the tails of the two long packets; without them
    // the line would be out of sync.
    std::copy(q, q + 4, p);
    std::copy(q + 284, q + 288, p + 284);
    const Built b = Build(m_Sdi, Pack(s, kFull625), kFull625, KvSdiUtility::kTocAnc);
    ASSERT_EQ(b.result, KVAPI_OK);
    int hanc = 0, vanc = 0;
    for (const KvSdiTocEntry& e : b.entries) {
        ASSERT_EQ(e.m_Line, line);
        ++(e.m_EntryType == 2 ? hanc : vanc);
    }
    // The line holds 35 packets in horizontal blanking and 180 in the active area, 215 together.
    // The chain closes into a ring, so a walk from either start meets them all once, and each
    // packet is listed under both types. A walk that did not stop at its starting point would run
    // on.
    EXPECT_EQ(hanc, 215);
    EXPECT_EQ(vanc, 215);
}
