/*
 * Checks a CRC engine of selectable width against known check values and against SerialCrc, a
 * bit-by-bit reference. Byte-wise and bit-wise entry points are run on the same data and must
 * agree wherever the length is a whole number of bytes. The starting register is passed in by the
 * caller and the result comes back as the bare register, so the tests can use arbitrary starting
 * values. The last test covers the engine that threads share.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "fec/crc.h"

using namespace fectest;

namespace {

using CrcPtr = sigmd::COwned<crc_engine, &crc_end>;

// One bit at a time, straight from the definition.
uint32_t SerialCrc(uint32_t poly, int width, const uint8_t* data, int bits, uint32_t reg)
{
    const uint32_t top = 1u << (width - 1);
    // Shifting a 32-bit one by 32 is undefined, so the full width has its own case.
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    for (int i = 0; i < bits; ++i) {
        // Data enters most significant bit first; the polynomial is applied when the outgoing
        // register bit and the data bit differ.
        const bool fb = ((reg & top) != 0) != (GetBit(data, i) != 0);
        reg = (reg << 1) & mask;
        if (fb)
            reg ^= poly & mask;
    }
    return reg;
}

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

} // namespace

TEST(CrcTest, RefusesWidthsOutside2To32)
{
    EXPECT_EQ(CrcPtr(crc_init(0x3, 1)), nullptr);
    EXPECT_EQ(CrcPtr(crc_init(0x3, 33)), nullptr);
    EXPECT_EQ(CrcPtr(crc_init(0x3, 0)), nullptr);
}

TEST(CrcTest, CheckValues)
{
    // Several polynomials include the top term, such as 0x1D5 for width 8, where bit 8 lies
    // outside the register. At width 32 that term would not fit in the argument.
    const struct { uint32_t poly; int width; uint32_t init; uint32_t want; } cases[] = {
        {0x1D5, 8, 0, 0xBC},
        {0x1D5, 8, 0xFF, 0x7C},
        {0x11021, 16, 0xFFFF, 0x29B1},
        {0x11021, 16, 0, 0x31C3},
        {0x04C11DB7, 32, 0xFFFFFFFF, 0x0376E6E7},
        {0x00210801, 32, 0, 0xE4804F33},
        {0x00210801, 32, 0xFFFFFFFF, 0x13AC99F0},
        {0x13, 4, 0, 0xE},
        {0x180F, 12, 0, 0xF5B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "poly 0x" << c.poly << " init 0x" << c.init);
        CrcPtr e(crc_init(c.poly, c.width));
        ASSERT_TRUE(e);
        EXPECT_EQ(crc_calc(e.get(), kCheck, 9, c.init), c.want);
        EXPECT_EQ(crc_calc_bits(e.get(), kCheck, 72, c.init), c.want);
    }
}

TEST(CrcTest, PartialByteUsesItsTopBits)
{
    CrcPtr e(crc_init(0x1D5, 8));
    ASSERT_TRUE(e);
    const uint8_t b = 0x31;  // top three bits 001
    // From a zero register the two leading 0 bits change nothing, and the final 1 feeds back the
    // polynomial's low byte, 0xD5.
    EXPECT_EQ(crc_calc_bits(e.get(), &b, 3, 0), 0xD5u);
    // From 0xFF the register goes 0x2B, 0x56, 0x79: feedback on the first bit, none on the second,
    // and again on the third.
    EXPECT_EQ(crc_calc_bits(e.get(), &b, 3, 0xFF), 0x79u);
}

TEST(CrcTest, MatchesSerialDefinitionForAnyWidthLengthAndAlignment)
{
    std::mt19937 rng(11);
    auto buf = RandomBytes(rng, 80);
    for (int width : {2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32}) {
        const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
        // Setting bit 0 keeps the constant term of the random polynomial.
        const uint32_t poly = (rng() & mask) | 1;
        CrcPtr e(crc_init(poly, width));
        ASSERT_TRUE(e);
        for (int offset = 0; offset < 4; ++offset) {
            for (int bits : {0, 1, 7, 8, 9, 31, 32, 33, 61, 64, 72, 255, 512}) {
                SCOPED_TRACE(testing::Message() << "width " << width << " offset " << offset << " bits " << bits);
                const uint32_t init = rng() & mask;
                // The furthest read is offset 3 plus 64 bytes, inside the 80-byte buffer.
                const uint8_t* p = buf.data() + offset;
                const uint32_t want = SerialCrc(poly, width, p, bits, init);
                EXPECT_EQ(crc_calc_bits(e.get(), p, bits, init), want);
                if (bits % 8 == 0) {
                    EXPECT_EQ(crc_calc(e.get(), p, bits / 8, init), want);
                }
            }
        }
    }
}

// Lengths of 0 and below leave the register as it was, for the narrow and the
// wide engines alike, and read nothing.
TEST(CrcTest, LengthsUpToZeroLeaveTheRegister)
{
    for (int width : {5, 8, 16, 32}) {
        SCOPED_TRACE(width);
        sigmd::COwned<crc_engine, &crc_end> e{crc_init(0x04C11DB7, width)};
        ASSERT_TRUE(e);
        // The start value must fit the register, since it is expected back unchanged; for width 5
        // it is 0x0F.
        const uint32_t init = 0x89ABCDEFu & (width == 32 ? 0xFFFFFFFFu : (1u << width) - 1);
        // Values next to INT_MIN overflow if a loop subtracts its step before testing the length.
        // The null pointer makes a stray read show up.
        for (int length : {0, -1, -4, -5, INT_MIN + 3, INT_MIN}) {
            EXPECT_EQ(crc_calc(e.get(), nullptr, length, init), init) << length;
            EXPECT_EQ(crc_calc_bits(e.get(), nullptr, length, init), init) << length;
        }
    }
}

TEST(CrcTest, SharedCrc8EngineIsCreatedOnce)
{
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed, and the joins come before the
    // elements are read.
    std::vector<crc_engine*> seen(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&seen, i] {
            dvbs2_crc8_once();
            seen[i] = dvbs2_crc8_engine;
        });
    for (auto& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(crc_calc(dvbs2_crc8_engine, kCheck, 9, 0), 0xBCu);
}
