// The parsers' start checks, table limits, truncated packets and audio routines.
#include <gtest/gtest.h>

#include "AncTestSupport.h"

using namespace Kvapi;
using namespace AncTest;

namespace {

// SD stream: a timing reference and then the given words.
std::vector<uint16_t> SdStream(std::vector<uint16_t> words)
{
    // The reference is the EAV word 0x274, with F and V clear and H set, so the words that follow
    // begin the line number handed to Parse.
    std::vector<uint16_t> s = {0x3FF, 0x000, 0x000, 0x274};
    s.insert(s.end(), words.begin(), words.end());
    return s;
}

// Each case reaches one of Parse's checks, or passes them all and finds no packet. The table must
// hold no entry afterwards, whether the call failed or not.
TEST(AncParserTest, StartChecks)
{
    // Sixteen words of 0x200 contain no 3FF 000 000 sequence. "sd null" and "sd no trs" both use
    // this buffer and type 4, so the pointer alone accounts for their different results.
    const std::vector<uint16_t> fill(16, 0x200);
    const struct
    {
        const char* name;
        bool hd;
        int type;
        std::vector<uint16_t> syms;
        bool nullBuf;
        KVAPI_RESULT want;
    } cases[] = {
        {"sd null", false, 4, fill, true, KVAPI_E_INVALID_BUF},
        {"sd short", false, 4, {0x3FF, 0, 0, 0x274}, false, KVAPI_E_INVALID_SIZE},
        {"sd no trs", false, 4, fill, false, KVAPI_E_OUT_OF_SYNC},
        {"sd empty", false, 2, std::vector<uint16_t>(8, 0x3FF), false, KVAPI_OK},
        {"hd short", true, 2, std::vector<uint16_t>(8, 0x3FF), false, KVAPI_E_INVALID_SIZE},
        // Interleaved C and Y: an EAV without H, then a VANC reference without bit 9.
        {"hd eav without H", true, 2, {0x3FF, 0x3FF, 0, 0, 0, 0, 0x200, 0x200, 0x204, 0x204,
                                       0x200, 0x200, 0, 0, 0, 0, 0x200, 0x200}, false,
         KVAPI_E_OUT_OF_SYNC},
        {"hd vanc no bit 9", true, 4, {0x3FF, 0x3FF, 0, 0, 0, 0, 0x180, 0x180, 0x200, 0x040,
                                       0x200, 0x040}, false, KVAPI_E_OUT_OF_SYNC},
        {"hd empty", true, 4, std::vector<uint16_t>(12, 0x3FF), false, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AncCacheToc toc;
        // Create picks the parser from the video standard, so the hd flag chooses between the
        // interleaved and the single-stream parser.
        auto parser = AncParser::Create(KvVideoStandard{c.hd ? KVAPI_VIDSTD_1080I59_94
                                                             : KVAPI_VIDSTD_625I50, 0});
        EXPECT_EQ(parser->Parse(c.nullBuf ? nullptr : c.syms.data(),
                                static_cast<int>(c.syms.size()), 0x80, c.type, toc, 1, 0),
                  c.want);
        // A rejected buffer must not leave a partial entry behind.
        EXPECT_EQ(toc.GetCount(), 0);
    }
}

TEST(AncParserTest, FullTableFailsAndKeepsTheFirstEntries)
{
    std::vector<uint16_t> words;
    // The bound is inclusive, so this makes kCapacity + 1 packets, one more than the table takes.
    // Each is an ADF, DID 0x61, SDID 0x02, a data count of 0 and a checksum: 0x161 + 0x102 + 0x000
    // in nine bits is 0x063, and bit 9 as the inverse of bit 8 makes it 0x263.
    for (int i = 0; i <= AncCacheToc::kCapacity; ++i)
        words.insert(words.end(), {0x000, 0x3FF, 0x3FF, 0x161, 0x102, 0x200, 0x263});
    const auto syms = SdStream(words);
    AncCacheToc toc;
    SdAncParser parser;
    // The packet that does not fit turns the whole call into an error, but the entries stored
    // before it stay usable.
    EXPECT_EQ(parser.Parse(syms.data(), static_cast<int>(syms.size()), 0x80, 4, toc, 7, 0),
              KVAPI_E_INTERNAL);
    EXPECT_EQ(toc.GetCount(), AncCacheToc::kCapacity);
    EXPECT_EQ(toc.FindLine(7, 4, -1).size(), static_cast<size_t>(AncCacheToc::kCapacity));
    // A second line after a timing reference counts on from the first line given.
    toc.Clear();
    const auto two = SdStream({0x000, 0x3FF, 0x3FF, 0x161, 0x102, 0x200, 0x263, 0x200, 0x040,
                               0x3FF, 0x000, 0x000, 0x2D8, 0x000, 0x3FF, 0x3FF, 0x161, 0x102,
                               0x200, 0x263, 0x200, 0x040, 0x200, 0x040});
    ASSERT_EQ(parser.Parse(two.data(), static_cast<int>(two.size()), 0x80, 4, toc, 7, 0), KVAPI_OK);
    ASSERT_EQ(toc.GetCount(), 2);
    EXPECT_EQ(toc.GetEntries()[0].m_Line, 7);
    EXPECT_EQ(toc.GetEntries()[1].m_Line, 8);
}

TEST(AncParserTest, TruncatedPacketKeepsTheWordsPresent)
{
    // The data count word 0x10A announces ten words in its low byte, but the stream ends after
    // three.
    const auto syms = SdStream({0x000, 0x3FF, 0x3FF, 0x150, 0x101, 0x10A, 0x201, 0x202, 0x203});
    AncCacheToc toc;
    SdAncParser parser;
    ASSERT_EQ(parser.Parse(syms.data(), static_cast<int>(syms.size()), 0x80, 4, toc, 1, 0), KVAPI_OK);
    ASSERT_EQ(toc.GetCount(), 1);
    // The length comes from the announced count and not from what is present: 6 header words + 10
    // data words + 1 checksum = 17. Code that walks an entry by m_Length must therefore not assume
    // that many words exist.
    EXPECT_EQ(toc.GetEntries()[0].m_Length, 17);
    AncPacket p;
    p.m_Checksum = 0x77;
    ASSERT_EQ(AncParser::ExtractPacket(p, toc.GetEntries()[0], false), KVAPI_OK);
    // ExtractPacket limits the copy to the words before the end of the buffer, and still succeeds.
    EXPECT_EQ(p.m_NumWords, 3);
    EXPECT_EQ(p.m_Did, 0x50);
    EXPECT_EQ(p.m_Line, 1);
    EXPECT_EQ(std::vector<uint16_t>(p.GetData(), p.GetData() + 3),
              (std::vector<uint16_t>{0x201, 0x202, 0x203}));
    // An entry that points at no ADF.
    AncTocEntry bad = toc.GetEntries()[0];
    // One word further on the entry starts with 3FF 3FF 150 instead of 000 3FF 3FF, so the ADF
    // check has to reject it.
    bad.m_Offset += 1;
    EXPECT_EQ(AncParser::ExtractPacket(p, bad, false), KVAPI_E_INTERNAL);
    int mask = -1;
    // DID 0x50 is neither an HD audio data packet nor an HD audio control packet, so there are no
    // channels to read from it.
    EXPECT_EQ(AncParser::GetHdAudioChannels(toc.GetEntries()[0], true, mask), KVAPI_E_INTERNAL);
    uint8_t out[16];
    int n = 0, found = 0;
    // A null output is reported as a bad buffer, distinct from the error for a bad entry below.
    EXPECT_EQ(AncParser::ExtractSdAudio(nullptr, 4, 0xF, 0, toc.GetEntries()[0], n, found),
              KVAPI_E_INVALID_BUF);
    EXPECT_EQ(AncParser::ExtractSdAudio(out, 4, 0xF, 0, bad, n, found), KVAPI_E_INTERNAL);
}

TEST(AncParserTest, SdAudioSkipsEmptySlotsAndStopsWhenFull)
{
    AncFrameRig rig(KVAPI_VIDSTD_625I50);
    rig.out.SetFrame(0);
    // Mask 0x5 selects channels 1 and 3, and 1920 samples per channel is one 25 Hz frame at 48
    // kHz.
    const auto samples = MakeSamples(0, 0x5, 1920, 3);
    ASSERT_EQ(rig.out.AddAudio(0x2FF, 0x5, samples.data(), 1920, 0), KVAPI_OK);
    ASSERT_EQ(rig.BuildAndParse(0), KVAPI_OK);
    const auto& entries = rig.in.GetToc().FindDid(0xFF, 0, 2, -1);
    ASSERT_FALSE(entries.empty());
    // Slots of channels 2 and 4 are present but empty.
    const auto w = rig.EntryWords(*entries[0]);
    EXPECT_EQ((w[6 + 3 + 2] >> 5) & 1, 1);
    EXPECT_EQ((w[6 + 0 + 2] >> 5) & 1, 0);
    // Format 0 has two bytes per sample, so 64 bytes hold the 32 samples allowed below.
    uint8_t out[64];
    int n = 0, found = 0;
    ASSERT_EQ(AncParser::ExtractSdAudio(out, 32, 0xF, 0, *entries[0], n, found), KVAPI_OK);
    EXPECT_EQ(found, 0x5);
    // Samples are counted over all extracted channels. Without the 7 overhead words, three words
    // make a slot, and half of the slots are filled: a length of 31 gives 24 words, 8 slots and 4
    // samples.
    EXPECT_EQ(n, (entries[0]->m_Length - 7) / 3 / 2);
    // With room for one sample the call fails at the second, yet n still tells how many were
    // written.
    EXPECT_EQ(AncParser::ExtractSdAudio(out, 1, 0xF, 0, *entries[0], n, found),
              KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(AncParser::ExtractSdAudio(out, 32, 0x4, 0, *entries[0], n, found), KVAPI_OK);
    // The found mask covers requested channels only, so channel 1 is left out although the packet
    // carries it.
    EXPECT_EQ(found, 0x4);
}

// Remainder of the words' bit b, highest power first, times x^6 modulo
// x^6 + x^5 + x^3 + x^2 + x + 1, by long division.
int EccLane(const std::vector<uint16_t>& words, int b)
{
    std::vector<int> m;
    for (uint16_t w : words)
        m.push_back((w >> b) & 1);
    // Six appended zeros are the multiplication by x^6 and make room for the remainder.
    m.resize(m.size() + 6, 0);
    // Coefficients run from x^6 down to x^0, and the 0 is the absent x^4.
    const int g[7] = {1, 1, 0, 1, 1, 1, 1};
    // Each step clears the leading bit, so only the last six positions can end up nonzero. A
    // single word with bit b set gives 1000000 XOR 1101111 = 0101111, and a remainder of 101111.
    for (size_t i = 0; i + 6 < m.size(); ++i)
        if (m[i])
            for (int j = 0; j < 7; ++j)
                m[i + static_cast<size_t>(j)] ^= g[j];
    int r = 0;
    for (size_t i = m.size() - 6; i < m.size(); ++i)
        r = (r << 1) | m[i];
    return r;  // bit 5 = coefficient of x^5
}

TEST(AncParserTest, HdAudioEccIsTheRemainderOfTheCodePolynomial)
{
    AncFrameRig rig(KVAPI_VIDSTD_1080I59_94);
    // A frame averages 1601.6 samples at this rate, so the count passed to AddAudio has to suit
    // the frame number set here.
    rig.out.SetFrame(2);
    const auto samples = MakeSamples(1, 0xB, 1602, 9);
    ASSERT_EQ(rig.out.AddAudio(0x1FD, 0xB, samples.data(), 1602, 1), KVAPI_OK);
    ASSERT_EQ(rig.BuildAndParse(2), KVAPI_OK);
    // Audio is queued under the SD group DID, here 0x1FD, and the HD builder emits that group as
    // 0xE6 in stream 1.
    const auto& entries = rig.in.GetToc().FindDid(0xE6, 0, 2, 1);
    // More than 100 entries guarantee that the loop's step of 37 checks at least three packets.
    ASSERT_GT(entries.size(), 100u);
    int mask = 0;
    ASSERT_EQ(AncParser::GetHdAudioChannels(*entries[0], false, mask), KVAPI_OK);
    EXPECT_EQ(mask, 0xB);
    for (size_t k = 0; k < entries.size(); k += 37) {
        SCOPED_TRACE(k);
        const auto w = rig.EntryWords(*entries[k]);
        // 6 header words, 2 clock words, 4 channels of 4 words, 6 ECC words and the checksum make
        // 31. Channel 3 starts at 6 + 2 + 2 * 4 = 16; in an empty slot the last word is 0x290,
        // with only the validity and parity bits set in its low byte.
        ASSERT_EQ(w.size(), 31u);
        // Channel 3 is outside the mask.
        EXPECT_EQ(std::vector<uint16_t>(w.begin() + 16, w.begin() + 20),
                  (std::vector<uint16_t>{0x200, 0x200, 0x200, 0x290}));
        // The code covers the ADF too, from word 0 up to the last audio word, 23.
        const std::vector<uint16_t> covered(w.begin(), w.begin() + 24);
        // Bits 0 to 7 of the words form eight separate lanes. ECC word e collects one coefficient
        // from each lane, so ECC0 holds the x^5 terms and ECC5 the x^0 terms. The comparison masks
        // off the two top bits, which are not part of the code.
        for (int e = 0; e < 6; ++e) {
            int want = 0;
            for (int b = 0; b < 8; ++b)
                want |= ((EccLane(covered, b) >> (5 - e)) & 1) << b;
            EXPECT_EQ(w[24 + e] & 0xFF, want) << "ECC" << e;
        }
    }
}

} // namespace
