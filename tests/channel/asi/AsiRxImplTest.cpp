// ASI reception on a simulated new-generation port, cabled to a transmitting port of the
// same card: attach with and without exclusive access, the setting tables, streams that
// arrive byte-exact in every receive mode, the receiver's rate and status, flags, and the
// waits of Read that must end.
#include "Channel/Asi/AsiRxImpl_Bb2.h"
#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"
#include "Channel/Asi/AsiTxImpl_Bb2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AsiCardFixture.h"
#include "AsiLink.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "TrpRecords.h"
#include "sim/SimAsiRx.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"

using namespace Kvapi;

namespace {

// Block ids in these tests carry the port index in the second hex digit from the right: (0x511 >>
// 4) & 0xF is 1, equal to kRxPort. The refusal check in the last test relies on this to pair an id
// with its port.
constexpr uint32_t kRxBlock = 0x511;
constexpr int kRxPort = 1;

// SetUp builds the whole card in memory before the device is created on it. Tests reach the
// receiver from two sides: through the channel under test, and through m_rx, which shows what the
// simulated hardware was told and what it wrote. A test that never calls Send has neither a
// transmitter nor a cable.
class AsiRxTest : public AsiTest::SlavePortsTest
{
protected:
    void SetUp() override
    {
        // Port 0 transmits, port 1 receives.
        m_card.SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        m_card.SetIoConfig(0, "IOSTD", {"ASI", "", -1});
        for (int other = 1; other < 5; ++other)
            m_card.SetIoConfig(other, "IODIR", {"INPUT", "INPUT", -1});
        // Fail-safe has to start off on every port, because enabling it on another port of the
        // device changes what Attach on the receive port returns.
        for (int port = 0; port < 5; ++port)
            m_card.SetIoConfig(port, "FAILSAFE", {"FALSE", "", -1});
        m_card.SetIoConfig(kRxPort, "IOSTD", {"ASI", "", -1});
        m_card.SetIoConfig(kRxPort, "GENREF", {"FALSE", "", -1});
        m_card.AddModelBlock(KvProxyType::ASITXG, 0, 0x501);
        m_card.AddModelBlock(KvProxyType::ASITXSER, 0, 0x502);
        m_card.AddAfInstance("AF_ASISDITX", 0, "", {{"BC_ASITXG_1", "", 2, 0x501}, {"BC_ASITXSER_1", "", 3, 0x502}});
        m_txDma = m_card.AddDmaChannel(0);
        // The card takes over the block; m_rx is a plain pointer into it and must not be used once
        // the card is gone.
        m_rx = static_cast<KvSim::SimAsiRx*>(&m_card.AddBlock(std::make_unique<KvSim::SimAsiRx>(kRxBlock, kRxPort)));
        m_card.AddAfInstance("AF_ASISDIRX", kRxPort, "", {{"DF_ASIRX_1", "", 8, kRxBlock}});
        m_rxDma = m_card.AddDmaChannel(kRxPort);
        m_rx->ConnectDma(*m_rxDma.m_cdmac);
        m_rx->SetTimeBase(7000000000ull);
        // The hook runs after the defaults and before CreateDevice, so an override can replace any
        // entry above while no device has been made from the card yet.
        Configure();
        CreateDevice();
    }
    virtual void Configure() {}
    void TearDown() override
    {
        // The cable was built on the card's transmit DMA and receiver, so it is released before
        // the base class's teardown runs.
        m_cable.reset();
        SlavePortsTest::TearDown();
    }

    /// Sends the stream from port 0 over a new cable to the receiver, which sees packets
    /// of linkPacket bytes.
    void Send(int txMode, int linkPacket, int bps, const std::vector<uint8_t>& ts)
    {
        // The transmitter is made on the first call and kept for later ones, hence the Reset
        // before its mode and rate are set again. A failed ASSERT leaves only this helper, not the
        // calling test, which then notices at its own wait for records.
        if (!m_tx) {
            m_tx = std::make_unique<AsiTxImpl_Bb2>(m_device, 0);
            ASSERT_EQ(m_tx->Init(), KVAPI_OK);
        }
        ASSERT_EQ(m_tx->Reset(1), KVAPI_OK);
        ASSERT_EQ(m_tx->SetTxMode(txMode, 0), KVAPI_OK);
        ASSERT_EQ(m_tx->SetTsRateBps(bps), KVAPI_OK);
        // A restarted transmitter begins a new running disparity: a new cable.
        m_cable.reset();
        // The old cable is destroyed first because plain assignment would construct the new one
        // while the old was still joined to the same DMA and receiver. The new one must be in
        // place before the control and write calls below, so that its decoder sees the stream from
        // the first symbol.
        m_cable = std::make_unique<KvSim::SimAsiCable>(*m_txDma.m_cdmac, *m_rx, linkPacket);
        ASSERT_EQ(m_tx->SetTxControl(3), KVAPI_OK);
        ASSERT_EQ(m_tx->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
    }
    /// What the converter makes of the records written since `fromRecord`.
    std::vector<char> Expected(int rxMode, size_t fromRecord) const
    {
        // The expectation is computed from the records the receiver really wrote, since their
        // contents, times included, are not known before the run.
        const auto records = m_rx->RecordStream();
        std::vector<char> want;
        // Records are 216 bytes long, so fromRecord 30 starts at byte 6480. The bound leaves out a
        // last record that is not complete.
        for (size_t at = fromRecord * 216; at + 216 <= records.size(); at += 216) {
            const std::vector<uint8_t> rec(records.begin() + static_cast<long>(at),
                                           records.begin() + static_cast<long>(at + 216));
            const auto w = AsiTest::ExpectedOutput(rxMode, rec);
            want.insert(want.end(), w.begin(), w.end());
        }
        return want;
    }
    /// Waits until the receiver has written `count` records in all.
    bool WaitRecords(uint64_t count) const
    {
        // The deadline turns a stream that never arrives into a failed test instead of a hang. The
        // count covers the receiver's whole life, so callers add the number they read before
        // sending.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_rx->Records() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The count is read again here, so records that arrive just as the time runs out still
        // pass.
        return m_rx->Records() >= count;
    }

    KvSim::SimDmaChannel m_txDma{};
    KvSim::SimDmaChannel m_rxDma{};
    KvSim::SimAsiRx* m_rx = nullptr;
    std::unique_ptr<KvSim::SimAsiCable> m_cable;
    std::unique_ptr<AsiTxImpl_Bb2> m_tx;
};

// The -9 marks a value GetStatus left untouched. Neither 0 nor -1 would do, as both are genuine
// answers in the tests below.
struct RxStatus
{
    int packetSize = -9, numInv = -9, clkDet = -9, lock = -9, rateOk = -9, inv = -9;
};

RxStatus Status(AsiSdiInpChannel_Bb2& ch)
{
    RxStatus s;
    // EXPECT is needed here because a fatal ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(ch.GetStatus(&s.packetSize, &s.numInv, &s.clkDet, &s.lock, &s.rateOk, &s.inv), KVAPI_OK);
    return s;
}

} // namespace

TEST_F(AsiRxTest, AttachWithoutExclusiveAccessGivesOnlyTheStatus)
{
    // This channel stays attached to the end of the test, so the exclusive attach further down
    // also shows that a shared user does not stand in its way.
    AsiSdiInpChannel_Bb2 shared(kRxPort);
    ASSERT_EQ(shared.Attach(m_device, false), KVAPI_OK);
    EXPECT_FALSE(shared.IsExclusive());
    const RxStatus s = Status(shared);
    EXPECT_EQ(s.packetSize, 0);
    EXPECT_EQ(s.numInv, -1);
    EXPECT_EQ(s.lock, 0);
    EXPECT_EQ(s.rateOk, 0);
    EXPECT_EQ(s.inv, -1);
    // Starting from -1 proves that the rate of 0 was written by the call and is not a leftover.
    int bps = -1, load = -1, state = -1;
    EXPECT_EQ(shared.GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_EQ(bps, 0);
    uint8_t buffer[188];
    EXPECT_EQ(shared.GetFifoLoad(&load), KVAPI_E_EXCL_ACCESS_REQD);
    // The read goes straight to the implementation, so it is that layer's own access check that
    // answers here.
    EXPECT_EQ(shared.Impl()->Read(buffer, 188), KVAPI_E_EXCL_ACCESS_REQD);
    EXPECT_EQ(shared.SetRxControl(1), KVAPI_E_EXCL_ACCESS_REQD);
    EXPECT_EQ(shared.GetRxControl(&state), KVAPI_E_EXCL_ACCESS_REQD);
    for (uint32_t id : {kRxBlock, 0x111u, 0x112u})
        EXPECT_EQ(m_card.Holder(id, kRxPort), nullptr) << std::hex << id;

    // Beside it, an exclusive user holds the blocks until it goes.
    {
        // The inner scope ends the owner's life, and its destructor alone has to give the blocks
        // back. The second Attach is refused without disturbing the first: the blocks are still
        // held afterwards.
        AsiSdiInpChannel_Bb2 owner(kRxPort);
        ASSERT_EQ(owner.Attach(m_device, true), KVAPI_OK);
        EXPECT_EQ(owner.Attach(m_device, true), KVAPI_E_ATTACHED);
        for (uint32_t id : {kRxBlock, 0x111u, 0x112u})
            EXPECT_NE(m_card.Holder(id, kRxPort), nullptr) << std::hex << id;
    }
    for (uint32_t id : {kRxBlock, 0x111u, 0x112u})
        EXPECT_EQ(m_card.Holder(id, kRxPort), nullptr) << std::hex << id;

    // Another process holds the DMA path: the receiver's claim, taken first, goes again.
    KvPcieProxyCORE other;
    ASSERT_EQ(other.Open(0, true), KVAPI_OK);
    KvAf dma;
    ASSERT_EQ(dma.InitUnnamed(7, &other, kRxPort), KVAPI_OK);
    // Argument 1 takes the claim and 2, at the end of the test, returns it. The claim is made
    // through a second proxy so that the card sees a different user.
    ASSERT_EQ(dma.ExclusiveAccess(1), KVAPI_OK);
    AsiSdiInpChannel_Bb2 refused(kRxPort);
    EXPECT_EQ(refused.Attach(m_device, true), KVAPI_E_IN_USE);
    EXPECT_EQ(refused.Impl(), nullptr);
    EXPECT_EQ(m_card.Holder(kRxBlock, kRxPort), nullptr);
    dma.ExclusiveAccess(2);
}

// The idle-only settings are tried first, then reception is started to show which of them are
// refused while it runs, and Reset(1) brings the channel back to idle.
TEST_F(AsiRxTest, SettingsTables)
{
    AsiSdiInpChannel_Bb2 ch(kRxPort);
    ASSERT_EQ(ch.Attach(m_device, true), KVAPI_OK);
    int mode = 0;
    ASSERT_EQ(ch.GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 17);
    // Row order matters for the raw column. Mode 20 sets it to 1 and the next row must bring it
    // back to 0; the refused rows then have to leave it at the 0 of the last accepted mode.
    const struct {
        int mode;
        KVAPI_RESULT want;
        int raw;  // the receiver's raw setting afterwards
    } modes[] = {{18, KVAPI_OK, 0},           {20, KVAPI_OK, 1},
                 {25 | 0x1000000, KVAPI_OK, 0}, {19 | 0x4000000, KVAPI_OK, 0},
                 {21, KVAPI_E_INVALID_MODE, 0}, {24, KVAPI_E_INVALID_MODE, 0},
                 {17 | 0x2000000, KVAPI_E_INVALID_MODE, 0}, {17, KVAPI_OK, 0}};
    for (const auto& c : modes) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        EXPECT_EQ(ch.SetRxMode(c.mode), c.want);
        EXPECT_EQ(m_rx->LastArguments(KvWire::FbCmd::ASIRX::SetRawMode).at(0), c.raw);
    }
    // The accepted values have a gap: 1 is refused although it lies between 0 and 2.
    for (int p : {0, 2, 3})
        EXPECT_EQ(ch.PolarityControl(p), KVAPI_OK) << p;
    for (int p : {1, 4, -1})
        EXPECT_EQ(ch.PolarityControl(p), KVAPI_E_INVALID_ARG) << p;
    EXPECT_EQ(ch.Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(ch.LedControl(1), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(ch.SetOnOffOption(0), KVAPI_OK);
    EXPECT_EQ(ch.SetOnOffOption(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetRxOption(0), KVAPI_E_NOT_SUPPORTED);
    int words = 100;
    bool done = false;
    EXPECT_EQ(ch.GetSdiFrameSize(nullptr, &words, &done), KVAPI_E_NOT_SDI_MODE);
    int size = 0;
    ch.GetMaxFifoSize(&size);
    // 8388608 bytes is 8 * 1024 * 1024.
    EXPECT_EQ(size, 8388608);
    m_rx->SetAuxValue(0x1234);
    int aux = 0;
    ASSERT_EQ(ch.GetRxAuxValue(&aux), KVAPI_OK);
    EXPECT_EQ(aux, 0x1234);

    // The alignment makes buffer + 1 certain to be misaligned; a plain byte array promises nothing
    // either way. In the table, 6 fails as no multiple of 4, -4 is a multiple but negative, and
    // the last row has a good size at a bad address.
    alignas(4) uint8_t buffer[8] = {};
    const struct {
        const void* buffer;
        int bytes;
        KVAPI_RESULT want;
    } reads[] = {{buffer, 8, KVAPI_OK}, {buffer, 6, KVAPI_E_INVALID_SIZE}, {buffer, -4, KVAPI_E_INVALID_SIZE},
                 {buffer + 1, 4, KVAPI_E_INVALID_BUF}};
    for (const auto& c : reads)
        EXPECT_EQ(ch.CheckReadSize(c.buffer, c.bytes), c.want) << c.bytes;

    // Receiving: starting again changes nothing; the mode and IO items wait for idle.
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.SetRxControl(1), KVAPI_OK);
    int state = 0;
    ch.GetRxControl(&state);
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(m_rx->Running());
    EXPECT_EQ(ch.SetRxMode(18), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1), KVAPI_E_NOT_IDLE);
    // Reset(1) has to stop reception by itself, in the channel's state as well as in the receiver.
    ASSERT_EQ(ch.Reset(1), KVAPI_OK);
    ch.GetRxControl(&state);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(m_rx->Running());
}

TEST_F(AsiRxTest, CabledStreamArrivesByteExactInEveryReceiveMode)
{
    AsiSdiInpChannel_Bb2 ch(kRxPort);
    ASSERT_EQ(ch.Attach(m_device, true), KVAPI_OK);
    constexpr int kPackets = 30;
    // One channel serves all fifteen combinations, so each round also shows that nothing of the
    // one before is left behind.
    for (int rx : {17, 18, 19, 20, 25}) {
        for (int prefix : {0, 0x1000000, 0x4000000}) {
            SCOPED_TRACE(testing::Message() << "receive mode " << std::hex << (rx | prefix));
            ASSERT_EQ(ch.SetRxMode(rx | prefix), KVAPI_OK);
            ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
            // Reception is already on when the count is taken, and the stream follows after it. In
            // the second round the count begins at 30 or more, and both the wait and the
            // expectation start from there.
            const uint64_t first = m_rx->Records();
            Send(17, 188, 10000000, AsiTest::IndexedPackets(kPackets, 188));
            ASSERT_TRUE(WaitRecords(first + kPackets));
            const std::vector<char> want = Expected(rx | prefix, first);
            std::vector<char> got(want.size());
            // Read waits until the whole request is filled, so it asks for exactly the expected
            // size; one byte more would keep it waiting for data nobody sends.
            ASSERT_EQ(ch.Read(reinterpret_cast<uint8_t*>(got.data()), static_cast<int>(got.size())), KVAPI_OK);
            ASSERT_EQ(got, want);
            int flags = -1, latched = -1;
            ASSERT_EQ(ch.GetFlags(&flags, &latched), KVAPI_OK);
            EXPECT_EQ(latched, 0);
            // Going idle drops what is left in the FIFO and is also required before the next round
            // may set its mode.
            ASSERT_EQ(ch.SetRxControl(0), KVAPI_OK);
            int load = -1;
            ch.GetFifoLoad(&load);
            EXPECT_EQ(load, 0) << "idle, the FIFO is empty";
            EXPECT_EQ(m_cable->Violations(), 0u);
        }
    }
}

TEST_F(AsiRxTest, RateAndStatusOfWhatTheReceiverSees)
{
    AsiSdiInpChannel_Bb2 ch(kRxPort);
    ASSERT_EQ(ch.Attach(m_device, true), KVAPI_OK);
    // Rates are counted in 188-byte packets: a 204-byte link in a packet mode reports the
    // set rate, raw mode the bytes on the link. Measured in link time, within one packet
    // per second.
    const struct {
        int txMode;
        int link;
        int rxMode;
        // The reported size is a code, not a byte count: 2 for the 188-byte links in this table
        // and 3 for the 204-byte ones.
        int packetSize;
        bool raw;
    } modes[] = {{17, 188, 17, 2, false}, {17 | 0x20, 188, 17, 2, false}, {19, 204, 19, 3, false},
                 {19 | 0x20, 204, 20, 3, true}, {20, 204, 19, 3, false}};
    // Packet counts grow with the rate but the streams stay short: 40 packets of 1504 bits last
    // about 30 ms at 2 Mbit/s, and 400 last about 4 ms at 150 Mbit/s.
    const struct {
        int bps;
        int packets;
    } rates[] = {{2000000, 40}, {20000000, 200}, {150000000, 400}};
    for (const auto& m : modes) {
        for (const auto& rate : rates) {
            SCOPED_TRACE(testing::Message() << "transmit " << m.txMode << " receive " << m.rxMode << " at " << rate.bps);
            ASSERT_EQ(ch.SetRxMode(m.rxMode), KVAPI_OK);
            ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
            // Lock and rate must read 0 again in every round, although the round before ended with
            // both at 1.
            const RxStatus before = Status(ch);
            EXPECT_EQ(before.lock, 0);
            EXPECT_EQ(before.rateOk, 0);
            const uint64_t first = m_rx->Records();
            // The mask removes the 0x20 flag: 19 | 0x20 is 51, and 51 & 0x1F is 19 again. Mode 20
            // takes 188-byte input although its link packets have 204 bytes.
            Send(m.txMode, m.link, rate.bps, AsiTest::IndexedPackets(rate.packets, (m.txMode & 0x1F) == 19 ? 204 : 188));
            ASSERT_TRUE(WaitRecords(first + static_cast<uint64_t>(rate.packets)));
            int bps = 0;
            ASSERT_EQ(ch.GetTsRateBps(&bps), KVAPI_OK);
            // At 20000000 the raw rate is about 21702128. Multiplying by 204.0 moves the sum to
            // double at once; in int, 150000000 * 204 would overflow.
            const double want = m.raw ? rate.bps * 204.0 / 188.0 : rate.bps;
            EXPECT_NEAR(bps, want, 1504.0);
            const RxStatus s = Status(ch);
            EXPECT_EQ(s.packetSize, m.packetSize);
            EXPECT_EQ(s.lock, 1);
            EXPECT_EQ(s.clkDet, 1);
            EXPECT_EQ(s.rateOk, 1);
            EXPECT_EQ(s.inv, 0);
            // Back to idle, without which the next SetRxMode would be refused.
            ASSERT_EQ(ch.Reset(0), KVAPI_OK);
        }
    }
}

TEST_F(AsiRxTest, PacketsOutOfSyncRaiseTheSyncErrorAndAreNotStored)
{
    AsiSdiInpChannel_Bb2 ch(kRxPort);
    ASSERT_EQ(ch.Attach(m_device, true), KVAPI_OK);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    // Packets are handed to the receiver directly, with no transmitter or cable. Their bytes are
    // well formed and start with 0x47, so the missing sync comes from the false given to Receive.
    std::vector<KvSim::SimAsiPacket> packets(8);
    const auto ts = AsiTest::IndexedPackets(8, 188);
    for (size_t k = 0; k < packets.size(); ++k) {
        packets[k].m_bytes.assign(ts.begin() + static_cast<long>(k) * 188, ts.begin() + static_cast<long>(k + 1) * 188);
        // Starts 1000 symbols apart leave room for 188 bytes, so the packets do not overlap in
        // link time.
        packets[k].m_firstSymbol = 1000 * k;
    }
    m_rx->Receive(packets, false);
    int flags = 0, latched = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The flag may take a while to show, so it is polled for up to five seconds; the check after
    // the loop decides whether it came.
    while ((latched & 4) == 0 && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(ch.GetFlags(&flags, &latched), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(latched & 4, 4);
    int load = -1;
    ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    ASSERT_EQ(ch.ClearFlags(4), KVAPI_OK);
    ASSERT_EQ(ch.GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched & 4, 0);
}

TEST_F(AsiRxTest, ReadEndsWhenReceptionStopsOrTheChannelDetaches)
{
    // Declared before the channel, the flag is destroyed after it, so the pointer the channel is
    // given stays valid for the channel's whole life.
    std::atomic<bool> detaching{false};
    AsiSdiInpChannel_Bb2 ch(kRxPort);
    ch.SetDetachFlag(&detaching);
    ASSERT_EQ(ch.Attach(m_device, true), KVAPI_OK);
    // Nothing is ever sent in this test, so a request of 18800 bytes cannot be met and Read can
    // end only through the stop or the detach flag.
    std::vector<uint8_t> buffer(188 * 100);
    // Nothing arrives while idle.
    EXPECT_EQ(ch.Read(buffer.data(), 188), KVAPI_E_IDLE);

    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    // The delay gives Read time to start waiting. If the stop still came first, the answer would
    // be the same, as the idle read above shows.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ch.SetRxControl(0);
    });
    // A fatal ASSERT would return before the join, and destroying a thread that is still joinable
    // ends the whole program.
    EXPECT_EQ(ch.Read(buffer.data(), static_cast<int>(buffer.size())), KVAPI_E_IDLE);
    stopper.join();

    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    std::thread detacher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        detaching = true;
    });
    EXPECT_EQ(ch.Read(buffer.data(), static_cast<int>(buffer.size())), KVAPI_E_CANCELLED);
    detacher.join();
    // The implementation's own wait ends the same way.
    EXPECT_EQ(ch.Impl()->Read(buffer.data(), 188), KVAPI_E_CANCELLED);
}

TEST_F(AsiRxTest, IoChangesKeepTheModeAndASwitchToSdiDropsTheReceiver)
{
    AsiSdiInpChannel_Bb2 ch(kRxPort);
    ASSERT_EQ(ch.Attach(m_device, true), KVAPI_OK);
    // The mode differs from the default 17 in number and prefix, so a change that silently fell
    // back to the default would be noticed.
    ASSERT_EQ(ch.SetRxMode(19 | 0x1000000), KVAPI_OK);
    ASSERT_EQ(ch.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_OK);
    int mode = 0;
    ch.GetRxMode(&mode);
    EXPECT_EQ(mode, 19 | 0x1000000);

    // This card has no SDI receiver: the SDI implementation finds none.
    EXPECT_EQ(ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, 89, -1, -1), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(ch.Impl(), nullptr);
    KvSim::SimIoConfigEntry e;
    ASSERT_TRUE(m_card.GetIoConfig(kRxPort, "IOSTD", &e));
    EXPECT_EQ(e.m_value, "SDI");
    EXPECT_EQ(m_card.Holder(kRxBlock, kRxPort), nullptr);
    int state = 0;
    EXPECT_EQ(ch.GetRxControl(&state), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(ch.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_E_NOT_ATTACHED);
}

namespace {

// The parameter picks one departure from the standard card, applied through the Configure hook; 0
// keeps the card as it is.
class AsiInpChannelPortTest : public AsiRxTest, public testing::WithParamInterface<int>
{
protected:
    void Configure() override
    {
        switch (GetParam()) {
        case 1: m_card.SetIoConfig(kRxPort, "IODIR", {"OUTPUT", "OUTPUT", -1}); break;
        case 2: m_card.SetIoConfig(kRxPort, "IOSTD", {"SDI", "1080I50", -1}); break;
        case 3:
            // Fail-safe on another port of the device.
            m_card.SetProperty("CAP_FAILSAFE", 3, 1);
            m_card.SetIoConfig(3, "FAILSAFE", {"TRUE", "", -1});
            break;
        case 4:
            // Port 2: an input function without a receiver block, and a DMA path.
            m_card.SetIoConfig(2, "IOSTD", {"ASI", "", -1});
            m_card.AddModelBlock(KvProxyType::ASITXG, 2, 0x521);
            // The port's input function exists but lists a transmit block, so the search for a
            // receiver has to fail after the function itself was found.
            m_card.AddAfInstance("AF_ASISDIRX", 2, "", {{"BC_ASITXG_1", "", 2, 0x521}});
            m_card.AddDmaChannel(2);
            break;
        default: break;
        }
    }
};

} // namespace

// The parameter is also the index into the table of answers, so a new case needs a branch in
// Configure, an entry here and a value in the instantiation below.
TEST_P(AsiInpChannelPortTest, AttachAnswersWhatThePortIs)
{
    // Case 2: an SDI standard on a card without an SDI receiver.
    const KVAPI_RESULT want[] = {KVAPI_OK, KVAPI_E_NO_KV_INPUT, KVAPI_E_NOT_FOUND, KVAPI_OK_FAILSAFE,
                                 KVAPI_E_NOT_FOUND};
    const int port = GetParam() == 4 ? 2 : kRxPort;
    AsiSdiInpChannel_Bb2 ch(port);
    EXPECT_EQ(ch.Attach(m_device, true), want[GetParam()]);
    // Fail-safe on another port changes the return code, yet the attach succeeds and an
    // implementation exists.
    EXPECT_EQ(ch.Impl() != nullptr, GetParam() == 0 || GetParam() == 3);
    if (ch.Impl() == nullptr) {
        // The ids cover ports 1 and 2: 0x521 gives 0x52 & 0xF, which is 2. Blocks of the port not
        // under test must be free as well.
        for (uint32_t id : {kRxBlock, 0x111u, 0x521u, 0x121u, 0x122u})
            EXPECT_EQ(m_card.Holder(id, int32_t((id >> 4) & 0xF)), nullptr)
                << std::hex << id << ": nothing held after a refused attach";
    }
}
INSTANTIATE_TEST_SUITE_P(Ports, AsiInpChannelPortTest, testing::Values(0, 1, 2, 3, 4));
