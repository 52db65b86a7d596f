// The output bases: attach, the defaults, the transmit forwards and the rate arithmetic
// against exact rational arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Channel/Base/NonIpOutpChannel.h"
#include "Channel/Base/OutpChannel.h"
#include "Channel/Sdi/AsiSdiOutpChannel.h"
#include "Channel/Sdi/KvSdi.h"
#include "Channel/Ts/TsRateMath.h"
#include "ChannelFixture.h"
#include "Device/Core/Device.h"
#include "SdiFrames.h"

using namespace Kvapi;

namespace {

using U128 = unsigned __int128;

// floor(v) for v = num / den, then (v + 1) / 2: the rounding the register uses.
uint64_t HalfUp(U128 num, U128 den)
{
    // Callers pass twice the value they want, so the floored quotient still holds the half as its
    // lowest bit. A wanted value of 2.5 arrives as v = 5 and gives (5 + 1) / 2 = 3, while 2.4
    // arrives as 4.8, floors to 4 and gives 2.
    return uint64_t((num / den + 1) / 2);
}

} // namespace

// The register holds bps * packetSize / (27000000 * 188) * 2^29, so 27 Mbit/s with 188-byte
// packets is exactly 2^29 = 536870912.
TEST(TsRateMathTest, RegisterValuesMatchExactArithmetic)
{
    // Edge values first, then a sweep over the accepted range of every packet size.
    EXPECT_EQ(TsRateToRegister(27000000, 188), 536870912u);
    EXPECT_EQ(TsRateFromRegister(536870912u, 188), 27000000);
    // One bit/s below 216000000 is worth about 19.9 register steps, so the result is 2^32 - 20 and
    // not the maximum. The 192-byte row lands on the same value from 20.3 steps, and the 204-byte
    // row is only 11.4 steps below 2^32.
    EXPECT_EQ(TsRateToRegister(215999999, 188), 4294967276u);
    EXPECT_EQ(TsRateToRegister(211499999, 192), 4294967276u);
    EXPECT_EQ(TsRateToRegister(199058823, 204), 4294967285u);
    for (const int p : {188, 192, 204}) {
        SCOPED_TRACE(p);
        const int64_t top = kMaxTsRateBitsPerPacket / p;
        // The stride of 102947 samples the range instead of visiting each rate, which keeps the
        // sweep short. It starts at 1 because the smallest rates show rounding errors most
        // clearly.
        for (int64_t bps = 1; bps <= top; bps += 7919 * 13) {
            // 128 bits are needed: near the top, bps * p is above 2^35, and the shift by 30 takes
            // it past 64 bits. The shift is 30 and not 29 because HalfUp expects the doubled
            // value.
            const uint64_t want = HalfUp(U128(bps) * p << 30, U128(27000000) * 188);
            ASSERT_EQ(TsRateToRegister(bps, p), std::min<uint64_t>(want, 0xFFFFFFFFu)) << bps;
            const uint32_t reg = uint32_t(std::min<uint64_t>(want, 0xFFFFFFFFu));
            // The inverse is checked against the register value and not against bps, since the
            // register is itself rounded. The shift is 28 instead of 29, again to hand HalfUp the
            // doubled value. The product can pass 2^64 here too.
            ASSERT_EQ(uint64_t(TsRateFromRegister(reg, p)),
                      HalfUp(U128(reg) * 27000000 * 188, U128(p) << 28))
                << reg;
        }
    }
}

// 216000000 * 188 is eight times 27000000 * 188, so the exact value is 8 * 2^29 = 2^32, one more
// than 32 bits can hold.
TEST(TsRateMathTest, TopRatesSaturateInsteadOfWrapping)
{
    // At the very top the rounded value is 2^32: it must not become 0.
    EXPECT_EQ(TsRateToRegister(216000000, 188), 0xFFFFFFFFu);
    EXPECT_EQ(TsRateToRegister(211500000, 192), 0xFFFFFFFFu);
    // This rate goes past 2^32 instead of meeting it: 199058824 * 204 gives about 2^32 + 10. The
    // saturation therefore has to catch larger values as well, not just 2^32 itself.
    EXPECT_EQ(TsRateToRegister(199058824, 204), 0xFFFFFFFFu);
}

TEST(TsRateMathTest, PqNcoAndRatioScaling)
{
    // P is larger than Q here, and the expected pair shows it held down to Q, so 5/3 becomes 3/3.
    // Both are then shifted left by 30, which puts the highest set bit of Q at bit 31.
    uint32_t p = 5, q = 3;
    ScalePqNco(&p, &q);
    EXPECT_EQ(p, 3u << 30);
    EXPECT_EQ(q, 3u << 30);
    // With Q = 0 there is no set bit to move to the top, so the pair must come back untouched.
    // SetTsRateBps depends on this: it stores an absolute register value in P and marks it with Q
    // = 0.
    p = 7, q = 0;
    ScalePqNco(&p, &q);
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(q, 0u);

    // The rows cover both directions of scaling. 1/1 is shifted up to 2^27/2^27, while
    // 0x7FFFFFFF/0x7FFFFFFF has to be halved three times before b fits in 0xFFFFFFF. 0/3 checks
    // that a zero numerator still lets the scaling end, and the last row starts with a already at
    // its limit of 0x40000000.
    const struct
    {
        int64_t m_A, m_B;
    } ratios[] = {{1, 1}, {0, 3}, {8, 1}, {0x7FFFFFFF, 0x7FFFFFFF}, {1000, 0x9000000},
                  {0x40000000, 0x200}};
    for (const auto& c : ratios) {
        SCOPED_TRACE(testing::Message() << c.m_A << "/" << c.m_B);
        // ScaleRatio works in place, so copies are scaled and the row keeps the original ratio for
        // the comparison below.
        int64_t a = c.m_A, b = c.m_B;
        ScaleRatio(&a, &b);
        // The upper bound leaves room for the factor 8 that SetTsRateRatio applies to b: 8 *
        // 0xFFFFFFF is 0x7FFFFFF8 and still fits in 32 bits. The lower bound keeps the later
        // division away from zero.
        EXPECT_LE(b, 0xFFFFFFF);
        EXPECT_GE(b, 1);
        // The ratio survives (up to the halving of odd values at the top).
        EXPECT_NEAR(double(a) / double(b), double(c.m_A) / double(c.m_B),
                    1e-6 * (double(c.m_A) / double(c.m_B) + 1));
        // Scaling must go on until one of the two terms is large, otherwise precision would be
        // lost in the register. Inputs that already start above a threshold are exempt, because
        // they are not scaled up.
        EXPECT_TRUE(a >= 0x40000000 || b >= 0x8000000 || c.m_A > 0x3FFFFFFF || c.m_B > 0x7FFFFFF);
    }
}

class OutpChannelTest : public ChannelTest
{
protected:
    // Makes port 0 an ASI output with the given rate selection. The oscillator property is set
    // before Init, so that the device under test starts with it in place.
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
    // Before Attach the lock cannot be taken, and the answer is the out-of-memory code and not
    // KVAPI_E_NOT_ATTACHED. The same call succeeds once the channel is attached.
    EXPECT_EQ(ch.Lock(), KVAPI_E_OUT_OF_MEM);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(ch.Lock(), KVAPI_OK);
    ASSERT_EQ(ch.Unlock(), KVAPI_OK);
    // TakeCalls returns the log and empties it. Dropping the calls made by Attach here is what
    // lets the check at the end of the test demand an empty log.
    TakeCalls();
    int a = 0, b = 0;
    bool flag = false;
    uint8_t buf[8] = {};
    // Starts at a value other than zero so that the check after the loop can tell that
    // GetTsRateBps writes 0/1 even though it refuses.
    KvFraction rate(5, 1);
    // Several names stand for one overload of a method, such as Write3 for the three-argument
    // Write. The lambdas capture by reference, so they all work on the same attached channel and
    // share the output variables.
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
    // The last argument is checked before the default answer is given: 0 leads to
    // KVAPI_E_NOT_SUPPORTED in the table above, while 1 is refused as an invalid argument, here
    // and in Write.
    EXPECT_EQ(ch.GetFifoLoad(&a, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.Write(buf, 8u, 1u), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(OutpChannelTest, AttachSequenceAndFailures)
{
    AsiOutput(IOCONFIG_EXTTSRATE, true);
    // Taken after the set-up, so that later comparisons count just the reference which an attached
    // channel holds.
    const int base = RefCount();
    {
        NonIpOutpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
        EXPECT_EQ(RefCount(), base + 1);
        EXPECT_TRUE(ch.HasPqNco());
        EXPECT_TRUE(ch.AlignedWrites());
        std::vector<std::string> calls;
        // Property and configuration reads are filtered out, so that the expected list pins the
        // order of the commands and does not break when Attach looks up one more setting.
        for (const std::string& c : TakeCalls())
            if (c != "GetPropertyValue" && c != "GetIoConfig")
                calls.push_back(c);
        // Exclusive claim, idle, reset, loop-back off, default FIFO size, then the
        // external rate runs the oscillator at 1/1.
        const std::vector<std::string> want = {
            "ExclusiveAccess", "ClaimPort 0 1", "SetTxControl 1", "TxReset 0", "SetTxControl 1",
            "TxClearFlags -1", "SetTxLoopback 0", "GetTxMaxFifoSize", "SetTxFifoSize 7",
            "SetTxRateQ 2147483648", "SetTxRateP 2147483648"};
        // Q is written before P. The ratio 1/1 arrives as 2147483648 = 2^31 in both, because
        // ScalePqNco moves the top bit of Q to bit 31.
        EXPECT_EQ(calls, want);
    }
    EXPECT_EQ(RefCount(), base);
    // The channel left its scope without a Detach, so its destructor has to give back both the
    // device reference and the exclusive claim. This pair is the last request recorded once it is
    // gone.
    EXPECT_EQ(m_Board->m_Exclusive.back(), std::make_pair(2, -1));

    // Only the I/O configuration changes, with no new Init: Attach reads the direction afresh each
    // time and refuses a port that is now an input.
    SetIo(0, IOCONFIG_IODIR, IOCONFIG_INPUT);
    {
        NonIpOutpChannel ch(0);
        EXPECT_EQ(ch.Attach(m_Device), KVAPI_E_NO_KV_OUTPUT);
    }
    EXPECT_EQ(RefCount(), base);
    // The refused attach must not leave a claim as the latest entry, whether it claimed and
    // released the port or stopped before claiming it.
    EXPECT_EQ(m_Board->m_Exclusive.back(), std::make_pair(2, -1));
}

TEST_F(OutpChannelTest, UnattachedNonIpOutputAnswersNotSupported)
{
    // No port is set up and Attach is not called, so there is no hardware layer to forward to.
    // These operations then answer like the base defaults, unlike the fail-safe operations of
    // AsiSdiOutpChannel, which answer KVAPI_E_NOT_ATTACHED.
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
    // AsiOutput has already run Init, so Init is repeated after these two capabilities are added
    // and before the channel attaches.
    m_Board->SetProp("CAP_INPUT", 0, 1);
    m_Board->SetProp("CAP_ASIPOL", 0, 1);
    Init();
    NonIpOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    TakeCalls();
    int a = 0, b = 0;
    uint8_t buf[16] = {};
    // Each row pairs an operation with the one call it must cause, arguments included.
    // GetMaxFifoSize and GetDefaultFifoSize share a call, because the default size is the maximum.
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
        // Failures are keyed by the bare name, so "SetTxFifoSize 64" is cut to "SetTxFifoSize".
        // For a call without arguments find returns npos, and substr then keeps the whole string.
        const std::string name = std::string(c.m_Call).substr(0, std::string(c.m_Call).find(' '));
        State(0).m_Fail[name] = KVAPI_E_DEV_DRIVER;
        // Each operation runs twice, first with a failure set and then without. The driver error
        // must come back unchanged, and the log must hold the call twice, since a failing call is
        // recorded too.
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
    // One entry for three operations: the write of zero bytes and GetTxControl add nothing, so the
    // 3 read back came from the channel's own copy.
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetTxControl 3"});
    // Reset stops at the first failure.
    State(0).m_Fail["TxReset"] = KVAPI_E_DEV_DRIVER;
    EXPECT_EQ(ch.Reset(0), KVAPI_E_DEV_DRIVER);
    // In the attach sequence TxReset is followed by SetTxControl 1. That call is absent here,
    // which shows that nothing runs after the failure.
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
    // 216000000 is the highest rate taken for 188-byte packets, and it is stored saturated. One
    // bit/s more is refused, with the same code that a wrong rate selection gives, so a caller
    // cannot tell the two apart by the code.
    EXPECT_EQ(ch.SetTsRateBps(216000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateP, 0xFFFFFFFFu);
    EXPECT_EQ(ch.SetTsRateBps(216000001), KVAPI_E_INVALID_TSRATESEL);
    EXPECT_EQ(ch.SetTsRateBps(-1), KVAPI_E_INVALID_TSRATESEL);
    KvFraction f;
    EXPECT_EQ(ch.SetTsRateBps(KvFraction(54000001, 2)), KVAPI_OK);  // rounds to 27000001
    EXPECT_EQ(State(0).m_RateP, TsRateToRegister(27000001, 188));
    // A register step is worth about 0.05 bit/s at this packet size, so rounding on the way back
    // recovers the whole rate, 27000001. The half from the fraction is gone, and the denominator
    // is 1.
    EXPECT_EQ(ch.GetTsRateBps(&f), KVAPI_OK);
    EXPECT_TRUE(f == KvFraction(27000001, 1));

    // 204-byte packets scale the register.
    State(0).m_TxMode = 19;
    // The mode was changed in the simulated hardware state and not through the channel, so the
    // right register value shows that the packet size is taken from the hardware's current mode
    // when the rate is set.
    EXPECT_EQ(ch.SetTsRateBps(10000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateP, TsRateToRegister(10000000, 204));

    // Without the oscillator there is no ratio; another selection refuses the integer rate.
    EXPECT_EQ(ch.SetTsRateRatio(1, 2), KVAPI_E_NOT_SUPPORTED);
    // The selection changes on an attached channel, and the next rate calls must already follow it
    // without a new Attach.
    ASSERT_EQ(ch.SetIoConfig(IOCONFIG_TSRATESEL, IOCONFIG_EXTTSRATE, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(ch.GetTsRateBps(&bps), KVAPI_E_INVALID_TSRATESEL);
    EXPECT_EQ(ch.SetTsRateBps(1000), KVAPI_E_INVALID_TSRATESEL);
}

TEST_F(OutpChannelTest, PqNcoRatesAndRatios)
{
    AsiOutput(IOCONFIG_INTTSRATE, true);
    NonIpOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    // Goes through the same scaling as ScalePqNco, so 5/3 is again held to 1 and both registers
    // receive 3 * 2^30.
    EXPECT_EQ(ch.SetPqNco(5, 3), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateQ, 3u << 30);
    EXPECT_EQ(State(0).m_RateP, 3u << 30);
    // An integer rate goes to P with Q = 0.
    EXPECT_EQ(ch.SetTsRateBps(27000000), KVAPI_OK);
    EXPECT_EQ(State(0).m_RateQ, 0u);
    EXPECT_EQ(State(0).m_RateP, 536870912u);

    // Having the oscillator is not enough: a ratio is refused until the port's rate selection is
    // IOCONFIG_EXTRATIO.
    EXPECT_EQ(ch.SetTsRateRatio(1, 2), KVAPI_E_INVALID_TSRATESEL);
    ASSERT_EQ(ch.SetIoConfig(IOCONFIG_TSRATESEL, IOCONFIG_EXTRATIO, -1, -1, -1), KVAPI_OK);
    // The refused values are a zero denominator, a negative term and a ratio that is too large.
    // With P = a and Q = 8b, 17/2 would give P/Q = 17/16, more than the 1 that P is held to.
    EXPECT_EQ(ch.SetTsRateRatio(1, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.SetTsRateRatio(-1, 1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ch.SetTsRateRatio(17, 2), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(ch.SetTsRateRatio(1, 2), KVAPI_OK);
    // a/b = 1/2 scaled to 2^26/2^27, P = a (188-byte packets), Q = 8b, then normalised.
    const double ratio = double(State(0).m_RateP) / double(State(0).m_RateQ);
    EXPECT_DOUBLE_EQ(ratio, 1.0 / 16);
    // Before normalising, P = 2^26 and Q = 8 * 2^27 = 2^30. One more shift moves Q to bit 31,
    // giving 2^27 and 2^31, and the ratio of 1/16 stays the same.
    EXPECT_NE(State(0).m_RateQ & 0x80000000u, 0u);
}

class AsiSdiOutpTest : public OutpChannelTest
{
protected:
    /// Port 0 an output of the standard, with the extra capabilities, on a device of the
    /// category (1 USB).
    void SdiOutput(int std, int sub, std::initializer_list<int> caps, int category = KV_CAT_PCI)
    {
        // The table test calls this once per row on the same board, so the settings of the row
        // before have to be removed first. The capabilities which the rows vary are zeroed for the
        // same reason.
        m_Board->m_IoConfig.clear();
        for (const char* cap : {"CAP_ASI", "CAP_SDI", "CAP_RAWASI", "CAP_TXONTIME", "CAP_HUFFMAN",
                                "CAP_FAILSAFE"})
            m_Board->SetProp(cap, 0, 0);
        Port(0, caps, IOCONFIG_OUTPUT, std, sub);
        SetIo(0, IOCONFIG_TSRATESEL, IOCONFIG_INTTSRATE);
        Init();
        // Written straight into the device after Init and before a channel attaches, because the
        // choice to compress depends on it.
        m_Device->m_Category = category;
    }
};

TEST_F(AsiSdiOutpTest, TransmitModeByStandardCapabilityAndDevice)
{
    constexpr int kUsb = 1;
    // The calls are logged in decimal: 20736 is 0x5100 and 28928 is 0x7100. On USB with
    // CAP_HUFFMAN the channel adds bit 0x2000 itself, so 0x5100 is sent as 0x7100 and 0x1200 as
    // 0x3200 (12800), and its writer compresses. In the last row the caller already passes 0x7100,
    // so the mode goes through unchanged and the writer stays inactive.
    const struct
    {
        const char* m_Name;
        int m_Std, m_Sub;
        std::initializer_list<int> m_Caps;
        int m_Category, m_Mode;
        KVAPI_RESULT m_Want;
        const char* m_HalCall;  // the transmit-mode call made, or nullptr
        bool m_Compressing;
    } cases[] = {
        {"TS mode on SDI", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI}, KV_CAT_PCI, 0x11, KVAPI_E_INVALID_STREAMFMT, nullptr, false},
        {"raw ASI without RAWASI", IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI}, KV_CAT_PCI, 0x18, KVAPI_E_INVALID_MODE, nullptr, false},
        {"raw ASI", IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI, CAP_RAWASI}, KV_CAT_PCI, 0x18, KVAPI_OK, "SetTxMode 24 0", false},
        {"time stamps without TXONTIME", IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI}, KV_CAT_PCI, 0x51, KVAPI_E_INVALID_MODE, nullptr, false},
        {"TS mode 22", IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI}, KV_CAT_PCI, 0x16, KVAPI_E_INVALID_MODE, nullptr, false},
        {"SDI mode on ASI", IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI}, KV_CAT_PCI, 0x1100, KVAPI_E_INVALID_STREAMFMT, nullptr, false},
        {"SDI without bit 12", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI}, KV_CAT_PCI, 0x0100, KVAPI_E_INVALID_MODE, nullptr, false},
        {"SDI kind 0x13", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI}, KV_CAT_PCI, 0x1300, KVAPI_E_INVALID_MODE, nullptr, false},
        {"16-bit SDI", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI}, KV_CAT_PCI, 0x9100, KVAPI_E_INVALID_MODE, nullptr, false},
        {"SDI with bit 6", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI}, KV_CAT_PCI, 0x1140, KVAPI_E_INVALID_MODE, nullptr, false},
        {"PCI card with HUFFMAN", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI, CAP_HUFFMAN}, KV_CAT_PCI, 0x5100, KVAPI_OK, "SetSdiTxMode 20736 0", false},
        {"USB without HUFFMAN", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI}, kUsb, 0x5100, KVAPI_OK, "SetSdiTxMode 20736 0", false},
        {"USB with HUFFMAN, 525", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI, CAP_HUFFMAN}, kUsb, 0x5100, KVAPI_OK, "SetSdiTxMode 28928 0", true},
        {"USB with HUFFMAN, 625", IOCONFIG_SDI, 89, {CAP_OUTPUT, CAP_SDI, CAP_HUFFMAN}, kUsb, 0x1200, KVAPI_OK, "SetSdiTxMode 12800 0", true},
        {"USB, already compressed", IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI, CAP_HUFFMAN}, kUsb, 0x7100, KVAPI_OK, "SetSdiTxMode 28928 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        SdiOutput(c.m_Std, c.m_Sub, c.m_Caps, c.m_Category);
        AsiSdiOutpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
        const int before = ch.CachedTxMode();
        TakeCalls();
        EXPECT_EQ(ch.SetTxMode(c.m_Mode, 0), c.m_Want);
        std::vector<std::string> modeCalls;
        // Changing the mode can make further calls, so only the two mode calls are kept. rfind
        // with position 0 tests whether the string starts with the name.
        for (const std::string& call : TakeCalls())
            if (call.rfind("SetTxMode", 0) == 0 || call.rfind("SetSdiTxMode", 0) == 0)
                modeCalls.push_back(call);
        EXPECT_EQ(modeCalls, c.m_HalCall ? std::vector<std::string>{c.m_HalCall}
                                         : std::vector<std::string>{});
        // The cache keeps the mode the caller asked for, not the one sent: after 0x5100 on USB
        // with CAP_HUFFMAN it holds 0x5100 although the hardware got 0x7100. A refused mode leaves
        // the earlier value in place.
        EXPECT_EQ(ch.CachedTxMode(), c.m_Want == KVAPI_OK ? c.m_Mode : before);
        EXPECT_EQ(ch.Writer().Active(), c.m_Compressing);
    }
}

TEST_F(AsiSdiOutpTest, TsModeKeepsTheRateAndGenlockWantsAReference)
{
    SdiOutput(IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI});
    AsiSdiOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(ch.SetTsRateBps(27000000), KVAPI_OK);
    ASSERT_EQ(ch.SetTxMode(0x13, 0), KVAPI_OK);  // 204-byte packets
    // The register depends on the packet size, so a new mode with an old register would change the
    // rate. P has to move from 536870912 to 582562053, which is 204/188 of it, for the port to
    // stay at 27 Mbit/s.
    EXPECT_EQ(State(0).m_RateP, TsRateToRegister(27000000, 204));
    int bps = 0;
    EXPECT_EQ(ch.GetTsRateBps(&bps), KVAPI_OK);
    EXPECT_EQ(bps, 27000000);

    SdiOutput(IOCONFIG_SDI, 89, {CAP_OUTPUT, CAP_SDI});
    // These settings must follow SdiOutput, which clears the whole I/O configuration.
    SetIo(0, 15, IOCONFIG_TRUE);  // GENLOCKED
    SetIo(0, IOCONFIG_GENREF, IOCONFIG_FALSE);
    AsiSdiOutpChannel sdi(0);
    ASSERT_EQ(sdi.Attach(m_Device), KVAPI_OK);
    TakeCalls();
    // A genlocked output refuses the mode while no port setting names a reference. The second call
    // succeeds on the same channel, so the setting is read on each SetTxMode and not kept from
    // Attach.
    EXPECT_EQ(sdi.SetTxMode(0x1100, 0), KVAPI_E_NO_GENREF);
    SetIo(0, IOCONFIG_GENREF, IOCONFIG_TRUE);
    EXPECT_EQ(sdi.SetTxMode(0x1100, 0), KVAPI_OK);
    const std::vector<std::string> calls = TakeCalls();
    EXPECT_EQ(calls.back(), "SetSdiTxMode 4352 1");  // stuffing forced on
}

TEST_F(AsiSdiOutpTest, AttachReportsFailSafeAndTheFailSafeOperationsGoToTheDevice)
{
    SdiOutput(IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI, CAP_FAILSAFE});
    SetIo(0, IOCONFIG_FAILSAFE, IOCONFIG_TRUE);
    AsiSdiOutpChannel ch(0);
    // Attach can succeed with a code other than KVAPI_OK, so a caller that compares with KVAPI_OK
    // alone would take this for a failure.
    EXPECT_EQ(ch.Attach(m_Device), KVAPI_OK_FAILSAFE);
    SetIo(0, IOCONFIG_FAILSAFE, IOCONFIG_FALSE);
    AsiSdiOutpChannel off(0);
    EXPECT_EQ(off.Attach(m_Device), KVAPI_OK);

    // The configuration asks for fail-safe, but the port lacks the capability. Both are needed
    // before Attach reports KVAPI_OK_FAILSAFE.
    SdiOutput(IOCONFIG_ASI, -1, {CAP_OUTPUT, CAP_ASI});
    SetIo(0, IOCONFIG_FAILSAFE, IOCONFIG_TRUE);
    AsiSdiOutpChannel noCap(0);
    EXPECT_EQ(noCap.Attach(m_Device), KVAPI_OK);
    bool alive = false;
    EXPECT_EQ(noCap.GetFailsafeAlive(&alive), KVAPI_E_NOT_SUPPORTED);  // the device's answer
    AsiSdiOutpChannel detached(0);
    // Without a device to pass the request to, the answer is KVAPI_E_NOT_ATTACHED, whereas the
    // base class answers KVAPI_E_NOT_SUPPORTED.
    EXPECT_EQ(detached.SetFailsafeAlive(), KVAPI_E_NOT_ATTACHED);
}

TEST_F(AsiSdiOutpTest, UsbWriterCompressesWholeFramesFoundInTheStream)
{
    SdiOutput(IOCONFIG_SDI, 88, {CAP_OUTPUT, CAP_SDI, CAP_HUFFMAN}, 1);
    AsiSdiOutpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(ch.SetTxMode(0x5100, 0), KVAPI_OK);
    const std::vector<uint8_t> first = BlackFrame(false, 10);
    const int size = int(first.size());
    ASSERT_EQ(size, 1126128);
    std::vector<uint8_t> second = first;
    // Changing one byte makes the two frames distinct, so frames sent in the wrong order or sent
    // twice would be noticed.
    second[size / 2 + 1001] ^= 0x5A;  // an active-video sample of field 2 differs

    // The stream starts mid-frame: that half is dropped, then two frames and half a third.
    std::vector<uint8_t> stream(first.begin() + size / 2, first.end());
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), first.begin(), first.begin() + size / 2);
    State(0).m_Value = 100;  // the HAL's own FIFO load
    // The first piece ends two bytes into the first frame start.
    for (size_t at = 0; at < stream.size();) {
        // The first piece splits a frame start across two writes, so the search has to carry its
        // state from one call to the next. The odd size of 100003 then makes the following pieces
        // begin at changing alignments.
        const size_t piece = at == 0 ? size_t(size / 2 + 2) : 100003;
        const int n = int(std::min(piece, stream.size() - at));
        ASSERT_EQ(ch.Write(stream.data() + at, n), KVAPI_OK);
        at += size_t(n);
    }
    const auto& sent = State(0).m_TxData;
    // The stream holds three frames' worth of bytes, but only two frames are complete. The leading
    // half has no start and is dropped, and the trailing half waits in the writer, so exactly two
    // sends are expected.
    ASSERT_EQ(sent.size(), 2u);
    KvSdi sdi;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(sent[i].size(), size_t(size));
        std::vector<uint8_t> back(static_cast<size_t>(size));
        int in = int(sent[i].size()), capacity = size;
        // Converting back and comparing every byte shows that the compression is lossless, and
        // that no byte was lost where a frame spans several writes.
        ASSERT_EQ(sdi.ConvertFrameFormat(sent[i].data(), &in, 0x55, back.data(), &capacity, 0x51),
                  KVAPI_OK);
        EXPECT_EQ(capacity, size);
        EXPECT_TRUE(back == (i == 0 ? first : second));
    }
    int load = 0;
    EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    // The bytes held in the writer count at their uncompressed size on top of the hardware's load:
    // 100 + 563064.
    EXPECT_EQ(load, 100 + size / 2);

    // A reset drops the partial frame; a failed send is answered after all data is taken.
    ASSERT_EQ(ch.Reset(0), KVAPI_OK);
    EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 100);
    State(0).m_Fail["TxWrite"] = KVAPI_E_DEV_DRIVER;
    std::vector<uint8_t> two = first;
    two.insert(two.end(), first.begin(), first.begin() + 4000);
    // The complete frame fails to send, yet the 4000 bytes behind it are still taken in, as the
    // load below shows. A caller that repeats the whole buffer after this error would feed those
    // bytes twice.
    EXPECT_EQ(ch.Write(two.data(), int(two.size())), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 100 + 4000);
}
