#include <gtest/gtest.h>

#include "IsdbtLinkUtil.h"

using namespace isdbt_test;

namespace {

// Three segments, mode 2: partial QPSK A, 16-QAM B, both time-interleaved.
isdbt_layer_config ThreeSegments()
{
    return Config(2, 1, 1, {{1, 1, 0, 1}, {2, 2, 1, 1}}, 2);
}

}  // namespace

TEST(IsdbtThreadsTest, LayerThreadGivesTheSameStream)
{
    // The modulator gives the same signal each time: the second receiver is played the
    // first one's writes again.
    std::vector<std::vector<uint8_t>> sent;
    Link one, two;
    one.sent = &sent;
    ASSERT_TRUE(one.Open(ThreeSegments(), {25.0f, {}}, 1));
    ASSERT_TRUE(two.Open(ThreeSegments(), {25.0f, {}}, 2));
    one.Run(6);
    two.Play(sent);
    ExpectLayersWhole(two.received);
    // statistics read while the layer thread decodes
    const isdbt_demod_info info = two.Info();
    EXPECT_EQ(info.layer_stats[1].active, 1);
    const size_t n = two.received.packets.size();
    ASSERT_GT(n, 200u);
    EXPECT_LE(n, one.received.packets.size());
    for (size_t k = 0; k < n; ++k)
        ASSERT_EQ(two.received.packets[k], one.received.packets[k]) << k;
}

TEST(IsdbtThreadsTest, OutputClosedAndInstanceClosedWhileDecoding)
{
    Link link;
    ASSERT_TRUE(link.Open(ThreeSegments(), {25.0f, {}}, 2));
    link.Run(4);
    ASSERT_FALSE(link.received.packets.empty());
    void* output = link.demod.get();  // the instance is the output's handle
    sigmd_demod_plp_close(link.demod.get(), output);
    const size_t closed = link.received.packets.size();
    link.Run(5);
    EXPECT_EQ(link.received.packets.size(), closed);  // nothing once the output is closed
    EXPECT_EQ(link.Info().layer_stats[0].active, 0);
    // opened again: the next TMCC word starts the layers, then the instance closes
    // while its layer thread runs
    ASSERT_TRUE(sigmd_demod_plp_open(link.demod.get(), 7, 0, 0));
    link.Run(8);
    EXPECT_GT(link.received.packets.size(), closed);
    link.demod.reset();
}
