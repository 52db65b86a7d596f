/*
 * Checks that pack_cells_bits turns b planes of n bytes into 8n cells of b bits, plane 0 giving a
 * cell's first bit, against a one-bit-at-a-time loop and small worked cases.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mod/pack_cells.h"

TEST(PackCellsTest, MatchesABitLoopForEveryWidth)
{
    std::mt19937 gen(8);
    for (int b : {2, 4, 6, 8, 10, 12}) {
        for (int n : {0, 1, 3, 37}) {
            SCOPED_TRACE(testing::Message() << "b " << b << " n " << n);
            std::vector<uint8_t> planes(static_cast<size_t>(b) * n);
            for (auto& v : planes)
                v = static_cast<uint8_t>(gen());
            // want starts at zero because the loop only ORs bits in.
            std::vector<uint8_t> want(static_cast<size_t>(b) * n + 1, 0), got(want.size(), 0xA5);
            int pos = 0;
            for (int c = 0; c < 8 * n; ++c)
                for (int k = 0; k < b; ++k, ++pos)
                    if ((planes[k * n + c / 8] >> (7 - c % 8)) & 1)
                        want[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
            want.back() = 0xA5;  // nothing written beyond b n bytes
            pack_cells_bits(got.data(), planes.data(), b, n);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(PackCellsTest, Examples)
{
    const uint8_t two[2] = {0xF0, 0x0F};
    uint8_t out[4] = {};
    // Cells 0-3 read 1,0 and cells 4-7 read 0,1, giving 10101010 and then 01010101.
    pack_cells_bits(out, two, 2, 1);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0x55);
    const uint8_t four[4] = {0x80, 0, 0, 0x01};
    pack_cells_bits(out, four, 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x01}));
    uint8_t untouched[2] = {7, 7};
    // An odd b must leave the output as it was.
    pack_cells_bits(untouched, two, 3, 1);
    EXPECT_EQ(untouched[0], 7);
}
