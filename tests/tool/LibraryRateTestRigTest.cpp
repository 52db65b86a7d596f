// The rate test through the device library on a simulated card with four DMA test paths.
#include <gtest/gtest.h>

#include <sstream>

#include "KvDevice.h"
#include "KvDmaRateAnalyzer.h"
#include "KvDmaRateTestChannel.h"
#include "LibraryRateTestRig.h"
#include "RateTest.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Lanthor;

namespace {

class NoTerminal : public ITerminal
{
public:
    void SetEcho(bool) override {}
};

TEST(LibraryRateTestRigTest, MeasuresAndLeavesTheCardAsFound)
{
    KvSim::SimHost host;
    KvSim::SimPcieCardConfig config;
    config.m_portCount = 4;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, config);
    std::vector<KvSim::SimDmaTestPath> paths;
    for (int port = 0; port < 4; ++port)
        paths.push_back(card.AddDmaTestPath(port, port != 1));
    card.AddDmaAccumulator(true);
    card.SetDmaBudget(3000000000ull);

    std::ostringstream out;
    std::istringstream input("");
    NoTerminal terminal;
    {
        LibraryRateTestRig rig;
        RateTest(rig, out, input, terminal).Run({5086200015, 3, 500});
    }
    // 3 Gbit/s less three loads of 500 Mbit/s. The gauge starts before the loads: its
    // search from the first, unloaded estimate ends up to two 50 Mbit/s steps below.
    bool shown = false;
    for (int64_t rate : {1400000000, 1450000000, 1500000000})
        shown = shown || out.str().find(RateTest::ProgressLine(0.25, rate)) != std::string::npos;
    EXPECT_TRUE(shown) << out.str();

    for (int port = 0; port < 4; ++port) {
        SCOPED_TRACE(port);
        KvSim::SimIoConfigEntry e;
        ASSERT_TRUE(card.GetIoConfig(port, "IODIR", &e));
        EXPECT_EQ(e.m_value, port != 1 ? "INPUT" : "OUTPUT") << "the direction is put back";
        ASSERT_TRUE(card.GetIoConfig(port, "DMATESTMODE", &e));
        EXPECT_EQ(e.m_value, "FALSE");
        EXPECT_EQ(paths[size_t(port)].m_cdmac->RingAddress(), nullptr) << "no DMA buffer held";
        EXPECT_EQ(paths[size_t(port)].m_cdmac->Mode(), 0) << "the controller is idle";
    }
    EXPECT_TRUE(card.RunningDmaLoads().empty()) << "every endpoint idle";

    // Nothing is held: another process's objects take every block again.
    Kvapi::KvDevice device;
    ASSERT_EQ(device.AttachToSerial(5086200015), KVAPI_OK);
    Kvapi::KvDmaRateAnalyzer analyzer;
    EXPECT_EQ(analyzer.Attach(&device), KVAPI_OK);
    for (int port = 1; port <= 4; ++port) {
        Kvapi::KvDmaRateTestChannel channel;
        EXPECT_EQ(channel.Attach(&device, port, 1, true), KVAPI_OK) << "port " << port;
    }
}

} // namespace
