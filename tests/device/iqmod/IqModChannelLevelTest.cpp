/*
 * Tests the settings of a running IqModChannel: output level, mute and test signals, noise,
 * filter, packing, sample rate and frequency. Most tests take a ready channel from the fixture,
 * clear the log, make a request and compare the block commands and the values read back. For
 * levels, LastLevel condenses the log to three attenuator steps and a gain word, because one level
 * is split between the attenuators and the digital gain. AddRfCal puts calibration data in the VPD
 * and must run before the channel's Init.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Device/Hal/RfCalGrid.h"
#include "IqModFixture.h"
#include "Xp/Wire/DriverStatus.h"

using Kvapi::IqModChannel;
using namespace IqModTest;

namespace {

using Lines = std::vector<std::string>;

// The attenuator command as logged: the three steps in the bytes of one word, the third
// attenuator's first.
std::string Attn(int a, int b, int c)
{
    // For steps 1, 2, 3 the word is 3 + 2 * 256 + 65536 = 66051.
    return "ATTNCTRL 1 " + std::to_string(c | b << 8 | a << 16);
}

class IqModLevelTest : public IqModFixture
{
protected:
    /// The three attenuator steps and the gain word of the last level setting.
    std::vector<int> LastLevel() const
    {
        // Searches from the end so that the latest command wins. With no attenuator command in the
        // log the result holds the gain word alone, which cannot equal an expected list of four.
        std::vector<int> out;
        for (auto it = m_log.rbegin(); it != m_log.rend(); ++it)
            if (it->m_block == "ATTNCTRL" && it->m_command == 1) {
                // One byte each, the third attenuator first.
                const auto steps = uint32_t(it->m_args.at(0));
                out = {int(steps >> 16 & 0xFF), int(steps >> 8 & 0xFF), int(steps & 0xFF)};
                break;
            }
        out.push_back(LastArg("IQMISC", 11));
        return out;
    }

    /// RF calibration of port 1 at 400 and 500 MHz: a loss of `loss` (0.01 dB) and an
    /// attenuation of setting + 10 at every setting 0, 50, ... 7000.
    void AddRfCal(int16_t loss, uint8_t scaleHigh, uint8_t scaleLow)
    {
        const Kvapi::RfCalFreqAxis f{400, 500, 400, 100};
        Kvapi::RfCalGrid lossGrid;
        ASSERT_EQ(lossGrid.Init(f, {0, 0, 0}, 0, 0), KVAPI_OK);
        Kvapi::RfCalGrid attn;
        // Settings 0 to 7000 in steps of 50 give 141 points per frequency.
        ASSERT_EQ(attn.Init(f, {0, 7000, 50}, 0, 0), KVAPI_OK);
        for (int i = 0; i < f.Count(); ++i) {
            const auto mhz = int16_t(f.Point(i));
            ASSERT_EQ(lossGrid.SetPoint(mhz, 0, loss, 0), KVAPI_OK);
            for (int k = 0; k <= 7000; k += 50)
                ASSERT_EQ(attn.SetPoint(mhz, int16_t(k), int16_t(k + 10), 0), KVAPI_OK);
        }
        std::vector<uint8_t> lossItem, attnItem;
        lossGrid.Serialize(lossItem);
        attn.Serialize(attnItem);
        // Patched into the serialized item, high byte first: 0x70 and 0x00 make 0x7000, which is
        // 28672.
        lossItem[4] = scaleHigh;  // the FIR scale the calibration carries
        lossItem[5] = scaleLow;
        m_card.SetVpdItem("RFCAL_LOSS_P1", {2, lossItem, 0});
        m_card.SetVpdItem("RFCAL_ATTN_P1", {2, attnItem, 0});
    }
};

TEST_F(IqModLevelTest, UncalibratedLevelSplitsAttenuationAndGain)
{
    auto c = Ready();
    ASSERT_FALSE(c->RfCalValid());
    // Worked out by hand: n steps of 0.5 dB and a digital gain that together attenuate by
    // the distance from the highest level plus 7.36 dB.
    const struct
    {
        double m_max, m_level;
        std::vector<int> m_want;  // first, second, third step, gain word
    } cases[] = {
        {0.0, -30.0, {17, 18, 39, 62875}},
        {-2.0, -2.0, {7, 7, 0, 62875}},
        {-2.0, -1.93, {7, 7, 0, 63384}},    // truncation of a negative level
        {-2.0, -12.3, {17, 18, 0, 64339}},
        {-2.0, -80.0, {53, 54, 63, 62875}},
        {-2.0, -120.0, {63, 63, 63, 1877}},  // beyond the attenuators: the gain takes the rest
        {-2.0, 20.0, {0, 0, 0, 65536}},      // far above the highest level
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.m_max << " / " << k.m_level);
        m_log.clear();
        ASSERT_EQ(c->SetOutputLevel(k.m_max, k.m_level, 0.0, 474.0), KVAPI_OK);
        EXPECT_EQ(LastLevel(), k.m_want);
    }
}

TEST_F(IqModLevelTest, CalibratedLevelFindsTheSettingBelowTheTarget)
{
    // Comes before the channel is made, because Init is what loads the calibration.
    AddRfCal(200, 0x70, 0x00);
    auto c = std::make_unique<IqModChannel>(Dev(), 1);
    ASSERT_EQ(c->Init(), KVAPI_OK);
    EXPECT_TRUE(c->RfCalValid());
    EXPECT_EQ(LastArg("IQFIR", 5), 28672) << "the calibration's FIR scale";

    // maxP -20 (0.1 dBm): base 0, headroom 904; target = 3000 - 904 - 200 = 1896; the
    // setting 1850 calibrates to 1860, 36 short of the target.
    m_log.clear();
    ASSERT_EQ(c->SetOutputLevel(-2.0, -30.0, 0.0, 474.0), KVAPI_OK);
    // Setting 1850 is 18.5 dB or 37 steps, 17 + 18 + 2. The next setting, 1900, calibrates to 1910
    // and would overshoot 1896. The missing 0.36 dB is made up by the gain word 62875.
    EXPECT_EQ(LastLevel(), (std::vector<int>{17, 18, 2, 62875}));
    // With a test signal: no base and no headroom; 3000 - 200 = 2800, setting 2750.
    ASSERT_EQ(c->SetTestMode(0, 2), KVAPI_OK);
    m_log.clear();
    ASSERT_EQ(c->SetOutputLevel(-2.0, -30.0, 0.0, 474.0), KVAPI_OK);
    // Setting 2750 is 55 steps, 17 + 18 + 20, and calibrates to 2760. The 40 left over is 0.40 dB
    // of gain: 62586.
    EXPECT_EQ(LastLevel(), (std::vector<int>{17, 18, 20, 62586}));
}

TEST_F(IqModLevelTest, RawSettingsAreCheckedBeforeAnythingIsWritten)
{
    auto c = Ready();
    Kvapi::RawLevelSettings raw{0x8000, 20, {1, 2, 3}};
    EXPECT_EQ(c->SetRawLevelSettings(5, &raw), KVAPI_OK);
    EXPECT_EQ(LastLevel(), (std::vector<int>{1, 2, 3, 0x8000}));
    m_log.clear();
    for (const auto& bad : {Kvapi::RawLevelSettings{1, 20, {64, 0, 0}},
                            Kvapi::RawLevelSettings{1, 20, {0, 0, 0x100 + 3}},  // not cut to 3
                            Kvapi::RawLevelSettings{1, 41, {0, 0, 0}}}) {
        // Bad steps must be refused before any command goes out. For the value 41 only the result
        // is checked.
        const bool stepsBad = bad.m_AttenSteps[0] > 63 || bad.m_AttenSteps[2] > 63;
        EXPECT_EQ(c->SetRawLevelSettings(5, &bad), KVAPI_E_INVALID_ARG);
        if (stepsBad) {
            EXPECT_TRUE(Log({"CDMAC"}).empty());
        }
    }
    EXPECT_EQ(c->SetRawLevelSettings(4, &raw), KVAPI_E_INVALID_ARG);
}

TEST_F(IqModLevelTest, MuteAndTestModes)
{
    auto c = Ready();
    // The steps share one channel and build on each other. Mode 3 has to start the test signal
    // path, while mode 4 finds it running and only selects another source. Mode 7 shuts the path
    // down before it is refused. Unmuting with mode 0 sends no attenuator command, so the 63s set
    // by the mute stay until a level is set. For group 256 the block gets the flag inverted: 7 is
    // written as 0, and 0 as 1.
    const struct
    {
        int m_group, m_mode;
        KVAPI_RESULT m_want;
        Lines m_log;
        bool m_on;
    } steps[] = {
        {0, 1, KVAPI_OK, {"IQMISC 13 0", Attn(63, 63, 63), "IO 7 0 0", "IQMISC 7 1 1"}, false},
        {0, 0, KVAPI_OK, {"IQMISC 13 0", "IO 7 0 1", "IQMISC 7 0 0"}, true},
        // In idle the test signal path first takes the sync block to standby.
        {0, 3, KVAPI_OK, {"IQSYNC 6 1", "IQJESD 4 2", "IQMISC 10 2", "IQUP 5 2", "IQSYNC 6 2",
                          "IQMISC 13 4", "IO 7 0 1", "IQMISC 7 0 0"}, true},
        {0, 4, KVAPI_OK, {"IQMISC 13 5", "IO 7 0 1", "IQMISC 7 0 0"}, true},
        {0, 7, KVAPI_E_NOT_SUPPORTED, {"IQSYNC 6 0", "IQUP 5 0", "IQMISC 10 0", "IQJESD 4 0"}, true},
        {1, 0, KVAPI_E_NOT_SUPPORTED, {}, true},
        {256, 7, KVAPI_OK, {"IQMISC 12 0"}, true},
        {256, 0, KVAPI_OK, {"IQMISC 12 1"}, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.m_group << "/" << s.m_mode);
        m_log.clear();
        EXPECT_EQ(c->SetTestMode(s.m_group, s.m_mode), s.m_want);
        EXPECT_EQ(Log(), s.m_log);
        EXPECT_EQ(c->IsOutputOn(), s.m_on);
    }
    bool first = true, second = true;
    EXPECT_EQ(c->GetIqMute(first, second), KVAPI_OK);
    EXPECT_FALSE(first || second);

    // The test signal path cannot switch while sending; in hold it returns IQSYNC to standby.
    ASSERT_EQ(c->SetTestMode(0, 2), KVAPI_OK);
    ASSERT_EQ(c->SetTxControl(3, -1), KVAPI_OK);
    m_log.clear();
    // The refusal comes before any command, so the signal being sent is not disturbed.
    EXPECT_EQ(c->SetTestMode(0, 0), KVAPI_E_IDLE);
    EXPECT_TRUE(Log().empty());
    ASSERT_EQ(c->SetTxControl(2, -1), KVAPI_OK);
    m_log.clear();
    EXPECT_EQ(c->SetTestMode(0, 0), KVAPI_OK);
    EXPECT_EQ(Log(), (Lines{"IQSYNC 6 0", "IQUP 5 0", "IQMISC 10 0", "IQJESD 4 0", "IQSYNC 6 1",
                            "IQMISC 13 0", "IO 7 0 1", "IQMISC 7 0 0"}));
}

TEST_F(IqModLevelTest, NoiseFirAndPacking)
{
    auto c = Ready();
    // Full scale is 262143, or 2^18 - 1. Above 3.7 dB the amplitude falls with the level: 4.0 dB
    // is 0.3 dB down, 262143 * 10^(-0.3 / 20) = 253243. The offset lowers it further: 20.0 - 3.7 -
    // 6.3 is 10 dB down, which gives 82896.
    const struct
    {
        int m_mode;
        double m_level, m_offset;
        Lines m_want;
    } noise[] = {
        {0, 10.0, 0.0, {"IQMISC 8 0", "IQNOISE 2 0"}},
        {1, 3.0, 0.0, {"IQMISC 8 262143", "IQNOISE 2 2"}},  // at or below 3.7 dB: full scale
        {1, 4.0, 0.0, {"IQMISC 8 253243", "IQNOISE 2 2"}},
        {2, 20.0, 6.3, {"IQMISC 8 82896", "IQNOISE 2 2"}},
    };
    for (const auto& k : noise) {
        SCOPED_TRACE(k.m_level);
        m_log.clear();
        EXPECT_EQ(c->SetNoise(k.m_mode, k.m_level, k.m_offset), KVAPI_OK);
        EXPECT_EQ(Log(), k.m_want);
    }

    const Kvapi::IndexedValue items[] = {{0, 1}, {1, 2}, {2, 3}, {3, -4}};
    m_log.clear();
    ASSERT_EQ(c->SetFirCoefs(items, 4), KVAPI_OK);
    EXPECT_EQ(Log(), (Lines{"IQFIR 0", "IQFIR 3 4 -4 3 2 1"}));
    Kvapi::IndexedValue back[4] = {};
    ASSERT_EQ(c->GetFirCoefs(back, 4), KVAPI_OK);
    for (int i = 0; i < 4; ++i) {
        // Reading back returns the coefficients in the order the block holds them, so the values
        // come out reversed against items while the indices count up from 0.
        EXPECT_EQ(back[i].m_Index, i);
        EXPECT_EQ(back[i].m_Value, items[3 - i].m_Value);
    }
    m_log.clear();
    EXPECT_EQ(c->SetFirCoefs(items, 0), KVAPI_OK);
    EXPECT_EQ(Log(), (Lines{"IQFIR 0", "IQFIR 3 0"}));
    m_log.clear();
    EXPECT_EQ(c->SetFirCoefs(items, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(c->SetFirCoefs(items, 1 << 30), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(c->SetFirCoefs(nullptr, 2), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(Log().empty());

    // Codes outside 13 to 17 send no command and leave the code in force, 17, which the last
    // accepted case set.
    const struct
    {
        int m_code;
        KVAPI_RESULT m_want;
        int m_unpackMode;  // -1: no command
        int m_kept;
    } packing[] = {
        {13, KVAPI_OK, 0, 13}, {14, KVAPI_OK, 1, 14}, {17, KVAPI_OK, 1, 17},
        {12, KVAPI_E_INTERNAL, -1, 17}, {18, KVAPI_E_INTERNAL, -1, 17},
    };
    for (const auto& k : packing) {
        SCOPED_TRACE(k.m_code);
        m_log.clear();
        EXPECT_EQ(c->SetIqPacking(k.m_code), k.m_want);
        EXPECT_EQ(LastArg("IQUNPCK", 3), k.m_unpackMode);
        int code = 0;
        EXPECT_EQ(c->GetIqPacking(code), KVAPI_OK);
        EXPECT_EQ(code, k.m_kept);
    }
    // Here the code itself is valid but the driver refuses the command, so the channel may take
    // over a new code only after the command has succeeded.
    m_port.Block("IQUNPCK").Fail(3, KvWire::DRV_E_INVALID_ARG);
    EXPECT_EQ(c->SetIqPacking(13), KVAPI_E_INVALID_ARG);
    int code = 0;
    EXPECT_EQ(c->GetIqPacking(code), KVAPI_OK);
    EXPECT_EQ(code, 17) << "a refused code is not kept";
}

TEST_F(IqModLevelTest, SampleRateAndRfFrequency)
{
    auto c = Ready();
    // The increment is 2^32 * rate / 250 MHz when doubled and half that otherwise, split into a
    // whole part and an exact fraction. For 10 MHz not doubled it is 2^31 / 25 = 85899345.92, so
    // 85899345 and 23/25.
    const struct
    {
        Kvapi::KvFraction m_rate;
        bool m_doubled;
        uint32_t m_int, m_num, m_den;
    } inc[] = {
        {125000000, true, 1u << 31, 0, 1},
        {125000000, false, 1u << 30, 0, 1},
        {{250000000, 3}, true, 1431655765, 1, 3},  // 2^32 / 3
        {10000000, false, 85899345, 23, 25},       // 2^31 / 25
    };
    for (const auto& k : inc) {
        SCOPED_TRACE(k.m_rate.ToDouble());
        const auto n = IqModChannel::ComputeNcoIncrement(k.m_rate, k.m_doubled);
        EXPECT_EQ(n.m_Integer, k.m_int);
        EXPECT_EQ(n.m_FracNum, k.m_num);
        EXPECT_EQ(n.m_FracDen, k.m_den);
    }

    const Kvapi::KvFraction rate(10000000);
    m_log.clear();
    ASSERT_EQ(c->SetSampleRate(&rate), KVAPI_OK);
    // The channel uses the doubled form: 2^32 / 25 = 171798691.84, logged as 171798691 and 21/25.
    EXPECT_EQ(Log(), (Lines{"IQUP 2", "IQUP 5 0", "IQUP 4 171798691 21 25", "IQUP 5 0"}));
    Kvapi::KvFraction back;
    EXPECT_EQ(c->GetSampleRate(back), KVAPI_OK);
    EXPECT_TRUE(back == rate);
    // The range ends below 250 MHz, which is itself refused. The last entry has a zero denominator
    // and must be caught before it is used in a division.
    for (const Kvapi::KvFraction& bad : {Kvapi::KvFraction(250000000), Kvapi::KvFraction(300000000),
                                        Kvapi::KvFraction(-1), Kvapi::KvFraction(1, 0)}) {
        m_log.clear();
        EXPECT_EQ(c->SetSampleRate(&bad), KVAPI_E_INVALID_RATE);
        EXPECT_TRUE(Log().empty());
    }
    EXPECT_EQ(c->GetSampleRate(back), KVAPI_OK);
    EXPECT_TRUE(back == rate) << "kept after a refusal";

    double hz = 0;
    ASSERT_EQ(c->SetRfFrequency(500000000.7), KVAPI_OK);
    EXPECT_EQ(c->GetRfFrequency(hz), KVAPI_OK);
    // The fraction of a hertz is cut off, not rounded: .7 would otherwise have given 500000001.
    EXPECT_EQ(hz, 500000000.0);
    EXPECT_EQ(c->SetRfFrequency(-1.0), KVAPI_E_INVALID_ARG);
}

TEST_F(IqModLevelTest, LevelMaximaFromThePropertyTable)
{
    auto c = Ready();
    // Levels are in units of 0.1 dBm, so -20 is the -2.0 dBm used as the highest level in the
    // tests above.
    EXPECT_EQ(c->GetLevelMax(474.0, 0), -20);
    EXPECT_EQ(c->GetLevelMax(1000.5, 1), -90);
    EXPECT_EQ(c->GetLevelMax(474.0, 2), 0);
    // The level and a result code share the int return value, so a caller has to tell an error
    // code from a level.
    EXPECT_EQ(Kvapi::IqModLevelMax(Dev(), 1, 474.0, 0), int(KVAPI_E_NOT_FOUND));
    int flag = -1;
    EXPECT_EQ(c->GetIoStatusFlag(flag), KVAPI_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(c->Unsupported(0, 0, 0), KVAPI_E_NOT_SUPPORTED);
}

} // namespace
