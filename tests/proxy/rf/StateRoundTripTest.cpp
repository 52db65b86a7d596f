// Values set through the board, model-specific and satellite receiver proxies read back
// through them from blocks that keep them.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

#include "support/StateFixture.h"
#include "Proxy/Rf/KvProxyAD5320_5923.h"
#include "Proxy/Rf/KvProxyADS4246_5923.h"
#include "Proxy/Rf/KvProxyATTNCTRL_5807.h"
#include "Proxy/Rf/KvProxyDATASTMUX_5923.h"
#include "Proxy/Rf/KvProxyIQCGRAB_5923.h"
#include "Proxy/Rf/KvProxyIQPWR_5923.h"
#include "Proxy/Rf/KvProxyLNBH25_5923.h"
#include "Proxy/Rf/KvProxyS2CRDEMOD_5923.h"
#include "Proxy/Rf/KvProxySI2166ITF.h"
#include "Proxy/Dma/KvProxySWITCH.h"
#include "Proxy/Asi/KvProxyTSRXFMT.h"

using namespace Kvapi;

namespace {

using StateRoundTripTest = StateFixture;

} // namespace

TEST_F(StateRoundTripTest, ModelsAnswerTheProxiesCode)
{
    // The list names each proxy type that the tests below make, so a proxy added to them belongs
    // here too.
    ExpectModelCodes<KvProxySWITCH, KvProxyTSRXFMT, KvProxySI2166ITF, KvProxyATTNCTRL_5807, KvProxyAD5320_5923,
                     KvProxyADS4246_5923, KvProxyDATASTMUX_5923, KvProxyIQCGRAB_5923, KvProxyIQPWR_5923,
                     KvProxyLNBH25_5923, KvProxyS2CRDEMOD_5923>();
}

// Two-state blocks take idle and run; the formatter also standby.
TEST_F(StateRoundTripTest, OperationalModes)
{
    {
        using P = KvProxySWITCH;
        P p = Make<P>();
        // Two different values in a row mean that a block stuck in one state, or a getter with a
        // fixed answer, fails on one of them. Each proxy sits in its own scope, which lets the
        // alias P be declared again and ends one proxy before the next is made.
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    }
    {
        using P = KvProxyTSRXFMT;
        P p = Make<P>();
        // 1 is standby and appears in this list alone; the other blocks go straight from run, 2,
        // to idle, 0.
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {1, 2, 0});
    }
    {
        using P = KvProxySI2166ITF;
        P p = Make<P>();
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    }
    {
        using P = KvProxyAD5320_5923;
        P p = Make<P>();
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    }
    {
        using P = KvProxyADS4246_5923;
        P p = Make<P>();
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    }
    {
        using P = KvProxyLNBH25_5923;
        P p = Make<P>();
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    }
    {
        using P = KvProxyS2CRDEMOD_5923;
        P p = Make<P>();
        RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    }
}

TEST_F(StateRoundTripTest, ZeroOneSettings)
{
    using Fmt = KvProxyTSRXFMT;
    Fmt fmt = Make<Fmt>();
    RoundTrip(fmt, &Fmt::SetRawMode, &Fmt::GetRawMode, {1, 0});

    using Mux = KvProxyDATASTMUX_5923;
    Mux mux = Make<Mux>();
    RoundTrip(mux, &Mux::SetSelection, &Mux::GetSelection, {1, 0});
}

TEST_F(StateRoundTripTest, DemodulatorInterfaceConfig)
{
    using P = KvProxySI2166ITF;
    P p = Make<P>();
    // The values reach both ends of the signed range, so a lost sign bit or a cut to fewer bits
    // shows.
    const KvSi2166Config cases[] = {{1, INT32_MIN}, {0, INT32_MAX}, {1, -1}, {0, 0}};
    for (const KvSi2166Config& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m_enable << " " << c.m_value);
        ASSERT_EQ(p.SetEnable(c), KVAPI_OK);
        // No row holds -1 as its enable or 12345 as its value, so a getter that returned success
        // without filling the record would fail below.
        KvSi2166Config got{-1, 12345};
        ASSERT_EQ(p.GetConfig(&got), KVAPI_OK);
        EXPECT_EQ(got.m_enable, c.m_enable);
        EXPECT_EQ(got.m_value, c.m_value);
    }
}

// The three steps travel in reverse order both ways; distinct steps show a swap.
TEST_F(StateRoundTripTest, Attenuators)
{
    using P = KvProxyATTNCTRL_5807;
    P p = Make<P>();
    const struct
    {
        int m_a, m_b, m_c;
    } cases[] = {{63, 0, 1}, {0, 62, 63}, {63, 63, 63}, {1, 2, 3}, {0, 0, 0}};
    // If just one direction reversed the steps, {1, 2, 3} would come back as 3, 2, 1. The rows
    // with 0 and 63 cover the ends of the range used here, where equal steps could not reveal an
    // exchange.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m_a << " " << c.m_b << " " << c.m_c);
        ASSERT_EQ(p.SetAttenuators(c.m_a, c.m_b, c.m_c), KVAPI_OK);
        int a = -1, b = -1, c2 = -1;
        ASSERT_EQ(p.GetAttenuators(&a, &b, &c2), KVAPI_OK);
        EXPECT_EQ(a, c.m_a);
        EXPECT_EQ(b, c.m_b);
        EXPECT_EQ(c2, c.m_c);
    }
}

TEST_F(StateRoundTripTest, DacRecord)
{
    using P = KvProxyAD5320_5923;
    P p = Make<P>();
    // The two records differ at each of the five positions, so a word left over from the first
    // shows up when the second is read.
    const std::array<int32_t, 5> cases[] = {{INT32_MIN, -1, 0, 1, INT32_MAX}, {5, 4, 3, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c[0]);
        ASSERT_EQ(p.SetParams5(c), KVAPI_OK);
        std::array<int32_t, 5> got{};
        ASSERT_EQ(p.GetParams1(&got), KVAPI_OK);
        EXPECT_EQ(got, c);
    }
}

TEST_F(StateRoundTripTest, CaptureValues)
{
    using P = KvProxyIQCGRAB_5923;
    P p = Make<P>();
    const std::vector<int32_t> cases[] = {{7, -8, INT32_MAX, INT32_MIN}, {42}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size() << " values");
        ASSERT_EQ(p.SetValues(c), KVAPI_OK);
        std::vector<int32_t> got;
        // The caller states how many values to fetch. Going from four values to one and then to
        // nine shows that neither a longer nor a shorter earlier list affects the result.
        ASSERT_EQ(p.GetValues(int(c.size()), &got), KVAPI_OK);
        EXPECT_EQ(got, c);
    }
}

// A length of 1 switches averaging off; the others go as an exponent.
TEST_F(StateRoundTripTest, PowerMeterAveraging)
{
    using P = KvProxyIQPWR_5923;
    P p = Make<P>();
    // As exponents 32 is 5, 16 is 4 and 2 is 1. The length 1 comes after 32 and again after 16, so
    // averaging is switched off and on again twice.
    RoundTrip(p, &P::SetAvgLength, &P::GetAvgLength, {32, 1, 2, 16, 1, 4, 8});
}

// The block keeps the decimation and the 16.16 ratio; the rate read back is the one they
// carry, truncated.
TEST_F(StateRoundTripTest, SymbolRate)
{
    using P = KvProxyLNBH25_5923;
    P p = Make<P>();
    const struct
    {
        // A is fs * 65536 / (rate * d), rounded to the nearest integer, and d doubles until fs /
        // (rate * d) is below 7.8125. For 100000000 and 27500000 the ratio is 3.636, so d = 1 and
        // A = 238313; going back, 100000000 * 65536 / 238313 is 27499968.5, which truncates to
        // 27499968.
        int32_t m_fs, m_rate, m_want;
    } cases[] = {
        {100000000, 27500000, 27499968},  // A = 238313
        {100000000, 1000000, 1000000},    // d = 16, A = 409600
        {160000000, 80001, 80000},        // d = 256, A = 511994
        {160000000, 72000000, 71999780},  // d = 1, A = 145636
        {160000000, 20480000, 20480000},  // ratio exactly 7.8125: d = 2, A = 256000
        {160000000, 20480001, 20480000},  // just below: d = 1, A = 512000
        {1000000, 80001, 80000},          // d = 2, A = 409595
        {54000000, 6111111, 6111110},     // d = 2, A = 289550
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "fs " << c.m_fs << " rate " << c.m_rate);
        ASSERT_EQ(p.SetSymbolRate(c.m_fs, c.m_rate), KVAPI_OK);
        int32_t got = -1;
        // The sampling rate has to be passed again, and it must be the one used for setting,
        // because the block holds a ratio and no absolute rate.
        ASSERT_EQ(p.GetSymbolRate(c.m_fs, &got), KVAPI_OK);
        EXPECT_EQ(got, c.m_want);
    }
}

TEST_F(StateRoundTripTest, ModeAndValueReadBackValueFirst)
{
    using P = KvProxyLNBH25_5923;
    P p = Make<P>();
    const struct
    {
        int m_mode;
        int32_t m_value;
    } cases[] = {{2, 17}, {0, INT32_MIN}, {1, INT32_MAX}, {2, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m_mode << " " << c.m_value);
        // Mode and value differ in each row, so an exchange of the two on the way out or back
        // cannot pass.
        ASSERT_EQ(p.SetParams14(c.m_mode, c.m_value), KVAPI_OK);
        int mode = -1;
        int32_t value = 0;
        ASSERT_EQ(p.GetParams13(&mode, &value), KVAPI_OK);
        EXPECT_EQ(mode, c.m_mode);
        EXPECT_EQ(value, c.m_value);
    }
    // Modes 0 to 2 were accepted above and 3 is the first one refused. The last accepted row
    // stored the value -1, so reading -1 rather than 5 proves that the refused call left the block
    // alone.
    EXPECT_EQ(p.SetParams14(3, 5), KVAPI_E_INVALID_ARG);
    int mode = -1;
    int32_t value = 0;
    ASSERT_EQ(p.GetParams13(&mode, &value), KVAPI_OK);
    EXPECT_EQ(value, -1) << "a refused setting changes nothing";
}
