#include "Channel/Base/BitrateMeas.h"

#include <gtest/gtest.h>

using namespace Kvapi;

namespace {

SecNsTime At(int64_t ns)
{
    SecNsTime t;
    t.SetNs(ns);
    return t;
}

// Packets of 188 bytes at `bps` from `start` for `durationNs`; returns the end time.
int64_t Feed(BitrateMeas& m, int64_t start, int64_t durationNs, double bps)
{
    const double step = 188 * 8 * 1e9 / bps;
    double t = static_cast<double>(start);
    for (; t < static_cast<double>(start + durationNs); t += step)
        m.Update(At(static_cast<int64_t>(t)), 188);
    return static_cast<int64_t>(t);
}

} // namespace

TEST(BitrateMeasTest, SteadyStreamGivesItsRate)
{
    BitrateMeas m(10000000000, 250);
    EXPECT_EQ(m.GetBitrate(At(0)), 0);
    const int64_t end = Feed(m, 1000000000, 3000000000, 5e6);
    EXPECT_NEAR(m.GetBitrate(At(end)), 5e6, 5e6 * 0.002);
    // Stale: nothing for more than 100 ms, or a time before the current period.
    EXPECT_EQ(m.GetBitrate(At(end + 200000000)), 0);
    EXPECT_EQ(m.GetBitrate(At(end - 50000000)), 0);
    m.Stop();
    EXPECT_EQ(m.GetBitrate(At(end)), 0);
}

TEST(BitrateMeasTest, RestartsOnGapsStepsBackAndRateChanges)
{
    BitrateMeas m(10000000000, 250);
    int64_t t = Feed(m, 0, 2000000000, 8e6);
    // A gap above 100 ms starts over: no rate until a period has passed.
    t += 150000000;
    m.Update(At(t), 188);
    EXPECT_EQ(m.GetBitrate(At(t)), 0);
    t = Feed(m, t, 1000000000, 8e6);
    EXPECT_NEAR(m.GetBitrate(At(t)), 8e6, 8e6 * 0.005);
    // Backwards in time starts over too.
    m.Update(At(t - 500000000), 188);
    EXPECT_EQ(m.GetBitrate(At(t - 500000000)), 0);
    // A lasting change of rate replaces the window long before the 10 s window ages out.
    t = Feed(m, t - 500000000, 3000000000, 2e6);
    t = Feed(m, t, 2000000000, 12e6);
    EXPECT_NEAR(m.GetBitrate(At(t)), 12e6, 12e6 * 0.01);
}
