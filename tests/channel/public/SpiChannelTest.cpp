// SPI ports: the input's SPI configuration and forwards; the output's clock synthesiser,
// bit rates, TS rates through the P/Q oscillator and transmit modes.
#include <gtest/gtest.h>

#include "Channel/Ts/SpiInpChannel.h"
#include "Channel/Ts/SpiOutpChannel.h"
#include "ChannelFixture.h"

using namespace Kvapi;

// Checks the SPI input and output channels against a simulated board, by return codes, by the
// driver calls the board records and by the rate registers in the port's state. SpiOutput prepares
// port 0 and builds a channel, but leaves Attach to the test because some configurations must be
// refused there. Clock values named SpiClock10 or passed to SetSpiClockFreq are in tenths of a
// hertz, while SetSpiClock takes hertz.
class SpiChannelTest : public ChannelTest
{
protected:
    void SpiOutput(int mode, int std = IOCONFIG_SPILVDS1, int ioStd = IOCONFIG_SPI,
                   int clkSel = IOCONFIG_SPICLKINT)
    {
        Port(0, {CAP_OUTPUT, CAP_SPI, CAP_SPICLKINT}, IOCONFIG_OUTPUT, ioStd);
        SetIo(0, IOCONFIG_TSRATESEL, IOCONFIG_INTTSRATE);
        SetIo(0, IOCONFIG_SPIMODE, mode);
        SetIo(0, IOCONFIG_SPISTD, std);
        SetIo(0, IOCONFIG_SPICLKSEL, clkSel);
        m_Board->SetProp("HARDWARE_HAS_PQNCO", 0, 1);
        Init();
        // Replaces the channel of an earlier call, which lets one test go through several
        // configurations.
        m_Out = std::make_unique<SpiOutpChannel>(0);
    }
    std::unique_ptr<SpiOutpChannel> m_Out;
};

TEST_F(SpiChannelTest, InputKeepsSpiConfigurationAndForwardsQueries)
{
    Port(0, {CAP_INPUT, CAP_SPI}, IOCONFIG_INPUT, IOCONFIG_SPI);
    SetIo(0, IOCONFIG_SPIMODE, IOCONFIG_SPISER8B);
    SetIo(0, IOCONFIG_SPISTD, IOCONFIG_SPILVTTL);
    Init();
    SpiInpChannel in(0);
    ASSERT_EQ(in.Attach(m_Device, true), KVAPI_OK);
    EXPECT_EQ(in.SpiMode(), IOCONFIG_SPISER8B);
    EXPECT_EQ(in.SpiStd(), IOCONFIG_SPILVTTL);
    ASSERT_EQ(in.SetIoConfig(IOCONFIG_SPIMODE, IOCONFIG_SPIDVBMODE, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(in.SpiMode(), IOCONFIG_SPIDVBMODE);
    // Drops the calls made by attaching and configuring, so the comparison below sees the two
    // queries alone.
    TakeCalls();
    int a = 0, b = 0;
    EXPECT_EQ(in.QueryRxValue(3, &a), KVAPI_OK);
    EXPECT_EQ(in.QueryPortState(&a, &b), KVAPI_OK);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"QueryRxValue 3", "QueryPortState"}));
}

TEST_F(SpiChannelTest, ClockProgrammingMatchesExactArithmetic)
{
    SpiOutput(IOCONFIG_SPIFIXEDCLK);
    ASSERT_EQ(m_Out->Attach(m_Device), KVAPI_OK);
    int hz = -1, bps = -1;
    EXPECT_EQ(m_Out->GetSpiClock(&hz), KVAPI_OK);
    EXPECT_EQ(hz, 0);
    EXPECT_EQ(m_Out->GetTsRateBps(&bps), KVAPI_OK);  // clock 0 after attach
    EXPECT_EQ(bps, 0);

    TakeCalls();
    ASSERT_EQ(m_Out->SetSpiClock(27000000), KVAPI_OK);
    // 27 MHz is 270000000 tenths, and 270000000 * 2^32 / 3780000000 = 306783378.3, rounded to
    // 306783378.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetSpiClkNco 306783378", "ApplySpiClk"}));
    EXPECT_EQ(m_Out->GetSpiClock(&hz), KVAPI_OK);
    EXPECT_EQ(hz, 27000000);
    // The two setters have different limits: 108 MHz here, and 1890000000 tenths, or 189 MHz, for
    // SetSpiClockFreq below.
    EXPECT_EQ(m_Out->SetSpiClock(108000001), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_Out->SetSpiClockFreq(1890000001), KVAPI_E_INVALID_ARG);
    // Cut to 32 bits this value would be 0, a valid clock, so the range check has to see all 64
    // bits.
    EXPECT_EQ(m_Out->SetSpiClockFreq(uint64_t(1) << 32), KVAPI_E_INVALID_ARG);

    using U128 = unsigned __int128;
    // The clock, in tenths of a hertz, that corresponds to an increment of 2^32; the highest clock
    // accepted is half of it.
    const U128 acc = 3780000000ULL;
    for (uint64_t c = 0; c <= 1890000000ULL; c += 12345679) {
        ASSERT_EQ(m_Out->SetSpiClockFreq(c), KVAPI_OK);
        // Shifting by 33 instead of 32 gives twice the quotient, so adding 1 and halving rounds to
        // nearest. For c = 270000000 the doubled value is 613566756, which gives 306783378.
        const uint64_t d = uint64_t(((U128(c) << 33) / acc + 1) / 2);
        // The same rounding in the other direction: 306783378 leads back to 270000000.
        const uint64_t back = uint64_t(((U128(d) * acc << 1) >> 32) + 1) / 2;
        // The register value is the rounded increment; the clock read back within 1.
        EXPECT_EQ(m_Board->m_Calls.end()[-2], "SetSpiClkNco " + std::to_string(d));
        // The values are unsigned, so the smaller is taken from the larger; a plain difference
        // could wrap around.
        EXPECT_LE(std::max(back, uint64_t(m_Out->SpiClock10())) -
                      std::min(back, uint64_t(m_Out->SpiClock10())),
                  1u)
            << c;
    }
}

TEST_F(SpiChannelTest, ClockLimitsByModeAndStandard)
{
    SpiOutput(IOCONFIG_SPIFIXEDCLK, IOCONFIG_SPILVTTL);
    ASSERT_EQ(m_Out->Attach(m_Device), KVAPI_OK);
    // This standard stops at 27 MHz, where the LVDS default of the other tests goes up to 108 MHz.
    EXPECT_EQ(m_Out->SetSpiClock(27000001), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_Out->SetSpiClock(27000000), KVAPI_OK);
    ASSERT_EQ(m_Out->SetIoConfig(IOCONFIG_SPIMODE, IOCONFIG_SPIDVBMODE, -1, -1, -1), KVAPI_OK);
    // In DVB mode the clock follows the TS rate and cannot be set directly.
    EXPECT_EQ(m_Out->SetSpiClock(1000000), KVAPI_E_INVALID_MODE);

    // At 27 MHz the first two modes carry 8 bits per clock, 216 Mbit/s. The serial modes carry one
    // bit per clock, of which SPISER10B uses 8 in 10: 27 * 8 / 10 = 21.6 Mbit/s.
    const struct
    {
        int m_Mode;
        uint64_t m_Bps;
    } rates[] = {{IOCONFIG_SPIFIXEDCLK, 216000000}, {IOCONFIG_SPIDVBMODE, 216000000},
                 {IOCONFIG_SPISER8B, 27000000},     {IOCONFIG_SPISER10B, 21600000}};
    for (const auto& r : rates) {
        ASSERT_EQ(m_Out->SetIoConfig(IOCONFIG_SPIMODE, r.m_Mode, -1, -1, -1), KVAPI_OK);
        uint64_t bps = 0;
        EXPECT_EQ(m_Out->SpiClockToBitRate(270000000, &bps), KVAPI_OK);
        EXPECT_EQ(bps, r.m_Bps) << r.m_Mode;
    }
    // The code of the setting itself is none of the four modes above. Setting it succeeds, and the
    // conversion is what refuses it.
    ASSERT_EQ(m_Out->SetIoConfig(IOCONFIG_SPIMODE, IOCONFIG_SPIMODE, -1, -1, -1), KVAPI_OK);
    uint64_t bps = 0;
    EXPECT_EQ(m_Out->SpiClockToBitRate(270000000, &bps), KVAPI_E_INVALID_MODE);
}

TEST_F(SpiChannelTest, TsRateInDvbModeDrivesTheClock)
{
    SpiOutput(IOCONFIG_SPIDVBMODE);
    ASSERT_EQ(m_Out->Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(m_Out->SetTsRateBps(38000000), KVAPI_OK);
    // 38 Mbit/s at 8 bits per clock is 4.75 MHz, or 47500000 tenths.
    EXPECT_NEAR(double(m_Out->SpiClock10()), 47500000.0, 1.0);
    // P equals Q, a ratio of one: the clock alone sets the rate in this mode.
    EXPECT_EQ(State(0).m_RateP, 1u << 31);
    EXPECT_EQ(State(0).m_RateQ, 1u << 31);
    int bps = 0;
    ASSERT_EQ(m_Out->GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_NEAR(bps, 38000000, 1);
    // One above 108 MHz times 8 bits.
    EXPECT_EQ(m_Out->SetTsRateBps(864000001), KVAPI_E_INVALID_RATE);
}

TEST_F(SpiChannelTest, TsRateInFixedModeUsesTheOscillatorAndSurvivesAModeChange)
{
    SpiOutput(IOCONFIG_SPIFIXEDCLK);
    ASSERT_EQ(m_Out->Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(m_Out->SetSpiClock(27000000), KVAPI_OK);  // 216 Mbit/s
    ASSERT_EQ(m_Out->SetTsRateBps(54000000), KVAPI_OK);
    int bps = 0;
    ASSERT_EQ(m_Out->GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_NEAR(bps, 54000000, 1);
    // 204-byte packets: the rate is set again so the stream rate stays.
    ASSERT_EQ(m_Out->SetTxMode(19, 0), KVAPI_OK);
    // Of each 204 bytes sent, 188 count towards the stream rate, so the port must run at 54000000
    // * 204 / 188 = 58595745 bit/s, a ratio of about 0.2713 to the 216 Mbit/s of the clock.
    const double ratio = double(State(0).m_RateP) / double(State(0).m_RateQ);
    EXPECT_NEAR(ratio * 216000000, 54000000.0 * 204 / 188, 2);

    const struct
    {
        int m_Mode;
        KVAPI_RESULT m_Want;
    } modes[] = {{22, KVAPI_E_INVALID_MODE},
                 {17 | 0x40, KVAPI_E_INVALID_MODE},  // no TXONTIME
                 {0x1100, KVAPI_E_INVALID_STREAMFMT},
                 {0x0100, KVAPI_E_INVALID_MODE},
                 {23, KVAPI_OK}};
    for (const auto& m : modes)
        EXPECT_EQ(m_Out->SetTxMode(m.m_Mode, 0), m.m_Want) << m.m_Mode;
}

TEST_F(SpiChannelTest, SdiOverSpiNeedsInternalClockInDvbMode)
{
    // The first two rows each break one of the two conditions, and each has its own error code.
    const struct
    {
        int m_Mode, m_ClkSel;
        KVAPI_RESULT m_Want;
    } cases[] = {
        {IOCONFIG_SPIDVBMODE, IOCONFIG_SPICLKEXT, KVAPI_E_INVALID_SPICLKSEL},
        {IOCONFIG_SPIFIXEDCLK, IOCONFIG_SPICLKINT, KVAPI_E_INVALID_SPIMODE},
        {IOCONFIG_SPIDVBMODE, IOCONFIG_SPICLKINT, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SpiOutput(c.m_Mode, IOCONFIG_SPILVDS1, IOCONFIG_SPISDI, c.m_ClkSel);
        EXPECT_EQ(m_Out->Attach(m_Device), c.m_Want);
        if (c.m_Want == KVAPI_OK) {
            // 27 MHz, which at 10 bits per clock is the 270 Mbit/s of standard-definition SDI.
            EXPECT_NEAR(double(m_Out->SpiClock10()), 270000000.0, 1.0);
            EXPECT_EQ(m_Out->SetTxMode(0x1200, 0), KVAPI_OK);
            EXPECT_EQ(m_Out->SetTxMode(0x1300, 0), KVAPI_E_INVALID_MODE);
            // The clock rule holds after attaching too, with the same error as at Attach.
            EXPECT_EQ(m_Out->SetIoConfig(IOCONFIG_SPICLKSEL, IOCONFIG_SPICLKEXT, -1, -1, -1),
                      KVAPI_E_INVALID_SPICLKSEL);
        }
    }
}
