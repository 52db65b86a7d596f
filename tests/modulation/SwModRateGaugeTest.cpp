// The rate gauge of a T2-MI output, on an injected wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Modulation/SwModRateGauge.h"

using namespace Kvapi;

namespace {

constexpr int32_t kGaugeNominal = 10000000;

struct GaugeTestClock
{
    int64_t us = 0;
    static SwModWallTime Read(void* context)
    {
        const auto* self = static_cast<GaugeTestClock*>(context);
        SwModWallTime t;
        t.m_Seconds = self->us / 1000000;
        t.m_Microseconds = self->us % 1000000;
        return t;
    }
};

struct GaugeDrift
{
    double minEstimate = 1e30;
    double maxEstimate = 0.0;
    double finalEstimate = 0.0;
    double worstByteError = 0.0;  ///< bytes the nominal rate predicts less those taken
    bool programmedFollows = true;
};

// The output plays at the programmed rate with its clock ppm off the host's; the owner tops
// the FIFO up with what it took, so the load stays put.
GaugeDrift SimulateGaugeDrift(double ppm, int steps, int64_t stepMs)
{
    SwModRateGauge gauge;
    gauge.SetEnabled(true);
    gauge.Init(kGaugeNominal);
    const int32_t load = 100000;
    int64_t now = 1000;
    int32_t programmed = 0;
    EXPECT_TRUE(gauge.Update(load, now, &programmed));
    EXPECT_EQ(programmed, kGaugeNominal);
    GaugeDrift d;
    double carry = 0.0, taken = 0.0;
    for (int i = 1; i <= steps; ++i) {
        const double bytes = double(programmed) * (1.0 + ppm * 1e-6) * double(stepMs) / 8000.0 + carry;
        const auto whole = int32_t(bytes);
        carry = bytes - double(whole);
        taken += double(whole);
        gauge.AddBytes(whole);
        now += stepMs;
        int32_t rate = 0;
        if (gauge.Update(load, now, &rate))
            programmed = rate;
        d.programmedFollows = d.programmedFollows && programmed == int32_t(gauge.RateEstimate());
        d.minEstimate = std::min(d.minEstimate, gauge.RateEstimate());
        d.maxEstimate = std::max(d.maxEstimate, gauge.RateEstimate());
        const double due = double(kGaugeNominal) * double(i) * double(stepMs) / 8000.0;
        d.worstByteError = std::max(d.worstByteError, std::fabs(due - taken));
    }
    d.finalEstimate = gauge.RateEstimate();
    return d;
}

} // namespace

TEST(SwModRateGaugeTest, FirstUpdateStartsAtNominalAndDisabledNeverAsks)
{
    SwModRateGauge gauge;
    gauge.SetEnabled(true);
    gauge.Init(kGaugeNominal);
    EXPECT_FALSE(gauge.Active());
    int32_t rate = 0;
    EXPECT_TRUE(gauge.Update(5000, 2000, &rate));
    EXPECT_EQ(rate, kGaugeNominal);
    EXPECT_TRUE(gauge.Active());

    // The output takes 100 bytes more than predicted: the estimate falls a little.
    gauge.AddBytes(1250100);
    EXPECT_TRUE(gauge.Update(5000, 3000, &rate));
    EXPECT_LT(rate, kGaugeNominal);
    const double moved = gauge.RateEstimate();

    // Disabled: no request, the rate is the truncated estimate, and bytes are not counted.
    gauge.SetEnabled(false);
    gauge.AddBytes(1000000);
    rate = 0;
    EXPECT_FALSE(gauge.Update(0, 4000, &rate));
    EXPECT_EQ(rate, int32_t(moved));
    EXPECT_EQ(gauge.RateEstimate(), moved);
    gauge.Restart(0, 4000);
    EXPECT_EQ(gauge.RateEstimate(), moved);

    // Enabled again, the measurement goes on without the bytes of the disabled time.
    gauge.SetEnabled(true);
    gauge.AddBytes(2500000);
    gauge.Update(5000, 5000, &rate);
    EXPECT_LT(gauge.RateEstimate(), moved);

    // Init leaves the enable flag alone and starts over: the next update is a first one.
    gauge.Init(kGaugeNominal);
    EXPECT_TRUE(gauge.Enabled());
    EXPECT_FALSE(gauge.Active());
    rate = 0;
    EXPECT_TRUE(gauge.Update(0, 6000, &rate));
    EXPECT_EQ(rate, kGaugeNominal);
}

TEST(SwModRateGaugeTest, EstimateStaysWithinTenPpm)
{
    // Two hours of output in 10 ms updates. Uncorrected, 5 ppm would drift by 45000 bytes.
    struct Case
    {
        double ppm;
        bool pinned;
    };
    const Case cases[] = {{5.0, false}, {-5.0, false}, {20.0, true}, {-20.0, true}, {0.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        const GaugeDrift d = SimulateGaugeDrift(c.ppm, 720000, 10);
        EXPECT_TRUE(d.programmedFollows);
        EXPECT_GE(d.minEstimate, 9999900.0);
        EXPECT_LE(d.maxEstimate, 10000100.0);
        if (c.pinned) {
            EXPECT_DOUBLE_EQ(d.finalEstimate, c.ppm > 0 ? 0.99999 * kGaugeNominal : 1.00001 * kGaugeNominal);
        } else {
            // The output is kept in step: the estimate swings round nominal / (1 + ppm).
            EXPECT_LT(d.worstByteError, 8000.0);
            if (c.ppm > 0)
                EXPECT_LT(d.minEstimate, 9999950.0);
            else if (c.ppm < 0)
                EXPECT_GT(d.maxEstimate, 10000050.0);
            else
                EXPECT_EQ(d.minEstimate, d.maxEstimate);
        }
    }
}

TEST(SwModRateGaugeTest, LargeByteErrorRestartsWithoutChangingTheRate)
{
    // Over one second 1250000 bytes are due; the bound is 10000000 / 16 = 625000 bytes.
    struct Case
    {
        int32_t taken;
        bool restarts;
    };
    // Counted from the start: 2500000 due, 1250100 taken in the first second.
    const Case cases[] = {{624899, true}, {624900, false}, {1874900, false}, {1874901, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        SwModRateGauge gauge;
        gauge.SetEnabled(true);
        gauge.Init(kGaugeNominal);
        int32_t rate = 0;
        ASSERT_TRUE(gauge.Update(700000, 0, &rate));
        // A first second in which the output took 100 bytes too many moves the estimate.
        gauge.AddBytes(1250100);
        ASSERT_TRUE(gauge.Update(700000, 1000, &rate));
        const int32_t before = rate;
        ASSERT_NE(before, kGaugeNominal);

        gauge.AddBytes(c.taken);
        const bool asked = gauge.Update(700000, 2000, &rate);
        if (c.restarts) {
            EXPECT_TRUE(asked);
            EXPECT_EQ(rate, before);
            EXPECT_EQ(gauge.RateEstimate(), double(kGaugeNominal));
            // Measured again from here: a second at exactly the nominal rate asks nothing new.
            gauge.AddBytes(1250000);
            EXPECT_FALSE(gauge.Update(700000, 3000, &rate));
            EXPECT_EQ(rate, kGaugeNominal);
        } else {
            EXPECT_NE(gauge.RateEstimate(), double(kGaugeNominal));
            EXPECT_GE(gauge.RateEstimate(), 9999900.0);
            EXPECT_LE(gauge.RateEstimate(), 10000100.0);
        }
    }
}

TEST(SwModRateGaugeTest, ClockStepBackCountsAsWrap)
{
    GaugeTestClock clock;
    SwModRateGauge gauge(&GaugeTestClock::Read, &clock);
    clock.us = 100000999;  // microseconds below a millisecond are dropped
    EXPECT_EQ(gauge.NowMs(), 100000);
    clock.us = 70000000;  // exactly 30 s back: no wrap
    EXPECT_EQ(gauge.NowMs(), 70000);
    clock.us = 100000000;
    EXPECT_EQ(gauge.NowMs(), 100000);
    clock.us = 69999000;  // more than 30 s back
    EXPECT_EQ(gauge.NowMs(), 129999);
    clock.us = 70500000;
    EXPECT_EQ(gauge.NowMs(), 130500);
    clock.us = 1000000;
    EXPECT_EQ(gauge.NowMs(), 121000);
    // Init forgets the wraps and the last reading.
    gauge.Init(kGaugeNominal);
    EXPECT_EQ(gauge.NowMs(), 1000);
}
