// The builders' words, line layout, limits and deletions.
#include <gtest/gtest.h>

#include <cstring>

#include "AncTestSupport.h"
#include "Channel/Sdi/AncWords.h"

using namespace Kvapi;
using namespace AncTest;

namespace {

// Bit 8 makes the number of ones in bits 0 to 8 even, and bit 9 is the inverse of bit 8. So 0x01
// becomes 0x101, while 0x03, with two ones, becomes 0x203. The checksum word keeps the low 9 bits
// of the sum and sets bit 9 the same way: 0x1050 is cut to 0x050 and gives 0x250.
TEST(AncWordsTest, ParityTableAndChecksumWord)
{
    EXPECT_EQ(kAncParity[0], 0x200);
    EXPECT_EQ(kAncParity[1], 0x101);
    EXPECT_EQ(kAncParity[2], 0x102);
    EXPECT_EQ(kAncParity[3], 0x203);
    EXPECT_EQ(kAncParity[0xFF], 0x2FF);
    EXPECT_EQ(AncChecksumWord(0x050), 0x250);
    EXPECT_EQ(AncChecksumWord(0x1050), 0x250);
    EXPECT_EQ(AncChecksumWord(0x150), 0x150);
}

// Queues one packet, builds and parses the frame, and compares the words found. For the first case
// the low 9 bits add up as 0x041 + 0x101 + 0x104 + 0x001 + 0x102 + 0x003 + 0x104 = 0x450, which is
// cut to 0x050 and becomes 0x250 with the inverted bit 9.
TEST(AncBuilderTest, QueuedPacketWordsAndChecksum)
{
    const struct
    {
        int did, sdid;
        std::vector<uint16_t> user;
        std::vector<uint16_t> want;  // DID, SDID, DC words ... checksum
    } cases[] = {
        {0x41, 0x01, {0x201, 0x102, 0x203, 0x104},
         {0x241, 0x101, 0x104, 0x201, 0x102, 0x203, 0x104, 0x250}},
        // DC 0: the checksum is DID + SDID + DC over bits 0..8: 0x161 + 0x102 + 0x000.
        {0x61, 0x02, {}, {0x161, 0x102, 0x200, 0x263}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.did);
        AncFrameRig rig(KVAPI_VIDSTD_625I50);
        rig.out.SetFrame(0);
        ASSERT_EQ(rig.out.AddPacket(MakePacket(c.did, c.sdid, 10, c.user), 2, -1), KVAPI_OK);
        ASSERT_EQ(rig.BuildAndParse(0, 0, true), KVAPI_OK);
        const auto& found = rig.in.GetToc().FindDid(c.did, c.sdid, 2, -1);
        ASSERT_EQ(found.size(), 1u);
        const auto w = rig.EntryWords(*found[0]);
        // The 7 extra words are the three of the 0x000, 0x3FF, 0x3FF preamble, then DID, SDID and
        // DC, and the checksum at the end.
        ASSERT_EQ(w.size(), c.user.size() + 7);
        EXPECT_EQ(std::vector<uint16_t>(w.begin(), w.begin() + 3),
                  (std::vector<uint16_t>{0x000, 0x3FF, 0x3FF}));
        EXPECT_EQ(std::vector<uint16_t>(w.begin() + 3, w.end()), c.want);
    }
}

// A line takes 12 words per stream here: 4 for EAV, 2 for the line number, 2 for CRC and 4 for
// SAV. Two interleaved streams make that 24 symbols, which is also the stride used below to find a
// line.
TEST(AncBuilderTest, HdLineNumbersAndNoFillLayout)
{
    AncFrameRig rig(KVAPI_VIDSTD_1080I59_94);
    AncCacheEmpty empty(rig.props);
    ASSERT_EQ(rig.builder->Prepare(0x80), KVAPI_OK);
    ASSERT_EQ(rig.builder->BuildFrame(empty, true, 0, KvVideoStandard{}, 0), KVAPI_OK);
    // EAV, LN0, LN1, two CRC words and SAV in each stream, nothing else.
    ASSERT_EQ(rig.builder->GetNumSymbolsWritten(), 1125 * 24);
    uint8_t* buf = nullptr;
    int bytes = 0;
    ASSERT_EQ(rig.builder->GetResult(buf, bytes, 32), KVAPI_OK);
    const uint16_t* s = reinterpret_cast<const uint16_t*>(buf);
    const struct { int line; uint16_t ln0, ln1; } cases[] = {
        {1, 0x204, 0x200}, {64, 0x100, 0x200}, {1125, 0x194, 0x220}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const uint16_t* line = s + (c.line - 1) * 24;
        // The two streams alternate symbol by symbol, so word n of a stream is at 2 * n + stream.
        // Index 6 is the fourth EAV word and index 22 the fourth SAV word.
        for (int stream = 0; stream < 2; ++stream) {
            EXPECT_EQ(line[0 + stream], 0x3FF);
            EXPECT_EQ(line[6 + stream], rig.props.GetXyzWord(c.line, true));
            EXPECT_EQ(line[8 + stream], c.ln0);
            EXPECT_EQ(line[10 + stream], c.ln1);
            EXPECT_EQ(line[22 + stream], rig.props.GetXyzWord(c.line, false));
        }
    }
}

TEST(AncBuilderTest, SdHancLineWithFillIsExactlyOneLine)
{
    AncFrameRig rig(KVAPI_VIDSTD_525I59_94);
    rig.out.SetFrame(0);
    ASSERT_EQ(rig.out.AddPacket(MakePacket(0x50, 1, 30, {0x201, 0x102, 0x203}), 2, -1), KVAPI_OK);
    ASSERT_EQ(rig.BuildAndParse(0), KVAPI_OK);
    const int spl = rig.props.GetNumSymsHanc(true);
    ASSERT_EQ(static_cast<int>(rig.symbols.size()), spl * rig.props.CountLines());
    const uint16_t* line30 = rig.symbols.data() + 29 * spl;
    EXPECT_EQ(line30[spl - 4], 0x3FF);
    EXPECT_EQ(line30[spl - 1], rig.props.GetXyzWord(30, false));
    // Packet of 10 words after the EAV, then fill from an even buffer position.
    EXPECT_EQ(line30[14], 0x200);
    EXPECT_EQ(line30[15], 0x040);
    EXPECT_EQ(line30[spl - 5], 0x040);
}

TEST(AncBuilderTest, GetResultRoundsAndZeroesTheTail)
{
    AncFrameRig rig(KVAPI_VIDSTD_625I50);
    AncCacheEmpty empty(rig.props);
    ASSERT_EQ(rig.builder->Prepare(0x80), KVAPI_OK);
    rig.builder->BuildFrame(empty, true, 0, KvVideoStandard{}, 0);
    // One line without fill: EAV and SAV.
    ASSERT_EQ(rig.builder->BuildLines(empty, 1, 1), KVAPI_OK);
    // Prepare starts over: the count checked next is one full line, so neither the frame and line
    // written before nor the choice of no fill carries over.
    rig.builder->Prepare(0x80);
    ASSERT_EQ(rig.builder->BuildLines(empty, 1, 1), KVAPI_OK);
    EXPECT_EQ(rig.builder->GetNumSymbolsWritten(), rig.props.GetNumSymsHanc(true));
    uint8_t* buf = nullptr;
    int bytes = 0;
    ASSERT_EQ(rig.builder->GetResult(buf, bytes, 512), KVAPI_OK);
    const int used = rig.props.GetNumSymsHanc(true) * 2;
    // The size is rounded up to a multiple of the alignment passed to GetResult. A line of 576
    // bytes, for example, would be reported as 1024.
    EXPECT_EQ(bytes, (used + 511) / 512 * 512);
    for (int i = used; i < bytes; ++i)
        ASSERT_EQ(buf[i], 0) << i;
    // The last word in use is the final SAV word, which is not zero. This shows that the zeroing
    // starts after the data and does not eat into it.
    EXPECT_NE(buf[used - 1] | buf[used - 2], 0);
}

// Goes through the refusals in the order a caller can meet them: no video standard, no Prepare
// before BuildFrame, too much data for one line, and a frame that is already complete.
TEST(AncBuilderTest, RefusesWhatDoesNotFit)
{
    const MxFramePropsSdi none;
    SdAncBuilder noStd(none, 2);
    AncCacheEmpty noStdCache(none);
    EXPECT_EQ(noStd.Prepare(0x80), KVAPI_E_NO_VIDSTD);
    EXPECT_EQ(noStd.BuildFrame(noStdCache, false, 0, KvVideoStandard{}, 0), KVAPI_E_NO_VIDSTD);

    AncFrameRig rig(KVAPI_VIDSTD_525I59_94);
    EXPECT_EQ(rig.builder->BuildFrame(rig.out, false, 0, KvVideoStandard{}, 0), KVAPI_E_INVALID_BUF);
    rig.out.SetFrame(0);
    std::vector<uint16_t> big(255, 0x200);
    ASSERT_EQ(rig.out.AddPacket(MakePacket(0x51, 1, 40, big), 2, -1), KVAPI_OK);
    ASSERT_EQ(rig.out.AddPacket(MakePacket(0x52, 1, 40, big), 2, -1), KVAPI_OK);
    EXPECT_EQ(rig.BuildAndParse(0), KVAPI_E_BUF_TOO_SMALL);

    // Past the end of the frame there is no room for another line.
    AncFrameRig full(KVAPI_VIDSTD_525I59_94);
    ASSERT_EQ(full.BuildAndParse(0), KVAPI_OK);
    EXPECT_EQ(full.builder->BuildLine(1, full.out), KVAPI_E_BUF_TOO_SMALL);
    // The buffer is still full here, yet the answer is the invalid line: the line number is
    // checked before the room.
    EXPECT_EQ(full.builder->BuildLine(0, full.out), KVAPI_E_INVALID_LINE);
}

// Replaces the per-line count to push audio past the line.
class GreedySdBuilder : public SdAncBuilder
{
public:
    using SdAncBuilder::SdAncBuilder;
    // The count ignores the embedding state and exceeds the 4000 samples queued in the test, so
    // the usual spreading of audio over the lines no longer limits what one line is asked to
    // carry.
    int GetNumSamplesForLine(const AudioEmbedState&) override { return 8192; }
};

// A group holding samples without any channel.
class ChannellessCache : public AncCachePcie
{
public:
    // SetFrame has to come first, since moving to a new frame number empties the groups and would
    // wipe the count. Writing the member directly gives a group with samples but no bit in its
    // channel mask.
    explicit ChannellessCache(const MxFramePropsSdi& props) : AncCachePcie(props)
    {
        SetFrame(0);
        m_Groups[0].m_NumSamples = 100;
    }
};

// The 4000 samples are accepted by AddAudio, so the refusal comes from the builder when the audio
// outgrows the line. In the second half the frame has its normal full length, which shows that the
// odd group neither stops the build nor shifts a line.
TEST(AncBuilderTest, AudioIsCheckedAgainstTheLineAndChannellessGroupsAreSkipped)
{
    AncFrameRig rig(KVAPI_VIDSTD_625I50);
    GreedySdBuilder greedy(rig.props, 2);
    rig.out.SetFrame(0);
    const auto samples = MakeSamples(0, 1, 4000, 1);
    ASSERT_EQ(rig.out.AddAudio(0x2FF, 1, samples.data(), 4000, 0), KVAPI_OK);
    ASSERT_EQ(greedy.Prepare(0x80), KVAPI_OK);
    EXPECT_EQ(greedy.BuildFrame(rig.out, false, 0, KvVideoStandard{}, 0), KVAPI_E_BUF_TOO_SMALL);

    ChannellessCache odd(rig.props);
    SdAncBuilder plain(rig.props, 2);
    ASSERT_EQ(plain.Prepare(0x80), KVAPI_OK);
    ASSERT_EQ(plain.BuildFrame(odd, false, 0, KvVideoStandard{}, 0), KVAPI_OK);
    EXPECT_EQ(plain.GetNumSymbolsWritten(), rig.props.GetNumSymsHanc(true) * rig.props.CountLines());
}

// Reads a built frame back, marks its packet for deletion, builds a second frame from the marked
// cache and parses that one. Mode 1 keeps the packet's place and words but changes its DID to
// 0x80; mode 2 leaves no trace of it.
TEST(AncBuilderTest, DeletionModesAndPayloadIdRemoval)
{
    const struct { int vidStd; int stream; } standards[] = {
        {KVAPI_VIDSTD_525I59_94, -1}, {KVAPI_VIDSTD_1080I59_94, 2}};
    for (const auto& st : standards) {
        SCOPED_TRACE(st.vidStd);
        // Frame A carries a packet and payload identifiers; it is read back into `in`.
        AncFrameRig rig(st.vidStd);
        rig.out.SetFrame(0);
        ASSERT_EQ(rig.out.AddPacket(MakePacket(0x60, 0x05, 50, {0x201, 0x202}), 2, st.stream),
                  KVAPI_OK);
        ASSERT_EQ(rig.BuildAndParse(0, 2), KVAPI_OK);
        ASSERT_EQ(rig.in.GetToc().FindDid(0x60, 0x05, 2, st.stream).size(), 1u);
        // Makes sure the payload identifiers are there to begin with, since otherwise finding none
        // after the rebuild would prove nothing.
        ASSERT_FALSE(rig.in.GetToc().FindDid(0x41, 0x01, 2, st.stream).empty());

        for (int mode : {1, 2}) {
            SCOPED_TRACE(mode);
            AncFrameRig again(st.vidStd);
            ASSERT_EQ(again.builder->Prepare(0x80), KVAPI_OK);
            // Both modes work on the same table in rig.in, so marks left by mode 1 have to be
            // cleared before mode 2 is tried.
            AncTocEntry* e = rig.in.GetToc().GetEntries();
            for (int i = 0; i < rig.in.GetToc().GetCount(); ++i)
                e[i].m_Delete = e[i].m_Removed = 0;
            ASSERT_EQ(rig.in.DeletePackets(0x60, 0x05, 2, st.stream, 50, 50, mode), KVAPI_OK);
            // Mode 1 of the payload identifier: remove, insert none.
            ASSERT_EQ(again.builder->BuildFrame(rig.in, false, 1, KvVideoStandard{}, 0), KVAPI_OK);
            uint8_t* buf = nullptr;
            int bytes = 0;
            ASSERT_EQ(again.builder->GetResult(buf, bytes, 32), KVAPI_OK);
            std::vector<uint16_t> syms(reinterpret_cast<uint16_t*>(buf),
                                       reinterpret_cast<uint16_t*>(buf) + again.builder->GetNumSymbolsWritten());
            again.in.SetFrame(0);
            ASSERT_EQ(again.parser->Parse(syms.data(), static_cast<int>(syms.size()), 0x80, 2,
                                          again.in.GetToc(), 1, 0),
                      KVAPI_OK);
            const auto& toc = again.in.GetToc();
            EXPECT_TRUE(toc.FindDid(0x60, 0x05, 2, st.stream).empty());
            EXPECT_TRUE(toc.FindDid(0x41, 0x01, 2, st.stream).empty());
            const auto& marked = toc.FindDid(0x80, 0x05, 2, st.stream);
            if (mode == 1) {
                ASSERT_EQ(marked.size(), 1u);
                EXPECT_EQ(marked[0]->m_Line, 50);
                std::vector<uint16_t> words;
                // Offsets count words within one stream. In HD the second stream sits on the odd
                // symbols, hence 2 * n + 1; in SD there is one stream and the offset is used as it
                // is.
                for (int i = 0; i < marked[0]->m_Length; ++i)
                    words.push_back(st.stream == 2 ? syms[2 * (marked[0]->m_Offset + i) + 1]
                                                   : syms[marked[0]->m_Offset + i]);
                // Word 3 is the DID after the three preamble words, and 0x80 with its parity bit
                // is 0x180. Word 6 is the first user word, which must have survived the marking.
                EXPECT_EQ(words[3], 0x180);
                EXPECT_EQ(words[6], 0x201);
            } else {
                EXPECT_TRUE(marked.empty());
            }
        }
    }
}

} // namespace
