// The output bases: attach, the defaults, the transmit forwards and the rate arithmetic
// against exact rational arithmetic.
#include <gtest/gtest.h>

#include <functional>

#include "Channel/Base/NonIpOutpChannel.h"
#include "Channel/Base/OutpChannel.h"
#include "Channel/Ts/TsRateMath.h"
#include "ChannelFixture.h"
#include "Device/Core/Device.h"

using namespace Kvapi;

namespace {

using U128 = unsigned __int128;

// floor(v) for v = num / den, then (v + 1) / 2: the rounding the register uses.
uint64_t HalfUp(U128 num, U128 den)
{
    return uint64_t((num / den + 1) / 2);
}

} // namespace

TEST(TsRateMathTest, RegisterValuesMatchExactArithmetic)
{
    // Edge values first, then a sweep over the accepted range of every packet size.
    EXPECT_EQ(TsRateToRegister(27000000, 188), 536870912u);
    EXPECT_EQ(TsRateFromRegister(536870912u, 188), 27000000);
    EXPECT_EQ(TsRateToRegister(215999999, 188), 4294967276u);
    EXPECT_EQ(TsRateToRegister(211499999, 192), 4294967276u);
    EXPECT_EQ(TsRateToRegister(199058823, 204), 4294967285u);
    for (const int p : {188, 192, 204}) {
        SCOPED_TRACE(p);
        const int64_t top = kMaxTsRateBitsPerPacket / p;
        for (int64_t bps = 1; bps <= top; bps += 7919 * 13) {
            const uint64_t want = HalfUp(U128(bps) * p << 30, U128(27000000) * 188);
            ASSERT_EQ(TsRateToRegister(bps, p), std::min<uint64_t>(want, 0xFFFFFFFFu)) << bps;
            const uint32_t reg = uint32_t(std::min<uint64_t>(want, 0xFFFFFFFFu));
            ASSERT_EQ(uint64_t(TsRateFromRegister(reg, p)),
                      HalfUp(U128(reg) * 27000000 * 188, U128(p) << 28))
                << reg;
        }
    }
}

TEST(TsRateMathTest, TopRatesSaturateInsteadOfWrapping)
{
    // At the very top the rounded value is 2^32: it must not become 0.
    EXPECT_EQ(TsRateToRegister(216000000, 188), 0xFFFFFFFFu);
    EXPECT_EQ(TsRateToRegister(211500000, 192), 0xFFFFFFFFu);
    EXPECT_EQ(TsRateToRegister(199058824, 204), 0xFFFFFFFFu);
}

TEST(TsRateMathTest, PqNcoAndRatioScaling)
{
    uint32_t p = 5, q = 3;
    ScalePqNco(&p, &q);
    EXPECT_EQ(p, 3u << 30);
    EXPECT_EQ(q, 3u << 30);
    p = 7, q = 0;
    ScalePqNco(&p, &q);
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(q, 0u);

    const struct
    {
        int64_t m_A, m_B;
    } ratios[] = {{1, 1}, {0, 3}, {8, 1}, {0x7FFFFFFF, 0x7FFFFFFF}, {1000, 0x9000000},
                  {0x40000000, 0x200}};
    for (const auto& c : ratios) {
        SCOPED_TRACE(testing::Message() << c.m_A << "/" << c.m_B);
        int64_t a = c.m_A, b = c.m_B;
        ScaleRatio(&a, &b);
        EXPECT_LE(b, 0xFFFFFFF);
        EXPECT_GE(b, 1);
        // The ratio survives (up to the halving of odd values at the top).
        EXPECT_NEAR(double(a) / double(b), double(c.m_A) / double(c.m_B),
                    1e-6 * (double(c.m_A) / double(c.m_B) + 1));
        EXPECT_TRUE(a >= 0x40000000 || b >= 0x8000000 || c.m_A > 0x3FFFFFFF || c.m_B > 0x7FFFFFF);
    }
}

class OutpChannelTest : public ChannelTest
{
protected:
    void AsiOutput(int rateSel = IOCONFIG_INTTSRATE, bool pqNco = false)
    {
        Port(0, {CAP_OUTPUT, CAP_ASI}, IOCONFIG_OUTPUT, IOCONFIG_ASI);
        SetIo(0, IOCONFIG_TSRATESEL, rateSel);
        if (pqNco)
            m_Board->SetProp("HARDWARE_HAS_PQNCO", 0, 1);
        Init();
    }
};

TEST_F(OutpChannelTest, DefaultsAnswerNotSupportedWithoutTouchingTheHal)
{
    AsiOutput();
    OutpChannel ch(0);
    EXPECT_EQ(ch.Lock(), KVAPI_E_OUT_OF_MEM);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(ch.Lock(), KVAPI_OK);
    ASSERT_EQ(ch.Unlock(), KVAPI_OK);
    TakeCalls();
    int a = 0, b = 0;
    bool flag = false;
    uint8_t buf[8] = {};
    KvFraction rate(5, 1);
    const std::pair<const char*, std::function<KVAPI_RESULT()>> ops[] = {
        {"GetFailsafeAlive", [&] { return ch.GetFailsafeAlive(&flag); }},
        {"GetFailsafeConfig", [&] { return ch.GetFailsafeConfig(&flag, &a); }},
        {"GetFifoLoad2", [&] { return ch.GetFifoLoad(&a, 0); }},
        {"GetSpiClock", [&] { return ch.GetSpiClock(&a); }},
        {"QueryPortState", [&] { return ch.QueryPortState(&a, &b); }},
        {"GetTsRateBpsFraction", [&] { return ch.GetTsRateBps(&rate); }},
        {"SetFailsafeAlive", [&] { return ch.SetFailsafeAlive(); }},
        {"SetFailsafeConfig", [&] { return ch.SetFailsafeConfig(true, 1); }},
        {"SetDefaultFifoSize", [&] { return ch.SetDefaultFifoSize(); }},
        {"SetSpiClock", [&] { return ch.SetSpiClock(1); }},
        {"SetTsRateBpsFraction", [&] { return ch.SetTsRateBps(KvFraction(3, 2)); }},
        {"WaitFifoEmpty", [&] { return ch.WaitFifoEmpty(); }},
        {"Write3", [&] { return ch.Write(buf, 8u, 0u); }},
        {"WriteEx", [&] { return ch.WriteEx(buf, 8, 0); }},
        {"ClearFlags", [&] { return ch.ClearFlags(1); }},
        {"GetMaxPendingBytes", [&] { return ch.GetMaxPendingBytes(&a); }},
        {"GetExtTsRateBps", [&] { return ch.GetExtTsRateBps(&a); }},
        {"GetFifoSize", [&] { return ch.GetFifoSize(&a); }},
        {"GetMaxFifoSize", [&] { return ch.GetMaxFifoSize(&a); }},
        {"GetDefaultFifoSize", [&] { return ch.GetDefaultFifoSize(&a); }},
        {"GetFlags", [&] { return ch.GetFlags(&a, &b); }},
        {"GetTxControl", [&] { return ch.GetTxControl(&a); }},
        {"GetTxMode", [&] { return ch.GetTxMode(&a, &b); }},
        {"LedControl", [&] { return ch.LedControl(1); }},
        {"Reset", [&] { return ch.Reset(0); }},
        {"SetFifoSize", [&] { return ch.SetFifoSize(1); }},
        {"SetTxJitter", [&] { return ch.SetTxJitter(1); }},
        {"GetIpPars", [&] { return ch.GetIpPars(nullptr); }},
        {"SetIpPars", [&] { return ch.SetIpPars(nullptr); }},
        {"SetTxPacketDrop", [&] { return ch.SetTxPacketDrop(1); }},
        {"SetSpiOption", [&] { return ch.SetSpiOption(1); }},
        {"SetTsRateRatio", [&] { return ch.SetTsRateRatio(1, 2); }},
        {"SetTxControl", [&] { return ch.SetTxControl(1); }},
        {"SetTxMode", [&] { return ch.SetTxMode(17, 0); }},
        {"SetTxPolarity", [&] { return ch.SetTxPolarity(0); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(), KVAPI_E_NOT_SUPPORTED);
    }
    EXPECT_TRUE(rate == KvFraction(0, 1));
    EXPECT_EQ(ch.GetFifoLoad(&a, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.Write(buf, 8u, 1u), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(OutpChannelTest, AttachSequenceAndFailures)
{
    AsiOutput(IOCONFIG_EXTTSRATE, true);
    const int base = RefCount();
    {
        NonIpOutpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
        EXPECT_EQ(RefCount(), base + 1);
        EXPECT_TRUE(ch.HasPqNco());
        EXPECT_TRUE(ch.AlignedWrites());
        std::vector<std::string> calls;
        for (const std::string& c : TakeCalls())
            if (c != "GetPropertyValue" && c != "GetIoConfig")
                calls.push_back(c);
        // Exclusive claim, idle, reset, loop-back off, default FIFO size, then the
        // external rate runs the oscillator at 1/1.
        const std::vector<std::string> want = {
            "ExclusiveAccess", "ClaimPort 0 1", "SetTxControl 1", "TxReset 0", "SetTxControl 1",
            "TxClearFlags -1", "SetTxLoopback 0", "GetTxMaxFifoSize", "SetTxFifoSize 7",
            "SetTxRateQ 2147483648", "SetTxRateP 2147483648"};
        EXPECT_EQ(calls, want);
    }
    EXPECT_EQ(RefCount(), base);
    EXPECT_EQ(m_Board->m_Exclusive.back(), std::make_pair(2, -1));

    SetIo(0, IOCONFIG_IODIR, IOCONFIG_INPUT);
    {
        NonIpOutpChannel ch(0);
        EXPECT_EQ(ch.Attach(m_Device), KVAPI_E_NO_KV_OUTPUT);
    }
    EXPECT_EQ(RefCount(), base);
    EXPECT_EQ(m_Board->m_Exclusive.back(), std::make_pair(2, -1));
}

TEST_F(OutpChannelTest, UnattachedNonIpOutputAnswersNotSupported)
{
    NonIpOutpChannel ch(0);
    int v = 0;
    uint8_t buf[4] = {};
    EXPECT_EQ(ch.GetFifoLoad(&v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.Write(buf, 4), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetPqNco(1, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetLoopBackMode(0), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(OutpChannelTest, ForwardsToTheChannelHal)
{
    AsiOutput(IOCONFIG_EXTRATIO);
    m_Board->SetProp("CAP_INPUT", 0, 1);
    m_Board->SetProp("CAP_ASIPOL", 0, 1);
    Init();
    NonIpOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    TakeCalls();
    int a = 0, b = 0;
    uint8_t buf[16] = {};
    const struct
    {
        const char* m_Call;
        std::function<KVAPI_RESULT()> m_Op;
    } cases[] = {
        {"TxClearFlags 6", [&] { return ch.ClearFlags(6); }},
        {"GetTxMaxPendingBytes", [&] { return ch.GetMaxPendingBytes(&a); }},
        {"GetTxExtTsRate", [&] { return ch.GetExtTsRateBps(&a); }},
        {"GetTxFifoLoad", [&] { return ch.GetFifoLoad(&a); }},
        {"GetTxFifoSize", [&] { return ch.GetFifoSize(&a); }},
        {"GetTxMaxFifoSize", [&] { return ch.GetMaxFifoSize(&a); }},
        {"GetTxMaxFifoSize", [&] { return ch.GetDefaultFifoSize(&a); }},
        {"GetTxFlags", [&] { return ch.GetFlags(&a, &b); }},
        {"GetTxMode", [&] { return ch.GetTxMode(&a, &b); }},
        {"TxLedControl 2", [&] { return ch.LedControl(2); }},
        {"SetTxFifoSize 64", [&] { return ch.SetFifoSize(64); }},
        {"SetTxPolarity 1", [&] { return ch.SetTxPolarity(1); }},
        {"TxWrite 16", [&] { return ch.Write(buf, 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Call);
        const std::string name = std::string(c.m_Call).substr(0, std::string(c.m_Call).find(' '));
        State(0).m_Fail[name] = KVAPI_E_DEV_DRIVER;
        EXPECT_EQ(c.m_Op(), KVAPI_E_DEV_DRIVER);
        State(0).m_Fail.clear();
        EXPECT_EQ(c.m_Op(), KVAPI_OK);
        EXPECT_EQ(TakeCalls(), (std::vector<std::string>{c.m_Call, c.m_Call}));
    }
    // Zero bytes are written without the hardware; the transmit control is cached.
    EXPECT_EQ(ch.Write(buf, 0), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(ch.GetTxControl(&a), KVAPI_OK);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetTxControl 3"});
    // Reset stops at the first failure.
    State(0).m_Fail["TxReset"] = KVAPI_E_DEV_DRIVER;
    EXPECT_EQ(ch.Reset(0), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"TxReset 0"});
}

TEST_F(OutpChannelTest, RateOperationsCheckTheSelectionAndProgramTheRegister)
{
    AsiOutput(IOCONFIG_INTTSRATE);
    NonIpOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    TakeCalls();
    EXPECT_EQ(ch.SetTsRateBps(27000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateP, 536870912u);
    int bps = 0;
    EXPECT_EQ(ch.GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_EQ(bps, 27000000);
    EXPECT_EQ(ch.SetTsRateBps(216000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateP, 0xFFFFFFFFu);
    EXPECT_EQ(ch.SetTsRateBps(216000001), KVAPI_E_INVALID_TSRATESEL);
    EXPECT_EQ(ch.SetTsRateBps(-1), KVAPI_E_INVALID_TSRATESEL);
    KvFraction f;
    EXPECT_EQ(ch.SetTsRateBps(KvFraction(54000001, 2)), KVAPI_OK);  // rounds to 27000001
    EXPECT_EQ(State(0).m_RateP, TsRateToRegister(27000001, 188));
    EXPECT_EQ(ch.GetTsRateBps(&f), KVAPI_OK);
    EXPECT_TRUE(f == KvFraction(27000001, 1));

    // 204-byte packets scale the register.
    State(0).m_TxMode = 19;
    EXPECT_EQ(ch.SetTsRateBps(10000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateP, TsRateToRegister(10000000, 204));

    // Without the oscillator there is no ratio; another selection refuses the integer rate.
    EXPECT_EQ(ch.SetTsRateRatio(1, 2), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(ch.SetIoConfig(IOCONFIG_TSRATESEL, IOCONFIG_EXTTSRATE, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(ch.GetTsRateBps(&bps), KVAPI_E_INVALID_TSRATESEL);
    EXPECT_EQ(ch.SetTsRateBps(1000), KVAPI_E_INVALID_TSRATESEL);
}

TEST_F(OutpChannelTest, PqNcoRatesAndRatios)
{
    AsiOutput(IOCONFIG_INTTSRATE, true);
    NonIpOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    EXPECT_EQ(ch.SetPqNco(5, 3), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateQ, 3u << 30);
    EXPECT_EQ(State(0).m_RateP, 3u << 30);
    // An integer rate goes to P with Q = 0.
    EXPECT_EQ(ch.SetTsRateBps(27000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateQ, 0u);
    EXPECT_EQ(State(0).m_RateP, 536870912u);

    EXPECT_EQ(ch.SetTsRateRatio(1, 2), KVAPI_E_INVALID_TSRATESEL);
    ASSERT_EQ(ch.SetIoConfig(IOCONFIG_TSRATESEL, IOCONFIG_EXTRATIO, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(ch.SetTsRateRatio(1, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.SetTsRateRatio(-1, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.SetTsRateRatio(17, 2), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(ch.SetTsRateRatio(1, 2), KVAPI_OK);
    // a/b = 1/2 scaled to 2^26/2^27, P = a (188-byte packets), Q = 8b, then normalised.
    const double ratio = double(State(0).m_RateP) / double(State(0).m_RateQ);
    EXPECT_DOUBLE_EQ(ratio, 1.0 / 16);
    EXPECT_NE(State(0).m_RateQ & 0x80000000u, 0u);
}
