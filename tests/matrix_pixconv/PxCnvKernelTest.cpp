// The kernel record, the symbol cursor, the implementation-kind names, the colour matrices
// and the packed 10-bit cursors.
#include <gtest/gtest.h>

#include <memory>

#include "Matrix/PixelConversions/PxCnvKernel.h"
#include "Proxy/Sdi/Packed10.h"

namespace {

using namespace Kvapi;
using namespace Kvapi::PixelConversions;

// Each case clears one symbol and compares whole bytes, so a neighbouring bit lost in a shared
// byte shows. Symbol 2 is bits 20-29: bits 4-7 of byte 2 and 0-5 of byte 3, which turns ones into
// 0x0F and 0xC0.
TEST(SymbolPtrTest, SetKeepsEveryOtherBitOfTheLine)
{
    struct Case
    {
        const char* what;
        int index;
        uint8_t before[4];
        uint8_t after[4];
    };
    // 10-bit symbol 1 is bits 10-19: bits 2-7 of byte 1 and 0-3 of byte 2.
    const Case cases[] = {
        {"symbol 0 into ones", 0, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0xFC, 0xFF, 0xFF}},
        {"symbol 1 into ones", 1, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0x03, 0xF0, 0xFF}},
        {"symbol 2 into ones", 2, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0x0F, 0xC0}},
        {"symbol 1 into zeros", 1, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t line[4];
        std::memcpy(line, c.before, 4);
        SymbolPtr10 p(line, 3);
        p.Set(c.index, 0);
        EXPECT_EQ(0, std::memcmp(line, c.after, 4));
        // The clear above cannot show a bit that Set fails to raise, so the same symbol is now
        // filled with ones and read back through both accessors.
        p.Set(c.index, 0x3FF);
        EXPECT_EQ(0x3FFu, p.Get(c.index));
        EXPECT_EQ(p.At(c.index), p.Get(c.index));
    }
    EXPECT_EQ(SymbolPtr10(nullptr, 3).GetLengthBits(), 30);  // three symbols: bytes 0-3
}

TEST(SymbolPtrTest, GroupedSymbolsSkipTheContainerBits)
{
    uint32_t words[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    SymbolPtr10 p;
    // Three 10-bit symbols use 30 bits of each 32-bit word. Six symbols therefore span two whole
    // words, a length of 64 bits and not 60.
    p.Attach(words, 6, 30, 32);
    EXPECT_EQ(p.GetLengthBits(), 64);
    for (int k = 0; k < 6; ++k)
        p.Set(k, 0);
    // Symbols 3 and 5 start at bits 32 and 52; bits 30 and 31 of each word stay.
    EXPECT_EQ(words[0], 0xC0000000u);
    EXPECT_EQ(words[1], 0xC0000000u);
    p.Set(3, 0x155);
    p.Set(5, 0x2AA);
    EXPECT_EQ(words[1], 0xC0000000u | 0x155u | 0x2AAu << 20);
    EXPECT_EQ(p.Get(5), 0x2AAu);
}

TEST(SymbolPtrTest, CreateMakesTheCursorOfTheWidth)
{
    // Width 12 has no cursor of its own and gets the 8-bit one, hence the separate expected width.
    const struct { int bits; int expectBits; } cases[] = {{10, 10}, {16, 16}, {8, 8}, {12, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        std::unique_ptr<SymbolPtr> p(CreateSymbolPtr(c.bits));
        uint8_t line[8] = {};
        p->Attach(line, 2, c.expectBits, c.expectBits);
        // 0xFFFF is wider than an 8- or 10-bit symbol. Set must cut it to the width, 1023 for 10
        // bits, and leave symbol 0 at zero.
        p->Set(1, 0xFFFF);
        EXPECT_EQ(p->Get(1), (1u << c.expectBits) - 1);
        EXPECT_EQ(p->Get(0), 0u);
    }
}

TEST(PxCnvImplTypeTest, NamesEveryKindAndNothingElse)
{
    const struct { int code; const wchar_t* name; } cases[] = {
        {0, L"AVX2"}, {1, L"EXPERIMENTAL"}, {2, L"OPT_C"}, {3, L"REF"}, {4, L"SSSE3"},
        {5, L"SSE4.1"}, {6, L"UNDEFINED"}, {7, L"???"}, {-1, L"???"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PxCnvImplTypeToString(c.code), c.name) << c.code;
}

TEST(InitColorMatrixTest, GivesTheFixedPointTablesOfEachColorimetry)
{
    // A quick check when editing a forward table: entries 3-5 and entries 6-8 each sum to 2, as in
    // -1215 - 2381 + 3598, so a grey input yields next to no chroma.
    const struct
    {
        int colorimetry;
        int16_t forward[9];
        int16_t inverse[8];
    } cases[] = {
        {1, {2104, 4130, 802, -1215, -2381, 3598, 3598, -3014, -582},
         {9539, 13084, -1783, -3207, -6658, 1085, 16534, -2214}},
        {2, {1496, 5032, 508, -842, -2836, 3680, 3680, -3342, -336},
         {9539, 14642, -1978, -1743, -4349, 613, 17305, -2311}},
        {3, {1848, 4770, 417, -1004, -2592, 3598, 3598, -3308, -288},
         {9539, 13752, -1867, -1533, -5328, 709, 17545, -2341}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colorimetry);
        PxCnvKernelArgs a;
        // These values differ from those of a new record, so a reset inside InitColorMatrix would
        // show.
        a.m_Phase = 7;
        a.m_NumSrc = 2;
        a.m_Src[1].m_NumSymbols = 33;
        InitColorMatrix(a, c.colorimetry);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(a.m_RgbToYccFix[i], c.forward[i]) << i;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(a.m_YccToRgbFix[i], c.inverse[i]) << i;
        // Nothing else of the record changes.
        EXPECT_EQ(a.m_Phase, 7);
        EXPECT_EQ(a.m_NumSrc, 2);
        EXPECT_EQ(a.m_Src[1].m_NumSymbols, 33);
    }
    // The floating-point tables are the single-precision constants, widened.
    PxCnvKernelArgs a;
    InitColorMatrix(a, 2);
    // The comparison is exact: 0.2126f widened to double is not the double 0.2126, so a table
    // written with double literals would fail here.
    EXPECT_EQ(a.m_RgbToYcc[0], double(0.2126f));
    EXPECT_EQ(a.m_YccToRgb[3], double(1.8556f));
    // No table for other values: the record stays as it was.
    const PxCnvKernelArgs before = a;
    // The record holds the tables of colorimetry 2 at this point, so a fallback to those of 1 or 3
    // would be noticed.
    InitColorMatrix(a, 4);
    EXPECT_EQ(0, std::memcmp(a.m_RgbToYccFix, before.m_RgbToYccFix, sizeof a.m_RgbToYccFix));
}

TEST(InitColorMatrixTest, ANewRecordIsEmptyWithTheBt2020Matrices)
{
    const PxCnvKernelArgs a;
    EXPECT_EQ(a.m_NumSrc, 0);
    EXPECT_EQ(a.m_NumDst, 0);
    EXPECT_EQ(a.m_Phase, 0);
    EXPECT_EQ(a.m_Src[0].m_Lines[0], nullptr);
    // 13752 and -1004 are the entries of colorimetry 3 in the test above.
    EXPECT_EQ(a.m_YccToRgbFix[1], 13752);
    EXPECT_EQ(a.m_RgbToYccFix[3], -1004);
}

TEST(Packed10Test, WriterAndReaderFollowTheBitStream)
{
    // Five symbols from phase 0: the second group's first byte is stored whole.
    uint8_t line[8];
    std::memset(line, 0xFF, sizeof line);
    Packed10Writer w{line, 0};
    for (uint32_t v : {0x3FFu, 0x000u, 0x155u, 0x2AAu, 0x3FFu})
        w.Put(v);
    // Five symbols are 50 bits, six bytes and two bits. The pointer rests on byte 6, which holds
    // the last two bits with zeros above them (0x03), while byte 7 keeps its 0xFF.
    EXPECT_EQ(w.m_Ptr, line + 6);
    EXPECT_EQ(w.m_Phase, 1);
    const uint8_t expect[8] = {0xFF, 0x03, 0x50, 0x95, 0xAA, 0xFF, 0x03, 0xFF};
    EXPECT_EQ(0, std::memcmp(line, expect, 8));

    Packed10Reader r{line, 0};
    for (uint32_t v : {0x3FFu, 0x000u, 0x155u, 0x2AAu, 0x3FFu})
        EXPECT_EQ(r.Next(), v);
    EXPECT_EQ(r.m_Ptr, line + 6);

    // Phases run from 0 to 3. With a phase outside that range the reader returns 0 without moving,
    // and the writer leaves the line as it was.
    Packed10Reader bad{line, 4};
    EXPECT_EQ(bad.Next(), 0u);
    EXPECT_EQ(bad.m_Ptr, line);
    Packed10Writer badW{line, -1};
    badW.Put(0x3FF);
    EXPECT_EQ(0, std::memcmp(line, expect, 8));
}

} // namespace
