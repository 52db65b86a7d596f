/*
 * Checks the demodulator's settings and its two ways of starting over, without any real signal.
 * One test opens it with usual, extreme and refused parameters; another feeds noise and times the
 * state changes; the last drives the error correction alone with junk until it asks for a reset.
 * Noise and junk come from fixed seeds, so a run repeats exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/DvbtTestUtil.h"
#include "core/owned.h"
#include "vsb/atsc_dec.h"
#include "vsb/atsc_fec.h"

using dvbt_test::Demod;

namespace {

atsc_demod_params Params()
{
    atsc_demod_params p{};
    sigmd_demod_default_params(atsc_demodulator, &p);
    return p;
}

} // namespace

TEST(VsbDemodTest, EqualiserGeometryAndRefusals)
{
    struct Case {
        int ffe, dfe;
        int32_t n, reference, m;
    };
    // Both lengths are rounded up to a multiple of 8 and held within 16 to 256: 20 gives 24, 250
    // gives 256 and 3 gives 16. The reference tap is n - 16 for the long filters here and n / 2
    // for 16 and 24. The INT32 limits show that the rounding does not overflow.
    const Case cases[] = {{96, 24, 96, 80, 24}, {5, 3, 16, 8, 16}, {20, 10, 24, 12, 16},
                          {250, 300, 256, 240, 256}, {256, 256, 256, 240, 256}, {0, 0, 16, 8, 16},
                          {INT32_MAX, INT32_MAX, 256, 240, 256}, {INT32_MIN, INT32_MIN, 16, 8, 16}};
    for (const Case& c : cases) {
        auto p = Params();
        p.ffe_length = c.ffe;
        p.dfe_length = c.dfe;
        Demod d(sigmd_demod_open(atsc_demodulator, &p));
        ASSERT_TRUE(d);
        int32_t taps[3];
        atsc_demod_get_taps(d.get(), taps);
        EXPECT_EQ(taps[0], c.n) << c.ffe;
        EXPECT_EQ(taps[1], c.reference) << c.ffe;
        EXPECT_EQ(taps[2], c.m) << c.dfe;
    }
    struct Bad {
        int format, mode;
        float rate;
        int delay_ms;
    };
    // Each row spoils one value and keeps the rest usable: the sample format, a mode outside 0 to
    // 4, a rate too low or too high, a delay below zero or above 100000 ms.
    for (const Bad b : {Bad{SIGMD_SAMPLE_RS16, 0, 7174825.0f, 50}, Bad{SIGMD_SAMPLE_CF32, 5, 7174825.0f, 50},
                        Bad{SIGMD_SAMPLE_CF32, -1, 7174825.0f, 50}, Bad{SIGMD_SAMPLE_CF32, 0, 1000.0f, 50},
                        Bad{SIGMD_SAMPLE_CF32, 0, 2.0e9f, 50}, Bad{SIGMD_SAMPLE_CF32, 0, 7174825.0f, -1},
                        Bad{SIGMD_SAMPLE_CF32, 0, 7174825.0f, 100001}}) {
        auto p = Params();
        p.h.sample_format = b.format;
        p.vsb_mode = b.mode;
        p.h.sample_rate = b.rate;
        p.start_delay_ms = b.delay_ms;
        Demod d(sigmd_demod_open(atsc_demodulator, &p));
        EXPECT_FALSE(d) << b.format << " " << b.mode << " " << b.rate << " " << b.delay_ms;
    }
}

// Without a signal the segment search gives up after 390 wraps of its buffer and the
// demodulator starts again from the beginning.
TEST(VsbDemodTest, NoSignalResetsAfterTheSearchTimeOut)
{
    auto p = Params();
    p.start_delay_ms = 0;
    p.h.sample_rate = 10762237.762237763f;  // one sample per symbol
    Demod d(sigmd_demod_open(atsc_demodulator, &p));
    ASSERT_TRUE(d);
    std::vector<sigmd_cf32> noise(4096);
    uint32_t seed = 5;
    int64_t fed = 0, tracking_at = -1, reset_at = -1;
    // The cap on samples ends the loop if the reset never comes; the assertions below then fail
    // instead of the test hanging.
    while (reset_at < 0 && fed < 5000000) {
        for (auto& v : noise) {
            seed = seed * 1664525u + 1013904223u;
            v = {static_cast<float>(seed >> 20) / 2048.0f - 1.0f, static_cast<float>(seed >> 8 & 0xFFF) / 2048.0f - 1.0f};
        }
        sigmd_demod_write(d.get(), noise.data(), static_cast<int>(noise.size() * sizeof(sigmd_cf32)));
        fed += static_cast<int64_t>(noise.size());
        int32_t st[2];
        atsc_demod_get_state(d.get(), st);
        // The state is read once per block of 4096 samples, so both times can be late by up to one
        // block.
        if (st[0] == 3 && tracking_at < 0)
            tracking_at = fed;
        if (st[0] < 3 && tracking_at >= 0)
            reset_at = fed;
    }
    ASSERT_GT(tracking_at, 0);
    EXPECT_NEAR(static_cast<double>(tracking_at), 256.0 + 1000000.0, 4096 + 200);
    // chance segment patterns in the noise add field searches of 400 segments
    ASSERT_GT(reset_at, 0);
    // One sample per symbol makes a wrap 3332 samples, so the search lasts at least 390 * 3332 =
    // 1299480. A block is taken off because tracking_at may be late.
    EXPECT_GE(reset_at - tracking_at, 390 * 3332 - 4096);
}

// Uncorrectable blocks are delivered flagged; 199 in a row keep the chain running,
// the 200th asks for a reset.
TEST(VsbDemodTest, TwoHundredFailedBlocksAskForAReset)
{
    struct Count {
        int packets = 0, flagged = 0;
        static void OnPacket(void* opaque, int, const uint8_t*, int, int flag, const time_stamp*)
        {
            auto* c = static_cast<Count*>(opaque);
            ++c->packets;
            // The flag is summed, so flagged equals packets when each block came with a flag of 1.
            c->flagged += flag;
        }
    } count;
    sigmd::COwned<atsc_fec, &atsc_fec_end> fec(atsc_fec_init(312, &count, Count::OnPacket, nullptr));
    ASSERT_TRUE(fec);
    std::vector<uint8_t> junk(207);
    uint32_t seed = 9;
    auto segment = [&] {
        for (auto& b : junk) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        atsc_fec_segment(fec.get(), junk.data());
    };
    // Counts delivered packets and not segments fed, as the two need not match one for one. The
    // check after the loop shows that it stopped at exactly 199.
    while (count.packets < 199)
        segment();
    EXPECT_EQ(count.packets, 199);
    EXPECT_EQ(count.flagged, 199);
    EXPECT_EQ(atsc_fec_reset_requested(fec.get()), 0);
    segment();
    EXPECT_EQ(count.packets, 200);
    EXPECT_EQ(atsc_fec_reset_requested(fec.get()), 1);
    atsc_fec_counters c{};
    atsc_fec_get_counters(fec.get(), &c);
    EXPECT_EQ(c.rs_uncorrectable, 200);
    EXPECT_EQ(c.locked, 0);
    // The reset clears the request, which would otherwise stay raised, but leaves the totals for
    // the caller to read.
    atsc_fec_reset(fec.get());
    EXPECT_EQ(atsc_fec_reset_requested(fec.get()), 0);
    atsc_fec_get_counters(fec.get(), &c);
    EXPECT_EQ(c.rs_blocks, 200);  // the counters survive
}
