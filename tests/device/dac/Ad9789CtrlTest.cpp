// The DAC control of the HAL modulators and of the 5062 over both paths: the start-up
// script as card burst writes and as SPI frames, rate and NCO words from their formulas,
// full scale, roll-off, mute, test modes, the data path per class and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "DacCardFixture.h"
#include "Device/Dac/Ad9789Ctrl.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSerialMasters.h"

using Kvapi::Ad9789Ctrl;
using namespace DacTest;

namespace {

using Burst = std::pair<int, std::vector<int>>;
using Bursts = std::vector<Burst>;

// The start-up script: (first register, bytes low address first), before the wait and
// after it.
Bursts StartUp(int mode, bool afterWait)
{
    // Modes 1 and 2 share 0x2F here and are told apart by r23. A mode other than 0 or 1 falls into
    // the mode 2 values, so pass 0 to 2.
    const int r22 = mode == 0 ? 0x4F : 0x2F;
    const int r23 = mode == 0 ? 0x07 : mode == 1 ? 0x24 : 0x87;
    // The order matters and registers repeat: 0x24 goes to 0x00 and then 0x80, and 0x2F takes
    // 0x80, 0xCE and 0x43 in turn. Sorting the list or merging equal addresses would break the
    // comparison.
    if (!afterWait)
        return {{0x00, {0x18}}, {0x05, {0x00}}, {0x22, {r22}},  {0x23, {r23}},
                {0x2F, {0x80}}, {0x31, {0xF0}}, {0x32, {0x9E}}, {0x3E, {0x38}},
                {0x24, {0x00}}, {0x24, {0x80}}, {0x2F, {0xCE}}, {0x33, {0x42}},
                {0x39, {0x4E, 0x6C}}, {0x03, {0x00}}, {0x04, {0xFF}}, {0x03, {0x0C}},
                {0x2F, {0x43}}};
    // The low bit of 0x21 separates mode 0 from the other two, as it does in the SetMode cases.
    Bursts b = {{0x20, {0xC0}}, {0x21, {mode == 0 ? 0xE0 : 0xE1}}, {0x06, {0x10}},
                {0x07, {0x24}}, {0x08, {0x36}}, {0x09, {0x20}}, {0x0A, {0xC2}},
                {0x0B, {0xF5}}, {0x0C, {0x28}}};
    // Nine separate one-byte entries, because bursts are compared one by one; a single longer
    // burst with the same bytes would not match.
    for (int a = 0x0D; a <= 0x15; ++a)
        b.push_back({a, {0x00}});
    // Bytes 0x5A, 0x2A, 0xAE from 0x19 form 0xAE2A5A = 11414106, the rate word for 6890000. Bytes
    // 0x8F, 0x32 from 0x1C form 0x328F, the 16-bit NCO word for 474 MHz. The last entry sets 0x05
    // to 0x01, reversing the 0x00 written near the start of the script.
    const Bursts tail = {{0x16, {0xFF}}, {0x17, {0xFF}}, {0x18, {0xFF}}, {0x19, {0x5A}},
                         {0x1A, {0x2A}}, {0x1B, {0xAE}}, {0x1C, {0x8F}}, {0x1D, {0x32}},
                         {0x1E, {0x80}}, {0x25, {0x80}}, {0x26, {0x00}}, {0x27, {0x00}},
                         {0x28, {0x00}}, {0x29, {0x00}}, {0x36, {0x00}}, {0x38, {0x00}},
                         {0x3C, {0xCE, 0x01}}, {0x03, {0x04}}, {0x04, {0xFF}}, {0x05, {0x01}}};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The joined list suits the card path, where the wait between the halves leaves no burst. The SPI
// test needs the halves apart, since read frames come between them.
Bursts StartUp(int mode)
{
    Bursts b = StartUp(mode, false);
    const Bursts after = StartUp(mode, true);
    b.insert(b.end(), after.begin(), after.end());
    return b;
}

/// The SPI frame of a register write: instruction, last address, bytes from the top down.
std::vector<uint8_t> Frame(const Burst& b)
{
    // The count less one goes in bits 5 and up, and the address sent is that of the highest
    // register. For {0x39, {0x4E, 0x6C}} n is 2, so the frame is 0x20, 0x3A, 0x6C, 0x4E.
    const int n = int(b.second.size());
    std::vector<uint8_t> f = {uint8_t((n - 1) << 5), uint8_t(b.first + n - 1)};
    for (int i = n - 1; i >= 0; --i)
        f.push_back(uint8_t(b.second[size_t(i)]));
    return f;
}

// Takes the low 24 bits, low byte first, so larger words wrap and negative ones come out in two's
// complement: -559240 becomes 0xF77778, bytes 0x78, 0x77, 0xF7.
std::vector<int> Bytes24(int64_t word)
{
    return {int(word & 0xFF), int(word >> 8 & 0xFF), int(word >> 16 & 0xFF)};
}

// Card path: Init gets the HAL and a null SPI proxy, and the checks read the bursts that the
// simulated RF block logs in m_hal.
class Ad9789HalTest : public DacCardTest
{
protected:
    // Returns a reference into the simulated card, so a test can preset a word before a call and
    // inspect it afterwards.
    uint32_t& Mod(int offset) { return m_card.Reg(uint32_t(KvaTest::kMod + offset)); }

    // Clears the log after Init, so that a test sees just the bursts of its own calls and can
    // index them from 0. Running Init again also resets the registers changed by an earlier case.
    void Start(int mode)
    {
        ASSERT_EQ(m_dac.Init(&m_hal, nullptr, mode), KVAPI_OK);
        m_hal.m_Bursts.clear();
    }

    Ad9789Ctrl m_dac;
};

// SPI path: Init gets no HAL, so the register calls end up as frames in m_echo, while calls that
// need card fields have nothing to act on.
class Ad9789SpiTest : public ::testing::Test
{
protected:
    // The simulated block and the proxy are both built from this address and port; they must agree
    // for frames to reach m_echo.
    static constexpr uint32_t kDacSpiFb = 0x740;
    static constexpr int kDacSpiPort = 1;

    void SetUp() override
    {
        // The block is handed over to the card, so m_echo is a plain observer and must not be
        // deleted.
        m_echo = static_cast<KvSim::SimSpiEcho*>(
            &m_card.AddBlock(std::make_unique<KvSim::SimSpiEcho>(kDacSpiFb, kDacSpiPort)));
        ASSERT_EQ(m_core.Open(0, true), KVAPI_OK);
        // Needs the driver of the opened core, hence after Open.
        m_spi = std::make_unique<Kvapi::KvProxySPIM>(m_core.GetDriver(), "RF_DAC", kDacSpiPort,
                                                     kDacSpiFb);
        m_previousSleep = Kvapi::XpSetSleepHook(&RecordSleep);
    }
    void TearDown() override { Kvapi::XpSetSleepHook(m_previousSleep); }

    // Members are destroyed in reverse order: m_dac goes before the proxy it was given, the proxy
    // before the core whose driver it uses, and the core before the host.
    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0);
    Kvapi::KvPcieProxyCORE m_core;
    KvSim::SimSpiEcho* m_echo = nullptr;
    std::unique_ptr<Kvapi::KvProxySPIM> m_spi;
    Kvapi::XpSleepHook m_previousSleep = nullptr;
    Ad9789Ctrl m_dac;
};

} // namespace

TEST_F(Ad9789HalTest, StartUpScriptInTableOrderPerMode)
{
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        m_hal.m_Bursts.clear();
        Sleeps().clear();
        // A new object per mode, so the shadow values checked below come from this Init and not
        // from the previous mode.
        Ad9789Ctrl dac;
        ASSERT_EQ(dac.Init(&m_hal, nullptr, mode), KVAPI_OK);
        EXPECT_EQ(m_hal.m_Bursts, StartUp(mode));
        // One wait of 1 ms is expected in the whole script, recorded by the sleep hook.
        EXPECT_EQ(Sleeps(), (std::vector<unsigned>{1}));
        // The two-byte burst at 0x3C must be split in the shadow: low byte at 0x3C, next byte at
        // 0x3D.
        EXPECT_EQ(dac.Shadow(0x3C), 0xCE);
        EXPECT_EQ(dac.Shadow(0x3D), 0x01);
    }

    // A bad mode stops at its register, after the two writes before it.
    m_hal.m_Bursts.clear();
    Ad9789Ctrl dac;
    EXPECT_EQ(dac.Init(&m_hal, nullptr, 3), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_hal.m_Bursts, (Bursts{{0x00, {0x18}}, {0x05, {0x00}}}));

    // A failing write ends the script there.
    m_hal.m_Bursts.clear();
    // The fixture logs a burst and then leaves the ready bit clear, so the first write still shows
    // in the log although Init reports a timeout.
    m_hal.m_HoldReady = true;
    EXPECT_EQ(dac.Init(&m_hal, nullptr, 0), KVAPI_E_TIMEOUT);
    EXPECT_EQ(m_hal.m_Bursts, (Bursts{{0x00, {0x18}}}));
}

TEST_F(Ad9789SpiTest, StartUpScriptAsFramesWithTheReadBack)
{
    ASSERT_EQ(m_dac.Init(nullptr, m_spi.get(), 2), KVAPI_OK);
    std::vector<std::vector<uint8_t>> expected;
    for (const Burst& b : StartUp(2, false))
        expected.push_back(Frame(b));
    // Two one-byte reads, of 0x04 and 0x39, fall between the halves. Bit 7 of the first byte marks
    // a read and the count bits are 0. The card path has no counterpart, as reads are not
    // supported there.
    expected.push_back({0x80, 0x04});
    expected.push_back({0x80, 0x39});
    for (const Burst& b : StartUp(2, true))
        expected.push_back(Frame(b));
    EXPECT_EQ(m_echo->Frames(), expected);
    // Entry 12 is the two-byte write at 0x39. Spelling it out checks the frame layout without
    // relying on the Frame helper.
    EXPECT_EQ(expected[12], (std::vector<uint8_t>{0x20, 0x3A, 0x6C, 0x4E}));
}

TEST_F(Ad9789HalTest, RateWordsFollowTheFormulaAndLimits)
{
    // The accepted range is 4687500 up to but not including 9375000. Mode 1 halves the rate first,
    // in integers, so its limits double and 18749999 is computed as 9374999. Class 3 leaves 0x06
    // alone.
    const struct
    {
        int m_Mode;
        int m_Cls;
        int m_Rate;
        KVAPI_RESULT m_Result;
        int m_Reg06;     // -1: left as it was
        int m_WordRate;  // the rate the word is computed for
    } cases[] = {
        {0, 1, 4687499, KVAPI_E_INVALID_RATE, -1, 0},
        {0, 1, 4687500, KVAPI_OK, 0xC0, 4687500},
        {0, 1, 6890000, KVAPI_OK, 0xC0, 6890000},
        {0, 1, 9374999, KVAPI_OK, 0xC0, 9374999},
        {0, 1, 9375000, KVAPI_E_INVALID_RATE, -1, 0},
        {0, 3, 5000000, KVAPI_OK, -1, 5000000},
        {1, 1, 9375000, KVAPI_OK, 0xD0, 4687500},
        {1, 1, 18749999, KVAPI_OK, 0xD0, 9374999},
        {1, 1, 18750000, KVAPI_E_INVALID_RATE, -1, 0},
        {2, 1, 8000000, KVAPI_OK, 0xC0, 8000000},
        {2, 4, 9375000, KVAPI_E_INVALID_RATE, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Mode << " " << c.m_Cls << " " << c.m_Rate);
        Start(c.m_Mode);
        m_hal.m_Bursts.clear();
        EXPECT_EQ(m_dac.SetSampleRate(c.m_Rate, c.m_Cls), c.m_Result);
        // A refused rate must be caught before the first register write, so the DAC keeps its
        // former setting.
        if (c.m_Result != KVAPI_OK) {
            EXPECT_TRUE(m_hal.m_Bursts.empty());
            continue;
        }
        Bursts expected;
        if (c.m_Reg06 >= 0)
            expected.push_back({0x06, {c.m_Reg06}});
        // The constant is 4687500 * 16777215, so the lowest rate gives exactly 0xFFFFFF. A lower
        // rate would no longer fit in 24 bits, which is why the limit lies there.
        expected.push_back({0x19, Bytes24(78643195312500LL / c.m_WordRate)});
        expected.push_back({0x16, {0xFF, 0xFF, 0xFF}});
        expected.push_back({0x1E, {0x80}});
        EXPECT_EQ(m_hal.m_Bursts, expected);
    }
    Start(0);
    ASSERT_EQ(m_dac.SetSampleRate(4687500, 1), KVAPI_OK);
    // Index 1, because class 1 writes 0x06 first.
    EXPECT_EQ(m_hal.m_Bursts[1], (Burst{0x19, {0xFF, 0xFF, 0xFF}}));
}

TEST_F(Ad9789HalTest, NcoWordsFollowTheFormula)
{
    Start(0);
    // The fraction is dropped, so 474000000.9 gives the words of 474000000. High values wrap
    // instead of being refused: 1.5e9 gives 167772150, whose low 24 bits are 0xFFFFF6. For -5.0e6
    // the division truncates toward zero, giving -559240 and -136.
    for (const double hz : {24000000.0, 474000000.0, 474000000.9, 100.0, 1.5e9, -5.0e6}) {
        SCOPED_TRACE(hz);
        m_hal.m_Bursts.clear();
        ASSERT_EQ(m_dac.SetNcoFrequency(hz), KVAPI_OK);
        const auto x = static_cast<int64_t>(hz);
        const int64_t w24 = x * 16777215 / 150000000;
        const int64_t w16 = x * 65535 / 2400000000LL;
        EXPECT_EQ(m_hal.m_Bursts,
                  (Bursts{{0x0A, Bytes24(w24)},
                          {0x1C, {int(w16 & 0xFF), int(w16 >> 8 & 0xFF)}},
                          {0x1E, {0x80}}}));
    }
    m_hal.m_Bursts.clear();
    ASSERT_EQ(m_dac.SetNcoFrequency(474000000.0), KVAPI_OK);
    // Literal words guard against the formulas above being wrong in the same way as the code. Both
    // match the start-up script. The second call begins at index 3, after the three bursts of the
    // first.
    EXPECT_EQ(m_hal.m_Bursts[1], (Burst{0x1C, {0x8F, 0x32}}));
    ASSERT_EQ(m_dac.SetNcoFrequency(24000000.0), KVAPI_OK);
    EXPECT_EQ(m_hal.m_Bursts[3], (Burst{0x0A, {0xC2, 0xF5, 0x28}}));

    m_hal.m_Bursts.clear();
    // Neither value can be converted to int64_t, where the C++ result is undefined, so the refusal
    // has to come before the conversion.
    EXPECT_EQ(m_dac.SetNcoFrequency(std::numeric_limits<double>::quiet_NaN()), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_dac.SetNcoFrequency(1e300), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_hal.m_Bursts.empty());
}

TEST_F(Ad9789HalTest, FullScaleRollOffMuteAndGain)
{
    Start(0);
    // The code is 78 times the scale for class 1 and 54 times for classes 3 and 4. Class 1 at 4.0
    // gives 312, of which the low byte 56 is written: the value wraps and is not clamped.
    const struct
    {
        int m_Cls;
        double m_X;
        KVAPI_RESULT m_Result;
        int m_Code;
    } scales[] = {{1, 1.0, KVAPI_OK, 0x4E},        {3, 2.0, KVAPI_OK, 108},
                  {4, 1.0, KVAPI_OK, 54},          {1, 4.0, KVAPI_OK, 312 & 0xFF},
                  {2, 1.0, KVAPI_E_INVALID_ARG, 0}, {0, 1.0, KVAPI_E_INVALID_ARG, 0}};
    for (const auto& s : scales) {
        SCOPED_TRACE(s.m_Cls);
        m_hal.m_Bursts.clear();
        EXPECT_EQ(m_dac.SetFullScale(s.m_Cls, s.m_X), s.m_Result);
        if (s.m_Result == KVAPI_OK)
            EXPECT_EQ(m_hal.m_Bursts, (Bursts{{0x09, {0x20}}, {0x08, {s.m_Code}}}));
        else
            EXPECT_TRUE(m_hal.m_Bursts.empty());
    }

    // Roll-off keeps the other bits of 0x07 (0x24 after start-up).
    const std::pair<int, int> rolls[] = {{5, 0x04}, {6, 0x34}, {7, 0x14}, {8, 0x14}};
    // Bits 4 and 5 change and the 0x04 below them stays; codes 7 and 8 share one setting. The
    // cases run on from each other, so the result must not depend on the previous roll-off.
    for (const auto& [code, reg] : rolls) {
        m_hal.m_Bursts.clear();
        EXPECT_EQ(m_dac.SetRollOff(code), KVAPI_OK);
        EXPECT_EQ(m_hal.m_Bursts, (Bursts{{0x07, {reg}}})) << code;
    }
    m_hal.m_Bursts.clear();
    EXPECT_EQ(m_dac.SetRollOff(4), KVAPI_E_INTERNAL);
    EXPECT_TRUE(m_hal.m_Bursts.empty());

    // A nonzero argument such as 3 is written as 1, not as its own value. The gain word keeps its
    // low 16 bits: 0x12345 becomes 0x2345, sent as 0x45, 0x23.
    m_hal.m_Bursts.clear();
    EXPECT_EQ(m_dac.SetMute(0), KVAPI_OK);
    EXPECT_EQ(m_dac.SetMute(3), KVAPI_OK);
    EXPECT_EQ(m_dac.SetGainWord(0x12345), KVAPI_OK);
    EXPECT_EQ(m_hal.m_Bursts, (Bursts{{0x05, {0x00}}, {0x05, {0x01}}, {0x3C, {0x45, 0x23}}}));
}

TEST_F(Ad9789HalTest, TestModesSetOutputSignalAndMuteBits)
{
    Start(0);
    // In group 0, mode 1 alone writes 0x00 to 0x05, and an unlisted mode such as 9 is accepted and
    // acts like mode 0. Other groups put their low byte into 0x29, so 256 writes 0x00.
    const struct
    {
        int m_Group;
        int m_Mode;
        Bursts m_Writes;
        uint32_t m_Mod40;  // bits 26-31 of MOD word 40
    } cases[] = {
        {0, 0, {{0x05, {0x01}}}, 0},
        {0, 1, {{0x05, {0x00}}}, 3u << 26},
        {0, 2, {{0x05, {0x01}}}, 3u << 28},
        {0, 3, {{0x05, {0x01}}}, 4u << 28},
        {0, 4, {{0x05, {0x01}}}, 5u << 28},
        {0, 9, {{0x05, {0x01}}}, 0},
        {1, 7, {{0x29, {0x01}}}, 0xFCu << 24},  // the card fields stay as they were
        {256, 0, {{0x29, {0x00}}}, 0xFCu << 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Group << "/" << c.m_Mode);
        m_hal.m_Bursts.clear();
        // Group 0 starts with bits 26 and 27 set, so modes other than 1 must actively clear them.
        // For other groups the bits are preset high to show that they are left alone.
        Mod(40) = c.m_Group != 0 ? 0xFF000000u : 0x0C000000u;
        EXPECT_EQ(m_dac.SetTestMode(c.m_Group, c.m_Mode), KVAPI_OK);
        EXPECT_EQ(m_hal.m_Bursts, c.m_Writes);
        EXPECT_EQ(Mod(40) & 0xFC000000u, c.m_Mod40);
    }
}

TEST_F(Ad9789HalTest, ModePerClassSetsRegistersAndCardFields)
{
    // Bits 4 to 7 of word 40 hold 14 for class 1, 9 for class 3 and the type itself for class 4.
    // Class 3 maps its extra value to a sub-mode, 7 to 4 and 2 to 1. Class 4 also changes the low
    // bits of 0x07, keeping 0x20. Class 2 succeeds without touching anything.
    const struct
    {
        int m_Mode;
        int m_Cls;
        int m_Type;
        int m_Extra;
        Bursts m_Writes;
        uint32_t m_Mod40;  // bits 0-7 of MOD word 40: sub-mode, modulation type
        uint32_t m_Mod44;  // bits 0-3: DAC format
    } cases[] = {
        {0, 1, -1, -1, {{0x06, {0xC0}}, {0x21, {0x78}}}, 14u << 4, 0},
        {1, 1, -1, -1, {{0x06, {0xC0}}, {0x21, {0x79}}}, 14u << 4, 0},
        {0, 3, 0, 7, {{0x06, {0x90}}, {0x21, {0x68}}}, 9u << 4 | 4, 3},
        {2, 3, 0, 2, {{0x06, {0x90}}, {0x21, {0x69}}}, 9u << 4 | 1, 3},
        {0, 4, 3, 0, {{0x07, {0x22}}, {0x06, {0x10}}, {0x21, {0xE0}}}, 3u << 4, 3},
        {0, 4, 6, 0, {{0x07, {0x24}}, {0x06, {0x10}}, {0x21, {0xE0}}}, 6u << 4, 3},
        {1, 4, 7, 0, {{0x07, {0x25}}, {0x06, {0x10}}, {0x21, {0xE1}}}, 7u << 4, 3},
        {0, 2, 0, 0, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Mode << " class " << c.m_Cls << " type " << c.m_Type);
        Start(c.m_Mode);
        // Cleared per case, so that fields left by the previous class cannot satisfy the checks.
        Mod(40) = 0;
        Mod(44) = 0;
        EXPECT_EQ(m_dac.SetMode(c.m_Cls, c.m_Type, c.m_Extra), KVAPI_OK);
        EXPECT_EQ(m_hal.m_Bursts, c.m_Writes);
        EXPECT_EQ(Mod(40) & 0xFF, c.m_Mod40);
        EXPECT_EQ(Mod(44) & 0xF, c.m_Mod44);
    }

    // A sub-mode the card has no code for stops before the DAC registers.
    Start(0);
    EXPECT_EQ(m_dac.SetMode(3, 0, 5), KVAPI_E_INTERNAL);
    EXPECT_TRUE(m_hal.m_Bursts.empty());
}

TEST_F(Ad9789HalTest, CardPathRefusalsWriteNothing)
{
    Start(0);
    // A burst carries 1 to 4 bytes and must end at or below register 83. Four bytes from 0x50 = 80
    // end exactly there, while 84 is already out of range.
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(m_dac.WriteRegs(0x10, 5, five), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(m_dac.WriteRegs(0x10, 0, five), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(m_dac.WriteRegs(84, 1, five), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(m_dac.WriteRegs(0x50, 4, five), KVAPI_OK);  // up to 83: four bytes
    EXPECT_EQ(m_hal.m_Bursts, (Bursts{{0x50, {1, 2, 3, 4}}}));
    uint8_t out = 0;
    EXPECT_EQ(m_dac.ReadRegs(0x04, 1, &out), KVAPI_E_NOT_SUPPORTED);

    // The burst interface that never gets ready.
    m_hal.m_Bursts.clear();
    // Ready is cleared before the call, so the write gives up after 50 waits and no burst goes
    // out, unlike the held case in the start-up test, where the first burst is logged.
    m_hal.Rf(kBurstCmd) = 0;
    Sleeps().clear();
    EXPECT_EQ(m_dac.SetMute(1), KVAPI_E_TIMEOUT);
    EXPECT_TRUE(m_hal.m_Bursts.empty());
    EXPECT_EQ(Sleeps().size(), 50u);

    Ad9789Ctrl none;
    EXPECT_EQ(none.SetMute(1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(none.Init(nullptr, nullptr, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(none.SetHalDacFormat(0), KVAPI_E_NOT_INITIALIZED);
    // Without a HAL this call returns a bare -1, not the not-initialized code of its neighbours,
    // so callers cannot test for one single value.
    EXPECT_EQ(none.SetHalModType(13), KVAPI_RESULT(-1));
    EXPECT_EQ(none.ReadRegs(0, 1, &out), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(Ad9789SpiTest, SpiPathFramesClassesAndRefusals)
{
    ASSERT_EQ(m_dac.Init(nullptr, m_spi.get(), 0), KVAPI_OK);
    const size_t before = m_echo->Frames().size();

    EXPECT_EQ(m_dac.SetMode(1, -1, -1), KVAPI_OK);
    // Fails at the card fields, after 0x07 has been written; the error does not undo that frame.
    // Class 3 fails before its first frame.
    EXPECT_EQ(m_dac.SetMode(4, 6, 0), KVAPI_RESULT(-1));
    EXPECT_EQ(m_dac.SetMode(3, 0, 0), KVAPI_RESULT(-1));
    // The output register 0x05 is written before the missing card is noticed, so this refusal
    // leaves a frame too.
    EXPECT_EQ(m_dac.SetTestMode(0, 2), KVAPI_RESULT(-1));
    EXPECT_EQ(m_dac.SetHalTestSignal(1), KVAPI_RESULT(-1));
    EXPECT_EQ(m_dac.SetHalIqMute(true, true), KVAPI_RESULT(-1));
    EXPECT_EQ(m_dac.SetHalModSubMode(0), KVAPI_RESULT(-1));
    const uint8_t four[4] = {1, 2, 3, 4};
    // The SPI path takes at most three bytes, whereas the card path accepts four.
    EXPECT_EQ(m_dac.WriteRegs(0x10, 4, four), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_dac.SetGainWord(0x1234), KVAPI_OK);
    // Copies the frames after the start-up script, so the expected list covers the calls above
    // alone, with partial writes of failed calls included.
    const std::vector<std::vector<uint8_t>> frames(m_echo->Frames().begin() + long(before),
                                                   m_echo->Frames().end());
    EXPECT_EQ(frames, (std::vector<std::vector<uint8_t>>{
                          {0x00, 0x06, 0xC0}, {0x00, 0x21, 0x78},  // class 1
                          {0x00, 0x07, 0x24},                      // class 4 up to the card
                          {0x00, 0x05, 0x01},                      // test mode, output on
                          {0x20, 0x3D, 0x12, 0x34}}));

    uint8_t back[3] = {};
    EXPECT_EQ(m_dac.ReadRegs(0x16, 4, back), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_dac.ReadRegs(0x16, 3, back), KVAPI_OK);
    // 0xC0 is the read bit 0x80 plus (3 - 1) << 5, and 0x18 is the last of the three registers
    // from 0x16.
    EXPECT_EQ(m_echo->Frames().back(), (std::vector<uint8_t>{0xC0, 0x18}));
}
