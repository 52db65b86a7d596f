// The 5394 card's DAC control over the card HAL: the DAC clock and band word, reset and
// register load, band changes checked by the error flag, full scale and the refusals.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "DacCardFixture.h"
#include "Device/Dac/Ad9129Ctrl.h"

using Kvapi::Ad9129Ctrl;
using namespace DacTest;

namespace {

using Writes = std::vector<std::pair<int, int>>;

// The pair {-1, 0} is how the log shows the reset itself; the other pairs are a register and its
// value. The vector is static so that two calls give iterators into the same object.
const Writes& ResetWrites()
{
    static const Writes w = {{-1, 0}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x24}, {0x00, 0x00}};
    return w;
}

// The order and the repeats matter, since the log is compared whole: register 0x33, for instance,
// is written three times in a row with different values.
const Writes& LoadWrites()
{
    static const Writes w = {
        {0x00, 0x00}, {0x30, 0x5C}, {0x0C, 0x64}, {0x0B, 0x39}, {0x01, 0x68},
        {0x34, 0x5D}, {0x01, 0x48}, {0x33, 0x13}, {0x33, 0xD8}, {0x33, 0xD0},
        {0x0D, 0x06}, {0x0A, 0xC0}, {0x18, 0xA0}, {0x20, 0xC6}, {0x21, 0x03},
        {0x30, 0x46}, {0x12, 0x20}, {0x11, 0x81}, {0x11, 0x01}, {0x01, 0x00}};
    return w;
}

// One try at a band change is 26 writes: 5 for the reset, 20 for the load and a last one to
// register 0x19, which is 0 for band 0 and 1 for bands 1 and 2.
Writes Attempt(int band)
{
    Writes w = ResetWrites();
    w.insert(w.end(), LoadWrites().begin(), LoadWrites().end());
    w.emplace_back(0x19, band != 0 ? 1 : 0);
    return w;
}

} // namespace

using KvaHalDacWordTest = DacCardTest;

TEST_F(KvaHalDacWordTest, ClockAndBandFieldsKeepTheirNeighbours)
{
    struct Case
    {
        const char* m_Name;
        // A pointer to member lets the clock and the band setter share one table, as both take an
        // int and return a result.
        KVAPI_RESULT (Kvapi::KvaHal::*m_Set)(int);
        int m_Arg;
        KVAPI_RESULT m_Result;
        uint32_t m_Word;  // from a word of all ones but bits 1-3
    };
    // Bit 1 is the clock and bits 2-3 are the band. From 0xFFFFFFF1, clock 2400 sets bit 1 and
    // gives ...F3, band 1 gives ...F5 and band 2 gives ...F9. A refused argument leaves the word
    // as it was.
    const Case cases[] = {
        {"clock 1600", &Kvapi::KvaHal::SetRfLoRange, 1600, KVAPI_OK, 0xFFFFFFF1},
        {"clock 2400", &Kvapi::KvaHal::SetRfLoRange, 2400, KVAPI_OK, 0xFFFFFFF3},
        {"clock 2000", &Kvapi::KvaHal::SetRfLoRange, 2000, KVAPI_E_INVALID_ARG, 0xFFFFFFF1},
        {"band 0", &Kvapi::KvaHal::SetRfSelect, 0, KVAPI_OK, 0xFFFFFFF1},
        {"band 1", &Kvapi::KvaHal::SetRfSelect, 1, KVAPI_OK, 0xFFFFFFF5},
        {"band 2", &Kvapi::KvaHal::SetRfSelect, 2, KVAPI_OK, 0xFFFFFFF9},
        {"band 3", &Kvapi::KvaHal::SetRfSelect, 3, KVAPI_E_INVALID_ARG, 0xFFFFFFF1},
        {"band -1", &Kvapi::KvaHal::SetRfSelect, -1, KVAPI_E_INVALID_ARG, 0xFFFFFFF1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Name);
        m_hal.Rf(kDacClock) = 0xFFFFFFF1;
        EXPECT_EQ((m_hal.*c.m_Set)(c.m_Arg), c.m_Result);
        EXPECT_EQ(m_hal.Rf(kDacClock), c.m_Word);
    }

    int mhz = 0;
    m_hal.Rf(kDacClock) = 0x2;
    EXPECT_EQ(m_hal.GetRfLoRange(&mhz), KVAPI_OK);
    EXPECT_EQ(mhz, 2400);
    // All bits but bit 1 are set, so a getter that looked at any neighbour would not answer 1600.
    m_hal.Rf(kDacClock) = ~0x2u;
    EXPECT_EQ(m_hal.GetRfLoRange(&mhz), KVAPI_OK);
    EXPECT_EQ(mhz, 1600);

    int band = 7;
    m_hal.Rf(kDacClock) = 0x8;
    EXPECT_EQ(m_hal.GetRfSelect(&band), KVAPI_OK);
    EXPECT_EQ(band, 2);
    // The 7 shows whether the output was written: 0xC holds 3 in the band field, which is refused,
    // and the 7 stays.
    band = 7;
    m_hal.Rf(kDacClock) = 0xC;  // a band the card should never report
    EXPECT_EQ(m_hal.GetRfSelect(&band), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(band, 7);

    uint8_t on = 0;
    m_hal.Rf(kDacClock) = 0;
    // Any nonzero argument should count as on: 5 sets the single bit 0x10, with no other bit of
    // the 5 reaching the word, and reads back as 1.
    EXPECT_EQ(m_hal.SetRfFlag64b4(5), KVAPI_OK);
    EXPECT_EQ(m_hal.Rf(kDacClock), 0x10u);
    EXPECT_EQ(m_hal.GetRfFlag64b4(&on), KVAPI_OK);
    EXPECT_EQ(on, 1);
}

using Ad9129CtrlTest = DacCardTest;

TEST_F(Ad9129CtrlTest, InitResetsLoadsAndSelectsBandZero)
{
    Ad9129Ctrl dac;
    ASSERT_EQ(dac.SetHal(&m_hal), KVAPI_OK);
    m_hal.Rf(kDacCtrl) = 0x3;  // control A set, control B clear
    // Init resets and loads once before its band change, so that reset is the first and the one in
    // the band change is the second.
    m_hal.m_ClearAtAttempt = 2;  // the band change right after the load succeeds at once
    ASSERT_EQ(dac.Init(), KVAPI_OK);

    // The whole log is 25 writes for Init's own reset and load, then 26 for a band change to 0.
    Writes expected = ResetWrites();
    expected.insert(expected.end(), LoadWrites().begin(), LoadWrites().end());
    const Writes attempt = Attempt(0);
    expected.insert(expected.end(), attempt.begin(), attempt.end());
    EXPECT_EQ(m_hal.m_DacWrites, expected);
    EXPECT_EQ(m_hal.Rf(kDacCtrl) & 0x7, 0x4u);  // control A 0, control B 1
    EXPECT_EQ(m_hal.Rf(kDacClock) & 0xE, 0x2u);  // 2400 MHz, band 0
    // The last three waits belong to the band change, which waits three times per attempt; the
    // first is from Init's own part.
    EXPECT_EQ(Sleeps(), (std::vector<unsigned>{20, 10, 50, 20}));
}

TEST_F(Ad9129CtrlTest, BandChangeRetriesUntilTheErrorFlagClears)
{
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE(k);
        // The HAL outlives each pass, so its log, reset count and word must be cleared, or
        // attempts of earlier passes would count towards k.
        m_hal.m_DacWrites.clear();
        m_hal.m_Resets = 0;
        m_hal.m_ClearAtAttempt = k;
        m_hal.Rf(kDacClock) = 0;
        Sleeps().clear();
        Ad9129Ctrl dac;
        dac.SetHal(&m_hal);
        EXPECT_EQ(dac.SetBand(1), k <= Ad9129Ctrl::kAttempts ? KVAPI_OK : KVAPI_E_TIMEOUT);
        // Tries stop at the first clear flag or at kAttempts, whichever comes first. Each repeats
        // the full reset, load and mix-mode write, so the expected log is that many copies.
        const int attempts = k <= Ad9129Ctrl::kAttempts ? k : Ad9129Ctrl::kAttempts;
        Writes expected;
        for (int i = 0; i < attempts; ++i) {
            const Writes a = Attempt(1);
            expected.insert(expected.end(), a.begin(), a.end());
        }
        EXPECT_EQ(m_hal.m_DacWrites, expected);
        // Checked whatever the result was: a change that ran out of attempts still leaves the
        // requested clock and band in the word.
        EXPECT_EQ(m_hal.Rf(kDacClock) & 0xE, 0x4u);  // 1600 MHz, band 1
        EXPECT_EQ(Sleeps().size(), size_t(3 * attempts));
    }
}

TEST_F(Ad9129CtrlTest, ClockAndMixModeFollowTheBand)
{
    // The bits are the clock in bit 1 plus the band shifted left by 2. Band 2 at 2400 MHz is 0x2 +
    // 0x8 = 0xA; band 1 runs at 1600 MHz and is 0x4 alone.
    const struct
    {
        int m_Band;
        uint32_t m_Bits;  // bits 1-3 of the clock and band word
        int m_Mix;
        int m_Mhz;
    } cases[] = {{0, 0x2, 0, 2400}, {1, 0x4, 1, 1600}, {2, 0xA, 1, 2400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Band);
        m_hal.m_DacWrites.clear();
        m_hal.m_Resets = 0;
        Ad9129Ctrl dac;
        dac.SetHal(&m_hal);
        ASSERT_EQ(dac.SetBand(c.m_Band), KVAPI_OK);
        EXPECT_EQ(m_hal.Rf(kDacClock) & 0xE, c.m_Bits);
        EXPECT_EQ(m_hal.m_DacWrites.back(), std::make_pair(0x19, c.m_Mix));
        // The values are read back through the control from the word that SetBand left, and the
        // starting values differ from every expected band and clock.
        int band = -1;
        int mhz = 0;
        bool upper = false;
        EXPECT_EQ(dac.GetBand(band), KVAPI_OK);
        EXPECT_EQ(band, c.m_Band);
        EXPECT_EQ(dac.GetDacClockMhz(mhz), KVAPI_OK);
        EXPECT_EQ(mhz, c.m_Mhz);
        EXPECT_EQ(dac.IsUpperBand(upper), KVAPI_OK);
        EXPECT_EQ(upper, c.m_Band != 0);
    }
}

TEST_F(Ad9129CtrlTest, RefusalsAndCardFailuresStopBeforeFurtherWrites)
{
    // No SetHal call was made, so each method has to refuse before it touches a card.
    Ad9129Ctrl unbound;
    int out = 0;
    EXPECT_EQ(unbound.SetBand(0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(unbound.Init(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(unbound.GetStatus(out), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(unbound.GetBand(out), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(unbound.SetFullScale(9400), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(unbound.Reset(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(unbound.ClearDacError(), KVAPI_E_NOT_INITIALIZED);

    Ad9129Ctrl dac;
    dac.SetHal(&m_hal);
    EXPECT_EQ(dac.SetBand(3), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(dac.SetBand(-1), KVAPI_E_INVALID_ARG);
    // The band is checked before the clock is written, so a bad band leaves the card unchanged.
    EXPECT_EQ(m_hal.m_RfWrites, 0);

    // Ready bit that never sets: the reset's wait times out, no register write follows.
    m_hal.m_HoldReady = true;
    // The ready bit has to be cleared by hand as well, since holding it would not matter if it
    // were already set.
    m_hal.Rf(kSerial) = 0;
    Sleeps().clear();
    EXPECT_EQ(dac.SetBand(0), KVAPI_E_TIMEOUT);
    EXPECT_EQ(m_hal.m_DacWrites, (Writes{{-1, 0}}));
    std::vector<unsigned> waits(51, 1);  // the clock wait, then 50 polls 1 ms apart
    waits[0] = 10;
    EXPECT_EQ(Sleeps(), waits);

    // A failing clock write ends the change at once.
    m_hal.m_HoldReady = false;
    m_hal.Rf(kSerial) = kReady;
    m_hal.m_DacWrites.clear();
    // The write count restarts so that failing write 1 means the next one, which is the clock
    // write of SetBand. The empty log below shows that not even the reset followed.
    m_hal.m_RfWrites = 0;
    m_hal.m_FailRfWriteAt = 1;
    EXPECT_EQ(dac.SetBand(2), KVAPI_E_DEV_DRIVER);
    EXPECT_TRUE(m_hal.m_DacWrites.empty());

    // A band word the card should not report.
    m_hal.m_FailRfWriteAt = 0;
    m_hal.Rf(kDacClock) = 0xC;
    int band = 5;
    EXPECT_EQ(dac.GetBand(band), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(band, 5);
}

TEST_F(Ad9129CtrlTest, StatusReportsTheErrorFlag)
{
    Ad9129Ctrl dac;
    dac.SetHal(&m_hal);
    int status = -1;
    m_hal.m_ClearAtAttempt = 1;  // no reset yet: flag set
    EXPECT_EQ(dac.GetStatus(status), KVAPI_OK);
    EXPECT_EQ(status, 2);
    m_hal.m_ClearAtAttempt = 0;
    EXPECT_EQ(dac.GetStatus(status), KVAPI_OK);
    EXPECT_EQ(status, 0);
}

TEST_F(Ad9129CtrlTest, FullScaleCodeTruncatesAndRefusesOutsideTenBits)
{
    // The rows fit (value - 9400) / 24.22 cut towards zero. So 9376 gives -0.99 and code 0, while
    // 9375 gives -1.03 and is refused; 34201 still gives 1023, and 34202 reaches 1024, which no
    // longer fits ten bits.
    const struct
    {
        int m_Value;
        int m_Code;  // -1: refused
    } cases[] = {{9400, 0},     {9376, 0},     {9375, -1},   {34177, 1022},
                 {34178, 1023}, {34201, 1023}, {34202, -1},  {-100000, -1}};
    Ad9129Ctrl dac;
    dac.SetHal(&m_hal);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Value);
        m_hal.m_DacWrites.clear();
        if (c.m_Code < 0) {
            EXPECT_EQ(dac.SetFullScale(c.m_Value), KVAPI_E_INVALID_ARG);
            EXPECT_TRUE(m_hal.m_DacWrites.empty());
            continue;
        }
        EXPECT_EQ(dac.SetFullScale(c.m_Value), KVAPI_OK);
        // The low eight bits go to 0x20 first, then the top two to 0x21: code 1022 is 0x3FE,
        // written as 0xFE and 3.
        EXPECT_EQ(m_hal.m_DacWrites,
                  (Writes{{0x20, c.m_Code & 0xFF}, {0x21, c.m_Code >> 8}}));
    }
}

TEST(Ad9129BandTable, BandOfFrequencyAndLimits)
{
    // A band includes its lower limit and excludes its upper one: 1399 is still band 1, 1400 is
    // band 2. Frequencies below 1000, negative ones included, fall into band 0.
    const std::pair<int, int> bands[] = {{-5, 0},    {999, 0},  {1000, 1},
                                         {1399, 1}, {1400, 2}, {5000, 2}};
    for (const auto& [mhz, expected] : bands) {
        int band = -1;
        EXPECT_EQ(Ad9129Ctrl::GetBandOfFrequency(mhz, band), KVAPI_OK);
        EXPECT_EQ(band, expected) << mhz;
    }
    int low = -1;
    int high = -1;
    EXPECT_EQ(Ad9129Ctrl::GetBandLimits(1, low, high), KVAPI_OK);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(1000, 1400));
    EXPECT_EQ(Ad9129Ctrl::GetBandLimits(2, low, high), KVAPI_OK);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(1400, 9999));
    // A refused band leaves both outputs alone, so they still hold the limits of band 2.
    EXPECT_EQ(Ad9129Ctrl::GetBandLimits(3, low, high), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(1400, 9999));
}
