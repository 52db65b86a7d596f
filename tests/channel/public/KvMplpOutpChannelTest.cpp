// The multi-PLP output channel over a scripted modulator: virtual attach and its
// capabilities, the refusals of a multi-PLP port, T2-MI and I/Q in transport packets to an
// IP port (rates, staging ring and FIFO checks, the rate gauge), and the order of stopping.
#include <gtest/gtest.h>

#include "Channel/Mplp/MplpContext.h"
#include "KvMplpOutpChannel.h"
#include "PublicChannelFixture.h"
#include "ScriptedMplp.h"
#include "SimFifoPort.h"
#include "support/LoopRecords.h"

using namespace Kvapi;

namespace {

KvCaps Caps(std::initializer_list<int> caps)
{
    KvCaps c;
    for (int cap : caps)
        c = KvCaps::Or(c, KvCaps::FromIndex(cap));
    return c;
}

ScriptedBlock T2MiPacket(int number)
{
    ScriptedBlock b;
    b.m_Data.emplace_back(188);
    for (int i = 0; i < 188; ++i)
        b.m_Data[0][size_t(i)] = uint8_t(number * 7 + i);
    b.m_Data[0][0] = 0x47;
    b.m_Msg.m_Type = MplpOutputMsg::T2Mi;
    b.m_Msg.m_Data = b.m_Data[0].data();
    b.m_Msg.m_Length = 188;
    return b;
}

// Samples that are multiples of 16 round to their 12-bit code whatever the dither.
ScriptedBlock IqSamples(int first, int count)
{
    ScriptedBlock b;
    b.m_Data.emplace_back(size_t(count) * 4);
    for (int s = 0; s < count; ++s) {
        const int16_t iq[2] = {int16_t(((first + s) % 4096 - 2048) * 16),
                               int16_t(((first + s) * 3 % 4096 - 2048) * 16)};
        std::memcpy(&b.m_Data[0][size_t(s) * 4], iq, 4);
    }
    b.m_Pointers = {b.m_Data[0].data()};
    b.m_Msg.m_Type = MplpOutputMsg::IqInt16;
    b.m_Msg.m_Buffers = b.m_Pointers.data();
    b.m_Msg.m_NumOutputs = 1;
    b.m_Msg.m_NumSamples = count;
    return b;
}

// The packets carry the samples of IqSamples from 0 on, whole and in order, with a frame
// start marker every frameLength samples.
void ExpectPacketsOfSamples(const std::vector<uint8_t>& ts, int frameLength)
{
    ASSERT_EQ(ts.size() % 188, 0u);
    for (size_t p = 0; p * 188 < ts.size(); ++p) {
        const uint8_t* pk = &ts[p * 188];
        ASSERT_EQ(pk[0], 0x47);
        const int first = int(p) * 61;
        const int next = (first + frameLength - 1) / frameLength * frameLength;
        const int marker = next < first + 61 ? 0x40 | (next - first) : 0;
        ASSERT_EQ(pk[1], marker) << "packet " << p;
        for (int s = 0; s < 61; ++s) {
            const uint8_t* b = pk + 5 + 3 * s;
            const int ci = (b[0] << 4) | (b[1] >> 4), cq = ((b[1] & 0x0F) << 8) | b[2];
            const int k = first + s;
            ASSERT_EQ(ci, (k % 4096 - 2048) & 0xFFF) << "sample " << k;
            ASSERT_EQ(cq, (k * 3 % 4096 - 2048) & 0xFFF) << "sample " << k;
        }
    }
}

class NoDevice : public KvDevice
{
public:
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* d) override
    {
        *d = DeviceDescriptor{};
        d->m_Serial = KvMplpOutpChannel::kNoDeviceSerial;
        return KVAPI_OK;
    }
};

class KvMplpOutpChannelTest : public PublicChannelTest
{
protected:
    void SetUp() override
    {
        SetOutpChannelFactory([this](OutpChannelClass, Device*, int port, const std::atomic<bool>*) {
            return std::unique_ptr<OutpChannel>(new SimFifoPort(port, m_Port));
        });
    }
    void AttachIp()
    {
        Card({CAP_OUTPUT, CAP_IP, CAP_TX_DVBT2, CAP_TX_ATSC3}, IOCONFIG_OUTPUT);
        ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
        m_Port.TakeLog();
    }
    /// A plain output channel on a port with these capabilities, for the context alone.
    void AttachPlain(std::initializer_list<int> caps, HwFunctionDescriptor& d)
    {
        Card(caps, IOCONFIG_OUTPUT);
        ASSERT_EQ(m_Plain.Attach(&m_KvDevice, 1), KVAPI_OK);
        ASSERT_EQ(m_Plain.GetDescriptor(d), KVAPI_OK);
    }
    std::vector<std::string> LogWithout(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (std::string& e : m_Port.TakeLog())
            if (e.rfind(prefix, 0) != 0)
                out.push_back(std::move(e));
        return out;
    }

    SimFifoState m_Port;
    ScriptedMplp m_Mod{m_Port};
    KvMplpOutpChannel m_Ch;
    KvOutpChannel m_Plain;
};

TEST_F(KvMplpOutpChannelTest, AttachVirtualOffersTheSourcesModulationCapabilities)
{
    Card({CAP_OUTPUT, CAP_ASI, CAP_TX_DVBT2, CAP_TX_DVBS2, CAP_TX_DVBT, CAP_CM}, IOCONFIG_OUTPUT);
    KvDevice detached;
    NoDevice none;
    const struct { KvDevice* source; KVAPI_RESULT want; KvCaps caps; } cases[] = {
        {nullptr, KVAPI_E_DEVICE, {}},
        {&detached, KVAPI_E_DEVICE, {}},
        {&none, KVAPI_OK,
         Caps({CAP_TX_ATSC3, CAP_TX_DVBC2, CAP_TX_DVBT2, CAP_TX_ISDBTMM, CAP_TX_T2MI, CAP_TX_IQ, CAP_CM})},
        {&m_KvDevice, KVAPI_OK, Caps({CAP_TX_DVBT2, CAP_TX_T2MI, CAP_TX_DVBS2, CAP_CM})},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        KvMplpOutpChannel ch;
        ASSERT_EQ(ch.AttachVirtual(c.source, nullptr, nullptr), c.want);
        EXPECT_EQ(ch.IsAttached(), c.want == KVAPI_OK);
        if (c.want != KVAPI_OK)
            continue;
        HwFunctionDescriptor d{};
        ASSERT_EQ(ch.GetDescriptor(d), KVAPI_OK);
        EXPECT_EQ(d.m_PortClass, 2);
        EXPECT_TRUE(d.m_Caps == c.caps);
        EXPECT_EQ(ch.AttachVirtual(&m_KvDevice, nullptr, nullptr), KVAPI_E_ATTACHED);
        // No port behind it.
        int v = 0;
        EXPECT_EQ(ch.SetFifoSize(1 << 20), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(ch.GetFifoLoad(v), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(ch.GetTxControl(v), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(ch.GetFifoLoad(2, v), KVAPI_OK);
        EXPECT_EQ(v, 2002);
        EXPECT_EQ(ch.Detach(0), KVAPI_OK);
        EXPECT_FALSE(ch.IsAttached());
    }
}

TEST_F(KvMplpOutpChannelTest, VirtualChannelRunsTheModulatorForTheCallersSink)
{
    NoDevice none;
    struct Sink
    {
        std::atomic<int> blocks{0};
        static bool Take(void* self, const MplpOutputMsg* msg)
        {
            static_cast<Sink*>(self)->blocks += msg->m_Type == MplpOutputMsg::T2Mi;
            return true;
        }
    } sink;
    ASSERT_EQ(m_Ch.AttachVirtual(&none, &Sink::Take, &sink), KVAPI_OK);
    ASSERT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_OK);
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    for (int i = 0; i < 5; ++i)
        m_Mod.Push(T2MiPacket(i));
    ASSERT_TRUE(m_Port.WaitUntil([&] { return sink.blocks == 5; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    // The caller's sink stays: the configuration has no port output to install.
    EXPECT_EQ(LogWithout("x"), (std::vector<std::string>{"mod SetOutput", "mod SetModControl 11 -1",
                                                         "mod Start", "mod Stop"}));
}

TEST_F(KvMplpOutpChannelTest, TypedRecordsReachTheModulatorAsTheirType)
{
    EXPECT_EQ(m_Ch.SetModControl(KvDvbT2Pars{}), KVAPI_E_NOT_ATTACHED);
    NoDevice none;
    ASSERT_EQ(m_Ch.AttachVirtual(&none, nullptr, nullptr), KVAPI_OK);
    m_Port.TakeLog();
    KvAtsc3Pars atsc3;
    KvDvbC2Pars c2;
    KvDvbT2Pars t2;
    KvIsdbTmmPars tmm;
    EXPECT_EQ(m_Ch.SetModControl(atsc3), KVAPI_OK);
    EXPECT_EQ(m_Ch.SetModControl(c2), KVAPI_OK);
    EXPECT_EQ(m_Ch.SetModControl(t2), KVAPI_OK);
    EXPECT_EQ(m_Ch.SetModControl(tmm), KVAPI_OK);
    EXPECT_EQ(m_Ch.SetModControl(KvDvbS2ModPars{}), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Ch.SetModControl(KvIsdbtPars{}), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Ch.SetModControl(11, -1, -1, -1), KVAPI_E_NOT_SUPPORTED);
    KvCidPars cid;
    EXPECT_EQ(m_Ch.SetModControl(cid), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(LogWithout("x"), (std::vector<std::string>{"mod SetModControl 69 -1", "mod SetModControl 52 -1",
                                                         "mod SetModControl 11 -1", "mod SetModControl 56 -1"}));
}

TEST_F(KvMplpOutpChannelTest, RefusalsAndArgumentChecks)
{
    int v = 0;
    EXPECT_EQ(m_Ch.GetFifoFree(0, v), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_Ch.SetTxControl(3), KVAPI_E_NOT_ATTACHED);
    AttachIp();
    EXPECT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_E_ATTACHED);
    const uint8_t data[188] = {0x47};
    EXPECT_EQ(m_Ch.SetFifoSize(65536), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_Ch.SetFifoSize(262144), KVAPI_OK);
    EXPECT_EQ(m_Ch.Write(data, 188), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Ch.SetTsRateBps(1000000), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Ch.SetTsRateBps(3, 2), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Ch.SetModControl(15, nullptr), KVAPI_E_NOT_SUPPORTED);
    // A time stamp over zero is refused; others reach the modulator reduced, sign on top.
    EXPECT_EQ(m_Ch.WritePacket(0, data, 188, 5, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_Ch.WritePacket(1, data, 188, 6, -4), KVAPI_OK);
    EXPECT_EQ(m_Ch.WritePacket(2, data, 188), KVAPI_OK);
    EXPECT_EQ(m_Ch.QueueAtsc3Setting((int64_t(7) << 32) | 500), KVAPI_OK);
    EXPECT_EQ(LogWithout("SetFifoSize"),
              (std::vector<std::string>{"mod WritePacket 1 188 -3/2", "mod WritePacket 2 188 0/1",
                                        "mod QueueAtsc3Setting 7 500"}));
    // Flags: the modulator's multiplexer flags with the port's.
    int f = 0, l = 0;
    ASSERT_EQ(m_Ch.GetFlags(f, l), KVAPI_OK);
    EXPECT_EQ(f, 0x110);
    EXPECT_EQ(l, 0x220);
    m_Mod.m_CapsOk = false;
    EXPECT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvMplpOutpChannelTest, DefaultModulationIsTheSoftwareModulator)
{
    SetMplpModulation(nullptr);
    Card({CAP_OUTPUT, CAP_IP, CAP_TX_DVBT2, CAP_TX_T2MI}, IOCONFIG_OUTPUT);
    ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    EXPECT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_E_INVALID_MODPARS);
    // The real record figures reach the channel: T2-MI at the default rate of 0 is not a
    // rate an IP port can be given.
    KvDvbT2Pars rec;
    rec.Init(1);
    rec.m_T2MiOutput.m_Enabled = true;
    rec.m_T2MiOutput.m_TsRate = 0;
    EXPECT_EQ(m_Ch.SetModControl(11, &rec), KVAPI_E_INVALID_RATE);
    rec.m_T2MiOutput.m_TsRate = 72000000;
    EXPECT_EQ(m_Ch.SetModControl(11, &rec), KVAPI_E_INVALID_RATE);
    rec.m_T2MiOutput.m_TsRate = 20000000;
    EXPECT_EQ(m_Ch.SetModControl(11, &rec), KVAPI_OK);
    int type = 0, x0 = 0, x1 = 0, x2 = 0;
    const void* got = nullptr;
    ASSERT_EQ(m_Ch.GetModControl(type, x0, x1, x2, got), KVAPI_OK);
    EXPECT_EQ(type, 11);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(static_cast<const KvDvbT2Pars*>(got)->m_T2MiOutput.m_TsRate, 20000000);
    // Idle, the modulator has no input FIFOs.
    int bytes = 0;
    EXPECT_EQ(m_Ch.GetFifoSize(0, bytes), KVAPI_E_INVALID_FIFO_IDX);
    EXPECT_EQ(m_Ch.Detach(0), KVAPI_OK);
    SetMplpModulation(&m_Mod);
}

TEST_F(KvMplpOutpChannelTest, T2MiConfigurationChecksRateAndFifoBeforeSwitchingTheOutput)
{
    AttachIp();
    const struct { int64_t rate; int fifo; KVAPI_RESULT want; int64_t staging; } cases[] = {
        {0, 1 << 20, KVAPI_E_INVALID_RATE, 0},
        {72000000, 1 << 20, KVAPI_E_INVALID_RATE, 0},
        {10000000, 12407, KVAPI_E_BUF_TOO_SMALL, 0},  // 66 packets of 10 ms do not fit
        {10000000, 12408, KVAPI_OK, 12408},
        {71999999, 1 << 20, KVAPI_OK, 478 * 188},
        {1, 1 << 20, KVAPI_OK, 376},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        m_Mod.m_Figures.m_T2MiOutput = true;
        m_Mod.m_Figures.m_T2MiRate = c.rate;
        m_Port.m_FifoSize = c.fifo;
        EXPECT_EQ(m_Ch.SetModControl(11, nullptr), c.want);
        std::vector<std::string> want = {"mod SetModControl 11 2172"};
        if (c.want == KVAPI_OK) {
            want.push_back("gauge Init " + std::to_string(c.rate));
            want.push_back("SetTsRateBps " + std::to_string(c.rate));
            want.push_back("mod SetOutput");
        }
        EXPECT_EQ(m_Port.TakeLog(), want);
    }
    // DVB-T2 without T2-MI output has no place on an IP port.
    m_Mod.m_Figures.m_T2MiOutput = false;
    EXPECT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvMplpOutpChannelTest, T2MiReachesTheIpPortThroughTheStagingRing)
{
    AttachIp();
    m_Mod.m_Figures.m_T2MiOutput = true;
    m_Mod.m_Figures.m_T2MiRate = 200000;  // staging ring of 376 bytes: one packet fits
    m_Mod.m_Figures.m_RateAdaptation = true;
    m_Mod.m_UpdateAnswer = true;
    m_Mod.m_UpdateRate = 200003;
    ASSERT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_OK);
    m_Port.m_Drains = false;
    m_Port.Set(0, 2);
    ASSERT_EQ(m_Ch.SetTxControl(2), KVAPI_OK);  // hold
    m_Port.TakeLog();

    std::vector<uint8_t> sent;
    for (int i = 0; i < 3; ++i) {
        ScriptedBlock b = T2MiPacket(i);
        sent.insert(sent.end(), b.m_Data[0].begin(), b.m_Data[0].end());
        m_Mod.Push(std::move(b));
    }
    // The second packet flushes the first; the third the second. While holding, the gauge
    // counts the bytes but is not asked for a rate.
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == 2 * 188u; }));
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.Queued() == 0; }));
    EXPECT_EQ(LogWithout("x"), (std::vector<std::string>{"gauge AddBytes 188", "gauge AddBytes 188"}));

    // A full port FIFO: the packet is refused and nothing is written.
    m_Port.Set(m_Port.m_FifoSize - 100, 3);
    m_Mod.Push(T2MiPacket(3));
    const int refused = m_Mod.m_Refused;
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.m_Refused > refused + 2; }));
    EXPECT_EQ(m_Port.ByteCount(), 2 * 188u);

    // Room, and sending: the flush asks the gauge, whose new rate goes to the port.
    m_Port.Set(0, 3);
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == 3 * 188u; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(LogWithout("mod"), (std::vector<std::string>{"gauge AddBytes 188", "gauge Update 188 5000",
                                                           "SetTsRateBps 200003", "SetTxControl 1"}));
    const std::vector<uint8_t> got = m_Port.Bytes();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

TEST_F(KvMplpOutpChannelTest, T2MiPacketThePortRefusesStaysStaged)
{
    AttachIp();
    m_Mod.m_Figures.m_T2MiOutput = true;
    m_Mod.m_Figures.m_T2MiRate = 200000;  // one packet per flush
    ASSERT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_OK);
    m_Port.Set(0, 3);
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    m_Port.m_RefusedWrites = 1;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 3; ++i) {
        ScriptedBlock b = T2MiPacket(i);
        sent.insert(sent.end(), b.m_Data[0].begin(), b.m_Data[0].end());
        m_Mod.Push(std::move(b));
    }
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.Queued() == 0; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    const std::vector<uint8_t> got = m_Port.Bytes();
    ASSERT_EQ(got.size(), 2 * 188u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

TEST_F(KvMplpOutpChannelTest, Atsc3ToAnIpPortSetsTheRateOfTheBandwidth)
{
    AttachIp();
    m_Port.m_RefusedTxMode = 23;  // an IP port does not know the I/Q transmit mode
    const struct { int bandwidth; KVAPI_RESULT want; int rate; } cases[] = {
        {0, KVAPI_OK, 170420459},
        {1, KVAPI_OK, 198823868},
        {2, KVAPI_OK, 227227278},
        {3, KVAPI_E_INVALID_BANDWIDTH, 0},
        {-1, KVAPI_E_INVALID_BANDWIDTH, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bandwidth);
        m_Mod.m_Figures.m_Bandwidth = c.bandwidth;
        EXPECT_EQ(m_Ch.SetModControl(69, nullptr), c.want);
        std::vector<std::string> want = {"mod SetModControl 69 2172"};
        if (c.want == KVAPI_OK) {
            want.push_back("SetTsRateBps " + std::to_string(c.rate));
            want.push_back("SetTxMode 23 0");
            want.push_back("mod SetOutput");
        }
        EXPECT_EQ(m_Port.TakeLog(), want);
    }
}

TEST_F(KvMplpOutpChannelTest, Atsc3PacketsUnpackToTheModulatorsSamples)
{
    AttachIp();
    m_Mod.m_Figures.m_Bandwidth = 2;
    m_Mod.m_FrameLength = 500;
    ASSERT_EQ(m_Ch.SetModControl(69, nullptr), KVAPI_OK);
    m_Port.Set(0, 3);
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    // Blocks of uneven sizes; the staging ring holds about 10 ms and is flushed when the
    // next block would not fit, so push well over one ring.
    const int total = 61 * 3000;
    int at = 0;
    for (int n : {1, 60, 1000, 7, 20000}) {
        m_Mod.Push(IqSamples(at, n));
        at += n;
    }
    while (at < total) {
        const int n = std::min(total - at, 9999);
        m_Mod.Push(IqSamples(at, n));
        at += n;
    }
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.Queued() == 0; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    const std::vector<uint8_t> ts = m_Port.Bytes();
    ASSERT_GT(ts.size(), 188u * 1000);  // several ring loads arrived
    ExpectPacketsOfSamples(ts, 500);
}

TEST_F(KvMplpOutpChannelTest, Atsc3MessageLargerThanTheRingArrivesWhole)
{
    AttachIp();
    m_Mod.m_Figures.m_Bandwidth = 0;  // a ring of 1133 packets
    m_Mod.m_FrameLength = 500;
    ASSERT_EQ(m_Ch.SetModControl(69, nullptr), KVAPI_OK);
    m_Port.Set(0, 3);
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    // 1639 packets each; the second flushes what is left of the first.
    m_Mod.Push(IqSamples(0, 100000));
    m_Mod.Push(IqSamples(100000, 100000));
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.Queued() == 0; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    const std::vector<uint8_t> ts = m_Port.Bytes();
    ASSERT_GE(ts.size(), 188u * 1639);
    ExpectPacketsOfSamples(ts, 500);
}

// A message larger than the ring meets a full port once part of it is staged. The sink
// waits for the port: until it drains (every packet once, nothing refused) or the channel
// stops.
class Atsc3FullPortTest : public KvMplpOutpChannelTest
{
protected:
    void StartWithFullPort()
    {
        AttachIp();
        m_Mod.m_Figures.m_Bandwidth = 0;  // a ring of 1133 packets
        m_Mod.m_FrameLength = 500;
        ASSERT_EQ(m_Ch.SetModControl(69, nullptr), KVAPI_OK);
        {
            std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
            m_Port.m_Drains = false;
            m_Port.m_Load = m_Port.m_FifoSize;
            m_Port.m_TxControl = 3;
            m_Port.m_LogData = true;
        }
        ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
        m_Mod.Push(IqSamples(0, 100000));  // 1639 packets
    }
    /// Waits until the sink has read the port's load more than reads times.
    bool LoadReadsExceed(size_t reads)
    {
        return m_Port.WaitUntil([&] { return m_Port.m_Log.size() > reads; });
    }
};

TEST_F(Atsc3FullPortTest, SinkWaitsUntilThePortDrains)
{
    ASSERT_NO_FATAL_FAILURE(StartWithFullPort());
    // Longer than any count of retries a sink might give up after.
    ASSERT_TRUE(LoadReadsExceed(6000));
    EXPECT_EQ(m_Port.ByteCount(), 0u);
    {
        std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
        m_Port.m_Drains = true;
    }
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.Queued() == 0; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(m_Mod.m_Refused.load(), 0);
    const std::vector<uint8_t> ts = m_Port.Bytes();
    ASSERT_GE(ts.size(), 188u * 1000);  // the first ring load at least
    ExpectPacketsOfSamples(ts, 500);
}

TEST_F(Atsc3FullPortTest, StoppingEndsTheSinksWait)
{
    ASSERT_NO_FATAL_FAILURE(StartWithFullPort());
    ASSERT_TRUE(LoadReadsExceed(20));
    // From this thread, holding nothing the sink needs: the modulator's thread must leave
    // its wait for Stop to return.
    EXPECT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(m_Port.ByteCount(), 0u);
    // Part of it was staged: the cut message is not offered again.
    EXPECT_EQ(m_Mod.m_Accepted.load(), 1);
    EXPECT_EQ(m_Mod.Queued(), 0u);
}

// A stop ends a message of which one ring load went out: after the restart no packet of
// it goes a second time.
TEST_F(Atsc3FullPortTest, AMessageCutByAStopIsNotSentAgain)
{
    AttachIp();
    m_Mod.m_Figures.m_Bandwidth = 0;  // a ring of 1133 packets, 1132 of them staged at most
    m_Mod.m_FrameLength = 500;
    ASSERT_EQ(m_Ch.SetModControl(69, nullptr), KVAPI_OK);
    constexpr size_t kFlushed = 1132 * 188;
    {
        std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
        m_Port.m_Drains = false;
        m_Port.m_Load = m_Port.m_FifoSize - int(kFlushed);  // room for one ring load
        m_Port.m_TxControl = 3;
        m_Port.m_LogData = true;
    }
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    m_Mod.Push(IqSamples(0, 200000));  // 3279 packets
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == kFlushed; }));
    m_Port.TakeLog();
    ASSERT_TRUE(LoadReadsExceed(20)) << "the sink waits for the port";
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    {
        std::lock_guard<std::mutex> hold(m_Port.m_Mutex);
        m_Port.m_Drains = true;
        m_Port.m_LogData = false;
    }
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.Queued() == 0; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    const std::vector<uint8_t> ts = m_Port.Bytes();
    EXPECT_EQ(ts.size(), kFlushed);
    ExpectPacketsOfSamples(ts, 500);
}

TEST_F(KvMplpOutpChannelTest, IdleStopsModulatorAndWriterBeforeThePort)
{
    // The context over a plain output channel, so that the writer can be watched.
    HwFunctionDescriptor d{};
    ASSERT_NO_FATAL_FAILURE(AttachPlain({CAP_OUTPUT, CAP_IP, CAP_TX_DVBT2}, d));
    MplpContext ctx(&m_Plain, d);
    m_Mod.m_Figures.m_T2MiOutput = true;
    m_Mod.m_Figures.m_T2MiRate = 5000000;
    ASSERT_EQ(ctx.SetModControl(11, nullptr), KVAPI_OK);
    ASSERT_EQ(ctx.SetTxControl(3), KVAPI_OK);
    ASSERT_TRUE(ctx.Writer()->Started());
    bool writerRan = true;
    m_Port.m_OnTxControl = [&](int state) {
        if (state == 1)
            writerRan = ctx.Writer()->Started();
    };
    m_Port.TakeLog();
    ASSERT_EQ(ctx.SetTxControl(1), KVAPI_OK);
    EXPECT_FALSE(writerRan);
    EXPECT_EQ(m_Port.TakeLog(), (std::vector<std::string>{"mod Stop", "SetTxControl 1"}));
    m_Port.m_OnTxControl = nullptr;
}

// A modulator whose Stop fails a few times: neither a failed detach nor the end of the
// context lets the ring and the writer go while its thread may still call the sinks.
TEST_F(KvMplpOutpChannelTest, ContextOutlivesAModulatorThatFailsToStop)
{
    Card({CAP_OUTPUT, CAP_IP, CAP_TX_DVBT2}, IOCONFIG_OUTPUT);
    auto ch = std::make_unique<KvMplpOutpChannel>();
    ASSERT_EQ(ch->Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Mod.m_Figures.m_T2MiOutput = true;
    m_Mod.m_Figures.m_T2MiRate = 5000000;
    ASSERT_EQ(ch->SetModControl(11, nullptr), KVAPI_OK);
    m_Port.Set(0, 3);
    ASSERT_EQ(ch->SetTxControl(3), KVAPI_OK);
    for (int i = 0; i < 50; ++i)
        m_Mod.Push(T2MiPacket(i));
    ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Mod.m_Accepted > 0; }));
    m_Port.TakeLog();
    m_Mod.m_StopFailures = 1;
    EXPECT_EQ(ch->Detach(0), KVAPI_E_INTERNAL);
    EXPECT_TRUE(ch->IsAttached());
    m_Mod.m_StopFailures = 3;
    ch.reset();  // its detach fails again; the context ends all the same
    EXPECT_FALSE(m_Mod.m_RanWhenDestroyed.load());
    std::vector<std::string> stops;
    for (const std::string& e : m_Port.TakeLog())
        if (e.rfind("mod Stop", 0) == 0)
            stops.push_back(e);
    EXPECT_EQ(stops, (std::vector<std::string>{"mod Stop failed", "mod Stop failed", "mod Stop failed",
                                               "mod Stop failed", "mod Stop"}));
}

// A modulator that never stops: the end of the context ends it before the writer its
// sinks use goes.
TEST_F(KvMplpOutpChannelTest, AModulatorThatNeverStopsEndsBeforeTheWriter)
{
    HwFunctionDescriptor d{};
    ASSERT_NO_FATAL_FAILURE(AttachPlain({CAP_OUTPUT, CAP_IP, CAP_TX_DVBT2}, d));
    auto ctx = std::make_unique<MplpContext>(&m_Plain, d);
    m_Mod.m_Figures.m_T2MiOutput = true;
    m_Mod.m_Figures.m_T2MiRate = 5000000;
    ASSERT_EQ(ctx->SetModControl(11, nullptr), KVAPI_OK);
    ASSERT_EQ(ctx->SetTxControl(3), KVAPI_OK);
    bool writerThere = false;
    MplpContext* context = ctx.get();
    m_Mod.m_OnDestroyed = [&] { writerThere = context->Writer() != nullptr; };
    m_Mod.m_StopFailures = 1000;
    ctx.reset();
    m_Mod.m_OnDestroyed = nullptr;
    EXPECT_TRUE(m_Mod.m_RanWhenDestroyed.load());
    EXPECT_TRUE(writerThere);
}

TEST_F(KvMplpOutpChannelTest, ModulatorPortTakesTheSoftwareModulatorsSamples)
{
    Card({CAP_OUTPUT, CAP_MOD, CAP_TX_DVBT2}, IOCONFIG_OUTPUT);
    ASSERT_EQ(m_Ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Port.TakeLog();
    ASSERT_EQ(m_Ch.SetModControl(11, nullptr), KVAPI_OK);
    EXPECT_EQ(LogWithout("x"), (std::vector<std::string>{"mod SetModControl 11 2172",
                                                         "SetModControlIq 9216000/1 mode 1 78126315 type 11",
                                                         "mod SetOutput"}));
    // The real parameter model: the library's rate of the record, the parameters linked.
    SetMplpModulation(nullptr);
    KvMplpOutpChannel real;
    ASSERT_EQ(real.Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Port.TakeLog();
    KvDvbT2Pars rec;
    rec.Init(1);
    rec.m_FftSize = 0;
    rec.m_GuardInterval = 4;
    rec.m_PilotPattern = 3;
    rec.m_BwtExt = false;
    ASSERT_EQ(real.SetModControl(11, &rec), KVAPI_OK);
    EXPECT_EQ(LogWithout("x"),
              (std::vector<std::string>{"SetModControlIq 64000000/7 mode 1 78126315 type 11 linked"}));
    EXPECT_EQ(real.Detach(0), KVAPI_OK);
    SetMplpModulation(&m_Mod);
}

TEST_F(KvMplpOutpChannelTest, IqSinkHandsTheSelectedOutputToTheWriter)
{
    // A modulator port; the sink and its writer are driven directly.
    HwFunctionDescriptor d{};
    ASSERT_NO_FATAL_FAILURE(AttachPlain({CAP_OUTPUT, CAP_MOD, CAP_TX_ATSC3}, d));
    m_Port.Set(0, 3);
    const int samples = 65536;  // 256 KiB of 16-bit pairs: one move of the writer
    std::vector<uint8_t> out0(samples * 4, 0xA0), out1(samples * 4, 0xB1);
    void* buffers[2] = {out0.data(), out1.data()};
    MplpOutputMsg msg;
    msg.m_Type = MplpOutputMsg::IqInt16;
    msg.m_Buffers = buffers;
    msg.m_NumOutputs = 2;
    msg.m_NumSamples = samples;
    const struct { int selection; bool taken; uint8_t byte; } cases[] = {
        {0, true, 0xA0}, {1, true, 0xA0}, {2, true, 0xB1}, {3, false, 0}, {-1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        MplpContext ctx(&m_Plain, d);
        m_Mod.m_Figures.m_OutputSelection = c.selection;
        EXPECT_EQ(ctx.SetModControl(69, nullptr), KVAPI_OK);
        m_Port.m_Bytes.clear();
        ASSERT_EQ(ctx.Writer()->Start(), KVAPI_OK);
        EXPECT_EQ(MplpContext::IqSink(&ctx, &msg), c.taken);
        if (c.taken) {
            ASSERT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() == out0.size(); }));
            const std::vector<uint8_t> got = m_Port.Bytes();
            EXPECT_EQ(std::count(got.begin(), got.end(), c.byte), ptrdiff_t(got.size()));
        } else {
            EXPECT_EQ(ctx.Writer()->Pending(), 0);
        }
    }
}

} // namespace

namespace {

/// The loop-backs' three-PLP record with 8/15 on the third PLP, no counter mode and the
/// PLP inputs this port's packets use.
KvAtsc3Pars TwoSubframeAtsc3()
{
    KvAtsc3Pars r = kvtest::LoopThreePlpAtsc3Record();
    r.m_Subframes[1].m_Plps[0].m_CodeRate = KVAPI_ATSC3_COD_8_15;
    for (KvAtsc3SubframePars& sf : r.m_Subframes)
        for (KvAtsc3PlpPars& p : sf.m_Plps)
            p.m_CounterMode = false;
    for (int i = 0; i < 3; i++)
        r.m_PlpInputs[i].Init(i, 3);
    return r;
}

} // namespace

// The software modulator's ATSC 3.0 set-up on the real layout: frame start markers in the
// I/Q packets every frame the layout gives, from the first sample on; a record the check
// refuses sets nothing on the port.
TEST_F(KvMplpOutpChannelTest, Atsc3FramesOfTheRealLayoutReachThePort)
{
    SetMplpModulation(nullptr);
    AttachIp();
    m_Port.m_RefusedTxMode = 23;
    KvAtsc3Pars bad = TwoSubframeAtsc3();
    bad.m_Subframes[1].m_NumOfdmSymbols = 0;
    EXPECT_TRUE(KvapiFailed(m_Ch.SetModControl(69, &bad)));
    EXPECT_EQ(LogWithout("x"), std::vector<std::string>{});

    const KvAtsc3Pars rec = TwoSubframeAtsc3();
    Atsc3FrameLayout layout;
    ASSERT_EQ(rec.ComputePlpLayout(layout), KVAPI_OK);
    const int frame = int(layout.m_Frame[7]);
    ASSERT_GT(frame, 61 * 100);
    ASSERT_EQ(m_Ch.SetModControl(69, &rec), KVAPI_OK);
    EXPECT_EQ(LogWithout("x"), (std::vector<std::string>{"SetTsRateBps 170420459", "SetTxMode 23 0"}));
    m_Port.Set(0, 3);
    ASSERT_EQ(m_Ch.SetTxControl(3), KVAPI_OK);
    const size_t want = size_t(2 * frame / 61 + 2) * 188;
    EXPECT_TRUE(m_Port.WaitUntil([&] { return m_Port.m_Bytes.size() >= want; }));
    ASSERT_EQ(m_Ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(m_Ch.Detach(0), KVAPI_OK);
    SetMplpModulation(&m_Mod);

    const std::vector<uint8_t> ts = m_Port.Bytes();
    ASSERT_GE(ts.size(), want);
    ASSERT_EQ(ts.size() % 188, 0u);
    std::vector<int64_t> starts;
    for (size_t p = 0; p * 188 < ts.size(); ++p) {
        ASSERT_EQ(ts[p * 188], 0x47);
        if (ts[p * 188 + 1] & 0x40)
            starts.push_back(int64_t(p) * 61 + (ts[p * 188 + 1] & 0x3F));
    }
    ASSERT_GE(starts.size(), 3u);
    for (size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(starts[i], int64_t(i) * frame) << "frame " << i;
}
