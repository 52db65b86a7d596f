// Raw SDI lines between the hardware's two line parts and the user's 10-, 16- or 8-bit
// stream.
#include <gtest/gtest.h>

#include "Matrix/PixelConversions/PxCnvRawSegment.h"
#include "PxCnvTestSupport.h"

namespace {

using namespace PxCnvTest;

// Sends random or hand-set 10-bit symbols through the raw copy and depth functions and compares
// the symbols at the seam between the parts, at the ends, or all along the line. Parts owns the
// two hardware buffers together with the descriptors that point into them, so a copied Parts would
// still refer to the buffers of the original. UserLine wraps the one user line that both parts
// share. Receive runs from the parts to that line and transmit runs back, so a round trip has to
// receive first.
struct Parts
{
    std::vector<uint8_t> bytes[2];
    PxCnvLines lines[2];

    Parts(int n0, int n1, int bits = 10)
    {
        const int n[2] = {n0, n1};
        for (int p = 0; p < 2; ++p) {
            // The extra byte keeps the vector non-empty for a part of zero symbols, as in Parts(1,
            // 0), so the descriptor still gets a usable pointer.
            bytes[p].assign(size_t(LineBytes(bits, n[p])) + 1, 0);
            lines[p].m_Lines[0] = bytes[p].data();
            lines[p].m_NumSymbols = n[p];
            lines[p].m_NumLines = 1;
        }
    }
    // Writes 10-bit symbols whatever depth the constructor was given, so it suits only parts built
    // with the default of 10 bits.
    void Randomize(std::mt19937& rng)
    {
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < lines[p].m_NumSymbols; ++k)
                SetSym(bytes[p].data(), 10, k, uint32_t(rng()) & 0x3FF);
    }
};

// The symbol count is not set here; the test has to size the buffer for the symbols of both parts
// plus the bit offset.
PxCnvLines UserLine(uint8_t* p)
{
    PxCnvLines l;
    l.m_Lines[0] = p;
    l.m_NumLines = 1;
    return l;
}

TEST(PxCnvRawSegmentTest, ReceivePacksThePartsFromTheBitOffset)
{
    std::mt19937 rng(1);
    {
        SCOPED_TRACE("offset 0: two plain copies");
        Parts hw(560, 3840);
        hw.Randomize(rng);
        std::vector<uint8_t> user(5500, 0xEE);
        const PxCnvLines u = UserLine(user.data());
        RawRxCopy10(0, hw.lines, &u);
        EXPECT_TRUE(std::equal(hw.bytes[0].begin(), hw.bytes[0].begin() + 700, user.begin()));
        EXPECT_TRUE(std::equal(hw.bytes[1].begin(), hw.bytes[1].begin() + 4800, user.begin() + 700));
    }
    {
        SCOPED_TRACE("offset 2: the bits below stay, those above are replaced");
        Parts hw(1, 0);
        // 0x3FF shifted up by 2 is 0xFFC, and the two kept bits of 0xA9 are 01, which makes 0xFFD:
        // 0xFD, then 0x0F. The symbol ends at bit 12, so the upper half of byte 1 becomes zero and
        // byte 2 is not touched.
        SetSym(hw.bytes[0].data(), 10, 0, 0x3FF);
        uint8_t user[3] = {0xA9, 0xEE, 0xEE};
        const PxCnvLines u = UserLine(user);
        RawRxCopy10(2, hw.lines, &u);
        EXPECT_EQ(user[0], 0xFD);
        EXPECT_EQ(user[1], 0x0F);
        EXPECT_EQ(user[2], 0xEE);
        SetSym(hw.bytes[0].data(), 10, 0, 0);
        RawRxCopy10(2, hw.lines, &u);
        EXPECT_EQ(user[0], 0x01);  // the old bits above the offset do not leak into the symbol
        EXPECT_EQ(user[1], 0x00);
    }
    {
        SCOPED_TRACE("offset 4: part 1 continues at bit 34");
        // Three symbols after offset 4 end at bit 4 + 30 = 34. All five end at bit 54, so they fit
        // the eight bytes read back as one little-endian word.
        Parts hw(3, 2);
        hw.Randomize(rng);
        std::vector<uint8_t> user(8, 0);
        const PxCnvLines u = UserLine(user.data());
        RawRxCopy10(4, hw.lines, &u);
        uint64_t stream = 0;
        std::memcpy(&stream, user.data(), 8);
        EXPECT_EQ(stream >> 4 & 0x3FF, GetSym(hw.bytes[0].data(), 10, 0));
        EXPECT_EQ(stream >> 34 & 0x3FF, GetSym(hw.bytes[1].data(), 10, 0));
        EXPECT_EQ(stream >> 44 & 0x3FF, GetSym(hw.bytes[1].data(), 10, 1));
    }
}

TEST(PxCnvRawSegmentTest, DepthConvertersPlaceThePartsBackToBack)
{
    std::mt19937 rng(2);
    Parts hw(560, 3840);
    hw.Randomize(rng);
    // 4400 symbols of two bytes fill 8800 bytes; the eight bytes behind them show a write past the
    // end.
    std::vector<uint8_t> user16(8800 + 8, 0xEE);
    const PxCnvLines u16 = UserLine(user16.data());
    RawRxCnv16(0, hw.lines, &u16);
    EXPECT_EQ(GetSym(user16.data(), 16, 559), GetSym(hw.bytes[0].data(), 10, 559));
    EXPECT_EQ(GetSym(user16.data(), 16, 560), GetSym(hw.bytes[1].data(), 10, 0));
    EXPECT_EQ(GetSym(user16.data(), 16, 4399), GetSym(hw.bytes[1].data(), 10, 3839));
    EXPECT_EQ(user16[8800], 0xEE);

    // Transmit 8-bit: part 1 takes the symbols right after part 0's.
    std::vector<uint8_t> user8(4400);
    // The factor 7 makes neighbouring bytes differ, so a seam that is off by one symbol is
    // noticed: index 559 holds 73 and index 560 holds 80.
    for (size_t i = 0; i < user8.size(); ++i)
        user8[i] = uint8_t(i * 7);
    Parts out(560, 3840);
    const PxCnvLines u8 = UserLine(user8.data());
    RawTxCnv8(0, &u8, out.lines);
    EXPECT_EQ(GetSym(out.bytes[0].data(), 10, 559), uint32_t(user8[559]) << 2);
    EXPECT_EQ(GetSym(out.bytes[1].data(), 10, 0), uint32_t(user8[560]) << 2);
    EXPECT_EQ(GetSym(out.bytes[1].data(), 10, 3839), uint32_t(user8[4399]) << 2);
}

TEST(PxCnvRawSegmentTest, RoundTripsAtEveryOffset)
{
    std::mt19937 rng(3);
    for (int width : {10, 16, 8}) {
        for (int offset : {0, 2, 4, 6}) {
            if (width != 10 && offset != 0)
                continue;  // 8- and 16-bit symbols are byte aligned
            SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
            int bits = 0;
            const PxCnvRawSegmentFn rx = PxCnvSelectRawSegment(width == 10 ? 1 : width == 16 ? 2 : 0, true, bits);
            const PxCnvRawSegmentFn tx = PxCnvSelectRawSegment(width == 10 ? 1 : width == 16 ? 2 : 0, false, bits);
            ASSERT_EQ(bits, width);
            // 561 symbols are 5610 bits, which is not a whole number of bytes. At offset 0 part 1
            // therefore starts at bit 2 of a byte, unlike the 560-symbol split above.
            Parts hw(561, 3839), back(561, 3839);
            hw.Randomize(rng);
            // 0x3FF is replaced by 0x3FC here, a value that survives the way to eight bits and
            // back, so the final comparison can be exact.
            if (width == 8)  // the 8-bit stream keeps the upper eight bits only
                for (int p = 0; p < 2; ++p)
                    for (int k = 0; k < hw.lines[p].m_NumSymbols; ++k)
                        SetSym(hw.bytes[p].data(), 10, k, GetSym(hw.bytes[p].data(), 10, k) & ~3u);
            // The user line ends at an inaccessible page: nothing may reach past it.
            const size_t bytes = size_t((offset + int64_t(bits) * 4400 + 7) / 8);
            GuardedBuffer guard(bytes);
            uint8_t* line = guard.AtEnd(bytes);
            line[0] = 0x5A;
            const PxCnvLines u = UserLine(line);
            rx(offset, hw.lines, &u);
            // Has to be checked for each offset: 6 keeps 0x1A of 0x5A, while offset 0 gives an
            // empty mask and compares nothing.
            EXPECT_EQ(line[0] & ((1 << offset) - 1), 0x5A & ((1 << offset) - 1));
            tx(offset, &u, back.lines);
            for (int p = 0; p < 2; ++p)
                for (int k = 0; k < hw.lines[p].m_NumSymbols; ++k)
                    ASSERT_EQ(GetSym(back.bytes[p].data(), 10, k), GetSym(hw.bytes[p].data(), 10, k)) << p << " " << k;
        }
    }
}

} // namespace
