// ASI transmission on a simulated new-generation port whose DMA controller hands the
// ring's symbol words to the transmitting end of a simulated cable: states, the FIFO,
// mode and rate tables, the waits that must end, and streams that leave byte-exact.
#include "Channel/Asi/AsiTxImpl_Bb2.h"
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "AsiCardFixture.h"
#include "AsiLink.h"
#include "sim/SimAsiLink.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"

using namespace Kvapi;
using KvSim::SimAsiPacket;

namespace {

// Drives the ASI transmitter, and the channel class that wraps it, against a simulated card whose
// output the tests read back as packets. SetUp describes port index 0, wires the DMA sink to a
// simulated cable end and then creates the device. Data written by a case passes through the
// simulated DMA controller into m_link, from which WaitPackets collects it for comparison. The
// sink and the test body share m_link, so access goes through m_linkMutex. Derived fixtures change
// the port in Configure, which runs before the device exists, or clear m_withImpl to build a
// channel themselves.
class AsiTxImplTest : public AsiTest::SlavePortsTest
{
protected:
    void SetUp() override
    {
        m_card.SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        m_card.SetIoConfig(0, "IOSTD", {"ASI", "", -1});
        m_card.SetIoConfig(0, "FAILSAFE", {"FALSE", "", -1});
        for (int other = 1; other < 5; ++other)
            m_card.SetIoConfig(other, "IODIR", {"INPUT", "INPUT", -1});
        m_card.AddModelBlock(KvProxyType::ASITXG, 0, 0x501);
        m_card.AddModelBlock(KvProxyType::ASITXSER, 0, 0x502);
        m_card.AddModelBlock(KvProxyType::SDITXPHY, 0, 0x503);
        m_card.AddAfInstance("AF_ASISDITX", 0, "",
                             {{"BC_ASITXG_1", "", 2, 0x501}, {"BC_ASITXSER_1", "", 3, 0x502},
                              {"DF_SDITXPHY_1", "", 20, 0x503}});
        m_dma = m_card.AddDmaChannel(0);
        // The sink takes the same mutex as Listen and the readers, so a transmitter is not
        // replaced or drained while symbols are being fed to it. The null test covers data that
        // arrives before a link has been made.
        m_dma.m_cdmac->SetTxSink([this](uint64_t, uint8_t* bytes, size_t count) {
            std::lock_guard lock(m_linkMutex);
            if (m_link)
                m_link->Feed(bytes, count);
        });
        Listen(188);
        // The hook runs after the default port settings and before CreateDevice, so an override
        // replaces single entries and the device starts from the result.
        Configure();
        CreateDevice();
        if (!m_withImpl)
            return;
        m_impl = std::make_unique<AsiTxImpl_Bb2>(m_device, 0);
        // A fatal failure here makes googletest skip the test body, so the cases can use m_impl
        // without checking it.
        ASSERT_EQ(m_impl->Init(), KVAPI_OK);
    }
    virtual void Configure() {}
    void TearDown() override
    {
        // The transmitter was built on m_device, so it goes before the base fixture takes down
        // what it supplied.
        m_impl.reset();
        SlavePortsTest::TearDown();
    }

    // Starts a fresh receiving end: comma and violation counts begin again and packets gathered
    // earlier are dropped. A case that changes the packet size must call this before it sends, or
    // the old size would still frame the stream.
    void Listen(int packetSize)
    {
        std::lock_guard lock(m_linkMutex);
        m_link = std::make_unique<KvSim::SimAsiTransmitter>(packetSize);
        m_packets.clear();
    }
    /// The packets seen so far once count have arrived (waits up to 10 s).
    std::vector<SimAsiPacket> WaitPackets(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each round moves newly framed packets from the link to m_packets, so count means the
        // total since the last Listen, not the number of new ones. On timeout the shorter list is
        // returned without an error, which is why callers check its size.
        for (;;) {
            {
                std::lock_guard lock(m_linkMutex);
                auto more = m_link->TakePackets();
                m_packets.insert(m_packets.end(), more.begin(), more.end());
                if (m_packets.size() >= count || std::chrono::steady_clock::now() > end)
                    return m_packets;
            }
            // The sleep stands outside the locked scope; holding the mutex here would keep the
            // sink from delivering the packets being waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    uint64_t LinkCommas()
    {
        std::lock_guard lock(m_linkMutex);
        return m_link->Commas();
    }
    uint64_t LinkViolations()
    {
        std::lock_guard lock(m_linkMutex);
        return m_link->Violations();
    }

    KvSim::SimDmaChannel m_dma{};
    std::mutex m_linkMutex;
    std::unique_ptr<KvSim::SimAsiTransmitter> m_link;
    std::vector<SimAsiPacket> m_packets;
    std::unique_ptr<AsiTxImpl_Bb2> m_impl;
    // Read in SetUp, so a derived fixture has to set it in its constructor, which googletest runs
    // earlier.
    bool m_withImpl = true;
};

// The channel over the same port; each case configures the port first.
class AsiOutpChannelTest : public AsiTxImplTest
{
protected:
    AsiOutpChannelTest() { m_withImpl = false; }
};

int State(AsiTxImpl_Bb2& impl)
{
    // Starts at -1, so a getter that leaves its argument untouched cannot pass for a real state.
    int s = -1;
    impl.GetTxControl(s);
    return s;
}

} // namespace

TEST_F(AsiTxImplTest, InitLeavesItIdleWithItsDefaults)
{
    int mode = -1, stuffing = -1, bps = -1, size = -1;
    m_impl->GetTxMode(mode, stuffing);
    m_impl->GetTsRateBps(bps);
    m_impl->GetMaxFifoSize(size);
    EXPECT_EQ(State(*m_impl), AsiTxImpl_Bb2::kIdle);
    // 49 is 17 | 0x20, a combination that the streaming case also runs.
    EXPECT_EQ(mode, 49);
    EXPECT_EQ(stuffing, 0);
    EXPECT_EQ(bps, 10000000);
    // The default FIFO size is 8 * 1024 * 1024 bytes, which is also the largest size SetFifoSize
    // accepts in the settings case.
    EXPECT_EQ(size, 8388608);
    // The port's blocks are held until the object goes.
    for (uint32_t id : {0x501u, 0x502u, 0x503u, 0x101u, 0x102u})
        EXPECT_NE(m_card.Holder(id, 0), nullptr) << std::hex << id;
    m_impl.reset();
    for (uint32_t id : {0x501u, 0x502u, 0x503u, 0x101u, 0x102u})
        EXPECT_EQ(m_card.Holder(id, 0), nullptr) << std::hex << id;
}

TEST_F(AsiTxImplTest, StatesInEveryOrder)
{
    // Counting from idle (1), the twelve steps take each of the six changes between 1, 2 and 3
    // exactly twice, for example 1 to 3 at the fifth and ninth steps. Keep that coverage when
    // editing the list.
    const int path[] = {2, 3, 2, 1, 3, 1, 2, 1, 3, 2, 3, 1};
    for (int to : path) {
        SCOPED_TRACE(to);
        ASSERT_EQ(m_impl->SetTxControl(to), KVAPI_OK);
        EXPECT_EQ(State(*m_impl), to);
        EXPECT_EQ(m_impl->SetTxControl(to), KVAPI_OK) << "the same state again";
    }
    // Reset is called from the sending state, so that it has a running transmitter to bring back
    // to idle.
    ASSERT_EQ(m_impl->SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(m_impl->Reset(1), KVAPI_OK);
    EXPECT_EQ(State(*m_impl), AsiTxImpl_Bb2::kIdle);
    EXPECT_EQ(m_impl->Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_impl->SetTxControl(4), KVAPI_E_INVALID_ARG);
}

TEST_F(AsiTxImplTest, BurstFifoThatNeverFillsTimesOutOnHold)
{
    // Reports an empty burst FIFO whatever is queued, so the fill level that the change from hold
    // to send waits for is not reached.
    m_dma.m_burstFifo->SetLevelSource([] { return 0; });
    m_dma.m_cdmac->Pause(true);  // what is queued stays queued
    ASSERT_EQ(m_impl->SetTxControl(2), KVAPI_OK);
    const auto ts = AsiTest::IndexedPackets(10, 188);
    ASSERT_EQ(m_impl->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
    // The wait has to end with an error and leave the state at hold; a state of 3 here would claim
    // that sending had begun.
    EXPECT_EQ(m_impl->SetTxControl(3), KVAPI_E_TIMEOUT);
    EXPECT_EQ(State(*m_impl), AsiTxImpl_Bb2::kHold);
    m_dma.m_cdmac->Pause(false);
}

TEST_F(AsiTxImplTest, SettingsTables)
{
    const struct {
        // The order matters: the two refused sizes come first, and the last accepted one, 1000000,
        // is what the getter must return below.
        int bytes;
        KVAPI_RESULT want;
    } sizes[] = {{0, KVAPI_E_INVALID_ARG}, {8388609, KVAPI_E_INVALID_ARG}, {1, KVAPI_OK}, {1000000, KVAPI_OK}};
    for (const auto& c : sizes)
        EXPECT_EQ(m_impl->SetFifoSize(c.bytes), c.want) << c.bytes;
    int size = 0, max = 0;
    // The names mislead: on this class GetMaxFifoSize returns the size that was set, while
    // GetFifoSizeMax returns the fixed upper limit.
    m_impl->GetMaxFifoSize(size);
    m_impl->GetFifoSizeMax(max);
    EXPECT_EQ(size, 1000000);
    EXPECT_EQ(max, 8388608);

    const struct {
        // Mode 0x17 (23) is refused with stuffing on, yet 0x37, the same mode with 0x20 added, is
        // accepted. The 17 row shows that a stuffing value of 2 is out of range even for a valid
        // mode.
        int mode;
        int stuffing;
        KVAPI_RESULT want;
    } modes[] = {{0x17, 1, KVAPI_E_INVALID_MODE}, {0x37, 1, KVAPI_OK},         {17, 2, KVAPI_E_INVALID_ARG},
                 {24, 0, KVAPI_E_NOT_IMPLEMENTED}, {18, 0, KVAPI_E_INVALID_ARG}, {19 | 0x40, 1, KVAPI_OK}};
    for (const auto& c : modes) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(m_impl->SetTxMode(c.mode, c.stuffing), c.want);
    }
    int mode = 0, stuffing = 0;
    m_impl->GetTxMode(mode, stuffing);
    // The getter returns the mode with its extra bit, 19 | 0x40 = 83, and not the bare 19.
    EXPECT_EQ(mode, 19 | 0x40);
    EXPECT_EQ(stuffing, 1);

    ASSERT_EQ(m_impl->SetTxMode(17, 0), KVAPI_OK);
    const struct {
        // The limit is tested on both sides: 216000000 is taken and one more is refused. The
        // accepted rate comes first, so the read-back below also proves that the three refusals
        // changed nothing.
        int64_t bps;
        KVAPI_RESULT want;
    } rates[] = {{216000000, KVAPI_OK}, {216000001, KVAPI_E_INVALID_RATE}, {0, KVAPI_E_INVALID_RATE}, {-1, KVAPI_E_INVALID_RATE}};
    for (const auto& c : rates)
        EXPECT_EQ(m_impl->SetTsRateBps(KvFraction(c.bps)), c.want) << c.bps;
    int bps = 0;
    m_impl->GetTsRateBps(bps);
    EXPECT_EQ(bps, 216000000);

    // From here the transmitter is sending, so calls that need the idle state must be refused.
    ASSERT_EQ(m_impl->SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(m_impl->SetFifoSize(1), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(m_impl->PrepareIoChange(true), KVAPI_E_NOT_IDLE);
}

TEST_F(AsiTxImplTest, WritesThatNothingDrainsEndAtOnce)
{
    // The FIFO holds 1880 bytes and one write brings 8 * 188 = 1504. A second write would need
    // 3008, with just 376 bytes free.
    ASSERT_EQ(m_impl->SetFifoSize(188 * 10), KVAPI_OK);
    const auto ts = AsiTest::IndexedPackets(8, 188);
    // Idle: what is written counts, and what cannot fit is refused, not waited for.
    ASSERT_EQ(m_impl->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
    int load = -1;
    m_impl->GetFifoLoad(load);
    EXPECT_EQ(load, 8 * 188);
    EXPECT_EQ(m_impl->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_E_IDLE);
    m_impl->GetFifoLoad(load);
    // An upper bound instead of an exact load: the case does not fix how much of the refused write
    // was taken in, but the load must stay within the set size.
    EXPECT_LE(load, 188 * 10);
    // Hold beyond the FIFO size.
    ASSERT_EQ(m_impl->SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(m_impl->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
    // Hold behaves like idle here: the write that finds no room returns the same code instead of
    // blocking for a drain that cannot come.
    EXPECT_EQ(m_impl->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_E_IDLE);
    m_impl->GetFifoLoad(load);
    EXPECT_LE(load, 188 * 10);
    // A cancelled channel ends a write that waits.
    m_impl->Cancel();
    EXPECT_EQ(m_impl->Write(ts.data(), 188), KVAPI_E_CANCELLED);
}

TEST_F(AsiTxImplTest, StreamsLeaveTheCableByteExact)
{
    const struct {
        // in is the packet size written and link the size framed on the cable. A link of 0, used
        // with mode 23, sets no size for the receiving end, and the packets are then compared as
        // 188 bytes.
        int mode;
        int in;
        int link;
    } modes[] = {{17, 188, 188}, {19, 204, 204}, {20, 188, 204}, {21, 204, 188}, {23, 188, 0}};
    for (const auto& m : modes) {
        for (int pacing : {0, 0x20}) {
            SCOPED_TRACE(testing::Message() << "mode " << (m.mode | pacing));
            // Stop first, then replace the receiver: in the other order, data left from the
            // previous round could reach the new link and shift the comparison.
            ASSERT_EQ(m_impl->Reset(1), KVAPI_OK);
            Listen(m.link);
            ASSERT_EQ(m_impl->SetTxMode(m.mode | pacing, 0), KVAPI_OK);
            ASSERT_EQ(m_impl->SetTsRateBps(20000000), KVAPI_OK);
            ASSERT_EQ(m_impl->SetTxControl(3), KVAPI_OK);
            const auto ts = AsiTest::IndexedPackets(50, m.in);
            ASSERT_EQ(m_impl->Write(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
            const auto packets = WaitPackets(50);
            ASSERT_EQ(packets.size(), 50u) << "symbols " << m_link->Symbols() << " stray " << m_link->StrayBytes()
                                           << " violations " << m_link->Violations() << " commas " << m_link->Commas() << " card " << m_dma.m_cdmac->CardOffset() << " host " << m_dma.m_cdmac->HostOffset() << " stream " << m_dma.m_cdmac->StreamBytes();
            const int size = m.link > 0 ? m.link : 188;
            for (size_t k = 0; k < packets.size(); ++k) {
                std::vector<uint8_t> want;
                if (m.mode == 23) {
                    want.assign(ts.begin() + static_cast<long>(k) * 188, ts.begin() + static_cast<long>(k + 1) * 188);
                } else {
                    // Copies the part of the packet that both sizes share. Mode 21 takes 204 bytes
                    // in and keeps the first 188; mode 20 has 188 to copy into a packet of 204.
                    want.assign(ts.begin() + static_cast<long>(k) * m.in,
                                ts.begin() + static_cast<long>(k) * m.in + std::min(m.in, size));
                    // Fills the rest with zeros, which matters for mode 20: bytes 188 to 203 are
                    // expected to be 0. For the other modes the size already fits.
                    want.resize(static_cast<size_t>(size), 0);
                    EXPECT_GE(packets[k].m_leadingCommas, 1u) << k;
                }
                ASSERT_EQ(packets[k].m_bytes, want) << "packet " << k;
            }
            EXPECT_EQ(LinkViolations(), 0u);
            // With nothing more to send the link keeps receiving commas.
            const uint64_t commas = LinkCommas();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (LinkCommas() == commas && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_GT(LinkCommas(), commas) << "keep-alive commas";
        }
    }
}

TEST_F(AsiTxImplTest, StuffingSendsNullPacketsAndRaisesUnderflow)
{
    ASSERT_EQ(m_impl->SetTxMode(17, 1), KVAPI_OK);
    ASSERT_EQ(m_impl->SetTsRateBps(2000000), KVAPI_OK);
    // Clears the bits 2 and 4 before the start, so what is latched later belongs to this run.
    ASSERT_EQ(m_impl->ClearFlags(6), KVAPI_OK);
    ASSERT_EQ(m_impl->SetTxControl(3), KVAPI_OK);
    // The case never calls Write, so the packets that arrive must have been made by the
    // transmitter itself.
    const auto packets = WaitPackets(3);
    ASSERT_GE(packets.size(), 3u);
    for (const auto& p : packets) {
        ASSERT_EQ(p.m_bytes.size(), 188u);
        // A transport stream null packet: sync byte 0x47, PID 0x1FFF spread over the next two
        // bytes, and 0x10 for payload only with continuity counter 0.
        EXPECT_EQ(std::vector<uint8_t>(p.m_bytes.begin(), p.m_bytes.begin() + 4),
                  (std::vector<uint8_t>{0x47, 0x1F, 0xFF, 0x10}));
    }
    int flags = 0, latched = 0;
    ASSERT_EQ(m_impl->GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 2);
    ASSERT_EQ(m_impl->Reset(1), KVAPI_OK);
    ASSERT_EQ(m_impl->GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched & 6, 0);
}

TEST_F(AsiOutpChannelTest, AttachForwardsToTheTransmitter)
{
    AsiSdiOutpChannel_Bb2 channel(0);
    int state = 0;
    EXPECT_EQ(channel.GetTxControl(&state), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(channel.Attach(m_device), KVAPI_OK);
    EXPECT_EQ(channel.Attach(m_device), KVAPI_E_ATTACHED);
    ASSERT_EQ(channel.SetFifoSize(1000000), KVAPI_OK);
    int size = 0, max = 0, typ = 0;
    // Unlike the transmitter's getters, the channel's GetFifoSize returns the set size and its
    // GetMaxFifoSize the limit. The default stays at 8388608 after the size was changed.
    channel.GetFifoSize(&size);
    channel.GetMaxFifoSize(&max);
    channel.GetDefaultFifoSize(&typ);
    EXPECT_EQ(size, 1000000);
    EXPECT_EQ(max, 8388608);
    EXPECT_EQ(typ, 8388608);
    int minLoad = 0, aux = 0;
    ASSERT_EQ(channel.GetMinFifoLoad(&minLoad), KVAPI_OK);
    EXPECT_EQ(minLoad, 32);
    EXPECT_EQ(channel.GetTxAuxValue(&aux), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(channel.SetInternalTxOption(0), KVAPI_OK);
    EXPECT_EQ(channel.SetInternalTxOption(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(channel.SetTxSignalOption(0), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(channel.SetTsRateRatio(1, 2), KVAPI_E_NOT_IMPLEMENTED);
    ASSERT_EQ(channel.SetTxControl(3), KVAPI_OK);
    channel.GetTxControl(&state);
    EXPECT_EQ(state, 3);
    const auto ts = AsiTest::IndexedPackets(20, 188);
    ASSERT_EQ(channel.Write(ts.data(), static_cast<int>(ts.size())), KVAPI_OK);
    // The channel uses the same simulated DMA channel as the fixture, so its packets show up on
    // the link that SetUp installed.
    EXPECT_EQ(WaitPackets(20).size(), 20u);
}

class AsiOutpChannelPortTest : public AsiOutpChannelTest, public testing::WithParamInterface<int>
{
protected:
    // The parameter picks the one way in which the port departs from a plain ASI output; 0 leaves
    // it as SetUp made it.
    void Configure() override
    {
        switch (GetParam()) {
        case 1: m_card.SetIoConfig(0, "IODIR", {"INPUT", "INPUT", -1}); break;
        case 2: m_card.SetIoConfig(0, "IOSTD", {"SDI", "1080I50", -1}); break;
        case 3:
            m_card.SetProperty("CAP_FAILSAFE", 0, 1);
            m_card.SetIoConfig(0, "FAILSAFE", {"TRUE", "", -1});
            break;
        default: break;
        }
    }
};

TEST_P(AsiOutpChannelPortTest, AttachAnswersWhatThePortIs)
{
    // Case 2: an SDI standard on a card without SDI transmit blocks, which the matrix row needs.
    const KVAPI_RESULT want[] = {KVAPI_OK, KVAPI_E_NO_KV_OUTPUT, KVAPI_E_NOT_SUPPORTED, KVAPI_OK_FAILSAFE};
    AsiSdiOutpChannel_Bb2 channel(0);
    EXPECT_EQ(channel.Attach(m_device), want[GetParam()]);
    // The failsafe answer, case 3, counts as success and must leave a usable implementation, so
    // testing the result for KVAPI_OK alone would be wrong.
    EXPECT_EQ(channel.Impl() != nullptr, GetParam() == 0 || GetParam() == 3);
    if (channel.Impl() == nullptr) {
        for (uint32_t id : {0x501u, 0x101u})
            EXPECT_EQ(m_card.Holder(id, 0), nullptr) << "nothing held after a refused attach";
    }
}
// The values index the array of expected results in the test, so a new one needs an entry there
// and a case in Configure.
INSTANTIATE_TEST_SUITE_P(Ports, AsiOutpChannelPortTest, testing::Values(0, 1, 2, 3));

TEST_F(AsiOutpChannelTest, DetachEndsAWaitingWrite)
{
    // Declared ahead of the channel, which keeps a pointer to it, so the flag is destroyed after
    // the channel.
    std::atomic<bool> detaching{false};
    AsiSdiOutpChannel_Bb2 channel(0, &detaching);
    ASSERT_EQ(channel.Attach(m_device), KVAPI_OK);
    ASSERT_EQ(channel.SetFifoSize(188 * 20), KVAPI_OK);
    m_dma.m_cdmac->Pause(true);  // nothing leaves: the FIFO stays full
    ASSERT_EQ(channel.SetTxControl(3), KVAPI_OK);
    // 200 packets are 37600 bytes, ten times the 3760-byte FIFO, so the write has to wait once it
    // is full.
    const auto ts = AsiTest::IndexedPackets(200, 188);
    // The flag is raised from a second thread because Write blocks this one; the 100 ms give it
    // time to fill the FIFO and start waiting.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        detaching = true;
    });
    EXPECT_EQ(channel.Write(ts.data(), static_cast<int>(ts.size())), KVAPI_E_CANCELLED);
    stopper.join();
    int load = 0;
    channel.GetFifoLoad(&load);
    EXPECT_LE(load, 188 * 20);
    m_dma.m_cdmac->Pause(false);
}

TEST_F(AsiOutpChannelTest, IoChangesOnlyWhileIdleAndKeepTheMode)
{
    AsiSdiOutpChannel_Bb2 channel(0);
    ASSERT_EQ(channel.Attach(m_device), KVAPI_OK);
    ASSERT_EQ(channel.SetTxMode(19, 0), KVAPI_OK);
    // Writes the direction the port already has. Even if the channel rebuilds its transmitter for
    // this, mode 19 must still be set afterwards.
    ASSERT_EQ(channel.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_OUTPUT, -1, -1), KVAPI_OK);
    int mode = 0, stuffing = -1;
    channel.GetTxMode(&mode, &stuffing);
    EXPECT_EQ(mode, 19);

    ASSERT_EQ(channel.SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(channel.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, 89, -1, -1), KVAPI_E_NOT_IDLE);
    EXPECT_NE(channel.Impl(), nullptr);
    KvSim::SimIoConfigEntry e;
    ASSERT_TRUE(m_card.GetIoConfig(0, "IOSTD", &e));
    EXPECT_EQ(e.m_value, "ASI") << "nothing written while sending";

    // To SDI: the ASI transmitter goes and its blocks are free; this card has no SDI
    // transmit blocks for the SDI implementation's matrix row.
    ASSERT_EQ(channel.SetTxControl(1), KVAPI_OK);
    // The setting itself is stored, and the error comes from building the implementation for it. A
    // caller must therefore not read this failure as "nothing changed", unlike KVAPI_E_NOT_IDLE
    // above.
    EXPECT_EQ(channel.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, 89, -1, -1), KVAPI_E_NOT_SUPPORTED);
    ASSERT_TRUE(m_card.GetIoConfig(0, "IOSTD", &e));
    EXPECT_EQ(e.m_value, "SDI");
    EXPECT_EQ(m_card.Holder(0x501, 0), nullptr);
    int state = 0;
    // With the ASI blocks released the channel still answers, and reports state 1 instead of
    // KVAPI_E_NOT_ATTACHED.
    EXPECT_EQ(channel.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
}
