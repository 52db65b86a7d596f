/*
 * Tests how an IqModChannel on a simulated 5807 card comes up and goes down. Init has to claim the
 * port's blocks, put them in a fixed start state and set up the DAC, the RF switch and the DMA
 * ring. The tests compare the logged block calls with that sequence, make single steps fail to see
 * that the claims are given back, and check which values come from the card's properties and VPD
 * items.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IqModFixture.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Rf/KvProxyIO_5807.h"
#include "Xp/Wire/DriverStatus.h"

using Kvapi::IqModChannel;
using namespace IqModTest;

namespace {

using Lines = std::vector<std::string>;

// The start state of the transmit path, the DAC's IO commands and the RF switch, in order
// (the DAC's register traffic and the DMA ring's own requests left out).
Lines StartLog()
{
    // The value -2147483648 is 2^31 as a signed 32-bit number, the form in which the log prints an
    // argument with its top bit set.
    return {"IQJESD 4 0",        "IQSYNC 6 0",      "IQUP 5 0",         "IQUP 4 -2147483648 1 0",
            "IQMISC 10 0",       "IQMISC 11 65536", "IQMISC 12 1",      "IQFIR 4 0",
            "IQFIR 5 28000",     "IQ_DATA_PATH 1 0", "IQUNPCK 2 0",     "TIME_STAMP 1 0",
            "IQSYNC 2",          "BURSTFIFO 8 0",   "DDRFIFO 3 0",      "IO 0",
            "IO 8 1",            "IO 7 0 1"};
}

// Checked for being held after a good Init and for being free after destruction or a failure. A
// block newly claimed by the channel has to be added here, or its release goes untested.
const char* const kAllBlocks[] = {"IQFIR",    "IQJESD", "IQMISC", "IQNOISE",  "IQ_DATA_PATH",
                                  "IQUNPCK",  "IQUP",   "IQSYNC", "TIME_STAMP", "IO",
                                  "ATTNCTRL", "SPIM",   "CDMAC",  "DDRFIFO",  "BURSTFIFO"};

std::vector<uint8_t> DoubleBytes(double v)
{
    // The eight bytes as they lie in memory, in the host's byte order, which is the form the VPD
    // power items take in these tests.
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

class IqModInitTest : public IqModFixture
{
};

TEST_F(IqModInitTest, BringsUpThePortInOrder)
{
    m_chip.SetReadyAfter(0x0092, 0x01, 0);
    IqModChannel c(Dev(), 1);
    ASSERT_EQ(c.Init(), KVAPI_OK);
    EXPECT_EQ(Log(), StartLog());
    for (const char* block : kAllBlocks)
        EXPECT_TRUE(Held(block)) << block;
    EXPECT_EQ(m_chip.DacFlag(), 1);
    EXPECT_TRUE(c.HasDacCtrl());
    EXPECT_FALSE(c.RfCalValid());
    EXPECT_EQ(c.LevelRange(), 700);
    // With no power items in the VPD these are the built-in defaults, the same as in the "no
    // items" case further down.
    EXPECT_DOUBLE_EQ(c.SccPwr(), 29.189443);
    EXPECT_DOUBLE_EQ(c.IccPwr(), -69.331528);
    int state = 0, size = 0, max = 0;
    EXPECT_EQ(c.GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(c.GetFifoSize(size), KVAPI_OK);
    EXPECT_EQ(c.GetMaxFifoSize(max), KVAPI_OK);
    EXPECT_EQ(size, 64 * 1024 * 1024);
    EXPECT_EQ(max, 64 * 1024 * 1024);
    EXPECT_FALSE(c.IsOutputOn());
    double hz = 0;
    EXPECT_EQ(c.GetRfFrequency(hz), KVAPI_OK);
    EXPECT_EQ(hz, 474000000.0) << "the DAC's start-up tuning";
    // StartLog writes 1 to the block with "IQMISC 12 1", and the channel reports that as false.
    bool flag = false;
    EXPECT_EQ(c.GetOutputFlag(flag), KVAPI_OK);
    EXPECT_FALSE(flag) << "the block holds the flag inverted";
}

TEST_F(IqModInitTest, DestructionIdlesAndReleasesEverything)
{
    {
        IqModChannel c(Dev(), 1);
        ASSERT_EQ(c.Init(), KVAPI_OK);
        // Cleared inside the scope, after Init, so that the log then holds only what the
        // destructor does.
        m_log.clear();
    }
    EXPECT_EQ(Log(), (Lines{"DDRFIFO 3 0", "BURSTFIFO 8 0", "IQFIR 4 0", "IQJESD 4 0", "IQMISC 10 0",
                            "IQNOISE 2 0", "IQ_DATA_PATH 1 0", "IQUNPCK 2 0", "IQUP 5 0", "IQSYNC 6 0",
                            "TIME_STAMP 1 0"}));
    for (const char* block : kAllBlocks)
        EXPECT_FALSE(Held(block)) << block;
}

TEST_F(IqModInitTest, FailuresReleaseWhatWasClaimed)
{
    // Another user of the device holds the IO block.
    Kvapi::KvPcieProxyCORE other;
    // The device is opened a second time, because the claim on the IO block has to come from
    // another user than the channel.
    ASSERT_EQ(other.Open(0, true), KVAPI_OK);
    Kvapi::KvProxyIO_5807 io(other.GetDriver(), "", 0, m_port.Block("IO").FbId());

    struct Case
    {
        const char* m_name;
        std::function<void()> m_arrange;
        KVAPI_RESULT m_want;
        bool m_blockCommands;  // whether the start state was reached
    };
    // The cases fail at later and later points: while claiming, at "IQFIR 5", at the DAC, at "IO
    // 7" and at the DMA ring. Only the first happens before any block command, hence its false. A
    // driver status comes out as the matching API result, for example DRV_E_OUT_OF_MEM as
    // KVAPI_E_OUT_OF_MEM.
    const Case cases[] = {
        {"AF_IO held elsewhere", [&] { ASSERT_EQ(io.ExclusiveAccess(1), KVAPI_OK); }, KVAPI_E_IN_USE, false},
        {"FIR scale refused", [&] { m_port.Block("IQFIR").Fail(5, KvWire::DRV_E_INVALID_ARG); },
         KVAPI_E_INVALID_ARG, true},
        {"wrong DAC ID", [&] { m_chip.SetChipId(0x1234); }, KVAPI_E_DEVICE, true},
        {"RF switch refused", [&] { m_port.Block("IO").Fail(7, KvWire::DRV_E_NOT_SUPPORTED); },
         KVAPI_E_NOT_SUPPORTED, true},
        {"ring refused", [&] { m_port.Block("CDMAC").Fail(0, KvWire::DRV_E_OUT_OF_MEM, -1); },
         KVAPI_E_OUT_OF_MEM, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.m_name);
        m_log.clear();
        k.m_arrange();
        IqModChannel c(Dev(), 1);
        EXPECT_EQ(c.Init(), k.m_want);
        EXPECT_FALSE(c.HasDacCtrl());
        EXPECT_EQ(!Log().empty(), k.m_blockCommands);
        // Undoes the arrangements whichever case ran. The IO block must be given back before the
        // loop below, or the other user's claim would look like one the channel left behind.
        io.ExclusiveAccess(2);
        m_chip.SetChipId(0x9163);
        for (const char* block : kAllBlocks)
            EXPECT_FALSE(Held(block)) << block;
        // Without its DAC the control refuses what needs it.
        double hz = 0;
        EXPECT_EQ(c.GetRfFrequency(hz), KVAPI_E_NOT_INITIALIZED);
        Kvapi::RawLevelSettings raw{0x10000, 20, {0, 0, 0}};
        EXPECT_EQ(c.SetRawLevelSettings(5, &raw), KVAPI_E_NOT_INITIALIZED);
    }
}

TEST_F(IqModInitTest, PropertiesComeFromTheTableOfPortOne)
{
    // The card has properties for port 1 only, so port 2 fails at the first lookup.
    IqModChannel port2(Dev(), 2);
    EXPECT_EQ(port2.Init(), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(m_log.empty()) << "nothing created before the properties are read";
}

TEST_F(IqModInitTest, PowerCoefficientsFromTheVpd)
{
    // An item counts only if it is exactly the 8 bytes of a double. With 4 or 9 bytes the default
    // stays, and the two items are judged separately: a bad ICC does not discard a good SCC.
    const struct
    {
        const char* m_name;
        std::vector<uint8_t> m_scc, m_icc;  // empty: no item
        double m_wantScc, m_wantIcc;
    } cases[] = {
        {"no items", {}, {}, 29.189443, -69.331528},
        {"SCC of 4 bytes", {1, 2, 3, 4}, DoubleBytes(-1.5), 29.189443, -69.331528},
        {"SCC only", DoubleBytes(31.25), {}, 31.25, -69.331528},
        {"both", DoubleBytes(31.25), DoubleBytes(-70.5), 31.25, -70.5},
        {"ICC of 9 bytes", DoubleBytes(31.25), std::vector<uint8_t>(9, 0x40), 31.25, -69.331528},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.m_name);
        // Each case gets a card of its own, so that an item set for one case cannot reach the
        // next. The items are in place before Init, which reads them.
        KvSim::SimHost host;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, Card5807());
        KvSim::SimAd9163 chip;
        std::vector<KvSim::SimIqModCall> log;
        KvSim::SimAddIqMod5807(card, 0, chip, log);
        if (!k.m_scc.empty())
            card.SetVpdItem("SCC_PWR_P1", {2, k.m_scc, 0});
        if (!k.m_icc.empty())
            card.SetVpdItem("ICC_PWR_P1", {2, k.m_icc, 0});
        Kvapi::KvDevice kv;
        ASSERT_EQ(kv.AttachToSerial(int64_t(Card5807().m_serial)), KVAPI_OK);
        IqModChannel c(kv.GetDevice(), 1);
        ASSERT_EQ(c.Init(), KVAPI_OK);
        EXPECT_DOUBLE_EQ(c.SccPwr(), k.m_wantScc);
        EXPECT_DOUBLE_EQ(c.IccPwr(), k.m_wantIcc);
    }
}

} // namespace
