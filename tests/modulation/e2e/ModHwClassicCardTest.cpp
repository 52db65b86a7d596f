// The hardware-modulator path of classic cards through the public channel: the 934 design
// with DVB-S and two QAM generator designs with J.83 annex A. At hold the channel programs
// the output stage (sample clock, RF synthesiser, filters, level, output mode) with the
// values worked out below; the TS it is given waits in the card's transmit FIFO and leaves
// it byte for byte once the port sends, at the card's own pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "Modulation/ModOutpChannel.h"
#include "modulation/ModClassicCard.h"
#include "sim/SimHost.h"
#include "support/TsPackets.h"

using namespace Kvapi;
using kvtest::ModClassicPortDesc;

namespace {

using Calls = std::vector<std::string>;

struct ModHwRow
{
    const char* what;
    ModClassicPortDesc port;
    int type, xtra0;
    int tsRate;  // bit/s
    int level;   // 0.1 dBm
    Calls attach, rf, start, send;
};

void PrintTo(const ModHwRow& r, std::ostream* os) { *os << r.what; }

std::vector<std::array<int32_t, 4>> ModHwCoefs(std::initializer_list<int32_t> c)
{
    std::vector<std::array<int32_t, 4>> t;
    int32_t tap = 0;
    for (int32_t v : c)
        t.push_back({tap++, 0, v, 0});
    return t;
}

// Every row: maximum level -9 dBm ("MOD_LEVEL_MAX" -90, level offset 0 on these designs
// for DVB-S and J.83), digital range 23 dB, RF 474 MHz. The port mutes at attach (mode 1),
// so hold programs mode 1 and send mode 0 again, which reprograms the level.
const ModHwRow kModHwRows[] = {
    {"934 design, DVB-S QPSK 1/2",
     {934, 934, 934, 1, {"CAP_TX_DVBS", "CAP_ADJLVL", "CAP_MUTE", "CAP_SNR"},
      {{"MOD_SAMPRATE_HW_ABSMIN", 1000000}, {"MOD_SAMPRATE_HW_MIN", 1000000},
       {"MOD_SAMPRATE_HW_ABSMAX", 30000000}, {"MOD_SAMPRATE_HW_MAX", 30000000}},
      {}},
     0, 0, 4700000, -150,
     {},
     // PLL kind 1: N = trunc(474 x 5 + 0.5) = 2370, P = 32 on type 934.
     {"AB 2 74"},
     // Noise off; data mode 5 format 0 with ParXtra0 0, no stage mode on 934; the fixed
     // filter is the 35% one DVB-S needs; 4.7 Mbit/s at rate 1/2 is 5.1 Msymbol/s: octave
     // 3, (5100000 << 26) / 390625 = 876173328, stage 3; level 10^(-60/200) x 255 = 127.8.
     {"Noise 0 255", "Format 0", "ParXtra 0", "AB 2 74", "Octave 3", "Word 876173328", "Stage 3",
      "Level 127", "Mode 0", "Switch 1 1", "Inv 0"},
     {"Mode 0", "Switch 0 0", "Level 127"}},
    {"QAM generator 986, 64-QAM annex A",
     {986, 986, 986, 1, {"CAP_TX_QAMA", "CAP_ROLLOFF", "CAP_ADJLVL", "CAP_MUTE", "CAP_SNR"},
      {{"MOD_HW_HAS_PROG_INTPOL", 1},
       {"MOD_SAMPRATE_HW_ABSMIN", 1000000}, {"MOD_SAMPRATE_HW_MIN", 1000000},
       {"MOD_SAMPRATE_HW_ABSMAX", 7200000}, {"MOD_SAMPRATE_HW_MAX", 7200000}},
      {{"MOD_INTPOL_FILTER1", ModHwCoefs({11, -12})}, {"MOD_INTPOL_FILTER2", ModHwCoefs({21, -22})},
       {"MOD_INTPOL_FILTER3", ModHwCoefs({31, -32})}, {"MOD_INTPOL_FILTER4", ModHwCoefs({41, -42})},
       {"MOD_INTPOL_FILTER5", ModHwCoefs({51, -52})}, {"MOD_INTPOL_FILTER6", ModHwCoefs({61, -62})},
       {"MOD_ROLLOFF_NONE", ModHwCoefs({1000})}, {"MOD_ROLLOFF_15PCT", ModHwCoefs({-31, 150, 512})},
       {"MOD_FREQ_COMP", {{400, 0, -50, 0}, {500, 0, -150, 0}}}}},
     6, 2, 37600000, -200,
     {"Filter 1 11 -12", "Filter 2 21 -22", "Filter 3 31 -32", "Filter 4 41 -42", "Filter 5 51 -52",
      "Filter 6 61 -62"},
     // PLL kind 2: R = 80 gives N = 2370 exactly (error 0), one candidate.
     {"NR 2 296 80"},
     // Data mode 4 format 6, stage 7; annex A's roll-off code 7 from its table; 37.6
     // Mbit/s of 64-QAM is 6.8 Msymbol/s: (6800000 << 31) / 25000000 = 584115552. Level:
     // correction at 474 MHz -0.5 - 0.74 = -1.24 dB, scale 109 x 1.0125 = 110.36, L =
     // -200 - 12 = -212, attenuator (-90 + 212) / 5 + 0.5 = 24.9 steps.
     {"Noise 0 255", "Format 6", "Stage 7", "Filter 0 -31 150 512", "NR 2 296 80", "Word 584115552", "Scale 1",
      "Level 110", "Attn 24", "Mode 0", "Switch 1 1", "Inv 0"},
     {"Mode 0", "Switch 0 0", "Scale 1", "Level 110", "Attn 24"}},
    {"QAM generator 972, 64-QAM annex A",
     {972, 972, 972, 2, {"CAP_TX_QAMA", "CAP_ADJLVL", "CAP_MUTE"},
      {{"MOD_HW_HAS_SEL_INTPOL", 1},
       {"MOD_SAMPRATE_HW_ABSMIN", 1000000}, {"MOD_SAMPRATE_HW_MIN", 1000000},
       {"MOD_SAMPRATE_HW_ABSMAX", 7200000}, {"MOD_SAMPRATE_HW_MAX", 7200000}},
      {}},
     6, 2, 37600000, -200,
     {},
     // PLL kind 3: (105 + 7/8) x 16 - 1220 = 474.
     {"Frac 105 7 8"},
     // No noise generator; the fixed filter takes annex A's code 7; interpolation filter 0
     // for J.83 on the hardware; (6800000 << 32) / 18000000 = 1622543200; two-stage
     // attenuator w = trunc(110 / 5 + 0.5) = 22: (9, 13).
     {"Format 6", "Stage 7", "RollOff 7", "Intpol 0", "Frac 105 7 8", "Word 1622543200", "Scale 1", "Level 110",
      "Attn2 9 13", "Mode 0", "Switch 1 1", "Inv 0"},
     {"Mode 0", "Switch 0 0", "Scale 1", "Level 110", "Attn2 9 13"}},
};

class ModHwClassicCard : public ::testing::TestWithParam<ModHwRow>, protected kvtest::ModClassicRig
{
protected:
    ModHwClassicCard() : kvtest::ModClassicRig(GetParam().port, 9340000011) {}
    void SetUp() override { ASSERT_TRUE(MakeDevice()); }
    std::vector<uint8_t> Sent() { return SentBytes(); }
};

} // namespace

TEST_P(ModHwClassicCard, TsThroughTheHardwareModulator)
{
    const ModHwRow& row = GetParam();
    kvtest::ModClassicChannel ch;
    ASSERT_EQ(ch.Attach(&m_kv, 1, false), KVAPI_OK);
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    const Calls attach = m_stage->Take();
    for (const std::string& c : row.attach)
        EXPECT_NE(std::find(attach.begin(), attach.end(), c), attach.end()) << c << "\n" << ::testing::PrintToString(attach);
    // No description names the flag that sends DVB-S and J.83 annexes A and C to the
    // port's own modulator; set it as a port with one has it.
    mod->Pars().m_HwHasModulator = true;

    ASSERT_EQ(ch.SetModControl(row.type, row.xtra0, 0, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(row.tsRate), KVAPI_OK);
    ASSERT_EQ(ch.SetRfControl(474000000.0), KVAPI_OK);
    EXPECT_EQ(m_stage->Take(), row.rf);
    ASSERT_EQ(ch.SetOutputLevel(row.level), KVAPI_OK);
    EXPECT_TRUE(m_stage->Take().empty()) << "the level waits for the start";
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(400);
    EXPECT_EQ(ch.Write(ts.data(), 188), KVAPI_E_IDLE);

    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    EXPECT_EQ(mod->ModPath(), 2);
    EXPECT_FALSE(mod->Engine().IsOpen());
    EXPECT_EQ(m_stage->Take(), row.start);
    int bps = 0;
    ASSERT_EQ(ch.GetTsRateBps(bps), KVAPI_OK);
    EXPECT_EQ(bps, row.tsRate);

    // The card drains the TS rate on its own clock, only once it sends.
    const int64_t bytesPerSecond = row.tsRate / 8;
    const int64_t g = std::gcd(bytesPerSecond, kvtest::kModClassicRefClock);
    const uint64_t dBytes = uint64_t(bytesPerSecond / g), dTicks = uint64_t(kvtest::kModClassicRefClock / g);
    m_card.SetTxDrainRate(0, dBytes, dTicks);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, int(ts.size()));
    m_card.AdvanceClock(uint64_t(kvtest::kModClassicRefClock));  // a second in hold
    EXPECT_TRUE(Sent().empty());

    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(m_stage->Take(), row.send);
    // Half the stream's time: half of it has left, the rest is the load.
    const uint64_t half = ts.size() / 2 / dBytes;
    m_card.AdvanceClock(half * dTicks);
    std::vector<uint8_t> sent = Sent();
    EXPECT_EQ(sent.size(), half * dBytes);
    ASSERT_LE(sent.size(), ts.size());
    EXPECT_EQ(std::memcmp(sent.data(), ts.data(), sent.size()), 0);
    ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, int(ts.size() - sent.size()));
    int flags = 0, latched = 0;
    ASSERT_EQ(ch.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 0);
    // Past the end: everything left byte for byte, and the card ran dry.
    m_card.AdvanceClock(uint64_t(kvtest::kModClassicRefClock));
    EXPECT_EQ(Sent(), ts);
    ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    ASSERT_EQ(ch.GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 2);

    // Hold mutes again, with the level programmed once more.
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    Calls hold = {"Mode 0", "Switch 1 1"};
    hold.insert(hold.end(), row.send.begin() + 2, row.send.end());
    EXPECT_EQ(m_stage->Take(), hold);
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(mod->ModPath(), 0);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);
}

INSTANTIATE_TEST_SUITE_P(Designs, ModHwClassicCard, ::testing::ValuesIn(kModHwRows),
                         [](const ::testing::TestParamInfo<ModHwRow>& i) {
                             return std::to_string(i.param.port.generator);
                         });
