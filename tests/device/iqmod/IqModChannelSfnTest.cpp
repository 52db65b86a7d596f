/*
 * Checks the SFN part of IqModChannel against a second calculation made here in exact fractions.
 * Model works out the delays with SfnQ arithmetic, so no floating-point rounding can blur a
 * comparison. The tests set the fixed latency through SetSfnDelayOverride and compare
 * ComputeSfnDelays with the model. They then check through the block command log what
 * ApplySfnDelay programs, and feed status words in to see when errors are reported. Settings stay
 * in the control between calls, so the order of the steps within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IqModFixture.h"

using Kvapi::IqModChannel;
using Kvapi::KvFraction;
using namespace IqModTest;

namespace {

using Lines = std::vector<std::string>;

// Exact rationals of the test's own, wide enough for every product of the latency model.
struct SfnQ
{
    __int128 n = 0, d = 1;
};

// Euclid's algorithm on magnitudes: -6 and 4 give 2. Two zeros give 1, so that Q can divide by the
// result.
__int128 SfnGcd(__int128 a, __int128 b)
{
    if (a < 0)
        a = -a;
    while (b != 0) {
        const __int128 t = a % b;
        a = b;
        b = t;
    }
    return a == 0 ? 1 : a;
}
// Keeps the denominator positive and the fraction in lowest terms: Q(6, -4) becomes -3/2. The
// rounding helpers read the sign from n alone, and reducing after each operation keeps the
// products small enough for 128 bits.
SfnQ Q(__int128 n, __int128 d = 1)
{
    if (d < 0) {
        n = -n;
        d = -d;
    }
    const __int128 g = SfnGcd(n, d);
    return {n / g, d / g};
}
SfnQ operator+(SfnQ a, SfnQ b) { return Q(a.n * b.d + b.n * a.d, a.d * b.d); }
SfnQ operator-(SfnQ a, SfnQ b) { return Q(a.n * b.d - b.n * a.d, a.d * b.d); }
SfnQ operator*(SfnQ a, SfnQ b) { return Q(a.n * b.n, a.d * b.d); }
SfnQ operator/(SfnQ a, SfnQ b) { return Q(a.n * b.d, a.d * b.n); }
// Integer division truncates towards zero, so negative values are rounded by hand: -7/2 gives -((7
// + 1) / 2) = -4. Ceil mirrors this, giving -3.
__int128 Floor(SfnQ a) { return a.n >= 0 ? a.n / a.d : -((-a.n + a.d - 1) / a.d); }
__int128 Ceil(SfnQ a) { return -Floor(Q(-a.n, a.d)); }
// Halves go away from zero on both sides: 5/2 gives 3 and -5/2 gives -3.
__int128 RoundAway(SfnQ a) { return a.n >= 0 ? Floor(a + Q(1, 2)) : -Floor(Q(-a.n, a.d) + Q(1, 2)); }

struct SfnWant
{
    int64_t m_minNs = 0, m_coarseNs = 0;
    uint32_t m_phase = 0;
};

// The latency model: fixed latencies, the DAC, 114 sample periods and the filter chain.
SfnWant Model(int mode, SfnQ rate, int64_t dacPs, int64_t fixedPs, int extraNs, int requestedNs)
{
    const SfnQ c = Q(250000000) / rate;
    // At 10 MHz, c is 25 clocks of 4 ns per sample and n is floor(2^32 / 25) = 171798691.
    const __int128 n = Floor(rate / Q(250000000) * Q(int64_t(1) << 32));  // doubled increment
    SfnWant w;
    __int128 v = 1;
    // The filter delay depends on the phase, and the phase on the total delay. The first pass
    // assumes v = 1 and fixes the phase; the second puts that phase into the filter term and
    // settles the coarse delay.
    for (int pass = 0; pass < 2; ++pass) {
        const SfnQ s = Q(17) + c - Q(v, n);
        const SfnQ f = Q(511, 128) * c + (s - Q(Floor(s))) - Q(1);
        const __int128 filter = RoundAway(Q(4000) * f);
        // In ps. For 10 MHz, the fixed 516210 and no extra delay, the first pass adds 1333 +
        // 516210 + 399219 + 11400000 = 12316762.
        const __int128 total =
            RoundAway(Q(dacPs + fixedPs + 1000 * __int128(extraNs) + filter) + Q(114000000000000LL) / rate);
        __int128 y = -total;
        if (mode == 5) {
            // The total rounded up to whole ns plus a margin of 20: 12316762 ps gives 12337. With
            // a requested delay the second pass overwrites this, so the minimum can come out
            // slightly different.
            w.m_minNs = int64_t(Ceil(Q(total, 1000)) + 20);
            if (requestedNs <= 0)
                return {w.m_minNs, 0, 0};
            y = 1000 * __int128(requestedNs) - total;
        }
        // Rounding up to a 4 ns step leaves rem between -3999 and 0 ps. For y = -12316762 the
        // coarse delay is -12316 ns and rem is -762.
        w.m_coarseNs = int64_t(4 * Ceil(Q(y, 4000)));
        const __int128 rem = y - 1000 * __int128(w.m_coarseNs);
        const __int128 ww = Floor(Q(rem * n * 250000000, 1000000000000LL));
        if (pass == 0) {
            // The remainder as a share of a 4 ns clock, scaled by n: -762 ps gives 32727651. A
            // zero remainder is reported as phase 1, while v still becomes 0 for the second pass.
            w.m_phase = ww < 0 ? uint32_t(-ww) : 1;
            v = -ww;
        }
    }
    return w;
}

// The first pass's latency total (v = 1) in ps.
int64_t FirstTotal(SfnQ rate, int64_t dacPs, int64_t fixedPs)
{
    const SfnQ c = Q(250000000) / rate;
    const __int128 n = Floor(rate / Q(250000000) * Q(int64_t(1) << 32));
    const SfnQ s = Q(17) + c - Q(1, n);
    const SfnQ f = Q(511, 128) * c + (s - Q(Floor(s))) - Q(1);
    return int64_t(RoundAway(Q(dacPs + fixedPs + RoundAway(Q(4000) * f)) + Q(114000000000000LL) / rate));
}

class IqModSfnTest : public IqModFixture
{
protected:
    static constexpr int64_t kDacPs = 1333;  // 8 of the 12 delay bits at 6 GHz

    void SetUp() override
    {
        IqModFixture::SetUp();
        // 0x0FF has eight bits set, and 8 / 6 GHz is the 1333 ps of kDacPs. Change one and the
        // other must follow.
        m_chip.SetMeasurement(0, 0x0FF, 0);
    }

    // Prepares the 16-byte reply to IQSYNC command 2: the state, followed by the three words that
    // are compared with their references.
    void SetStatus(int32_t state, int32_t w2, int32_t w3, int32_t w4)
    {
        std::vector<uint8_t> reply(16);
        const int32_t words[] = {state, w2, w3, w4};
        std::memcpy(reply.data(), words, sizeof words);
        m_port.State("IQSYNC").SetReply(2, reply);
    }
};

TEST_F(IqModSfnTest, DelaysFollowTheLatencyModel)
{
    auto c = Ready();
    const struct
    {
        int m_mode;
        int64_t m_num, m_den;
        int m_extraNs, m_requestedNs;
        int64_t m_override;
    } cases[] = {
        {1, 10000000, 1, 0, 0, -1},      {1, 64000000, 7, 0, 0, -1},   {2, 6000000, 1, 150, 0, -1},
        {1, 125000000, 3, 0, 0, -1},     {1, 9142857, 1, 37, 0, -1},   {5, 10000000, 1, 0, 0, -1},
        {5, 10000000, 1, 0, 50000, -1},  {5, 64000000, 7, 20, 80000, -1},
        {1, 10000000, 1, 0, 0, 700000},  {5, 2500000, 1, 0, 100000, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.m_mode << " " << k.m_num << "/" << k.m_den << " +" << k.m_extraNs
                                        << " req " << k.m_requestedNs << " override " << k.m_override);
        int64_t fixed = 0;
        ASSERT_EQ(c->SetSfnDelayOverride(k.m_override, fixed), KVAPI_OK);
        // Expected in each round, including the one after the 700000 override, so the value handed
        // back must not be the override in force. An override of -1 selects this built-in latency,
        // while 0 is a real override.
        EXPECT_EQ(fixed, 516210);
        const SfnWant want = Model(k.m_mode, Q(k.m_num, k.m_den), kDacPs,
                                   k.m_override >= 0 ? k.m_override : 516210, k.m_extraNs, k.m_requestedNs);
        Kvapi::IqModSfnDelays got;
        ASSERT_EQ(c->ComputeSfnDelays(k.m_mode, KvFraction(k.m_num, k.m_den), k.m_extraNs, k.m_requestedNs, got),
                  KVAPI_OK);
        EXPECT_EQ(got.m_MinNs, want.m_minNs);
        EXPECT_EQ(got.m_CoarseNs, want.m_coarseNs);
        EXPECT_EQ(got.m_Phase, want.m_phase);
        EXPECT_EQ(got.m_CoarseNs % 4, 0);
    }
}

TEST_F(IqModSfnTest, ZeroResidueGivesPhaseOne)
{
    auto c = Ready();
    // A fixed latency that makes the first pass's total a whole number of 4 ns clocks.
    const int64_t base = FirstTotal(Q(10000000), kDacPs, 0);
    // Here base is 11800552, which is 552 past a multiple of 4000, so fixed becomes 3448 + 400000.
    // The outer remainder keeps the padding at 0 if base is already a multiple.
    const int64_t fixed = (4000 - base % 4000) % 4000 + 400000;
    ASSERT_EQ(FirstTotal(Q(10000000), kDacPs, fixed) % 4000, 0);
    int64_t replaced = 0;
    ASSERT_EQ(c->SetSfnDelayOverride(fixed, replaced), KVAPI_OK);
    Kvapi::IqModSfnDelays got;
    ASSERT_EQ(c->ComputeSfnDelays(1, KvFraction(10000000), 0, 0, got), KVAPI_OK);
    EXPECT_EQ(got.m_Phase, 1u);
    EXPECT_EQ(Model(1, Q(10000000), kDacPs, fixed, 0, 0).m_phase, 1u);
}

TEST_F(IqModSfnTest, ApplyProgramsCoarseDelayPhaseAndRate)
{
    auto c = Ready();
    const KvFraction rate(10000000);
    const SfnWant want = Model(1, Q(10000000), kDacPs, 516210, 25, 0);
    ASSERT_EQ(c->SetSfnParams(1, &rate, 0), KVAPI_OK);
    m_log.clear();
    ASSERT_EQ(c->ApplySfnDelay(25), KVAPI_OK);
    const auto inc = IqModChannel::ComputeNcoIncrement(rate, false);
    // 10 MHz is 1/25 of the 250 MHz clock, and 2^31 / 25 is 85899345 remainder 23. The last
    // command below carries that remainder as 23 25; its 25 is the denominator, not the extra
    // delay.
    EXPECT_EQ(inc.m_Integer, 85899345u);
    EXPECT_EQ(Log(), (Lines{"IQSYNC 10 " + std::to_string(want.m_coarseNs), "IQUP 2", "IQUP 5 0",
                            "IQUP 3 " + std::to_string(int32_t(want.m_phase)), "IQUP 5 0",
                            "IQSYNC 7 85899345 23 25"}));

    // Mode 5 without a delay takes the smallest one and programs it.
    ASSERT_EQ(c->SetSfnParams(5, &rate, 0), KVAPI_OK);
    const SfnWant min = Model(5, Q(10000000), kDacPs, 516210, 0, 0);
    int ns = 0;
    m_log.clear();
    ASSERT_EQ(c->GetSfnMinDelay(&rate, ns), KVAPI_OK);
    EXPECT_EQ(ns, min.m_minNs);
    EXPECT_EQ(Log(), Lines{}) << "the smallest delay programs nothing";
    ASSERT_EQ(c->ApplySfnDelay(0), KVAPI_OK);
    EXPECT_EQ(c->SfnDelay(), min.m_minNs);
    // Requesting the 12337 ns minimum leaves 20238 ps in the first pass, which rounds up to a
    // coarse delay of 24 ns.
    const SfnWant at = Model(5, Q(10000000), kDacPs, 516210, 0, int(min.m_minNs));
    EXPECT_EQ(LastArg("IQSYNC", 10), at.m_coarseNs);

    // Below the smallest delay, or before any rate was given: refused, nothing programmed.
    ASSERT_EQ(c->SetSfnParams(5, &rate, 100), KVAPI_OK);
    m_log.clear();
    EXPECT_EQ(c->ApplySfnDelay(0), KVAPI_E_INVALID_DELAY);
    EXPECT_TRUE(Log().empty());
    c.reset();
    auto fresh = Ready();
    // Zero, negative and the clock frequency itself are refused. SetSfnParams still accepts them;
    // the error appears when the rate is used.
    for (const KvFraction& bad : {KvFraction(0), KvFraction(-5), KvFraction(250000000)}) {
        ASSERT_EQ(fresh->SetSfnParams(1, &bad, 0), KVAPI_OK);
        EXPECT_EQ(fresh->ApplySfnDelay(0), KVAPI_E_INVALID_RATE);
        EXPECT_EQ(fresh->GetSfnMinDelay(&bad, ns), KVAPI_E_INVALID_RATE);
    }
    EXPECT_TRUE(Log().empty());
}

TEST_F(IqModSfnTest, StatusLatchesItsReferences)
{
    auto c = Ready();
    int inSync = -1, errors = -1;
    SetStatus(2, 0, 0, 0);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    EXPECT_EQ(inSync, 1);
    EXPECT_EQ(errors, 0);

    SetStatus(2, 5, 6, 7);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    // 0x80 stands for word 2, 0x01 for word 3 and 0x02 for word 4. Any difference from the
    // references also takes inSync down, although the state is still 2.
    EXPECT_EQ(errors, 0x83);
    EXPECT_EQ(inSync, 0);
    ASSERT_EQ(c->ClearSfnFlags(0x2), KVAPI_OK);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    EXPECT_EQ(errors, 0x81) << "only word 4 taken as the reference";
    // Clearing a flag takes the present word as its new reference, so the same 5, 6, 7 now read as
    // no error.
    ASSERT_EQ(c->ClearSfnFlags(0x81), KVAPI_OK);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(inSync, 1);

    // Mode 5 ignores words 3 and 4 but not word 2.
    const KvFraction rate(10000000);
    ASSERT_EQ(c->SetSfnParams(5, &rate, 0), KVAPI_OK);
    SetStatus(2, 5, 9, 9);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    EXPECT_EQ(errors, 0);
    SetStatus(1, 4, 9, 9);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    EXPECT_EQ(errors, 0x80);
    SetStatus(1, 5, 9, 9);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_OK);
    EXPECT_EQ(inSync, 0) << "not synchronised";
    SetStatus(7, 5, 9, 9);
    EXPECT_EQ(c->GetSfnStatus(inSync, errors), KVAPI_E_DEV_DRIVER) << "a state out of range";

    m_log.clear();
    // Mode 0 maps to 0, mode 5 to 2, and the other modes tried to 1.
    const struct
    {
        int m_mode, m_want;
    } modes[] = {{0, 0}, {5, 2}, {1, 1}, {3, 1}};
    for (const auto& m : modes) {
        ASSERT_EQ(c->SetSfnMode(m.m_mode), KVAPI_OK);
        EXPECT_EQ(LastArg("IQSYNC", 8), m.m_want);
    }
    ASSERT_EQ(c->SetSfnTimeOffset(-77), KVAPI_OK);
    EXPECT_EQ(LastArg("IQSYNC", 9), -77);
}

} // namespace
