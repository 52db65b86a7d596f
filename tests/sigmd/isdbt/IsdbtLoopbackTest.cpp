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
    Link one;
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
}

INSTANTIATE_TEST_SUITE_P(
    Channels, IsdbtLoopbackTest,
    ::testing::Values(
        LinkCase{"m3_g16_abc", Config(3, 1, 1, {{1, 1, 1, 2}, {7, 2, 2, 1}, {5, 3, 4, 1}}), {26.0f, {}, 2.7f, 20.0f}, 4},
        LinkCase{"m1_g8_a13", Config(1, 2, 0, {{13, 3, 1, 0}}), {22.0f, {}}, 12}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });
