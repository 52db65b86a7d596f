/*
 * Drives a frame profile with a hand-moved clock or ready-made durations, so that counts, totals,
 * extremes, idle time and backlog can be checked exactly. The figures sit in four slots: 0 and 1
 * hold elapsed time, 2 and 3 busy time, which is elapsed less idle. Slots 0 and 2 take the first
 * 100 frames, 1 and 3 the later ones. Frames timed between BeginFrame and EndFrame and durations
 * given to AddSample land in the same slots.
 */
#include <gtest/gtest.h>

#include "MatrixTestSupport.h"
#include "Matrix/MxProfile.h"

using namespace Kvapi;
using Kvapi::Test::FakeClock;

namespace {

void Frame(MxProfile& p, FakeClock& clock, uint64_t us)
{
    p.BeginFrame();
    clock.Advance(us);
    p.EndFrame();
}

} // namespace

TEST(MxProfileTest, FreshProfileAndPeriods)
{
    MxProfile p;
    for (const MxProfile::Stats& s : p.m_Stats) {
        EXPECT_EQ(s.m_Count, 0u);
        EXPECT_EQ(s.m_Total, 0u);
        // Starts at the largest value so that the first sample becomes the minimum.
        EXPECT_EQ(s.m_Min, UINT64_MAX);
        EXPECT_EQ(s.m_Period, 20000);
    }
    EXPECT_FALSE(p.m_HasIdle);

    const struct
    {
        std::pair<int32_t, int32_t> rate;
        // Microseconds per frame, cut to a whole number: 1000000 * 1001 / 60000 = 16683.3 gives
        // 16683.
        int64_t period;
    } cases[] = {{{50, 1}, 20000}, {{60000, 1001}, 16683}, {{24000, 1001}, 41708}, {{25, 1}, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        p.AddSample(123);
        p.Init(c.rate);
        for (const MxProfile::Stats& s : p.m_Stats) {
            EXPECT_EQ(s.m_Period, c.period);
            EXPECT_EQ(s.m_Count, 0u) << "Init resets the figures";
        }
    }

    p.AddSample(50000);
    p.Reset();
    EXPECT_EQ(p.m_Stats[0].m_Period, 40000) << "Reset keeps the period of Init";
    EXPECT_EQ(p.m_Stats[0].m_Count, 0u);
    EXPECT_EQ(p.m_Stats[0].m_Backlog, 0);
    EXPECT_EQ(p.m_Stats[0].m_MaxBacklog, 0);
    EXPECT_EQ(p.GetLastBusy(), 0u);
    p.Init({0, 1});
    EXPECT_EQ(p.m_Stats[3].m_Period, 40000) << "no period from a zero rate";
}

TEST(MxProfileTest, FirstHundredFramesApartFromTheRest)
{
    FakeClock clock;
    MxProfile p;
    // Frame 101 takes 2101 us and frame 250 takes 2250, so a frame counted on the wrong side of
    // the limit shows in the counts and extremes.
    for (int i = 1; i <= 250; i++)
        Frame(p, clock, i <= 100 ? 1000 : 2000 + uint64_t(i));
    EXPECT_EQ(p.m_Stats[0].m_Count, 100u);
    EXPECT_EQ(p.m_Stats[2].m_Count, 100u);
    EXPECT_EQ(p.m_Stats[1].m_Count, 150u);
    EXPECT_EQ(p.m_Stats[3].m_Count, 150u);
    EXPECT_EQ(p.m_Stats[0].m_Total, 100000u);
    EXPECT_EQ(p.m_Stats[0].m_Max, 1000u);
    EXPECT_EQ(p.m_Stats[1].m_Min, 2101u);
    EXPECT_EQ(p.m_Stats[1].m_Max, 2250u);
    EXPECT_EQ(p.m_Stats[3].m_Total, p.m_Stats[1].m_Total) << "no idle: busy is elapsed";
    EXPECT_EQ(p.GetLastBusy(), 2250u);
    EXPECT_FALSE(p.m_HasIdle);
}

TEST(MxProfileTest, IdleIntervals)
{
    FakeClock clock;
    MxProfile p;
    // Closed intervals of 3 and 2 ms in 12 ms.
    p.BeginFrame();
    clock.Advance(1000);
    p.BeginIdle();
    clock.Advance(3000);
    p.BeginIdle();  // already idle: the interval keeps its start
    p.EndIdle();
    clock.Advance(4000);
    p.BeginIdle();
    clock.Advance(2000);
    p.EndIdle();
    p.EndIdle();  // not idle: nothing
    clock.Advance(2000);
    p.EndFrame();
    // 1000 + 3000 + 4000 + 2000 + 2000 = 12000 elapsed; less 3000 and 2000 idle leaves 7000 busy.
    EXPECT_EQ(p.m_Stats[0].m_Total, 12000u);
    EXPECT_EQ(p.m_Stats[2].m_Total, 7000u);
    EXPECT_EQ(p.GetLastBusy(), 7000u);
    EXPECT_TRUE(p.m_HasIdle);

    // An interval still open at the end counts as idle, but does not set the flag.
    MxProfile open;
    open.BeginFrame();
    clock.Advance(5000);
    open.BeginIdle();
    clock.Advance(4000);
    open.EndFrame();
    EXPECT_EQ(open.m_Stats[0].m_Total, 9000u);
    EXPECT_EQ(open.m_Stats[2].m_Total, 5000u);
    EXPECT_FALSE(open.m_HasIdle);
    EXPECT_FALSE(open.m_InIdle);

    open.BeginFrame();  // a new frame starts without the old idle time
    clock.Advance(1000);
    open.EndFrame();
    EXPECT_EQ(open.GetLastBusy(), 1000u);

    open.AddSample(3000);
    EXPECT_FALSE(open.m_HasIdle) << "a sample is all busy";
    EXPECT_EQ(open.m_Stats[2].m_Count, 3u);
}

TEST(MxProfileTest, Backlog)
{
    MxProfile p;
    const struct
    {
        uint64_t duration;
        // The old backlog plus the duration less 20002, but at least one period: 20000 + 25000 -
        // 20002 = 24998, while 22996 + 10000 - 20002 = 12994 is raised to 20000.
        int64_t backlog;
    } steps[] = {
        {20000, 20000},  // 0 + 20,000 - 20,002 is below one period
        {25000, 24998},
        {18000, 22996},
        {10000, 20000},
        {20002, 20000},  // 2 us over the period leaves it unchanged
        {20003, 20001},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.duration);
        p.AddSample(s.duration);
        EXPECT_EQ(p.m_Stats[0].m_Backlog, s.backlog);
        EXPECT_EQ(p.m_Stats[2].m_Backlog, s.backlog);
    }
    EXPECT_EQ(p.m_Stats[0].m_MaxBacklog, 24998);
    EXPECT_EQ(p.m_Stats[0].m_Min, 10000u);
    EXPECT_EQ(p.m_Stats[0].m_Max, 25000u);
}
