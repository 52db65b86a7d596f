// Auxiliary frame records: video index items and check bytes, VITC time codes in both
// frame-rate families, WSS interpretation and the record resets.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "KvMxAuxData.h"
#include "Matrix/MxUtility.h"

using namespace Kvapi;

namespace {

// The VITC line as transmitted: per group the pair 1, 0 and the byte, bit 0 first; the
// whole line (CRC group included) leaves no remainder by x^8 + 1, so every eighth bit
// XORs to zero.
bool VitcLineDivides(const std::vector<uint8_t>& bytes)
{
    // The line is nine groups of ten bits, 90 in all, and the byte of group g starts at bit 10g +
    // 2. Taking x^8 as 1 folds bit i onto coefficient i mod 8, so the remainder can be read off as
    // eight separate parities with no polynomial division.
    std::vector<int> bits;
    for (int g = 0; g < 9; g++) {
        // The pair belongs to the checked line. Without it the bytes would line up with the eight
        // parity classes instead of moving on by two classes per group, and the result would
        // differ.
        bits.push_back(1);
        bits.push_back(0);
        for (int j = 0; j < 8; j++)
            bits.push_back((bytes[size_t(g)] >> j) & 1);
    }
    for (int r = 0; r < 8; r++) {
        int x = 0;
        for (size_t i = size_t(r); i < bits.size(); i += 8)
            x ^= bits[i];
        if (x != 0)
            return false;
    }
    return true;
}

} // namespace

TEST(KvMxAuxDataTest, VideoIndexItemsKeepTheirNeighbours)
{
    KvMxVidIndex v;
    EXPECT_EQ(v.SetItem1(8), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(v.SetItem8(256), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(v.SetItem8(255), KVAPI_OK);
    EXPECT_EQ(v.SetItem1(5), KVAPI_OK);
    EXPECT_EQ(v.SetItem2(15), KVAPI_OK);
    // Item 1 fills bits 0 to 2 and item 2 bits 3 to 6: 5 + 15 * 8 = 125. The unary plus turns the
    // byte into an int, so that a failing check prints a number and not a character.
    EXPECT_EQ(+v.m_Data[0], 5 | 15 << 3);
    EXPECT_EQ(v.SetItem2(16), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(v.SetItem6(9), KVAPI_OK);
    EXPECT_EQ(v.SetItem7(3), KVAPI_OK);
    EXPECT_EQ(+v.m_Data[12], 9 | 3 << 4);
    EXPECT_EQ(v.SetItem3(2), KVAPI_OK);
    EXPECT_EQ(v.SetItem4(1), KVAPI_OK);
    // Fills the upper half of the byte with foreign bits; item 3 then goes from 2 to 7 and must
    // replace only its own bits, giving 0xF0 | 7 = 0xF7.
    v.m_Data[1] |= 0xF0;
    EXPECT_EQ(v.SetItem3(7), KVAPI_OK);
    EXPECT_EQ(+v.m_Data[1], 0xF7);
    int32_t out = -1;
    const struct { KVAPI_RESULT (KvMxVidIndex::*get)(int32_t&) const; int want; } gets[] = {
        {&KvMxVidIndex::GetItem1, 5}, {&KvMxVidIndex::GetItem2, 15}, {&KvMxVidIndex::GetItem3, 7},
        {&KvMxVidIndex::GetItem4, 1}, {&KvMxVidIndex::GetItem6, 9}, {&KvMxVidIndex::GetItem7, 3},
        {&KvMxVidIndex::GetItem8, 255},
    };
    for (const auto& g : gets) {
        EXPECT_EQ((v.*g.get)(out), KVAPI_OK);
        EXPECT_EQ(out, g.want);
    }
    EXPECT_FALSE(v.m_Valid);
    EXPECT_EQ(+v.m_Data[3], 0);  // check bytes wait for UpdateCrc

    // Each value is kept as 15 bits of two's complement with its flag in the top bit of the second
    // byte, and the check byte at index 7 splits the second value. -1 is 0x7FFF, 16383 is 0x3FFF
    // without a flag, and -16384 is 0x4000, which with its flag gives 0x00 and 0xC0.
    EXPECT_EQ(v.SetTriple(-1, 16383, -16384, true, false, true), KVAPI_OK);
    EXPECT_EQ(+v.m_Data[4], 0xFF);
    EXPECT_EQ(+v.m_Data[5], 0xFF);  // 0x7F and the flag
    EXPECT_EQ(+v.m_Data[6], 0xFF);
    EXPECT_EQ(+v.m_Data[8], 0x3F);
    EXPECT_EQ(+v.m_Data[9], 0x00);
    EXPECT_EQ(+v.m_Data[10], 0xC0);
    int32_t a = 0, b = 0, c = 0;
    bool fa = false, fb = true, fc = false;
    ASSERT_EQ(v.GetTriple(a, b, c, fa, fb, fc), KVAPI_OK);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 16383);
    EXPECT_EQ(c, -16384);
    EXPECT_TRUE(fa);
    EXPECT_FALSE(fb);
    EXPECT_TRUE(fc);
    // 15 signed bits hold -16384 to 16383; these two lie one step outside at either end.
    EXPECT_EQ(v.SetTriple(0, 16384, 0, false, false, false), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(v.SetTriple(-16385, 0, 0, false, false, false), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(+v.m_Data[4], 0xFF);  // unchanged

    // The loop covers six groups of four bytes, each with three of data and the check byte over
    // them, at indices 3, 7, 11, 15, 19 and 23.
    const int last = v.UpdateCrc();
    for (int at = 3; at <= 23; at += 4)
        EXPECT_EQ(+v.m_Data[at], MxUtility::Crc8(v.m_Data + at - 3, 3)) << at;
    EXPECT_EQ(last, +v.m_Data[23]);
}

TEST(KvMxAuxDataTest, TimecodeCheckAndVitcRoundTrips)
{
    KvMxTimecode fresh;
    EXPECT_EQ(fresh.Check(), KVAPI_E_INVALID_ARG);
    KvMxTimecode tc;
    tc.m_Hours = 23, tc.m_Minutes = 59, tc.m_Seconds = 59, tc.m_Frames = 29;
    EXPECT_EQ(tc.Check(), KVAPI_OK);
    const struct { int field; int value; } bad[] = {{0, 24}, {1, 60}, {2, 60}, {3, 30}, {4, 2}, {5, -1}, {6, 2}, {7, 8}};
    for (const auto& b : bad) {
        KvMxTimecode t = tc;
        int32_t* fields[] = {&t.m_Hours, &t.m_Minutes, &t.m_Seconds, &t.m_Frames,
                             &t.m_DropFrame, &t.m_ColourFrame, &t.m_FieldMark, &t.m_Bgf};
        *fields[b.field] = b.value;
        EXPECT_EQ(t.Check(), KVAPI_E_INVALID_ARG) << b.field;
        std::vector<uint8_t> bytes{1, 2, 3};
        EXPECT_EQ(t.ToVitc(bytes, true), KVAPI_E_INVALID_ARG);
        // The refused conversion still brings the vector to nine bytes: the three old ones stay
        // and the added six are zero.
        EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
    }

    std::mt19937 rng(1982);
    for (int round = 0; round < 300; round++) {
        const bool family30 = round % 2 == 0;
        KvMxTimecode t;
        t.m_Hours = int32_t(rng() % 24);
        t.m_Minutes = int32_t(rng() % 60);
        t.m_Seconds = int32_t(rng() % 60);
        t.m_Frames = int32_t(rng() % (family30 ? 30 : 25));
        t.m_DropFrame = int32_t(rng() % 2);
        t.m_ColourFrame = int32_t(rng() % 2);
        t.m_FieldMark = int32_t(rng() % 2);
        t.m_Bgf = int32_t(rng() % 8);
        t.m_UserBits = uint32_t(rng());
        std::vector<uint8_t> bytes;
        ASSERT_EQ(t.ToVitc(bytes, family30), KVAPI_OK);
        ASSERT_EQ(bytes.size(), 9u);
        EXPECT_EQ(bytes[8], VitcCrc(bytes));
        EXPECT_TRUE(VitcLineDivides(bytes)) << round;
        // Units of frames and hours tens sit where the time code puts them.
        EXPECT_EQ(bytes[0] & 0x0F, t.m_Frames % 10);
        EXPECT_EQ(bytes[7] & 0x03, t.m_Hours / 10);
        EXPECT_EQ(uint32_t(bytes[2] >> 4), (t.m_UserBits >> 8) & 0x0F);
        KvMxTimecode back;
        ASSERT_EQ(back.FromVitc(bytes, family30), KVAPI_OK);
        EXPECT_EQ(back.m_Hours, t.m_Hours);
        EXPECT_EQ(back.m_Minutes, t.m_Minutes);
        EXPECT_EQ(back.m_Seconds, t.m_Seconds);
        EXPECT_EQ(back.m_Frames, t.m_Frames);
        // The 25-frame line has no place for the drop-frame flag, so it reads back as 0 there.
        EXPECT_EQ(back.m_DropFrame, family30 ? t.m_DropFrame : 0);
        EXPECT_EQ(back.m_ColourFrame, t.m_ColourFrame);
        EXPECT_EQ(back.m_FieldMark, t.m_FieldMark);
        EXPECT_EQ(back.m_Bgf, t.m_Bgf);
        EXPECT_EQ(back.m_UserBits, t.m_UserBits);
    }

    // The field mark and BGF bits trade places between the families.
    KvMxTimecode marks = tc;
    marks.m_FieldMark = 1;
    marks.m_Bgf = 1;
    std::vector<uint8_t> b30, b25;
    ASSERT_EQ(marks.ToVitc(b30, true), KVAPI_OK);
    // Frame 29 is accepted here too: the check limits frames to 29 without regard to the family.
    ASSERT_EQ(marks.ToVitc(b25, false), KVAPI_OK);
    EXPECT_EQ(b30[3] & 0x08, 0x08);  // bit 27: field mark
    EXPECT_EQ(b30[5] & 0x08, 0x08);  // bit 43: BGF0
    EXPECT_EQ(b25[3] & 0x08, 0x08);  // bit 27: BGF0
    EXPECT_EQ(b25[7] & 0x08, 0x08);  // bit 59: field mark
    // Bit n sits in byte n / 8 at position n % 8, and 27, 43 and 59 all leave 3, hence the one
    // mask. Bit 43 is clear here because it carries neither of the two marks set.
    EXPECT_EQ(b25[5] & 0x08, 0x00);

    KvMxTimecode out;
    EXPECT_EQ(out.FromVitc(std::vector<uint8_t>(8), true), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(out.FromVitc(std::vector<uint8_t>(10), true), KVAPI_E_INVALID_ARG);
    // One flipped bit in the check byte is reported with a different code from a wrong length, and
    // the target keeps its unset fields.
    std::vector<uint8_t> wrong = b30;
    wrong[8] ^= 0x01;
    EXPECT_EQ(out.FromVitc(wrong, true), KVAPI_E_INVALID);
    EXPECT_EQ(out.m_Hours, -1);  // unchanged
    EXPECT_EQ(VitcCrc(std::vector<uint8_t>(7, 0xFF)), 0);
}

TEST(KvMxAuxDataTest, VitcRecordKeepsOnlyValidTimecodes)
{
    KvMxVitc vitc;
    KvMxTimecode out;
    EXPECT_EQ(vitc.GetTimecode(out), KVAPI_E_INVALID);
    KvMxTimecode tc;
    tc.m_Hours = 1, tc.m_Minutes = 2, tc.m_Seconds = 3, tc.m_Frames = 4;
    vitc.m_Line = 19;
    ASSERT_EQ(vitc.SetTimecode(tc), KVAPI_OK);
    EXPECT_TRUE(vitc.m_Valid);
    EXPECT_EQ(vitc.m_Line, -1);
    ASSERT_EQ(vitc.GetTimecode(out), KVAPI_OK);
    EXPECT_EQ(out.m_Seconds, 3);
    // Frame 30 is refused, and the refusal also invalidates the record, so the earlier good time
    // code can no longer be read.
    tc.m_Frames = 30;
    EXPECT_EQ(vitc.SetTimecode(tc), KVAPI_E_INVALID_ARG);
    EXPECT_FALSE(vitc.m_Valid);
    EXPECT_EQ(vitc.GetTimecode(out), KVAPI_E_INVALID);
}

TEST(KvMxAuxDataTest, InterpretsWss)
{
    // For type 1 the low four bits decide: 0x10D counts as 13. The eight accepted patterns have an
    // odd number of set bits, whereas 3 has two and is refused. Four bits must have arrived, so a
    // count of 3 gives the missing-data code.
    const struct { int type, bits, numBits; KVAPI_RESULT ratioRc; int ratio; KVAPI_RESULT formatRc; int format; } cases[] = {
        {1, 8, 14, KVAPI_OK, 1, KVAPI_OK, 0},
        {1, 1, 14, KVAPI_OK, 3, KVAPI_OK, 6},
        {1, 2, 4, KVAPI_OK, 3, KVAPI_OK, 7},
        {1, 14, 14, KVAPI_OK, 3, KVAPI_OK, 8},
        {1, 4, 14, KVAPI_OK, 2, KVAPI_OK, 4},
        {1, 7, 14, KVAPI_OK, 2, KVAPI_OK, 5},
        {1, 11, 14, KVAPI_OK, 2, KVAPI_OK, 3},
        {1, 0x10D, 14, KVAPI_OK, 2, KVAPI_OK, 9},
        {1, 3, 14, KVAPI_E_UNSUP_FORMAT, 0, KVAPI_E_UNSUP_FORMAT, 0},
        {1, 8, 3, KVAPI_E_NO_ANC_DATA, 0, KVAPI_E_NO_ANC_DATA, 0},
        {2, 1, 4, KVAPI_OK, 2, KVAPI_OK, 2},
        {2, 2, 4, KVAPI_OK, 1, KVAPI_OK, 1},
        {2, 3, 4, KVAPI_OK, 2, KVAPI_OK, 3},
        {0, 8, 14, KVAPI_E_NOT_SUPPORTED, 0, KVAPI_E_NOT_SUPPORTED, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        KvMxWss w;
        w.m_Type = c.type, w.m_Bits = c.bits, w.m_NumBits = c.numBits;
        int32_t ratio = -7, format = -7;
        EXPECT_EQ(w.GetAspectRatio(ratio), c.ratioRc) << i;
        EXPECT_EQ(ratio, c.ratioRc == KVAPI_OK ? c.ratio : -7) << i;
        EXPECT_EQ(w.GetFormat(format), c.formatRc) << i;
        EXPECT_EQ(format, c.formatRc == KVAPI_OK ? c.format : -7) << i;
    }
    KvMxWss w;
    // The subtitle flag is bit 8, yet 11 received bits are wanted before it is read; 10 are not
    // enough.
    w.m_Type = 1, w.m_Bits = 0x100, w.m_NumBits = 10;
    bool subtitles = false;
    EXPECT_EQ(w.GetTeletextSubtitles(subtitles), KVAPI_E_NO_ANC_DATA);
    w.m_NumBits = 11;
    ASSERT_EQ(w.GetTeletextSubtitles(subtitles), KVAPI_OK);
    EXPECT_TRUE(subtitles);
    w.m_Type = 2;
    EXPECT_EQ(w.GetTeletextSubtitles(subtitles), KVAPI_E_NOT_SUPPORTED);

    KvMxLine21 line21;
    // Clear takes back only the valid flag; the data bytes stay, so readers have to look at the
    // flag first.
    line21.m_Data[0] = 0x94;
    line21.m_Valid = true;
    line21.Clear();
    EXPECT_FALSE(line21.m_Valid);
    EXPECT_EQ(+line21.m_Data[0], 0x94);
}
