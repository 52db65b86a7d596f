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

// Runs the tool's rate test through the library to its first progress line (no input).
std::string RunRateTest(const RateTestOptions& options)
{
    std::ostringstream out;
    std::istringstream input("");
    NoTerminal terminal;
    LibraryRateTestRig rig;
    RateTest(rig, out, input, terminal).Run(options);
    return out.str();
}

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

    const std::string out = RunRateTest({5086200015, 3, 500});
    // 3 Gbit/s less three loads of 500 Mbit/s.
    EXPECT_NE(out.find(RateTest::ProgressLine(0.25, 1500000000)), std::string::npos) << out;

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

TEST(LibraryRateTestRigTest, MeasuresWhatTheLoadsLeaveOfTheBudget)
{
    // The loads start once the gauge runs, within its first read window, which must count
    // them: the gauge's estimate only ever falls, so a first window at the whole budget
    // would leave it one to three 50 Mbit/s steps below.
    const struct
    {
        int64_t loadMbps;
        int64_t rate;
    } cases[] = {{1000, 3000000000}, {500, 3500000000}, {3500, 500000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loadMbps);
        KvSim::SimHost host;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0);
        card.AddDmaTestPath(0, true);
        card.AddDmaTestPath(1, true);
        card.AddDmaAccumulator(true);
        card.SetDmaBudget(4000000000ull);
        const std::string out = RunRateTest({5086200015, 1, c.loadMbps});
        EXPECT_NE(out.find(RateTest::ProgressLine(0.25, c.rate)), std::string::npos) << out;
    }
}

} // namespace
