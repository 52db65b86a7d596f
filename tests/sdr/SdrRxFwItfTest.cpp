// The SDR receive firmware interface on a simulated USB port: the register batches of
// Init, Start, Stop and parking in order, the refusals, and samples that come out of Read
// as the simulated firmware packed them, over runs that wrap both rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Demod/SdrRxFwItf.h"
#include "bb2/Bb2DeviceFixture.h"
#include "sim/SimSdrRxFirmware.h"

using namespace Kvapi;
using KvSim::SimFault;
using KvSim::SimSdrRxFirmware;
using KvSim::SimSdrRxPortOptions;

namespace {

// Not a whole number of bursts: every burst lands at another offset of both rings.
constexpr int kSdrTestBuffer = 102400;

using SdrLog = std::vector<std::string>;

// The order in which a start sets the blocks to RUN. The source comes last, although Init sets it
// up fourth.
const std::vector<std::string> kSdrStartOrder = {
    "Fx3DataBridgeIn", "IqBurstFifo", "TestModeSelect", "IqPacker", "RawAdcSelect",
    "RawAdcCoupler", "IqDownsampler", "IqInvert", "IqCoupler", "ConstRateSource"};

SdrLog SdrModes(const std::vector<std::string>& blocks, const std::string& mode)
{
    SdrLog out;
    for (const std::string& b : blocks)
        out.push_back("W " + b + " Control.OperationalMode " + mode);
    return out;
}

// The two writes that open a block's setup in the Init batch: enabled first, then IDLE.
SdrLog SdrEnable(const std::string& block)
{
    return {"W " + block + " Control.BlockEnable ENABLED",
            "W " + block + " Control.OperationalMode IDLE"};
}

// Takes the left operand by value and appends to that copy, so a chain of logs can be written as
// one expression.
SdrLog operator+(SdrLog a, const SdrLog& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The whole Init batch. RawAdcSelect is set to RUN here already, while the other blocks wait in
// IDLE for the start. The packer begins at 16 bits and the downsampler bypassed, and a start
// writes both again from the chosen rates.
SdrLog SdrInitLog()
{
    return SdrEnable("Fx3DataBridgeIn") + SdrEnable("IqBurstFifo") +
           SdrLog{"W IqBurstFifo Control.RxOrTx RX",
                  "W IqBurstFifo Control.RxInputFlowControl VIRTUAL_PUSH",
                  "W IqBurstFifo LoadMax.Clear 1", "W IqBurstFifo FreeSpaceMax.Clear 1",
                  "R IqBurstFifo Config.RxTxCapability", "R IqBurstFifo OverUnderflowCnt"} +
           SdrEnable("TestModeSelect") + SdrLog{"W TestModeSelect Control.SwitchPos 0"} +
           SdrEnable("ConstRateSource") +
           SdrLog{"W ConstRateSource Control.DataPattern INCREMENTING",
                  "W ConstRateSource DataRatePhaseIncr 2071261"} +
           SdrEnable("IqPacker") +
           SdrLog{"W IqPacker Control.SampleSize 16", "W IqPacker Control.NumIqSamples 8192",
                  "W IqPacker Control.Bypass 0"} +
           SdrEnable("RawAdcSelect") +
           SdrLog{"W RawAdcSelect Control.SwitchPos 0", "W RawAdcSelect Control.OperationalMode RUN"} +
           SdrEnable("RawAdcCoupler") + SdrEnable("IqDownsampler") +
           SdrLog{"W IqDownsampler Control.Bypass 1", "W IqDownsampler Ratio 0"} +
           SdrEnable("IqInvert") + SdrLog{"W IqInvert Control.Invert 0"} + SdrEnable("IqCoupler");
}

// The exact reverse of kSdrStartOrder: the source stops first and the bridge last.
SdrLog SdrStopLog()
{
    return SdrModes({"ConstRateSource", "IqCoupler", "IqInvert", "IqDownsampler", "RawAdcCoupler",
                     "RawAdcSelect", "IqPacker", "TestModeSelect", "IqBurstFifo", "Fx3DataBridgeIn"},
                    "IDLE");
}

// Parking sets a block to IDLE before disabling it, one block after the other, in contrast to a
// stop, which writes the mode alone.
SdrLog SdrParkLog(const std::vector<std::string>& blocks)
{
    SdrLog out;
    for (const std::string& b : blocks)
        out = out + SdrLog{"W " + b + " Control.OperationalMode IDLE",
                           "W " + b + " Control.BlockEnable DISABLED"};
    return out;
}

// The start order without ConstRateSource, which stays enabled after Exit.
const std::vector<std::string> kSdrParked = {"Fx3DataBridgeIn", "IqBurstFifo", "TestModeSelect",
                                             "IqPacker",        "RawAdcSelect", "RawAdcCoupler",
                                             "IqDownsampler",   "IqInvert",     "IqCoupler"};

// Fields are named as block and field joined by a slash, for example "IqInvert/Control.Invert".
SimSdrRxPortOptions SdrOmitting(std::vector<std::string> blocks, std::vector<std::string> fields)
{
    SimSdrRxPortOptions options;
    options.m_omitBlocks = std::move(blocks);
    options.m_omitFields = std::move(fields);
    return options;
}

// A source the test can replay: I and Q of pair k from a fixed generator.
struct SdrTestSource
{
    uint32_t m_state = 12345;
    std::pair<int16_t, int16_t> operator()()
    {
        // A linear congruential step. The test takes the upper 16 bits because the low bits of
        // such a generator repeat after short periods. The state is the whole source, so two
        // copies with the same start give the same pairs.
        m_state = m_state * 1664525u + 1013904223u;
        const uint32_t a = m_state >> 16;
        m_state = m_state * 1664525u + 1013904223u;
        return {int16_t(uint16_t(a)), int16_t(uint16_t(m_state >> 16))};
    }
};

/// The host bytes of the next count pairs at width bits.
std::vector<uint8_t> SdrExpected(SdrTestSource& source, size_t pairs, int width)
{
    std::vector<uint8_t> out;
    // Keeps the top width bits, as the unpacked samples are aligned to the top: 0xFFFF for 16,
    // 0xFFF0 for 12 and 0xFFC0 for 10. The source comes in by reference, so the next call goes on
    // where this one stopped.
    const uint16_t keep = uint16_t(0xFFFF << (16 - width));
    for (size_t k = 0; k < pairs; ++k) {
        const auto [i, q] = source();
        for (uint16_t v : {uint16_t(uint16_t(i) & keep), uint16_t(uint16_t(q) & keep)}) {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(v >> 8));
        }
    }
    return out;
}

// m_itf is declared last and so destroyed first, while the device and the firmware model it uses
// still exist.
class SdrRxFwItfTest : public Bb2DeviceTest
{
protected:
    // The port is added to the description before Attach, and the firmware model is made from the
    // finished description. Tests that need another layout either pass options or repeat these
    // steps themselves.
    void Build(const SimSdrRxPortOptions& options = {})
    {
        m_port = KvSim::SimAddSdrRxPort(m_desc, "Port1", 1, options);
        m_device = Attach();
        m_fw = std::make_unique<SimSdrRxFirmware>(m_node, m_desc, m_port);
    }

    // Asks for exclusive access, which Init insists on: with false it answers
    // KVAPI_E_EXCL_MANDATORY.
    KVAPI_RESULT InitItf(int bufferSize = kSdrTestBuffer)
    {
        return m_itf.Init(m_device.get(), m_port.m_port, true, bufferSize);
    }

    // Both rates have to be in place before the start, and a running stream refuses to change
    // them.
    void StartAt(int sampleRate, int outputRate)
    {
        ASSERT_EQ(m_itf.SetSampleRate(sampleRate), KVAPI_OK);
        ASSERT_EQ(m_itf.SetOutputRate(outputRate), KVAPI_OK);
        ASSERT_EQ(m_itf.SetRxControl(1), KVAPI_OK);
    }

    bool Claimed() const { return m_node.ExclusiveHolder(m_port.m_function) != nullptr; }

    KvSim::SimSdrRxPort m_port;
    std::unique_ptr<KvBb2Device> m_device;
    std::unique_ptr<SimSdrRxFirmware> m_fw;
    SdrRxFwItf m_itf;
};

} // namespace

TEST_F(SdrRxFwItfTest, InitStartStopAndExitRunTheirBatchesInOrder)
{
    Build();
    ASSERT_EQ(InitItf(), KVAPI_OK);
    EXPECT_EQ(m_fw->Log(), SdrInitLog());
    EXPECT_TRUE(Claimed());
    int load = -1;
    EXPECT_EQ(m_itf.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    int size = 0;
    EXPECT_EQ(m_itf.GetBufferSize(size), KVAPI_OK);
    EXPECT_EQ(size, kSdrTestBuffer);

    m_fw->ClearLog();
    StartAt(1000000, 4000000);
    // The ratio is the sample rate over the output rate in units of 2^-32: 1000000 / 4000000 *
    // 2^32 = 2^30 = 1073741824. Settings are written before any block is set to RUN.
    EXPECT_EQ(m_fw->Log(), (SdrLog{"W IqDownsampler Control.Bypass 0", "W IqDownsampler Ratio 1073741824",
                                   "W IqPacker Control.SampleSize 16", "W IqPacker Control.NumIqSamples 8192",
                                   "W IqPacker Control.Bypass 0", "W IqBurstFifo LoadMax.Clear 1",
                                   "W IqBurstFifo FreeSpaceMax.Clear 1"} +
                            SdrModes(kSdrStartOrder, "RUN")));
    EXPECT_TRUE(m_node.Stream(m_port.m_stream).m_running);
    // Two values of 16 bits per pair at 1000000 pairs/s make 32000000 bit/s.
    EXPECT_EQ(m_node.Stream(m_port.m_stream).m_rate, 32000000);

    m_fw->ClearLog();
    EXPECT_EQ(m_itf.SetRxControl(1), KVAPI_OK);
    EXPECT_TRUE(m_fw->Log().empty()) << "the current value does nothing";
    EXPECT_EQ(m_itf.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(m_fw->Log(), SdrStopLog());
    EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);

    m_fw->ClearLog();
    EXPECT_EQ(m_itf.Exit(), KVAPI_OK);
    // Exit sends the stop batch even though the stream is already stopped, and parks the blocks
    // after it.
    EXPECT_EQ(m_fw->Log(), SdrStopLog() + SdrParkLog(kSdrParked));
    EXPECT_EQ(m_fw->FieldName("ConstRateSource", "Control.BlockEnable"), "ENABLED")
        << "the source is not parked";
    EXPECT_FALSE(Claimed());
    EXPECT_EQ(m_itf.GetFifoLoad(load), KVAPI_E_NOT_INITIALIZED);

    ASSERT_EQ(InitItf(), KVAPI_OK) << "an object that exited initialises again";
    // An Init on an object in use is refused, and the checks below show that it leaves the running
    // setup as it was.
    EXPECT_EQ(InitItf(), KVAPI_E_INIT_ERROR);
    EXPECT_EQ(m_itf.GetFifoLoad(load), KVAPI_OK) << "the unpacker of the last run is still sound";
    EXPECT_EQ(load, 0);
}

TEST_F(SdrRxFwItfTest, OperationsBeforeInitAndRefusedInits)
{
    Build();
    int v = 0, w = 0;
    bool b = false;
    char byte = 0;
    for (KVAPI_RESULT r : {m_itf.Exit(), m_itf.SetRxControl(0), m_itf.SetSampleRate(5), m_itf.SetOutputRate(5),
                           m_itf.GetBufferSize(v), m_itf.GetFifoLoad(v), m_itf.Read(&byte, 1),
                           m_itf.GetFlags(v, w), m_itf.ClearFlags(2), m_itf.SetSpectralInversion(1),
                           m_itf.GetSpectralInversion(b)})
        EXPECT_EQ(r, KVAPI_E_NOT_INITIALIZED);

    // The device and port are valid here, so the missing request for exclusive access is the one
    // thing wrong. The next call turns that round, with a port number that does not exist.
    EXPECT_EQ(m_itf.Init(m_device.get(), m_port.m_port, false, kSdrTestBuffer), KVAPI_E_EXCL_MANDATORY);
    EXPECT_EQ(m_itf.Init(m_device.get(), m_port.m_port + 1000, true, kSdrTestBuffer), KVAPI_E_NOT_FOUND);

    // Someone else, on a handle of its own, holds the receive function.
    std::unique_ptr<KvBb2Device> other = Open();
    ASSERT_EQ(other->Init(), KVAPI_OK);
    SdrRxFwItf first;
    // The claim belongs to the other handle, so m_itf meets it as a foreign one. It has to be
    // given back before the fault test below, which would otherwise fail for the wrong reason.
    ASSERT_EQ(first.Init(other.get(), m_port.m_port, true, kSdrTestBuffer), KVAPI_OK);
    EXPECT_EQ(InitItf(), KVAPI_E_ALREADY_EXCL_ACCESS);
    EXPECT_EQ(first.Exit(), KVAPI_OK);

    // The batch of Init fails: nothing stays claimed, the blocks are parked.
    m_fw->ClearLog();
    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::BrpCode, .m_errno = EIO});
    EXPECT_NE(InitItf(), KVAPI_OK);
    EXPECT_FALSE(Claimed());
    // The failed batch leaves no lines in the log, and the parking that follows gets through
    // because the fault is used up by one request.
    EXPECT_EQ(m_fw->Log(), SdrParkLog(kSdrParked));
    EXPECT_EQ(m_itf.GetFifoLoad(v), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(InitItf(), KVAPI_OK);
}

// A port that lacks one block, or a burst FIFO that cannot receive.
class SdrRxFwItfBlocksTest : public SdrRxFwItfTest,
                             public ::testing::WithParamInterface<std::string>
{};

TEST_P(SdrRxFwItfBlocksTest, AMissingBlockFailsInitAndHoldsNothing)
{
    // The block is left out of the description, so Init fails when it looks the name up. Its log
    // is cleared first, so that what follows comes from Init alone.
    Build(SdrOmitting({GetParam()}, {}));
    m_fw->ClearLog();
    if (GetParam() == "TestModeSelect") {
        ASSERT_EQ(InitItf(), KVAPI_OK) << "the test-mode selector may be missing";
        // The three lines that go are the enable, the IDLE mode and the switch position of the
        // selector.
        EXPECT_EQ(m_fw->Log().size(), SdrInitLog().size() - 3);
        return;
    }
    EXPECT_EQ(InitItf(), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(Claimed());
    // Only the parking of the blocks opened before the missing one reaches the firmware.
    const std::vector<std::string> initOrder = {
        "Fx3DataBridgeIn", "IqBurstFifo",   "TestModeSelect", "ConstRateSource", "IqPacker",
        "RawAdcSelect",    "RawAdcCoupler", "IqDownsampler",  "IqInvert",        "IqCoupler"};
    const auto missing = std::find(initOrder.begin(), initOrder.end(), GetParam());
    std::vector<std::string> parked;
    // Keeps the parked blocks that Init opened before the missing one. For IqPacker these are the
    // bridge, the FIFO and the selector; ConstRateSource was opened too but is never parked. If
    // the bridge itself is missing, the list is empty.
    for (const std::string& b : kSdrParked)
        if (std::find(initOrder.begin(), missing, b) != missing)
            parked.push_back(b);
    EXPECT_EQ(m_fw->Log(), SdrParkLog(parked));
}

INSTANTIATE_TEST_SUITE_P(EveryBlock, SdrRxFwItfBlocksTest,
                         ::testing::Values("Fx3DataBridgeIn", "IqBurstFifo", "TestModeSelect",
                                           "ConstRateSource", "IqPacker", "RawAdcSelect",
                                           "RawAdcCoupler", "IqDownsampler", "IqInvert", "IqCoupler"));

TEST_F(SdrRxFwItfTest, TheCapabilityAndTheBlocksPortAreChecked)
{
    // Build cannot be used here, because the second port has to enter the description between
    // adding the first and attaching.
    m_port = KvSim::SimAddSdrRxPort(m_desc, "Port1", 1, SdrOmitting({"IqInvert"}, {}));
    // An "IqInvert" in the same scope that belongs to another port.
    const int other = m_desc.AddBlock("Port2", "UsbRxPort", 1);
    m_desc.AddTypeField(m_desc.AddPortBlock(other, "IqInvert"), "Control.Invert");
    m_device = Attach();
    m_fw = std::make_unique<SimSdrRxFirmware>(m_node, m_desc, m_port);
    // The name is found, so the answer is not KVAPI_E_NOT_FOUND; the block's owner is another
    // port, which is a configuration error.
    EXPECT_EQ(InitItf(), KVAPI_E_CONFIG);
    EXPECT_FALSE(Claimed());
}

TEST_F(SdrRxFwItfTest, OnlyAReceivingFifoPasses)
{
    Build();
    const struct
    {
        const char* capability;
        KVAPI_RESULT want;
    } cases[] = {{"TX_ONLY", KVAPI_E_NOT_SUPPORTED},
                 {"RX_ONLY", KVAPI_OK},
                 {"RX_OR_TX", KVAPI_OK},
                 {"RX_AND_TX", KVAPI_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capability);
        // Init reads the capability, so the field has to be set before each Init.
        m_fw->SetFieldByName("IqBurstFifo", "Config.RxTxCapability", c.capability);
        EXPECT_EQ(InitItf(), c.want);
        EXPECT_EQ(Claimed(), c.want == KVAPI_OK);
        // After the refused row there is nothing to exit and the call fails, so its result is
        // ignored. In the other rows it frees the object for the next Init.
        m_itf.Exit();
    }
}

TEST_F(SdrRxFwItfTest, AnUnreadCapabilityNeverPasses)
{
    Build(SdrOmitting({}, {"IqBurstFifo/Config.RxTxCapability", "IqBurstFifo/OverUnderflowCnt"}));
    m_fw->SetField("IqBurstFifo", "Config.RxTxCapability", 0);
    // Init leaves the capability unread because the field is not in the description. It treats
    // that as unable to receive and does not let the port pass.
    EXPECT_EQ(InitItf(), KVAPI_E_NOT_SUPPORTED);
    EXPECT_FALSE(Claimed());
}

TEST_F(SdrRxFwItfTest, RatesChooseWidthRatioAndStreamRate)
{
    Build();
    ASSERT_EQ(InitItf(), KVAPI_OK);
    EXPECT_EQ(m_itf.SetRxControl(1), KVAPI_E_INVALID_PARS) << "both rates are 0 after Init";
    const struct
    {
        int sample, output;
        int width;
        uint32_t bypass, ratio;
    } cases[] = {
        {49999999, 49999999, 16, 1, 0},
        {50000000, 50000000, 12, 1, 0},
        {65999999, 65999999, 12, 1, 0},
        {66000000, 66000000, 10, 1, 0},
        {1000000, 4000000, 16, 0, 1073741824},
        {2000000, 3000000, 16, 0, 2863311531},  // 2/3 of 2^32, rounded up
        {1, 2147483647, 16, 0, 2},
    };
    // Below 50000000 samples/s the packer uses 16 bits, below 66000000 it uses 12, and from there
    // on 10. Equal rates bypass the downsampler with ratio 0. Otherwise the ratio is sample /
    // output * 2^32, rounded to the nearest whole number: 2863311530.67 becomes 2863311531, and
    // 2.000000001 becomes 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        StartAt(c.sample, c.output);
        EXPECT_EQ(m_fw->Field("IqPacker", "Control.SampleSize"), uint32_t(c.width));
        EXPECT_EQ(m_fw->Field("IqDownsampler", "Control.Bypass"), c.bypass);
        EXPECT_EQ(m_fw->Field("IqDownsampler", "Ratio"), c.ratio);
        // Two values per pair: 66000000 samples/s at 10 bits make 1320000000 bit/s.
        EXPECT_EQ(m_node.Stream(m_port.m_stream).m_rate, int64_t(2) * c.width * c.sample);
        EXPECT_EQ(m_itf.SetSampleRate(c.sample), KVAPI_OK) << "the same value is accepted";
        EXPECT_EQ(m_itf.SetSampleRate(c.sample + 1), KVAPI_E_NOT_IDLE);
        // Flipping the lowest bit gives a different rate without overflow; adding 1 to 2147483647
        // would overflow an int.
        EXPECT_EQ(m_itf.SetOutputRate(c.output ^ 1), KVAPI_E_NOT_IDLE);
        ASSERT_EQ(m_itf.SetRxControl(0), KVAPI_OK);
    }

    const struct
    {
        int sample, output;
    } refused[] = {{0, 1000}, {1000, 0}, {-5, 1000}, {1000, -5}, {4000001, 4000000}};
    // Zero and negative rates are refused, and so is a sample rate above the output rate, even by
    // 1. The setters accept them all, because the pair can be judged only when both are known, at
    // the start.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.sample);
        ASSERT_EQ(m_itf.SetSampleRate(c.sample), KVAPI_OK);
        ASSERT_EQ(m_itf.SetOutputRate(c.output), KVAPI_OK);
        EXPECT_EQ(m_itf.SetRxControl(1), KVAPI_E_INVALID_PARS);
        EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);
    }
    EXPECT_EQ(m_itf.SetRxControl(2), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_itf.SetRxControl(-1), KVAPI_E_INVALID_ARG);
}

TEST_F(SdrRxFwItfTest, AFailedStartLeavesNothingReceiving)
{
    Build();
    ASSERT_EQ(InitItf(), KVAPI_OK);
    ASSERT_EQ(m_itf.SetSampleRate(1000000), KVAPI_OK);
    ASSERT_EQ(m_itf.SetOutputRate(1000000), KVAPI_OK);
    char buffer[4];

    // The stream refuses to start.
    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::StreamCode, .m_errno = EIO});
    // The fault hits the stream request here, not the register batch. The object has to count as
    // idle afterwards, which Read confirms.
    EXPECT_NE(m_itf.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(m_itf.Read(buffer, 4), KVAPI_E_IDLE);

    // The stream runs, then the batch fails: it is switched off again, the chain idle.
    m_fw->ClearLog();
    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::BrpCode, .m_errno = EIO});
    EXPECT_NE(m_itf.SetRxControl(1), KVAPI_OK);
    EXPECT_FALSE(m_node.Stream(m_port.m_stream).m_running);
    // Only the stop batch is logged, as the failed start batch left no lines. Stopping the chain
    // does not depend on how far the start got.
    EXPECT_EQ(m_fw->Log(), SdrStopLog());
    EXPECT_EQ(m_itf.Read(buffer, 4), KVAPI_E_IDLE);

    EXPECT_EQ(m_itf.SetRxControl(1), KVAPI_OK) << "a later start succeeds";
}

TEST_F(SdrRxFwItfTest, SamplesComeOutAsPackedOverWrappingRings)
{
    // One rate from each range of PackingWidth, for 16, 12 and 10 bits. The port is built once,
    // and each pass ends with Exit so that the next can call Init.
    for (int sampleRate : {1000000, 55000000, 70000000}) {
        const int width = SdrRxFwItf::PackingWidth(sampleRate);
        SCOPED_TRACE(width);
        if (m_fw == nullptr)
            Build();
        ASSERT_EQ(InitItf(), KVAPI_OK);
        // The firmware gets its own copy of the generator. replay starts from the same state, so
        // it yields the pairs the firmware packs, in the same order.
        m_fw->SetSource(SdrTestSource{});
        SdrTestSource replay;
        StartAt(sampleRate, sampleRate);

        char probe[4];
        EXPECT_EQ(m_itf.Read(probe, -4), KVAPI_E_INVALID_ARG);
        std::vector<uint8_t> got, want;
        // A sync word with a foreign format word, then a stray word: whole words, as the
        // firmware writes them.
        const std::vector<uint8_t> garbage = {0x65, 0x87, 0x9a, 0x78, 0x01, 0x02, 0x03, 0x04, 9, 9, 9, 9};
        // Twelve bursts of 32784 bytes at 16 bits are 393408 bytes, almost four times round the
        // stream buffer; at 10 bits 245952 bytes still wrap it twice. Garbage follows bursts 1, 4,
        // 7 and 10, and must not reach the reader.
        for (int burst = 0; burst < 12; ++burst) {
            ASSERT_EQ(m_fw->Produce(1), 1);
            if (burst % 3 == 1)
                m_fw->InjectGarbage(garbage);
            const std::vector<uint8_t> next = SdrExpected(replay, SdrRxFwItf::SamplesPerBurst, width);
            want.insert(want.end(), next.begin(), next.end());
            int load = 0;
            ASSERT_EQ(m_itf.GetFifoLoad(load), KVAPI_OK);
            // The load counts unpacked bytes: 8192 pairs of 4 bytes are 32768 at each width,
            // whatever the packed size was.
            ASSERT_EQ(load, SdrRxFwItf::SamplesPerBurst * 4);
            // The probe has room for 4 bytes, so the call must refuse before it copies. The full
            // load has to be there for the reads below.
            EXPECT_EQ(m_itf.Read(probe, load + 4), KVAPI_E_INVALID_BUF);
            // Odd pieces, so that reads also wrap at other places.
            for (int piece : {12004, load - 12004}) {
                auto part = std::vector<uint8_t>(size_t(piece));
                ASSERT_EQ(m_itf.Read(reinterpret_cast<char*>(part.data()), piece), KVAPI_OK);
                got.insert(got.end(), part.begin(), part.end());
            }
        }
        EXPECT_TRUE(got == want) << "unpacked bytes differ";
        ASSERT_EQ(m_itf.Exit(), KVAPI_OK);
    }
}

TEST_F(SdrRxFwItfTest, TheFirmwareThreadFeedsAConcurrentReader)
{
    Build();
    // 1 MB/s of stream: a burst every 33 ms; the stream holds 15.6 and 24 bursts wrap both
    // rings. The reader keeps up by construction: the firmware runs at most four bursts
    // ahead of what it has read, however late a loaded machine runs it.
    ASSERT_EQ(InitItf(5 * kSdrTestBuffer), KVAPI_OK);
    m_fw->SetSource(SdrTestSource{});
    SdrTestSource replay;
    StartAt(250000, 250000);
    constexpr size_t perBurst = size_t(SdrRxFwItf::SamplesPerBurst) * 4;
    // Shared with the thread, which a failed assertion leaves running past this scope.
    const auto taken = std::make_shared<std::atomic<size_t>>(0);
    // Before the first read the firmware may send bursts 0 to 3. Each burst the reader finishes
    // allows one more, so the stream buffer cannot overflow.
    m_fw->RunThread([taken](int bursts) { return size_t(bursts) < *taken / perBurst + 4; });
    const size_t total = perBurst * 24;
    std::vector<uint8_t> got;
    // The spin limit ends the test if samples stop coming. An empty pass sleeps for at least 1 ms,
    // so 20000 of them last 20 seconds or more.
    for (int spin = 0; got.size() < total && spin < 20000; ++spin) {
        int load = 0;
        ASSERT_EQ(m_itf.GetFifoLoad(load), KVAPI_OK);
        // The firmware may run past the 24 bursts compared below, so the last read is cut to end
        // exactly at total.
        load = std::min(load, int(total - got.size()));
        if (load == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto part = std::vector<uint8_t>(size_t(load));
        ASSERT_EQ(m_itf.Read(reinterpret_cast<char*>(part.data()), load), KVAPI_OK);
        got.insert(got.end(), part.begin(), part.end());
        *taken = got.size();
    }
    // The thread is stopped before the results are judged, so no burst is sent while the flags are
    // read.
    m_fw->StopThread();
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == SdrExpected(replay, total / 4, 16));
    int flags = -1, latched = -1;
    EXPECT_EQ(m_itf.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 0) << "a reader that keeps up loses nothing";
}

TEST_F(SdrRxFwItfTest, AStalledReaderRaisesTheOverflowFlags)
{
    Build();
    ASSERT_EQ(InitItf(), KVAPI_OK);
    StartAt(1000000, 1000000);
    int flags = -1, latched = -1;
    ASSERT_EQ(m_itf.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 0) << "the counter read at Init is the baseline";
    EXPECT_EQ(latched, 0);

    // Three bursts fit the stream; nobody takes them, so the fourth is lost.
    EXPECT_EQ(m_fw->Produce(4), 3);
    ASSERT_EQ(m_itf.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 2);
    EXPECT_EQ(latched, 2);
    // flags reports a change of the counter since the last call, so a second call without a new
    // loss gives 0. latched keeps the bit.
    ASSERT_EQ(m_itf.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(latched, 2) << "latched until cleared";
    EXPECT_EQ(m_itf.ClearFlags(4), KVAPI_OK);
    ASSERT_EQ(m_itf.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched, 2) << "only flag 2 clears";

    // Another burst is lost, and nobody calls GetFlags before the clear. ClearFlags(2) therefore
    // has to take over the new counter value, or the next call would report the old loss.
    EXPECT_EQ(m_fw->Produce(1), 0);
    EXPECT_EQ(m_itf.ClearFlags(2), KVAPI_OK);
    ASSERT_EQ(m_itf.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(flags, 0) << "the clear re-baselined the counter";
    EXPECT_EQ(latched, 0);

    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::BrpCode, .m_errno = EIO});
    flags = latched = 7;
    EXPECT_NE(m_itf.GetFlags(flags, latched), KVAPI_OK);
    // A failed read sets both outputs to 0, unlike KvRxTestUsb, which leaves them as they were.
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(latched, 0);
}

TEST_F(SdrRxFwItfTest, WithoutTheCounterTheFlagsAreNotFound)
{
    Build(SdrOmitting({}, {"IqBurstFifo/OverUnderflowCnt", "IqInvert/Control.Invert"}));
    // Init accepts a port without these two fields; their absence is reported by the calls that
    // need them.
    ASSERT_EQ(InitItf(), KVAPI_OK);
    int flags = 0, latched = 0;
    EXPECT_EQ(m_itf.GetFlags(flags, latched), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(m_itf.ClearFlags(2), KVAPI_E_NOT_FOUND);
    // Bit 2 is not asked for, so the counter is not needed and the call succeeds.
    EXPECT_EQ(m_itf.ClearFlags(0), KVAPI_OK);
    EXPECT_EQ(m_itf.SetSpectralInversion(0), KVAPI_OK) << "the current value needs no field";
    EXPECT_EQ(m_itf.SetSpectralInversion(1), KVAPI_E_NOT_FOUND);
}

TEST_F(SdrRxFwItfTest, SpectralInversionWritesOnlyChanges)
{
    Build();
    ASSERT_EQ(InitItf(), KVAPI_OK);
    StartAt(1000000, 1000000);
    m_fw->ClearLog();
    // 0x100 has low 8 bits of 0, the current value, so nothing is written; 0x101 has 1 and causes
    // one write. The change is allowed while the stream runs.
    EXPECT_EQ(m_itf.SetSpectralInversion(0x100), KVAPI_OK) << "only the low 8 bits count";
    EXPECT_TRUE(m_fw->Log().empty());
    EXPECT_EQ(m_itf.SetSpectralInversion(0x101), KVAPI_OK);
    EXPECT_EQ(m_fw->Log(), SdrLog{"W IqInvert Control.Invert 1"});
    bool invert = false;
    EXPECT_EQ(m_itf.GetSpectralInversion(invert), KVAPI_OK);
    EXPECT_TRUE(invert);

    m_host.AddFault(SimFault{.m_code = KvSim::SimBb2Device::BrpCode, .m_errno = EIO});
    // The stored value changes after a successful write only, so it keeps matching what the block
    // was last told.
    EXPECT_NE(m_itf.SetSpectralInversion(0), KVAPI_OK);
    EXPECT_EQ(m_itf.GetSpectralInversion(invert), KVAPI_OK);
    EXPECT_TRUE(invert) << "a failed write keeps the stored value";
}

TEST_F(SdrRxFwItfTest, ControlIqDemodRxAsksForThePortsDemodFunction)
{
    Build();
    EXPECT_EQ(SdrRxFwItf::ControlIqDemodRx(m_device.get(), m_port.m_port + 1000), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(SdrRxFwItf::ControlIqDemodRx(nullptr, m_port.m_port), KVAPI_E_INVALID_ARG);

    std::unique_ptr<KvBb2Device> other = Open();
    ASSERT_EQ(other->Init(), KVAPI_OK);
    // Another handle holds the port's m_testFunction, not the receive function that Init claims.
    // The query has to notice this one.
    ASSERT_EQ(other->GetDal()->GetDevice()->ExclusiveAccess(1, m_port.m_testFunction), KVAPI_OK);
    EXPECT_EQ(SdrRxFwItf::ControlIqDemodRx(m_device.get(), m_port.m_port), KVAPI_E_ALREADY_EXCL_ACCESS);
    EXPECT_EQ(other->GetDal()->GetDevice()->ReleaseExclusiveAccess(m_port.m_testFunction), KVAPI_OK);
    // Forget the requests made so far, so that the count below covers this one query.
    m_host.ClearRequests();
    EXPECT_EQ(SdrRxFwItf::ControlIqDemodRx(m_device.get(), m_port.m_port), KVAPI_OK);
    // One exclusive-access request: the query's sub-command on the function's instance.
    const auto requests = RequestsOf(KvSim::SimBb2Device::DeviceCode);
    ASSERT_EQ(requests.size(), 1u);
    // The request is read up to byte 5: the sub-command at 1 and a 4-byte function number from 2.
    ASSERT_GE(requests[0].m_in.size(), 6u);
    // The unary plus turns the byte into an int, so a failure prints a number and not a character.
    EXPECT_EQ(+requests[0].m_in[1], 2);
    int32_t block = 0;
    // Copied with memcpy because offset 2 is not aligned for an int32_t.
    std::memcpy(&block, requests[0].m_in.data() + 2, 4);
    EXPECT_EQ(block, m_port.m_testFunction);
}
