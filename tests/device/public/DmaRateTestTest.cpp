// The DMA test path of a port and the device's DMA accumulator on a simulated card.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "KvDevice.h"
#include "KvDmaRateAnalyzer.h"
#include "KvDmaRateTestChannel.h"
#include "SimCards.h"
#include "sim/SimAccuFifo.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"
#include "sim/SimStateBlock.h"

using namespace Kvapi;

namespace {

using SourceCmd = KvWire::FbCmd::CONSTSOURCE::Command;
using SinkCmd = KvWire::FbCmd::CONSTSINK::Command;

// Port 1 an input test path, port 2 an output one without burst FIFO, port 3 no DMA.
class DmaRateTest : public SimCardsTest
{
protected:
    // Simulated ports are indexed from 0 and the API's from 1, so index 0 here is port 1 in every
    // Attach below. The paths and the port configuration are in place before m_device attaches to
    // the card.
    void SetUp() override
    {
        AddCards({Card(77, 3)});
        m_in = m_cards[0]->AddDmaTestPath(0, true);
        m_out = m_cards[0]->AddDmaTestPath(1, false, "HDSDI", 0);
        m_cards[0]->SetIoConfig(2, "IODIR", {"DISABLED", "", -1, -1});
        ASSERT_EQ(m_device.AttachToSerial(77), KVAPI_OK);
    }

    // Takes the zero-based port index. A missing entry gives an empty string, so a comparison with
    // "FALSE" also fails when the setting does not exist at all.
    std::string IoValue(int port, const std::string& group) const
    {
        KvSim::SimIoConfigEntry e;
        return m_cards[0]->GetIoConfig(port, group, &e) ? e.m_value : "";
    }

    KvSim::SimDmaTestPath m_in{}, m_out{};
    KvDevice m_device;
};

// Each row breaks a rule that is checked no later than the ones still broken behind it. Rows three
// and four differ only in the exclusive flag: port 0 is wrong in both, but mode 1 without
// exclusive access is reported first.
TEST_F(DmaRateTest, ChannelAttachChecksInOrder)
{
    KvDevice detached;
    const struct
    {
        KvDevice* device;
        int port, mode;
        bool exclusive;
        KVAPI_RESULT want;
    } cases[] = {
        {nullptr, 1, 1, true, KVAPI_E_DEVICE},
        {&detached, 1, 1, true, KVAPI_E_DEVICE},
        {&m_device, 0, 1, false, KVAPI_E_INVALID_ARG},  // before the port
        {&m_device, 0, 1, true, KVAPI_E_NO_SUCH_PORT},
        {&m_device, 4, 0, false, KVAPI_E_NO_SUCH_PORT},
        {&m_device, 3, 1, true, KVAPI_E_CONFIG},
    };
    // Every row gets a fresh channel, because one that had attached by mistake would answer the
    // next row with KVAPI_E_ATTACHED.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " mode " << c.mode);
        KvDmaRateTestChannel channel;
        EXPECT_EQ(channel.Attach(c.device, c.port, c.mode, c.exclusive), c.want);
        EXPECT_EQ(channel.IsAttached(), KVAPI_E_NOT_ATTACHED);
        // A refused Attach must leave the channel as if it had never been called, so Start fails
        // on the missing attachment and not on the port.
        EXPECT_EQ(channel.Start(), KVAPI_E_NOT_ATTACHED);
    }
    EXPECT_EQ(IoValue(2, "DMATESTMODE"), "FALSE") << "a refused port is left out of test mode";

    KvDmaRateTestChannel channel;
    ASSERT_EQ(channel.Attach(&m_device, 1, 1, true), KVAPI_OK);
    EXPECT_EQ(channel.Function().m_Port, 1);
    // The device is null, port 9 does not exist and mode 1 lacks exclusive access, yet the
    // existing attachment decides the result.
    EXPECT_EQ(channel.Attach(nullptr, 9, 1, false), KVAPI_E_ATTACHED) << "before any other check";
}

// One channel has mode 0 without exclusive access, the other mode 1 with it. The refusals of the
// first come from its missing rights, those of the second from being idle or started.
TEST_F(DmaRateTest, ChannelPreconditions)
{
    KvDmaRateTestChannel plain, test;
    ASSERT_EQ(plain.Attach(&m_device, 1, 0, false), KVAPI_OK);
    EXPECT_EQ(IoValue(0, "DMATESTMODE"), "FALSE") << "no test access asked";
    // The plain channel lets go of port 1 before the test channel takes it exclusively, then moves
    // to port 2 so that both stay attached during the steps.
    ASSERT_EQ(plain.Detach(), KVAPI_OK);
    ASSERT_EQ(test.Attach(&m_device, 1, 1, true), KVAPI_OK);
    ASSERT_EQ(plain.Attach(&m_device, 2, 0, false), KVAPI_OK);

    // The counters go only to a call that is expected to be refused, and the test does not read
    // them afterwards.
    int64_t a, b, c, d;
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
    } steps[] = {
        {"no test access", [&] { return plain.SetTestRate(1); }, KVAPI_E_EXCL_ACCESS_REQD},
        {"not exclusive", [&] { return plain.ClearFlags(); }, KVAPI_E_EXCL_ACCESS_REQD},
        {"not exclusive", [&] { return plain.ControlDma(); }, KVAPI_E_EXCL_ACCESS_REQD},
        {"no test access", [&] { return plain.Start(); }, KVAPI_E_EXCL_ACCESS_REQD},
        {"stop idle", [&] { return test.Stop(); }, KVAPI_E_IDLE},
        {"trigger idle", [&] { return test.TriggerEndpoint(); }, KVAPI_E_IDLE},
        {"counters idle", [&] { return test.GetDmaCounters(a, b, c, d); }, KVAPI_E_IDLE},
        {"mode", [&] { return test.SetTestMode(5); }, KVAPI_OK},
        {"start", [&] { return test.Start(); }, KVAPI_OK},
        {"start again", [&] { return test.Start(); }, KVAPI_E_BUSY},
        {"mode while started", [&] { return test.SetTestMode(6); }, KVAPI_E_BUSY},
        {"rate while started", [&] { return test.SetTestRate(400000000); }, KVAPI_OK},
        {"trigger", [&] { return test.TriggerEndpoint(); }, KVAPI_OK},
        {"stop", [&] { return test.Stop(); }, KVAPI_OK},
        {"stop again", [&] { return test.Stop(); }, KVAPI_E_IDLE},
    };
    // The rows share the two channels and must run in table order: "start again" is busy only
    // because "start" succeeded, and "stop again" is idle only because of the stop before it.
    for (const auto& s : steps)
        EXPECT_EQ(s.call(), s.want) << s.what;

    // The calls reached the input port's source with their values.
    EXPECT_EQ(m_in.m_source->Calls(SourceCmd::SetParam9), 1);
    // 400000000 is 0x17D78400, so a 64-bit little-endian argument holds 00 84 D7 17 and four zero
    // bytes. The rate was set while the path was started, which is allowed, unlike a change of
    // mode.
    EXPECT_EQ(m_in.m_source->LastArguments(SourceCmd::SetParam7), (std::vector<uint8_t>{0, 0x84, 0xD7, 0x17, 0, 0, 0, 0}));
    EXPECT_EQ(m_in.m_source->Calls(SourceCmd::Command10), 1);
    EXPECT_EQ(m_in.m_source->Calls(SourceCmd::Command11), 1);
    // The plain channel sits on port 2, so this sink would show a refused call that got through to
    // the hardware.
    EXPECT_EQ(m_out.m_sink->Calls(SinkCmd::SetParam10), 0);
}

// The channel lives in an inner scope and is never stopped or detached by hand, so the checks
// after the scope see what its destructor alone has cleaned up.
TEST_F(DmaRateTest, ChannelRunsThePathAndDetachLeavesNothing)
{
    {
        KvDmaRateTestChannel channel;
        ASSERT_EQ(channel.Attach(&m_device, 1, 1, true), KVAPI_OK);
        EXPECT_EQ(IoValue(0, "DMATESTMODE"), "TRUE");
        // Another open device (another driver file) finds the blocks held.
        KvDevice second;
        // The second device is attached to the same card and succeeds. Only the channel on it is
        // refused, since exclusivity belongs to the blocks of the path and not to the card.
        ASSERT_EQ(second.AttachToSerial(77), KVAPI_OK);
        KvDmaRateTestChannel other;
        EXPECT_EQ(other.Attach(&second, 1, 1, true), KVAPI_E_IN_USE);
        ASSERT_EQ(channel.Start(), KVAPI_OK);
        EXPECT_EQ(m_in.m_cdmac->DmaMode(), 2);
        // Running loads are keyed by the zero-based index, so 0 stands for port 1.
        EXPECT_EQ(m_cards[0]->RunningDmaLoads().count(0), 1u);
        // Destroyed while running.
    }
    EXPECT_EQ(IoValue(0, "DMATESTMODE"), "FALSE");
    EXPECT_EQ(IoValue(0, "IODIR"), "INPUT");
    EXPECT_TRUE(m_cards[0]->RunningDmaLoads().empty());
    EXPECT_EQ(m_in.m_cdmac->RingAddress(), nullptr) << "the ring is given back";
    KvDmaRateTestChannel again;
    EXPECT_EQ(again.Attach(&m_device, 1, 1, true), KVAPI_OK) << "exclusive access was released";
}

// Port 1 has a burst FIFO and port 2 has none, so the same two calls must take their numbers from
// different blocks.
TEST_F(DmaRateTest, FifoStatusWithAndWithoutBurstFifo)
{
    KvDmaRateTestChannel in, out;
    ASSERT_EQ(in.Attach(&m_device, 1, 1, true), KVAPI_OK);
    ASSERT_EQ(out.Attach(&m_device, 2, 1, true), KVAPI_OK);
    int size = 0;
    ASSERT_EQ(in.GetFifoSize(size), KVAPI_OK);
    EXPECT_EQ(size, 64 * 1024) << "the burst FIFO's";
    int a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(in.GetFifoStatus(a, b, c, d), KVAPI_OK);
    EXPECT_EQ(c, 64 * 1024) << "the burst FIFO's third status word";

    ASSERT_EQ(out.GetFifoSize(size), KVAPI_OK);
    // The expected size comes from a default simulator configuration, so the test follows that
    // default if it changes.
    EXPECT_EQ(size, int(KvSim::SimCdmacConfig{}.m_fifoSize)) << "without burst FIFO the DMA FIFO's";
    ASSERT_EQ(out.GetFifoStatus(a, b, c, d), KVAPI_OK);
    // The sum of the first two values is checked rather than each one, so the test does not depend
    // on how they split the FIFO size.
    EXPECT_EQ(a + b, size);
    EXPECT_EQ(d, size);
}

TEST_F(DmaRateTest, CountersMapping)
{
    KvDmaRateTestChannel in;
    ASSERT_EQ(in.Attach(&m_device, 1, 1, true), KVAPI_OK);
    // The counters can be read only after Start; an idle channel answers KVAPI_E_IDLE.
    ASSERT_EQ(in.Start(), KVAPI_OK);
    // The controller answers c0..c3 = 1, 2, 3 and a c3 with bits above the low 32.
    m_host.AddFault({.m_code = KvSim::SimCdmac::Code, .m_mutateReply = [](uint8_t* reply, size_t size) {
                         // Only a reply of four 64-bit counters is replaced. Controller replies of
                         // other sizes pass through unchanged.
                         if (size != 32)
                             return;
                         const uint64_t c[4] = {1, 2, 3, 0x100000005ull};
                         std::memcpy(reply, c, sizeof c);
                     }, .m_times = -1});
    int64_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(in.GetDmaCounters(a, b, c, d), KVAPI_OK);
    // The output order is not the reply order: the third counter comes out first, followed by the
    // first and the second. Three different values make a swap visible.
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    // Low 32 bits of c3 x 20 x the controller's property word 2.
    EXPECT_EQ(d, 5 * 20 * int64_t(KvSim::SimCdmacConfig{}.m_reserveBits));
}

TEST_F(DmaRateTest, OutputStartWaitsBoundedForItsFifo)
{
    KvDmaRateTestChannel out;
    ASSERT_EQ(out.Attach(&m_device, 2, 1, true), KVAPI_OK);
    // The controller is paused: the FIFO never fills and Start goes on after its polls.
    m_out.m_cdmac->Pause(true);
    // A steady clock is used so that a change of the system time cannot upset the limit.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(out.Start(), KVAPI_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The last mode sent is 2 as a little-endian 32-bit value, so the sink was set to run although
    // the FIFO stayed empty.
    EXPECT_EQ(m_out.m_sink->LastArguments(SinkCmd::SetOperationalMode), (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(m_out.m_sink->Calls(SinkCmd::SetOperationalMode), 3) << "idle at attach, standby, run";
}

// EnterUse and LeaveUse bracket a call on the implementation. The test holds one open by hand to
// show that Detach gives up after a while, whereas the destructor does not return before the call
// has left.
TEST_F(DmaRateTest, DetachWaitsForCallsInFlight)
{
    auto channel = std::make_unique<KvDmaRateTestChannel>();
    ASSERT_EQ(channel->Attach(&m_device, 1, 1, true), KVAPI_OK);
    ASSERT_EQ(channel->EnterUse(), KVAPI_OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(channel->Detach(), KVAPI_E_TIMEOUT);
    // The lower bound proves that Detach really waited and did not refuse at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(channel->IsAttached(), KVAPI_OK) << "the implementation is kept";

    // Destroying it waits until the call has left.
    std::atomic<bool> left{false};
    // The thread needs its own raw pointer, because reset() clears the unique_ptr before it runs
    // the destructor.
    KvDmaRateTestChannel* inFlight = channel.get();
    std::thread caller([&left, inFlight] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // The flag is set before LeaveUse. A destructor that waits for the call can therefore
        // return only when the flag is already true, while one that does not wait would find it
        // false.
        left = true;
        inFlight->LeaveUse();
    });
    channel.reset();
    EXPECT_TRUE(left);
    // The join must come before the end of the test, as the thread holds a reference to the local
    // flag.
    caller.join();
    EXPECT_EQ(IoValue(0, "DMATESTMODE"), "FALSE");
}

TEST_F(DmaRateTest, AnalyzerSelectsPortsByOrdinal)
{
    const KvSim::SimDmaAccumulator accu = m_cards[0]->AddDmaAccumulator(true);
    // Port 2 loses its DMA capabilities: port 3 is the second DMA port.
    m_cards[0]->SetProperty("CAP_INPUT", 1, 0);
    m_cards[0]->SetProperty("CAP_OUTPUT", 1, 0);
    m_cards[0]->SetProperty("CAP_INPUT", 2, 1);
    // A new device is attached after the capabilities have changed; m_device was attached in
    // SetUp, while port 2 still had DMA.
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(77), KVAPI_OK);

    KvDmaRateAnalyzer analyzer;
    EXPECT_EQ(analyzer.Attach(nullptr), KVAPI_E_DEVICE);
    ASSERT_EQ(analyzer.Attach(&device), KVAPI_OK);
    EXPECT_EQ(analyzer.Attach(nullptr), KVAPI_E_ATTACHED);
    // Port 3 maps to path 1, since port 2 no longer counts, and port 1 to path 0. Selecting port 0
    // after that has to move the switch back to path 1, so the last row is not passed by a call
    // that does nothing.
    for (auto [port, input] : {std::pair{3, 1}, std::pair{1, 0}, std::pair{0, 1}}) {
        ASSERT_EQ(analyzer.SelectPort(port), KVAPI_OK);
        EXPECT_EQ(m_cards[0]->WatchedDmaPath(), input) << "port " << port;
    }
    EXPECT_EQ(accu.m_switch->LastArguments(KvWire::FbCmd::SWITCH::SetOperationalMode), (std::vector<uint8_t>{2, 0, 0, 0}));
    ASSERT_EQ(analyzer.Detach(), KVAPI_OK);
    // Detach must put the switch back to mode 0 from the mode 2 it had during use.
    EXPECT_EQ(accu.m_switch->LastArguments(KvWire::FbCmd::SWITCH::SetOperationalMode), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(analyzer.Arm(), KVAPI_E_NOT_ATTACHED);
}

// Without a switch the accumulator cannot be moved between paths, so port 1 is accepted and port 2
// is refused as not supported.
TEST_F(DmaRateTest, AnalyzerWithoutSwitchAndItsReads)
{
    const KvSim::SimDmaAccumulator accu = m_cards[0]->AddDmaAccumulator(false, 512);
    KvDmaRateAnalyzer analyzer;
    ASSERT_EQ(analyzer.Attach(&m_device), KVAPI_OK);
    EXPECT_EQ(analyzer.SelectPort(1), KVAPI_OK);
    EXPECT_EQ(analyzer.SelectPort(2), KVAPI_E_NOT_SUPPORTED);

    int value = 0;
    ASSERT_EQ(analyzer.SetSamplePeriod(2500), KVAPI_OK);
    ASSERT_EQ(analyzer.GetSamplePeriod(value), KVAPI_OK);
    EXPECT_EQ(value, 2500);
    ASSERT_EQ(analyzer.GetMaxSamples(value), KVAPI_OK);
    EXPECT_EQ(value, 512);

    accu.m_fifo->Push({10, -3, 7});
    bool flag = true;
    ASSERT_EQ(analyzer.GetSampleCount(value, flag), KVAPI_OK);
    EXPECT_EQ(value, 3);
    // The 99 is there to show that a refused read empties the vector instead of leaving old
    // samples in it.
    std::vector<int32_t> samples{99};
    // Three samples are waiting and the limit is 2, so the read is refused as a whole. It takes
    // nothing out of the FIFO, as the next call still gets all three.
    EXPECT_EQ(analyzer.ReadSamples(samples, 2), KVAPI_E_OUTBUF_TOO_SMALL);
    EXPECT_TRUE(samples.empty());
    ASSERT_EQ(analyzer.ReadSamples(samples, 3), KVAPI_OK);
    EXPECT_EQ(samples, (std::vector<int32_t>{10, -3, 7}));

    KvDevice otherDevice;
    ASSERT_EQ(otherDevice.AttachToSerial(77), KVAPI_OK);
    KvDmaRateAnalyzer second;
    EXPECT_EQ(second.Attach(&otherDevice), KVAPI_E_IN_USE) << "one analyzer holds the accumulator";
}

} // namespace
