#include <gtest/gtest.h>

#include "IsdbtLinkUtil.h"

using namespace isdbt_test;

namespace {

struct LinkCase {
    const char* name;
    isdbt_layer_config config;
    Channel channel;
    double frames;
};

class IsdbtLoopbackTest : public ::testing::TestWithParam<LinkCase> {};

}  // namespace

TEST_P(IsdbtLoopbackTest, LayersComeBackWhole)
{
    const LinkCase& c = GetParam();
    std::vector<std::vector<uint8_t>> sent;
    Link one;
    one.sent = &sent;
    ASSERT_TRUE(one.Open(c.config, c.channel, 1));
    one.Run(c.frames);
    const auto counts = ExpectLayersWhole(one.received);
    const isdbt_demod_info info = one.Info();
    EXPECT_EQ(info.tmcc_locked, 1);
    EXPECT_EQ(info.mode, c.config.mode);
    EXPECT_EQ(info.guard_interval, c.config.guard_interval);
    EXPECT_EQ(info.partial_reception, c.config.partial_reception);
    for (int l = 0; l < 3; ++l) {
        const isdbt_layer_params& lp = c.config.layer[l];
        EXPECT_EQ(info.layers[l].segments, lp.segments) << l;
        if (!lp.segments)
            continue;
        EXPECT_EQ(info.layers[l].modulation, lp.modulation) << l;
        EXPECT_EQ(info.layers[l].code_rate, lp.code_rate) << l;
        EXPECT_EQ(info.layers[l].interleave, lp.interleave) << l;
        EXPECT_EQ(info.layer_stats[l].active, 1) << l;
        EXPECT_EQ(info.layer_stats[l].ts_locked, 1) << l;
        EXPECT_EQ(info.layer_stats[l].rs_uncorrectable[0], 0u) << l;
        EXPECT_GT(counts.count(l) ? counts.at(l) : 0, 0) << l;
    }
    ASSERT_FALSE(one.received.rates.empty());

    // the layer decoding on its own thread gives the same stream, some still in flight;
    // the modulator gives the same signal each time, so it is played again
    Link two;
    ASSERT_TRUE(two.Open(c.config, c.channel, 2));
    two.Play(sent);
    const size_t n = two.received.packets.size();
    EXPECT_LE(n, one.received.packets.size());
    EXPECT_GE(n + 1000, one.received.packets.size());
    for (size_t k = 0; k < n; ++k)
        ASSERT_EQ(two.received.packets[k], one.received.packets[k]) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, IsdbtLoopbackTest,
    ::testing::Values(
        LinkCase{"m3_g16_abc_offsets", Config(3, 1, 1, {{1, 1, 1, 2}, {7, 2, 2, 1}, {5, 3, 4, 1}}),
                 {26.0f, {}, 2.7f, 20.0f}, 4},
        LinkCase{"m3_g4_dqpsk_partial_echo", Config(3, 3, 1, {{1, 0, 0, 4}, {12, 3, 3, 3}}),
                 {24.0f, {Path(0, 0), Path(300, -10)}}, 7},
        LinkCase{"m2_g32_dqpsk_16qam", Config(2, 0, 0, {{3, 0, 1, 2}, {10, 2, 0, 0}}), {18.0f, {}}, 5},
        LinkCase{"m1_g8_a13", Config(1, 2, 0, {{13, 3, 1, 0}}), {22.0f, {}}, 12},
        LinkCase{"three_segments", Config(2, 1, 1, {{1, 1, 0, 1}, {2, 2, 1, 1}}, 2), {20.0f, {}}, 8},
        LinkCase{"one_segment", Config(3, 3, 0, {{1, 1, 1, 2}}, 1), {15.0f, {}}, 5}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Echoes late in the guard interval, a few dB above the Gaussian threshold: the window
// must move onto the middle of the paths within the first frame, and the channel
// estimate follow both. In mode 1 the pilot grid also reads the echo at 470 - 683
// samples, nearer the first path.
TEST(IsdbtEchoTest, EchoesLateInTheGuardDecode)
{
    struct EchoCase {
        int mode, guard, modulation, rate, delay;
        float echo_db, snr_db;
        double frames;
    };
    for (const EchoCase e : {EchoCase{3, 2, 3, 3, 900, -10.0f, 25.0f, 4}, EchoCase{3, 3, 2, 0, 1900, 0.0f, 18.0f, 4},
                             EchoCase{1, 3, 2, 0, 470, 0.0f, 18.0f, 8}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << e.mode << " guard " << e.guard << " delay " << e.delay);
        Link link;
        ASSERT_TRUE(link.Open(Config(e.mode, e.guard, 0, {{13, e.modulation, e.rate, 0}}),
                              {e.snr_db, {Path(0, 0), Path(e.delay, e.echo_db)}}, 1));
        link.Run(e.frames);
        const auto counts = ExpectLayersWhole(link.received);
        const isdbt_demod_info info = link.Info();
        EXPECT_EQ(info.layer_stats[0].ts_locked, 1);
        EXPECT_EQ(info.layer_stats[0].rs_uncorrectable[0], 0u);
        EXPECT_GT(counts.count(0) ? counts.at(0) : 0, 1000);
    }
}
// Sampling clocks 100 ppm apart either way with carrier offsets near the edge of the
// coarse search (three quarters of the spectrum's lower margin): each mode locks, decodes
// error-free and reads both offsets back.
TEST(IsdbtOffsetTest, ClockAndCarrierOffsetsAtTheEdgesLock)
{
    struct OffsetCase {
        int mode;
        float ppm, carriers;
        double frames;
    };
    for (const OffsetCase o : {OffsetCase{1, 100.0f, 235.4f, 8}, OffsetCase{3, -100.0f, -950.3f, 4}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << o.mode << " " << o.ppm << " ppm");
        Link link;
        ASSERT_TRUE(link.Open(Config(o.mode, 3, 0, {{13, 2, 0, 0}}), {18.0f, {}, o.carriers, o.ppm}, 1));
        link.Run(o.frames);
        const auto counts = ExpectLayersWhole(link.received);
        const isdbt_demod_info info = link.Info();
        EXPECT_EQ(info.layer_stats[0].ts_locked, 1);
        EXPECT_EQ(info.layer_stats[0].rs_uncorrectable[0], 0u);
        EXPECT_GT(counts.count(0) ? counts.at(0) : 0, 1000);
        EXPECT_NEAR(info.rate_offset, -o.ppm * 1e-6f, 3e-6f);
        const double carrier_hz = 512e6 / 63 / (1024 << o.mode);
        EXPECT_NEAR(info.freq_offset, o.carriers * carrier_hz, 0.1 * carrier_hz);
    }
}
