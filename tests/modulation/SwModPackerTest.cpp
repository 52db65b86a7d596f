// Device blocks of host modulation read back by the test's own unpacker: every format,
// its header, its component order and the quantiser's ties.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Modulation/SwModPacker.h"
#include "modulation/SwModUnpacker.h"

using namespace Kvapi;

namespace {

std::vector<int16_t> SwModRandomSamples(int count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<int16_t> s(2 * size_t(count));
    for (auto& v : s)
        v = static_cast<int16_t>(any(rng));
    // the extremes and the ties of every width
    const int16_t edges[] = {-32768, 32767, 0, 1, -1, 2, -2, 6, -6, 32, -32, 64, 96, -96, 0x7F80, -0x7F80};
    // The second condition matters for blocks of fewer than eight samples, which have no space for
    // all sixteen edge values.
    for (size_t k = 0; k < sizeof(edges) / sizeof(edges[0]) && k < s.size(); ++k)
        s[k] = edges[k];
    return s;
}

} // namespace

TEST(SwModPackerTest, EveryFormatReadsBackThroughTheUnpacker)
{
    SwModPacker packer;
    for (int code = 1; code <= 12; ++code) {
        SCOPED_TRACE(code);
        ASSERT_EQ(packer.Prepare(code), KVAPI_OK);
        SwModFormat f;
        ASSERT_TRUE(SwModPacker::FormatOf(code, f));
        const kvtest::SwModTestFormat t = kvtest::SwModTestFormatOf(code);
        ASSERT_EQ(f.m_BlockBytes, t.blockBytes);
        ASSERT_EQ(f.m_BlockSamples, t.blockSamples);
        // Header and samples must fill the block to the last bit, with two components of the
        // format's width for each sample.
        ASSERT_EQ(f.m_HeaderBytes * 8 + f.m_BlockSamples * f.m_Bits * 2, f.m_BlockBytes * 8);
        for (const bool timed : {false, true}) {
            // The seeds run from 78 to 89 untimed and from 178 to 189 timed, so no two blocks
            // share one.
            const std::vector<int16_t> s = SwModRandomSamples(f.m_BlockSamples, 77u + code + (timed ? 100 : 0));
            // The 8 spare bytes hold a known value, so a write that runs over the end shows up in
            // the first of them.
            std::vector<uint8_t> block(size_t(f.m_BlockBytes) + 8, 0xEE);
            ASSERT_EQ(packer.PackIqBlock(s.data(), block.data(), f.m_BlockSamples, code, timed, 987654321), KVAPI_OK);
            EXPECT_EQ(block[size_t(f.m_BlockBytes)], 0xEE) << "wrote past the block";
            const kvtest::SwModTestBlock b = kvtest::SwModTestUnpack(block.data(), code);
            EXPECT_TRUE(b.syncOk);
            // Only a 16-byte header carries these fields. The emission time is passed in both
            // rounds, but an untimed block must hold 0 there.
            if (t.header == 16) {
                EXPECT_EQ(b.count, uint32_t(f.m_BlockSamples));
                EXPECT_EQ(b.width, uint32_t(t.bits));
                EXPECT_EQ(b.timed, timed);
                EXPECT_EQ(b.emission, timed ? 987654321u : 0u);
                EXPECT_EQ(b.reserved, 0u);
            }
            // Stops after five wrong samples, so a format that is wrong throughout does not flood
            // the log.
            int bad = 0;
            for (int k = 0; k < f.m_BlockSamples && bad < 5; ++k) {
                const int wi = kvtest::SwModTestQuantize(s[2 * size_t(k)], t.bits);
                const int wq = kvtest::SwModTestQuantize(s[2 * size_t(k) + 1], t.bits);
                if (b.i[size_t(k)] != wi || b.q[size_t(k)] != wq) {
                    ADD_FAILURE() << "sample " << k << ": " << b.i[size_t(k)] << "," << b.q[size_t(k)]
                                  << " want " << wi << "," << wq;
                    ++bad;
                }
            }
        }
    }
}

TEST(SwModPackerTest, QuantiserTiesAndSaturation)
{
    std::vector<uint16_t> t(65536);
    // Dropping 2 bits leaves 14-bit codes, looked up by the sample's unsigned bit pattern. 6 / 4 =
    // 1.5 goes to 2, -1.5 to -2, which is 0x3FFE in 14 bits, and 0.5 to the even 0. 32767 / 4
    // would round to 8192 and is held at 8191, or 0x1FFF.
    ASSERT_EQ(SwModPacker::BuildQuantTable(t.data(), 2), KVAPI_OK);
    EXPECT_EQ(t[uint16_t(6)], 2);
    EXPECT_EQ(t[uint16_t(-6)], 0x3FFE);
    EXPECT_EQ(t[uint16_t(2)], 0);
    EXPECT_EQ(t[uint16_t(10)], 2);  // 2.5 goes to the even 2
    EXPECT_EQ(t[uint16_t(32767)], 0x1FFF);
    EXPECT_EQ(t[uint16_t(-32768)], 0x2000);
    EXPECT_EQ(SwModPacker::BuildQuantTable(t.data(), 13), KVAPI_E_INTERNAL);

    // Format 7: (0x7FFF, -0x8000) gives 0x7F and 0x80, Q0 in the top byte.
    SwModPacker packer;
    ASSERT_EQ(packer.Prepare(7), KVAPI_OK);
    // At 8 bits 0x7FFF would round up to 128, so it is held at 127, while -0x8000 is exactly -128.
    // The two values differ, so swapped components would be noticed.
    const int16_t s[4] = {0x7FFF, -0x8000, 0, 0};
    uint8_t out[16 + 4];
    ASSERT_EQ(packer.PackIqBlock(s, out, 2, 7, false, 0), KVAPI_OK);
    EXPECT_EQ(out[16 + 3], 0x80);  // bits 24..31: Q0
    EXPECT_EQ(out[16 + 2], 0x7F);  // bits 16..23: I0
}

TEST(SwModPackerTest, RefusesWhatTheFormatCannotPack)
{
    SwModPacker packer;
    std::vector<int16_t> s(64);
    std::vector<uint8_t> out(256);
    // Codes outside 1 to 12 come first, then counts the format cannot take. The last pair is the
    // negative of a count format 2 accepts, so its sign alone must rule it out.
    const struct { int code, count; } bad[] = {{0, 8}, {13, 8}, {-1, 8}, {2, 4}, {5, 12}, {3, 6}, {10, 2},
                                               {7, 3}, {12, 1}, {6, 2}, {2, -8}};
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::Message() << c.code << "/" << c.count);
        EXPECT_EQ(packer.PackIqBlock(s.data(), out.data(), c.count, c.code, false, 0), KVAPI_E_INVALID_ARG);
    }
    // Format 2 takes 8 samples where it refused 4. Prepare has not been called on this packer, so
    // the refusals above are not due to that.
    EXPECT_EQ(packer.PackIqBlock(s.data(), out.data(), 8, 2, false, 0), KVAPI_OK);
}
