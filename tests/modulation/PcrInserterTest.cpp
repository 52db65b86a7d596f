#include "Modulation/PcrInserter.h"

#include <gtest/gtest.h>

#include <array>

namespace Kvapi {
namespace {

int64_t PcrFromPacket(const uint8_t* p)
{
    const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1)
                         | (p[10] >> 7);
    const int ext = ((p[10] & 1) << 8) | p[11];
    return base * 300 + ext;
}

TEST(PcrInserterTest, IntervalAndValuesFollowThePacketCount)
{
    PcrInserter pcr;
    ASSERT_TRUE(pcr.Init(256, 10000000, 40));
    std::array<uint8_t, kTsPacketSize> out{};
    // 40 ms at 10 Mbit/s are 400000 bits: 265 packets of 1504 bits do not exceed them, 266 do.
    int calls = 0;
    while (!pcr.Insert(out.data(), 1))
        ASSERT_LT(++calls, 1000);
    EXPECT_EQ(calls + 1, 266);
    EXPECT_EQ(PcrFromPacket(out.data()), 266LL * 1504 * 27 / 10);
    EXPECT_EQ(out[0], 0x47);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x20);
    EXPECT_EQ(out[4], 0xB7);
    EXPECT_EQ(out[5], 0x10);
    EXPECT_EQ(out[10] & 0x7E, 0x7E);

    // Later PCRs: each one is the TS time of all packets so far, the PCR packets included.
    int64_t packets = 266;
    for (int k = 0; k < 5; ++k) {
        int n = 0;
        do {
            ++n;
            ASSERT_LT(n, 1000);
        } while (!pcr.Insert(out.data(), 1));
        packets += 1 + n;  // the previous PCR packet, then n input packets
        EXPECT_EQ(PcrFromPacket(out.data()), packets * 1504 * 27 / 10) << k;
        EXPECT_TRUE(n == 265 || n == 266) << n;
        EXPECT_EQ(out[3], 0x20) << "continuity counter stays 0";
    }
}

TEST(PcrInserterTest, InitRefusesAndPcrWraps)
{
    PcrInserter pcr;
    std::array<uint8_t, kTsPacketSize> out{};
    for (auto args : {std::array<int, 3>{-1, 1000000, 40}, {0x1FFF, 1000000, 40}, {100, 0, 40}, {100, -5, 40},
                      {100, 1000000, 0}}) {
        EXPECT_FALSE(pcr.Init(args[0], args[1], args[2]));
        EXPECT_FALSE(pcr.Insert(out.data(), 1000));
    }
    ASSERT_TRUE(pcr.Init(8190, 1, 1));
    EXPECT_EQ(out[0], 0);
    // 1 bit/s: each packet is 1504 s of TS time; the 33-bit base wraps after about 26.5 h.
    ASSERT_TRUE(pcr.Insert(out.data(), 64));
    const int64_t wrap = (int64_t(1) << 33) * 300;
    ASSERT_GT(64LL * 1504 * 27000000, wrap);
    EXPECT_EQ(pcr.Pcr(), 64LL * 1504 * 27000000 % wrap);
    EXPECT_EQ(PcrFromPacket(out.data()), pcr.Pcr());
    EXPECT_EQ(out[1], 0x1F);
    EXPECT_EQ(out[2], 0xFE);
    // Absurd counts saturate instead of overflowing.
    EXPECT_TRUE(pcr.Insert(out.data(), 0x7FFFFFFF));
    EXPECT_GE(pcr.Pcr(), 0);
    EXPECT_LT(pcr.Pcr(), wrap);
}

} // namespace
} // namespace Kvapi
