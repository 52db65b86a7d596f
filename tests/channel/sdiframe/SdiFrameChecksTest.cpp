// Frame sizes, black frames and the frame checks on frames of every width and order.
#include <gtest/gtest.h>

#include <vector>

#include "Channel/Sdi/KvSdi.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Base/KvSdiUtility.h"
#include "SdiTestFrames.h"
#include "VidStd/SdiFrameProps.h"

using namespace Kvapi;

// Sizes follow from symbols per frame: 625 x 1728 or 525 x 1716 for the full layout, 576 x 1444 or
// 487 x 1444 for active video. Sixteen bits double that number. Ten bits take five quarters of it,
// rounded up to a multiple of 4: 900900 symbols give 1126125 bytes and a size of 1126128. Without
// exactly one line count the result is negative, but not one fixed value, so callers must test the
// sign.
TEST(SdiFrameSizeTest, SizeOfEveryFormat)
{
    const struct { uint32_t format; int size; } cases[] = {
        {KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B, 1080000}, {KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_8B, 831744},
        {KV_SDI_FULL | KV_SDI_525 | KV_SDI_8B, 900900},  {KV_SDI_ACTVID | KV_SDI_525 | KV_SDI_8B, 703228},
        {KV_SDI_FULL | KV_SDI_625 | KV_SDI_16B, 2160000}, {KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_16B, 1663488},
        {KV_SDI_FULL | KV_SDI_525 | KV_SDI_16B, 1801800}, {KV_SDI_ACTVID | KV_SDI_525 | KV_SDI_16B, 1406456},
        {KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B, 1350000}, {KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_10B, 1039680},
        {KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B, 1126128}, {KV_SDI_ACTVID | KV_SDI_525 | KV_SDI_10B, 879036},
        {KV_SDI_FULL | KV_SDI_8B, -1}, {KV_SDI_FULL | KV_SDI_16B, -2},
        {KV_SDI_FULL | KV_SDI_525 | KV_SDI_625 | KV_SDI_10B, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(GetSdiFrameSize(c.format), c.size);
    }
}

// Makes a black frame, passes it to both validators and then compares it with an independently
// packed one. The validators alone would not notice wrong words in the picture.
TEST(SdiBlackFrameTest, BlackFramesPassTheChecks)
{
    KvSdi sdi;
    KvSdiUtility util;
    // bytes is the count reported by MakeBlackFrame, which for 525 lines at 10 bits is the 1126125
    // bytes of symbols and not the padded 1126128. code is the standard that has the same number
    // of lines.
    const struct { uint32_t format; int bytes; int code; } cases[] = {
        {KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B, 1080000, 89},
        {KV_SDI_FULL | KV_SDI_525 | KV_SDI_8B, 900900, 88},
        {KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B, 1350000, 89},
        {KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B, 1126125, 88},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The 0xAA fill makes bytes that were left unwritten show up in the comparison with the
        // expected frame.
        std::vector<uint8_t> frame(size_t(GetSdiFrameSize(c.format)), 0xAA);
        int capacity = int(frame.size());
        ASSERT_EQ(sdi.MakeBlackFrame(frame.data(), &capacity, c.format), KVAPI_OK);
        EXPECT_EQ(capacity, c.bytes);
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), c.format), KVAPI_OK);
        EXPECT_EQ(ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()), {c.code, 0},
                                              c.format & (KV_SDI_8B | KV_SDI_10B)),
                  KVAPI_OK);
        // Every symbol as the line table gives it.
        const SdiTest::Symbols want = SdiTest::MakeSymbols(
            c.format, [](int, int i) { return uint16_t(i % 2 == 0 ? 0x200 : 0); });
        // The comparison covers the whole padded size, so the three bytes after the reported
        // 1126125 must have been overwritten too.
        EXPECT_EQ(frame, SdiTest::Pack(want, c.format));

        // One byte below the frame size is refused. For 525 lines at 10 bits that is 1126127,
        // which would hold the reported bytes: the required room is the padded size.
        capacity = int(frame.size()) - 1;
        EXPECT_EQ(sdi.MakeBlackFrame(frame.data(), &capacity, c.format), KVAPI_E_BUF_TOO_SMALL);
    }
    // Four mebibytes exceed the sizes of these formats, so the refusals below come from the null
    // pointer or the format.
    int capacity = 1 << 22;
    std::vector<uint8_t> big(static_cast<size_t>(capacity));
    EXPECT_EQ(sdi.MakeBlackFrame(nullptr, &capacity, KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B),
              KVAPI_E_INVALID_BUF);
    // Black frames exist here for full, uncompressed 8-bit and 10-bit layouts with a line count;
    // each of these formats departs from that in one respect.
    for (uint32_t refused : {KV_SDI_FULL | KV_SDI_625 | KV_SDI_16B, KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_8B,
                             KV_SDI_FULL | KV_SDI_COMPRESSED | KV_SDI_625 | KV_SDI_10B,
                             uint32_t(KV_SDI_FULL | KV_SDI_10B)}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(sdi.MakeBlackFrame(big.data(), &capacity, refused), KVAPI_E_UNSUP_FORMAT);
    }
}

// One word changed where a check looks fails the check.
TEST(SdiFrameCheckTest, OneChangedWordFails)
{
    KvSdiUtility util;
    const uint32_t f = KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B;
    const SdiTest::Symbols good = SdiTest::MakeSymbols(f, SdiTest::Black);
    const int last = 524 * 1716;
    // In a timing word bit 8 is F, bit 7 is V and bit 6 is H. 0x2D8 has F clear, so setting 0x100
    // puts the first line in the wrong field, and writing plain 0x2D8 does the same to the last
    // line. 0x200 and 0x300 have V clear on lines that must be blanking.
    const struct { const char* what; int symbol; uint16_t value; } cases[] = {
        {"first EAV preamble", 1, 0x004},     {"first EAV F bit", 3, 0x2D8 | 0x100},
        {"first SAV V bit", 275, 0x200},      {"last EAV F bit", last + 3, 0x2D8},
        {"last SAV preamble", last + 272, 0x3FE}, {"last SAV V bit", last + 275, 0x300},
    };
    // The unchanged frame has to pass first, or the failures below would prove nothing about the
    // changed word.
    ASSERT_EQ(util.ValidateFrame(SdiTest::Pack(good, f).data(), 1126128, f), KVAPI_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdiTest::Symbols bad = good;
        bad.sym[size_t(c.symbol)] = c.value;
        const std::vector<uint8_t> frame = SdiTest::Pack(bad, f);
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), f), KVAPI_E_OUT_OF_SYNC);
        // The two validators look at different words. Of the places changed here, the check by
        // standard notices those in the EAV of the first and last lines; a damaged SAV passes it
        // and is caught by ValidateFrame.
        const bool seenByStandard = c.symbol < 4 || (c.symbol >= last && c.symbol < last + 4);
        EXPECT_EQ(ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()), {88, 0}, KV_SDI_10B),
                  seenByStandard ? KVAPI_E_OUT_OF_SYNC : KVAPI_OK);
    }
}

TEST(SdiFrameCheckTest, NetworkOrderFramesPass)
{
    KvSdiUtility util;
    for (uint32_t lines : {uint32_t(KV_SDI_525), uint32_t(KV_SDI_625)}) {
        SCOPED_TRACE(lines);
        const uint32_t nbo = KV_SDI_FULL | lines | KV_SDI_10B | KV_SDI_10B_NBO;
        const std::vector<uint8_t> frame = SdiTest::Pack(SdiTest::MakeSymbols(nbo, SdiTest::Ramp), nbo);
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), nbo), KVAPI_OK);
        // The same bytes read without the network-order flag must fail, which shows that the flag
        // really selects the bit order.
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), nbo & ~uint32_t(KV_SDI_10B_NBO)),
                  KVAPI_E_OUT_OF_SYNC);
        const uint32_t act = KV_SDI_ACTVID | lines | KV_SDI_10B | KV_SDI_10B_NBO;
        const std::vector<uint8_t> active = SdiTest::Pack(SdiTest::MakeSymbols(act, SdiTest::Ramp), act);
        EXPECT_EQ(util.ValidateFrame(active.data(), int64_t(active.size()), act), KVAPI_OK);
    }
}

// HD frames whose line numbers come from the geometry: the first must carry 1, the last
// the number of lines.
TEST(SdiFrameCheckTest, HdLineNumbersOfTheFirstAndLastLines)
{
    for (int code : {67, 87}) {
        SCOPED_TRACE(code);
        SdiFrameProps p;
        ASSERT_TRUE(p.Init({code, 0}, 1));
        const int perLine = p.GetNumSymsPerLine();
        std::vector<uint8_t> frame(size_t(int64_t(p.m_NumLines) * perLine * 10 / 8));
        // Writes the 12 words that open a line: the EAV, its timing word and the line number. Each
        // appears twice in a row because an HD line interleaves two streams. The rest of the frame
        // stays zero, so the check may not depend on it.
        auto writeLine = [&](int line, int number) {
            KvSdiSymbolPtr c(frame.data(), 0, p.m_NumLines * perLine, 10, (line - 1) * perLine);
            const uint16_t xyz = uint16_t(p.GetXyzWord(line, true));
            // Seven low bits of the number go to bits 2 to 8, and bit 9 is the inverse of bit 8.
            // The second word takes the next four bits at 2 to 5, with bit 9 set because bit 8 is
            // zero. The number 1 gives 0x204 and 0x200; 1125 gives 0x194 and 0x220.
            const uint16_t ln0 = uint16_t((number & 0x7F) << 2 | ((~number & 0x40) << 3));
            const uint16_t ln1 = uint16_t(((number >> 7) & 0xF) << 2 | 0x200);
            const uint16_t eav[] = {0x3FF, 0x3FF, 0, 0, 0, 0, xyz, xyz, ln0, ln0, ln1, ln1};
            for (int i = 0; i < 12; ++i)
                c.WriteSymbol(i, eav[i]);
        };
        for (int line = 1; line <= p.m_NumLines; ++line)
            writeLine(line, line);
        EXPECT_EQ(ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()), {code, 0}, KV_SDI_10B),
                  KVAPI_OK);
        // Changes the number alone. The timing words of the last line stay correct, so the failure
        // can come from nothing else.
        writeLine(p.m_NumLines, p.m_NumLines - 1);
        EXPECT_EQ(ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()), {code, 0}, KV_SDI_10B),
                  KVAPI_E_OUT_OF_SYNC);
    }
}

TEST(SdiSymbolPtrTest, WriteSymbolChangesOnlyItsTenBits)
{
    // Symbol 1 covers bits 10 to 19. With the lowest bit first these are the top six bits of byte
    // 1 and the low four of byte 2, hence 0xFC and 0x0F. In network order they are the low six and
    // the top four, hence 0x3F and 0xF0.
    const struct { int flags; uint16_t value; uint8_t byte1, byte2; } cases[] = {
        {0, 0x3FF, 0xFC, 0x0F},
        {KvSdiSymbolPtr::kNetworkOrder, 0x3FF, 0x3F, 0xF0},
        {0, 0xFFFF, 0xFC, 0x0F},  // above 10 bits: the rest is dropped
        {KvSdiSymbolPtr::kNetworkOrder, 0xFC00, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.value);
        uint8_t bytes[4] = {0, 0, 0, 0};
        KvSdiSymbolPtr p(bytes, 0, 3, 10, 0, c.flags);
        p.WriteSymbol(1, c.value);
        EXPECT_EQ(+bytes[0], 0);
        EXPECT_EQ(+bytes[1], c.byte1);
        EXPECT_EQ(+bytes[2], c.byte2);
        EXPECT_EQ(+bytes[3], 0);
        EXPECT_EQ(p.ReadSymbol(1), c.value & 0x3FF);
        // Neighbours keep their bits.
        uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // Writing zero between ones tests the opposite direction: the old bits must be cleared,
        // not merely combined with the new ones by OR.
        KvSdiSymbolPtr q(ones, 0, 3, 10, 0, c.flags);
        q.WriteSymbol(1, 0);
        EXPECT_EQ(q.ReadSymbol(0), 0x3FF);
        EXPECT_EQ(q.ReadSymbol(2), 0x3FF);
        EXPECT_EQ(q.ReadSymbol(1), 0);
    }
}
