/*
 * Tests IqModChannel_Bb2 against a simulated 5062 card. The fixture builds the card, attaches a
 * KvDevice to it by serial number and gathers the calls that reach the card's blocks in m_log,
 * which the tests compare as lines of text. Most checks clear the log, make one request and
 * compare both the result and the exact order of block calls. The last test works without the
 * fixture: it builds both card types from a text description and runs the matching channel class
 * on each.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Device/Dac/IqModChannel.h"
#include "Device/Dac/IqModChannel_Bb2.h"
#include "KvDevice.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Iq/KvProxyIQFIR.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Base/XpFunctions.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"
#include "sim/SimIqMod5807.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSerialMasters.h"

using Kvapi::IqModChannel_Bb2;

namespace {

using Lines = std::vector<std::string>;

// Installed as the sleep hook so that waits in the driver code return at once.
void Bb2NoSleep(unsigned) {}

// The fixture uses this configuration twice, to create the card and to attach by its serial
// number, so both see the same value.
KvSim::SimPcieCardConfig Card5062()
{
    KvSim::SimPcieCardConfig c;
    c.m_typeNumber = 5062;
    c.m_subType = 2;
    c.m_serial = 5062000002ull;
    c.m_deviceId = 0x5062;
    c.m_portCount = 1;
    return c;
}

// Each line is a block's name, the command number and the command's arguments. The four sequences
// cover the single steps between idle (1), hold (2) and send (3); the order of the lines is part
// of what is tested.
const Lines kBb2LeaveIdle = {"BURSTFIFO 8 1", "IQFIR 4 1", "IQMISC 10 0", "AD9789ITF 1 0"};
const Lines kBb2StartSending = {"BURSTFIFO 8 2", "IQFIR 4 2", "IQMISC 10 2", "AD9789ITF 1 2",
                                "BURSTFIFO 0 1 1", "BURSTFIFO 4"};
// Stops the blocks in the reverse of the order in which kBb2StartSending starts them.
const Lines kBb2StopSending = {"AD9789ITF 1 0", "IQMISC 10 0", "IQFIR 4 1", "BURSTFIFO 8 1"};
const Lines kBb2EnterIdle = {"AD9789ITF 1 0", "IQMISC 10 0", "IQFIR 4 0", "IQFIR 4 1", "BURSTFIFO 8 0"};

class IqModBb2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old hook is kept because the hook is global to the process and TearDown has to put
        // it back for other tests.
        m_previousSleep = Kvapi::XpSetSleepHook(&Bb2NoSleep);
        m_port = KvSim::SimAddIqMod5062(m_card, 0, m_log);
        // The port is made an output before the device attaches, so the attached device finds it
        // configured.
        m_card.SetIoConfig(0, "IODIR", {"OUTPUT", "", -1, -1});
        ASSERT_EQ(m_kv.AttachToSerial(int64_t(Card5062().m_serial)), KVAPI_OK);
    }
    void TearDown() override { Kvapi::XpSetSleepHook(m_previousSleep); }

    std::unique_ptr<IqModChannel_Bb2> Ready()
    {
        auto c = std::make_unique<IqModChannel_Bb2>(m_kv.GetDevice(), 1);
        // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function
        // returning void.
        EXPECT_EQ(c->Init(), KVAPI_OK);
        // Drops the calls made by Init, so a test sees just what its own requests cause.
        m_log.clear();
        return c;
    }
    // By default the DAC, gain control and DMA traffic is left out, which keeps the expected
    // sequences to the signal path blocks. Names must match exactly.
    Lines Log(const Lines& without = {"RF_DAC", "GAIN_CTRL", "CDMAC"}) const
    {
        Lines out;
        for (const auto& call : m_log) {
            bool skip = false;
            for (const auto& w : without)
                skip = skip || call.m_block == w;
            if (!skip)
                out.push_back(call.Text());
        }
        return out;
    }
    const std::vector<uint8_t>& Written(const std::string& spi) const
    {
        // The bytes accumulate over the whole test, so callers note the size before a request to
        // find what it added. Naming a block that is not a SimSpiEcho throws std::bad_cast.
        return dynamic_cast<KvSim::SimSpiEcho&>(m_port.Block(spi).Inner()).Written();
    }
    bool Held(const std::string& block) const { return m_card.Holder(m_port.Block(block).FbId(), 0) != nullptr; }

    // Declaration order matters: m_card's initialiser needs m_host, and as members are destroyed
    // in reverse, m_kv goes first while the simulated card and the log still exist.
    std::vector<KvSim::SimIqModCall> m_log;
    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0, Card5062());
    KvSim::SimIqMod5807Port m_port;
    Kvapi::KvDevice m_kv;
    Kvapi::XpSleepHook m_previousSleep = nullptr;
};

TEST_F(IqModBb2Test, InitClaimsProgramsTheDacAndMutes)
{
    IqModChannel_Bb2 c(m_kv.GetDevice(), 1);
    ASSERT_EQ(c.Init(), KVAPI_OK);
    // Idle, muted RF mode 1 with unity gain, then rate and frequency through the DAC.
    EXPECT_EQ(Log(), (Lines{"AD9789ITF 1 0", "IQMISC 10 0", "IQFIR 4 0", "IQFIR 4 1", "BURSTFIFO 8 0",
                            "IQMISC 13 0", "IQMISC 11 65536", "IQMISC 7 1 1", "IQMISC 11 65536"}));
    // Init programs the DAC but sends no gain control word; the first word comes with the first
    // output level.
    EXPECT_FALSE(Written("RF_DAC").empty());
    EXPECT_TRUE(Written("GAIN_CTRL").empty());
    for (const char* b : {"CDMAC", "BURSTFIFO", "IQFIR", "IQMISC", "AD9789ITF", "RF_DAC", "GAIN_CTRL"})
        EXPECT_TRUE(Held(b)) << b;
    // The start values after Init: idle (1), a FIFO of 16 MiB that is also the maximum, 374 MHz, 5
    // MHz sample rate and packing 13.
    int state = 0, size = 0, max = 0, packing = 0;
    double hz = 0;
    Kvapi::KvFraction rate;
    EXPECT_EQ(c.GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(c.GetFifoSize(size), KVAPI_OK);
    EXPECT_EQ(c.GetMaxFifoSize(max), KVAPI_OK);
    EXPECT_EQ(c.GetRfFrequency(hz), KVAPI_OK);
    EXPECT_EQ(c.GetSampleRate(rate), KVAPI_OK);
    EXPECT_EQ(c.GetIqPacking(packing), KVAPI_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(size, 16 << 20);
    EXPECT_EQ(max, 16 << 20);
    EXPECT_EQ(hz, 374000000.0);
    EXPECT_TRUE(rate == Kvapi::KvFraction(5000000));
    EXPECT_EQ(packing, 13);
    EXPECT_FALSE(c.IsOutputOn());
    EXPECT_EQ(c.DacCtrl().Shadow(0x05) & 1, 0) << "DAC output off";

    // A second Init on a working channel is refused before it touches a block. The unfiltered log
    // is checked, so DAC and DMA calls count too.
    m_log.clear();
    EXPECT_EQ(c.Init(), KVAPI_E_INTERNAL);
    EXPECT_TRUE(m_log.empty());
}

TEST_F(IqModBb2Test, InitFailureLeavesNothingClaimed)
{
    // A second, separate opening of the device takes the IQFIR block, so the channel finds it in
    // use part of the way through its claims. ExclusiveAccess(1) claims the block and
    // ExclusiveAccess(2) gives it back.
    Kvapi::KvPcieProxyCORE other;
    ASSERT_EQ(other.Open(0, true), KVAPI_OK);
    Kvapi::KvProxyIQFIR fir(other.GetDriver(), "", 0, m_port.Block("IQFIR").FbId());
    ASSERT_EQ(fir.ExclusiveAccess(1), KVAPI_OK);
    IqModChannel_Bb2 c(m_kv.GetDevice(), 1);
    EXPECT_EQ(c.Init(), KVAPI_E_IN_USE);
    EXPECT_FALSE(Held("CDMAC"));
    EXPECT_FALSE(Held("BURSTFIFO"));
    ASSERT_EQ(fir.ExclusiveAccess(2), KVAPI_OK);
    // A DAC register write refused by the SPI master.
    m_port.Block("RF_DAC").Fail(2, KvWire::DRV_E_TIMEOUT, -1);
    EXPECT_EQ(c.Init(), KVAPI_E_TIMEOUT);
    for (const char* b : {"CDMAC", "BURSTFIFO", "IQFIR", "IQMISC", "AD9789ITF", "RF_DAC", "GAIN_CTRL"})
        EXPECT_FALSE(Held(b)) << b;
    // Clears the scripted failure. The same channel object is then used again: a failed Init
    // leaves it ready for another try, whereas a successful one does not.
    m_port.Block("RF_DAC").Fail(2, KvWire::DRV_OK, 0);
    EXPECT_EQ(c.Init(), KVAPI_OK) << "Init may be called again";
}

TEST_F(IqModBb2Test, TransitionsAndTheTestSignal)
{
    auto c = Ready();
    // The steps run on one channel, each starting in the state the previous one left: 1, 3, 1, 2,
    // 3, 2, 1. The first two skip hold, and their sequences are the two single steps joined:
    // kBb2LeaveIdle then kBb2StartSending, and kBb2StopSending then kBb2EnterIdle.
    const struct
    {
        int m_to;
        Lines m_want;
    } steps[] = {
        {3, {"BURSTFIFO 8 1", "IQFIR 4 1", "IQMISC 10 0", "AD9789ITF 1 0", "BURSTFIFO 8 2", "IQFIR 4 2",
             "IQMISC 10 2", "AD9789ITF 1 2", "BURSTFIFO 0 1 1", "BURSTFIFO 4"}},
        {1, {"AD9789ITF 1 0", "IQMISC 10 0", "IQFIR 4 1", "BURSTFIFO 8 1", "AD9789ITF 1 0", "IQMISC 10 0",
             "IQFIR 4 0", "IQFIR 4 1", "BURSTFIFO 8 0"}},
        {2, kBb2LeaveIdle},
        {3, kBb2StartSending},
        {2, kBb2StopSending},
        {1, kBb2EnterIdle},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.m_to);
        m_log.clear();
        EXPECT_EQ(c->SetTxControl(s.m_to, -1), KVAPI_OK);
        EXPECT_EQ(Log(), s.m_want);
    }
    EXPECT_EQ(c->SetTxControl(5, -1), KVAPI_E_INVALID_ARG);

    // A test signal keeps its blocks running in hold, and hold cannot move to send.
    ASSERT_EQ(c->SetTxControl(2, -1), KVAPI_OK);
    m_log.clear();
    ASSERT_EQ(c->SetTestMode(0, 2), KVAPI_OK);
    EXPECT_EQ(Log(), (Lines{"IQMISC 13 3", "IQMISC 11 35194", "IQMISC 10 2", "AD9789ITF 1 2", "IQMISC 7 0 0"}));
    EXPECT_TRUE(c->TestSignal());
    EXPECT_TRUE(c->IsOutputOn());
    // The refusal must leave the state alone, so hold (2) is read back. Once the test signal is
    // switched off, the same move to send succeeds.
    EXPECT_EQ(c->SetTxControl(3, -1), KVAPI_E_INVALID_MODE);
    int state = 0;
    EXPECT_EQ(c->GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 2);
    ASSERT_EQ(c->SetTestMode(0, 0), KVAPI_OK);
    EXPECT_EQ(c->SetTxControl(3, -1), KVAPI_OK);
    EXPECT_EQ(c->SetTestMode(0, 5), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(c->SetTestMode(1, 0), KVAPI_E_NOT_SUPPORTED);
    m_log.clear();
    // Group 256 sets the output flag, and any non-zero mode counts as on: 7 is written as 1.
    EXPECT_EQ(c->SetTestMode(256, 7), KVAPI_OK);
    EXPECT_EQ(Log(), Lines{"IQMISC 12 1"}) << "the flag as it is";
    bool flag = false;
    EXPECT_EQ(c->GetOutputFlag(flag), KVAPI_OK);
    EXPECT_TRUE(flag);
}

TEST_F(IqModBb2Test, OutputLevelDacGainAndGainControlWord)
{
    auto c = Ready();
    // The control word falls by about 112 counts per dB: 3303 at the maximum, 2181 at 10 dB below,
    // 1060 at 20 dB, and it stops at 0 at 30 dB. An offset of 6 dB changes only the DAC gain, from
    // 208 to 786. At 7.25 dB the word takes part as well, rising by 134 counts or about 1.2 dB.
    const struct
    {
        double m_below, m_offset;
        int m_gain, m_word;
    } cases[] = {
        {0, 0, 208, 3303}, {10, 0, 208, 2181}, {20, 0, 208, 1060}, {30, 0, 208, 0},
        {0, 6, 786, 3303}, {0, -3, 38, 3303},  {0, 7.25, 793, 3437},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.m_below << " dB below, offset " << k.m_offset);
        const size_t before = Written("GAIN_CTRL").size();
        ASSERT_EQ(c->SetOutputLevel(-9.0, -9.0 - k.m_below, k.m_offset, 474.0), KVAPI_OK);
        const auto& w = Written("GAIN_CTRL");
        ASSERT_EQ(w.size(), before + 2);
        // The word arrives low byte first: 3303 is 0x0CE7, sent as 0xE7 and 0x0C. The DAC gain is
        // split over registers 0x3C (low) and 0x3D (high) in the same way.
        EXPECT_EQ(w[before] | w[before + 1] << 8, k.m_word);
        EXPECT_EQ(c->DacCtrl().Shadow(0x3C) | c->DacCtrl().Shadow(0x3D) << 8, k.m_gain);
    }
    const auto& w = Written("GAIN_CTRL");
    // Seven levels of two bytes each; the first two belong to the first case.
    ASSERT_GE(w.size(), 14u);
    EXPECT_EQ(w[0], 0xE7);
    EXPECT_EQ(w[1], 0x0C);
}

TEST_F(IqModBb2Test, RatesFifoFilterAndRefusals)
{
    auto c = Ready();
    // The lower limit of 2343750 is accepted and the upper limit of 9375000 is not. The fraction
    // 4687499/2 is 2343749.5, accepted although 2343749 is refused. It stands last among the
    // accepted rates so that the refusals after it can be shown to leave it in place.
    const struct
    {
        Kvapi::KvFraction m_rate;
        KVAPI_RESULT m_want;
    } rates[] = {
        {2343750, KVAPI_OK},          {9374999, KVAPI_OK},          {{4687499, 2}, KVAPI_OK},
        {2343749, KVAPI_E_INVALID_RATE}, {9375000, KVAPI_E_INVALID_RATE}, {-5, KVAPI_E_INVALID_RATE},
        {int64_t(1) << 40, KVAPI_E_INVALID_RATE},
    };
    for (const auto& k : rates) {
        SCOPED_TRACE(k.m_rate.ToDouble());
        EXPECT_EQ(c->SetSampleRate(&k.m_rate), k.m_want);
    }
    Kvapi::KvFraction rate;
    EXPECT_EQ(c->GetSampleRate(rate), KVAPI_OK);
    EXPECT_TRUE(rate == Kvapi::KvFraction(4687499, 2)) << "the last rate accepted";
    ASSERT_EQ(c->SetRfFrequency(500000000.0), KVAPI_OK);
    double hz = 0;
    EXPECT_EQ(c->GetRfFrequency(hz), KVAPI_OK);
    EXPECT_EQ(hz, 500000000.0);

    EXPECT_EQ(c->SetFifoSize((16 << 20) + 1), KVAPI_E_INVALID_SIZE);
    ASSERT_EQ(c->SetFifoSize(8 << 20), KVAPI_OK);
    int written = -1;
    alignas(4) static uint8_t block[4096] = {};
    // Data is refused while the channel is idle, and written is set to 0 rather than left at -1.
    EXPECT_EQ(c->Write(block, sizeof block, &written), KVAPI_E_INTERNAL);
    EXPECT_EQ(written, 0);
    // Holds the DMA still so that the 4096 bytes written below remain in the FIFO when its load is
    // read.
    m_port.m_cdmac->Pause(true);
    ASSERT_EQ(c->SetTxControl(2, -1), KVAPI_OK);
    EXPECT_EQ(c->SetFifoSize(8 << 20), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(c->Write(block, sizeof block, &written), KVAPI_OK);
    EXPECT_EQ(written, 4096);
    int load = 0;
    ASSERT_EQ(c->GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 4096);

    const Kvapi::IndexedValue items[] = {{0, 5}, {1, 6}, {2, 7}, {3, 8}};
    m_log.clear();
    ASSERT_EQ(c->SetFirCoefs(items, 4), KVAPI_OK);
    ASSERT_EQ(c->SetFirCoefs(items, 0), KVAPI_OK);
    // The coefficients go out last first, so 5, 6, 7, 8 is sent as 8 7 6 5. A count of 0 is valid
    // and sends an empty set.
    EXPECT_EQ(Log(), (Lines{"IQFIR 0", "IQFIR 3 4 8 7 6 5", "IQFIR 0", "IQFIR 3 0"}));
    m_log.clear();
    EXPECT_EQ(c->SetFirCoefs(items, -1), KVAPI_E_INVALID_ARG);
    // The array has four entries, so a huge count has to be refused before items is read.
    EXPECT_EQ(c->SetFirCoefs(items, 1 << 30), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(c->SetIqPacking(13), KVAPI_OK);
    EXPECT_EQ(c->SetIqPacking(14), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(c->SetNoise(1, 0, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(c->Reset(2), KVAPI_E_INVALID_MODE);
    // This covers the six requests above, including the accepted packing 13, which causes no block
    // call either.
    EXPECT_TRUE(m_log.empty());
    // Reset(0) takes the channel from hold back to idle.
    EXPECT_EQ(c->Reset(0), KVAPI_OK);
    int state = 0;
    EXPECT_EQ(c->GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 1);
}

} // namespace

namespace {

TEST(IqModDescription, CardsOfBothTypesCarryTheirModulatorPort)
{
    const struct
    {
        const char* m_line;
        bool m_newGeneration;
    } cases[] = {
        {"pcie 0 type=5807 subtype=0 variant=0 serial=5807000123 ports=1", false},
        {"pcie 0 type=5062 subtype=2 serial=5062000123 ports=1", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.m_line);
        const Kvapi::XpSleepHook previous = Kvapi::XpSetSleepHook(&Bb2NoSleep);
        KvSim::SimHost host;
        std::string error;
        ASSERT_TRUE(KvSim::BuildSimHost(host, k.m_line, &error)) << error;
        Kvapi::KvDevice kv;
        // The serial has to match the one in the description line, and the card type decides which
        // channel class is tried.
        ASSERT_EQ(kv.AttachToSerial(k.m_newGeneration ? 5062000123 : 5807000123), KVAPI_OK);
        std::unique_ptr<Kvapi::IModControl> c;
        if (k.m_newGeneration)
            c = std::make_unique<IqModChannel_Bb2>(kv.GetDevice(), 1);
        else
            c = std::make_unique<Kvapi::IqModChannel>(kv.GetDevice(), 1);
        EXPECT_EQ(c->Init(), KVAPI_OK);
        EXPECT_EQ(c->SetTxControl(3, -1), KVAPI_OK);
        // Destroyed by hand so that the channel's shutdown still runs with the hook that does not
        // sleep.
        c.reset();
        Kvapi::XpSetSleepHook(previous);
    }
}

} // namespace
