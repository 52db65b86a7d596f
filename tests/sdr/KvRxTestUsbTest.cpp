// The USB receive test stream on a simulated port in test mode: attach checks, the batches
// of attach, start, stop and detach, the phase increment and its limit, the incrementing
// pattern read raw, reset modes, the stream flag and the overflow counter.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "KvDevice.h"
#include "KvRxTestUsb.h"
#include "bb2/Bb2DeviceFixture.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdrRxFirmware.h"

using namespace Kvapi;
using KvSim::SimFault;
using KvSim::SimSdrRxFirmware;

namespace {

using RxTestLog = std::vector<std::string>;

// Expected log lines that put the blocks into one mode, in the order given. The tests compare
// whole logs, so the order of the blocks is checked too.
RxTestLog RxTestModes(const std::vector<std::string>& blocks, const std::string& mode)
{
    RxTestLog out;
    for (const std::string& b : blocks)
        out.push_back("W " + b + " Control.OperationalMode " + mode);
    return out;
}

// Puts the word together lowest byte first, whatever the byte order of the host. The caller keeps
// at + 3 inside the vector, as the index is not checked.
uint32_t RxTestLe32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// Members are destroyed in reverse order, so m_test goes before the device it attaches to and the
// firmware model behind it.
class KvRxTestUsbTest : public Bb2DeviceTest
{
protected:
    // The port goes into the description before the node receives it, and both come before the
    // attach. The FIFO name is kept so that expected logs can be built for either name. The ASSERT
    // macros return from the enclosing function, which is why this helper returns void.
    void Build(const std::string& fifoName = "IqBurstFifo")
    {
        m_fifo = fifoName;
        KvSim::SimSdrRxPortOptions options;
        options.m_fifoName = fifoName;
        m_port = KvSim::SimAddSdrRxPort(m_desc, "Port1", 1, options);
        m_desc.SetVpdLayout(0, 256, 256, 256, 512);
        m_node.SetDescription(m_desc);
        m_fw = std::make_unique<SimSdrRxFirmware>(m_node, m_desc, m_port);
        ASSERT_EQ(m_device.AttachToType(m_node.Config().m_typeNumber, 0), KVAPI_OK);
        ASSERT_TRUE(m_device.IsBb2Device());
    }

    KVAPI_RESULT AttachTest(const std::string& function = "IqDemodRxUsb")
    {
        return m_test.Attach(m_device, m_port.m_port, function);
    }

    // The rate goes first: a start without one is refused with KVAPI_E_INVALID_PARS, and SetRate
    // answers KVAPI_E_NOT_IDLE once the stream runs.
    void StartAt(int64_t rate)
    {
        ASSERT_EQ(m_test.SetRate(rate), KVAPI_OK);
        ASSERT_EQ(m_test.SetRxControl(1), KVAPI_OK);
    }

    // Asks the simulated node, not m_test, so a claim left behind by a failed attach or a detach
    // shows up.
    bool Claimed() const { return m_node.ExclusiveHolder(m_port.m_function) != nullptr; }

    std::string m_fifo;
    KvSim::SimSdrRxPort m_port;
    std::unique_ptr<SimSdrRxFirmware> m_fw;
    KvDevice m_device;
    KvRxTestUsb m_test;
};

} // namespace

TEST_F(KvRxTestUsbTest, AttachChecksTheDeviceAndTheObject)
{
    Build();
    KvDevice detached;
    EXPECT_EQ(m_test.Attach(detached, m_port.m_port, "IqDemodRxUsb"), KVAPI_E_NOT_ATTACHED);

    int v = 0, w = 0;
    char byte = 0;
    // A braced list evaluates its calls from left to right, and all of them run before the first
    // result is compared.
    for (KVAPI_RESULT r : {m_test.Detach(), m_test.SetRate(1000), m_test.SetRxControl(1),
                           m_test.Read(&byte, 1), m_test.GetFifoLoad(v), m_test.GetBufferSize(v),
                           m_test.GetFlags(v, w), m_test.ClearFlags(2), m_test.Reset(0)})
        EXPECT_EQ(r, KVAPI_E_NOT_ATTACHED);
    EXPECT_FALSE(m_test.IsStreamFlagged());

    EXPECT_EQ(AttachTest("NoSuchFunction"), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(Claimed());
    ASSERT_EQ(AttachTest(), KVAPI_OK);
    EXPECT_TRUE(Claimed());
    // The second attach is refused without disturbing the first: the buffer size can still be
    // read, 64 * 1024 * 1024 = 67108864 bytes.
    EXPECT_EQ(AttachTest(), KVAPI_E_ATTACHED);
    EXPECT_EQ(m_test.GetBufferSize(v), KVAPI_OK);
    EXPECT_EQ(v, 67108864);
    ASSERT_EQ(m_test.Detach(), KVAPI_OK);
    EXPECT_FALSE(Claimed());
    EXPECT_EQ(m_test.Detach(), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvRxTestUsbTest, AClassicDeviceIsNotSupported)
{
    KvSim::SimPcieCardConfig card;
    card.m_serial = 20;
    card.m_typeNumber = 2136;
    KvSim::SimPcieCard::AddTo(m_host, 0, card);
    KvDevice classic;
    ASSERT_EQ(classic.AttachToType(2136, 0), KVAPI_OK);
    ASSERT_FALSE(classic.IsBb2Device());
    // The classic device is attached, so this refusal is about its kind and differs from the
    // KVAPI_E_NOT_ATTACHED of an unattached one.
    EXPECT_EQ(m_test.Attach(classic, 0, "IqDemodRxUsb"), KVAPI_E_NOT_SUPPORTED);
}

// Firmware names the burst FIFO either way; the first try is "BurstFifo".
class KvRxTestUsbFifoTest : public KvRxTestUsbTest, public ::testing::WithParamInterface<std::string>
{};

TEST_P(KvRxTestUsbFifoTest, AttachStartStopAndDetachRunTheirBatches)
{
    Build(GetParam());
    m_fw->ClearLog();
    ASSERT_EQ(AttachTest(), KVAPI_OK);
    const std::string f = m_fifo;
    // Each block is enabled and set to IDLE before its own settings are written. The clock and
    // width read at the end feed the phase increment that the start writes later.
    EXPECT_EQ(m_fw->Log(),
              (RxTestLog{"W Fx3DataBridgeIn Control.BlockEnable ENABLED",
                         "W Fx3DataBridgeIn Control.OperationalMode IDLE",
                         "W " + f + " Control.BlockEnable ENABLED",
                         "W " + f + " Control.OperationalMode IDLE",
                         "W " + f + " Control.RxOrTx RX",
                         "W " + f + " Control.RxInputFlowControl VIRTUAL_PUSH",
                         "W " + f + " LoadMax.Clear 1",
                         "W " + f + " FreeSpaceMax.Clear 1",
                         "R " + f + " Config.RxTxCapability",
                         "R " + f + " OverUnderflowCnt",
                         "W TestModeSelect Control.BlockEnable ENABLED",
                         "W TestModeSelect Control.OperationalMode IDLE",
                         "W TestModeSelect Control.SwitchPos 1",
                         "W ConstRateSource Control.BlockEnable ENABLED",
                         "W ConstRateSource Control.OperationalMode IDLE",
                         "W ConstRateSource Control.DataPattern INCREMENTING",
                         "R ConstRateSource Config1.SysClockFreq",
                         "R ConstRateSource Config2.DataWidth"}));

    m_fw->ClearLog();
    StartAt(400000000);
    // 400000000 bit/s in 32-bit words are 12500000 words/s, an eighth of the 100 MHz clock. One
    // word per clock is 2^23, so the increment is 8388608 / 8 = 1048576. It is written before the
    // blocks run, and the source is set to RUN last.
    RxTestLog start = {"W ConstRateSource DataRatePhaseIncr 1048576", "W " + f + " LoadMax.Clear 1",
                       "W " + f + " FreeSpaceMax.Clear 1"};
    for (const std::string& line :
         RxTestModes({"Fx3DataBridgeIn", f, "TestModeSelect", "ConstRateSource"}, "RUN"))
        start.push_back(line);
    EXPECT_EQ(m_fw->Log(), start);
    EXPECT_EQ(m_node.Stream(m_port.m_stream).m_rate, 400000000);

    m_fw->ClearLog();
    ASSERT_EQ(m_test.Detach(), KVAPI_OK);
    // Detaching a running stream first stops the chain, source first, then parks the blocks in
    // attach order. IDLE is therefore logged twice for each block: 4 + 8 = 12 lines.
    RxTestLog stop = RxTestModes({"ConstRateSource", "TestModeSelect", f, "Fx3DataBridgeIn"}, "IDLE");
    for (const std::string& b : {std::string("Fx3DataBridgeIn"), f, std::string("TestModeSelect"),
                                 std::string("ConstRateSource")}) {
        stop.push_back("W " + b + " Control.OperationalMode IDLE");
        stop.push_back("W " + b + " Control.BlockEnable DISABLED");
    }
    EXPECT_EQ(m_fw->Log(), stop);
    EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);
    EXPECT_FALSE(Claimed());
}

INSTANTIATE_TEST_SUITE_P(BothNames, KvRxTestUsbFifoTest, ::testing::Values("BurstFifo", "IqBurstFifo"));

TEST_F(KvRxTestUsbTest, ThePhaseIncrementFollowsRateWidthAndClock)
{
    Build();
    ASSERT_EQ(AttachTest(), KVAPI_OK);
    EXPECT_EQ(m_test.SetRxControl(1), KVAPI_E_INVALID_PARS) << "no rate set yet";
    // Width 32 and 100 MHz: the source tops out at 3.2 Gbit/s.
    const struct
    {
        int64_t rate;
        KVAPI_RESULT want;
        uint32_t increment;
    } cases[] = {
        {400000000, KVAPI_OK, 1048576},
        {3200000381, KVAPI_OK, 8388608},
        {3200000382, KVAPI_E_INVALID_RATE, 0},
        {1, KVAPI_OK, 0},
        {INT64_MAX, KVAPI_E_INVALID_RATE, 0},
        {0, KVAPI_E_INVALID_PARS, 0},
        {-1, KVAPI_E_INVALID_PARS, 0},
    };
    // The increment is rate * 2^23 / (32 * 100000000), cut to a whole number. 3200000381 gives
    // 8388608.999, cut to the limit 2^23; 3200000382 gives 8388609.001 and is over it. Rate 1
    // gives 0.003, so the stream starts with increment 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // 77 is none of the expected increments, so a start that leaves the field unwritten is
        // caught, even in the row that expects 0.
        m_fw->SetField("ConstRateSource", "DataRatePhaseIncr", 77);
        // SetRate accepts zero, negative and huge values alike; the check comes with the start.
        ASSERT_EQ(m_test.SetRate(c.rate), KVAPI_OK);
        ASSERT_EQ(m_test.SetRxControl(1), c.want);
        EXPECT_EQ(m_node.Stream(m_port.m_stream).m_running, c.want == KVAPI_OK);
        if (c.want != KVAPI_OK)
            continue;
        EXPECT_EQ(m_fw->Field("ConstRateSource", "DataRatePhaseIncr"), c.increment);
        EXPECT_EQ(m_test.SetRate(c.rate), KVAPI_E_NOT_IDLE) << "even the current rate";
        // Without this stop the next row's SetRate would be refused. Refused rows never started
        // and skip it.
        ASSERT_EQ(m_test.SetRxControl(0), KVAPI_OK);
    }
}

TEST_F(KvRxTestUsbTest, ASourceWithoutWidthOrClockRefusesToStart)
{
    for (const char* field : {"Config2.DataWidth", "Config1.SysClockFreq"}) {
        SCOPED_TRACE(field);
        if (m_fw == nullptr)
            Build();
        // Both fields get good values first, so the second pass does not inherit the zero of the
        // first. Attach reads them, so they have to be set before it.
        m_fw->SetField("ConstRateSource", "Config2.DataWidth", 32);
        m_fw->SetField("ConstRateSource", "Config1.SysClockFreq", 100000000);
        m_fw->SetField("ConstRateSource", field, 0);
        ASSERT_EQ(AttachTest(), KVAPI_OK);
        ASSERT_EQ(m_test.SetRate(1000000), KVAPI_OK);
        // Width and clock are both divisors of the phase increment. A zero in either is reported
        // at the start, while Attach and SetRate still succeed.
        EXPECT_EQ(m_test.SetRxControl(1), KVAPI_E_INVALID_RATE);
        EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);
        ASSERT_EQ(m_test.Detach(), KVAPI_OK);
    }
}

TEST_F(KvRxTestUsbTest, ThePatternIncrementsAcrossReads)
{
    Build();
    ASSERT_EQ(AttachTest(), KVAPI_OK);
    char probe[8];
    EXPECT_EQ(m_test.Read(probe, 4), KVAPI_E_IDLE);
    StartAt(100000000);
    ASSERT_EQ(m_fw->Produce(3), 3);
    int load = 0;
    ASSERT_EQ(m_test.GetFifoLoad(load), KVAPI_OK);
    ASSERT_EQ(load, 3 * 4096);
    // The probe holds 8 bytes and the load is 12288, so the call has to refuse before it copies.
    EXPECT_EQ(m_test.Read(probe, load + 1), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(m_test.Read(probe, -1), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(m_test.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 3 * 4096) << "a refused read consumes nothing";

    std::vector<uint8_t> got;
    for (int piece : {1000, 3096, 8192}) {  // the first two split a word
        std::vector<uint8_t> part(static_cast<size_t>(piece));
        ASSERT_EQ(m_test.Read(reinterpret_cast<char*>(part.data()), piece), KVAPI_OK);
        got.insert(got.end(), part.begin(), part.end());
    }
    // The three pieces add up to 12288 bytes, or 3072 words counting from 0 to 3071, with none
    // lost or repeated where one read ends and the next begins.
    for (size_t k = 0; k < got.size() / 4; ++k)
        ASSERT_EQ(RxTestLe32(got, 4 * k), uint32_t(k)) << k;
    ASSERT_EQ(m_test.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

TEST_F(KvRxTestUsbTest, OverflowResetAndStreamFlag)
{
    Build();
    ASSERT_EQ(AttachTest(), KVAPI_OK);
    int flags = -1, latched = -1;
    ASSERT_EQ(m_test.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(latched, 0);
    m_fw->SetField("IqBurstFifo", "OverUnderflowCnt", 9);
    ASSERT_EQ(m_test.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 2);
    EXPECT_EQ(latched, 2);

    // The fault hits one request and is then used up: StartAt below succeeds although nothing
    // clears it.
    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::BrpCode, .m_errno = EIO});
    flags = latched = 7;
    EXPECT_NE(m_test.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 7) << "a failed read leaves the outputs";
    EXPECT_EQ(latched, 7);

    StartAt(1000000);
    // An unknown mode is refused before the stream is touched; mode 1 then stops it.
    EXPECT_EQ(m_test.Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_TRUE(m_node.Stream(m_port.m_stream).m_running);
    ASSERT_EQ(m_test.Reset(1), KVAPI_OK);
    EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);
    ASSERT_EQ(m_test.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched, 0) << "the reset cleared the latched overflow";
    // Moving from 9 to 10 is a new change, so the reset cleared the latch but detection goes on.
    m_fw->SetField("IqBurstFifo", "OverUnderflowCnt", 10);
    ASSERT_EQ(m_test.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched, 2);
    ASSERT_EQ(m_test.Reset(0), KVAPI_OK);
    ASSERT_EQ(m_test.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);

    // The flag follows the sign of the status word: above zero is flagged, zero and negative are
    // not. The stream is stopped here, and the word is still read.
    for (const auto& [word, flagged] : {std::pair{1, true}, {0, false}, {-1, false}, {1000, true}}) {
        m_node.SetStreamStatusWord(m_port.m_stream, word);
        EXPECT_EQ(m_test.IsStreamFlagged(), flagged) << word;
    }
}

TEST_F(KvRxTestUsbTest, AFailedStartSwitchesTheStreamOffAgain)
{
    Build();
    ASSERT_EQ(AttachTest(), KVAPI_OK);
    ASSERT_EQ(m_test.SetRate(1000000), KVAPI_OK);
    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::BrpCode, .m_errno = EIO});
    EXPECT_NE(m_test.SetRxControl(1), KVAPI_OK);
    EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);
    char probe[4];
    EXPECT_EQ(m_test.Read(probe, 4), KVAPI_E_IDLE);
    // The rate set before the failed start is still in place, so the retry needs no new SetRate.
    EXPECT_EQ(m_test.SetRxControl(1), KVAPI_OK);
}
