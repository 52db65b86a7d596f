/*
 * Checks the conversion of the card's time of day to 54 MHz reference ticks, and of the clock
 * adjustment between a fraction and a raw 32-bit word. The simulated card supplies and records the
 * raw values, so each conversion is compared with what the driver side sees.
 */
#include "support/CoreFixture.h"
#include "KvFraction.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Common/SecNsTime.h"

using namespace Kvapi;
using namespace KvSim;

using KvProxyCORE_TODTest = CoreFixture;

TEST_F(KvProxyCORE_TODTest, ConvertsTimeOfDayToReferenceTicks)
{
    KvProxyCORE_TOD& tod = *m_core.GetTod();
    m_card.SetTimeOfDay(2, 500000000, -3);
    SecNsTime time;
    int third = 0;
    EXPECT_EQ(tod.GetTimeOfDay(&time, &third), KVAPI_OK);
    EXPECT_EQ(time.m_seconds, 2u);
    EXPECT_EQ(time.m_nanoseconds, 500000000u);
    EXPECT_EQ(third, -3);

    uint64_t ticks = 0;
    EXPECT_EQ(tod.GetTimeTicks(&ticks), KVAPI_OK);
    // 2 s x 54,000,000 plus 500,000,000 ns x 27 / 500 makes 135,000,000.
    EXPECT_EQ(ticks, 135000000u);

    const struct
    {
        uint32_t s, ns;
        uint64_t ticks;
    } cases[] = {
        {0, 0, 0},
        {0, 19, 1},                 // 19 x 27 / 500 = 1.026
        {0, 18, 0},
        {0, 999999999, 53999999},
        {4294967295u, 999999999, 4294967295ull * 54000000 + 53999999},
        {1, 0xFFFFFFFF, 54000000 - 1},  // a signed -1 ns rounds toward minus infinity
    };
    for (const auto& c : cases)
        EXPECT_EQ(KvProxyCORE_TOD::ToTicks(c.s, c.ns), c.ticks) << c.s << "." << c.ns;

    // 0x12345 is 74,565 seconds, about 4.03 x 10^12 ticks and far past 32 bits, so the count keeps
    // only the low 32 bits.
    m_card.SetTimeOfDay(0x12345, 999999999, 0);
    uint32_t low = 0;
    EXPECT_EQ(tod.GetTickCount(&low), KVAPI_OK);
    EXPECT_EQ(low, uint32_t(0x12345ull * 54000000 + 53999999));

    m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
    // Unlike a property read, a failed tick read overwrites its output: the 5 must turn into 0.
    ticks = 5;
    EXPECT_EQ(tod.GetTimeTicks(&ticks), KVAPI_E_TIMEOUT);
    EXPECT_EQ(ticks, 0u);
}

TEST_F(KvProxyCORE_TODTest, AdjustmentIsFixedPointWith58FractionBits)
{
    KvProxyCORE_TOD& tod = *m_core.GetTod();
    // 1 / 2^30 scaled by 2^58 gives 2^28.
    EXPECT_EQ(tod.SetAdjustment(KvFraction(1, int64_t(1) << 30)), KVAPI_OK);
    EXPECT_EQ(m_card.TodAdjustment(), 1u << 28);
    EXPECT_EQ(LastRequest(KvProxyCORE_TOD::IoctlCode), std::vector<uint8_t>(Wire().Fb(0, -1, 4).U32(1u << 28)));

    EXPECT_EQ(tod.SetAdjustment(KvFraction(1, 3).operator*(KvFraction(1, int64_t(1) << 27))), KVAPI_OK);
    EXPECT_EQ(m_card.TodAdjustment(), 715827882u) << "2^31 / 3 rounded down";
    // Refused are a negative fraction, one whose scaled value needs more than 32 bits, and a zero
    // denominator.
    EXPECT_EQ(tod.SetAdjustment(KvFraction(-1, int64_t(1) << 58)), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(tod.SetAdjustment(KvFraction(1, 1 << 25)), KVAPI_E_INVALID_ARG) << "2^33 does not fit";
    EXPECT_EQ(tod.SetAdjustment(KvFraction(1, 0)), KVAPI_E_INVALID_ARG);

    // 3 x 2^20 over 2^58 comes back in lowest terms, as 3 over 2^38.
    m_card.SetTodAdjustment(3u << 20);
    KvFraction f;
    EXPECT_EQ(tod.GetAdjustment(&f), KVAPI_OK);
    EXPECT_EQ(f.m_num, 3);
    EXPECT_EQ(f.m_den, int64_t(1) << 38);

    EXPECT_EQ(tod.SetTime(0x0102030405060708ull), KVAPI_OK);
    EXPECT_EQ(m_card.LastSetTime(), 0x0102030405060708ull);
    EXPECT_EQ(tod.AdjustTime(42), KVAPI_OK);
    EXPECT_EQ(m_card.LastAdjustTime(), 42u);
    int a = 0, b = 0;
    EXPECT_EQ(tod.SetConfig(5, -6), KVAPI_OK);
    EXPECT_EQ(tod.GetConfig(&a, &b), KVAPI_OK);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, -6);
}
