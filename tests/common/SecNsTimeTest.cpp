/*
 * Checks a time held as 32-bit seconds plus nanoseconds, with the nanoseconds kept below one
 * second. Adding, subtracting and setting from a nanosecond count clamp at zero and at 4294967295
 * s 999999999 ns instead of wrapping. Differences are signed and need no clamping. Time builds a
 * value through Set, and Is compares both fields and prints them on failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "Common/SecNsTime.h"

using namespace Kvapi;

namespace {
SecNsTime Time(uint32_t s, uint32_t ns)
{
    SecNsTime t;
    t.Set(s, ns);
    return t;
}

::testing::AssertionResult Is(const SecNsTime& t, uint32_t s, uint32_t ns)
{
    if (t.m_seconds == s && t.m_nanoseconds == ns)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << t.m_seconds << " s " << t.m_nanoseconds << " ns";
}
} // namespace

TEST(SecNsTimeTest, SaturatingAddAndSubtract)
{
    const uint32_t maxS = 4294967295u;
    // Each row gives a start, a signed count to add and the clamped result. The first takes 1.5 s
    // from 1 s and stops at 0; the sixth passes the top by 4 ns and stops there.
    const struct { uint32_t s, ns; int64_t add; uint32_t wantS, wantNs; } cases[] = {
        {1, 0, -1500000000, 0, 0},                 // never below zero
        {1, 0, -500000000, 0, 500000000},
        {0, 999999999, 1, 1, 0},                   // carry into the seconds
        {2, 0, -1, 1, 999999999},                  // borrow from the seconds
        {maxS, 999999999, 1, maxS, 999999999},     // never above the largest value
        {maxS, 999999998, 5, maxS, 999999999},
        {0, 0, INT64_MAX, maxS, 999999999},
        {0, 5, INT64_MIN, 0, 0},                   // the most negative count
        {5, 0, 0, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.s << " s " << c.ns << " ns + " << c.add);
        const SecNsTime t = Time(c.s, c.ns);
        EXPECT_TRUE(Is(t.AddNs(c.add), c.wantS, c.wantNs));
        SecNsTime inPlace = t;
        inPlace += c.add;
        EXPECT_TRUE(Is(inPlace, c.wantS, c.wantNs));
        // The negation of INT64_MIN does not fit in an int64_t, so this row is left out here and
        // SubNs gets that value directly after the loop.
        if (c.add != INT64_MIN) {  // subtracting -n must equal adding n
            EXPECT_TRUE(Is(t.SubNs(-c.add), c.wantS, c.wantNs));
            inPlace = t;
            inPlace -= -c.add;
            EXPECT_TRUE(Is(inPlace, c.wantS, c.wantNs));
        }
    }
    // Subtracting INT64_MIN means adding 2^63 ns, about 9.2e18, more than twice the largest time,
    // so the result stops at the top.
    EXPECT_TRUE(Is(Time(0, 0).SubNs(INT64_MIN), maxS, 999999999));
    EXPECT_TRUE(Is(Time(3, 0) + 250, 3, 250));
    EXPECT_TRUE(Is(Time(3, 0) - 250, 2, 999999750));
    // A negative int must keep its sign when widened: 3000000000 - 2147483648 = 852516352.
    EXPECT_TRUE(Is(Time(3, 0) + INT32_MIN, 0, 852516352));
}

TEST(SecNsTimeTest, NanosecondCountsSplitAndClamp)
{
    const struct { int64_t ns; uint32_t s, n; } cases[] = {
        {0, 0, 0},
        {1999999999, 1, 999999999},
        {4294967295999999999LL, 4294967295u, 999999999},
        {4294967296000000000LL, 4294967295u, 999999999},  // beyond the seconds field
        {INT64_MAX, 4294967295u, 999999999},
        {-1, 0, 0},                                        // not a time of day
        {INT64_MIN, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        SecNsTime t;
        t.SetNs(c.ns);
        EXPECT_TRUE(Is(t, c.s, c.n));
        SecNsTime f;
        // FromNs returns the object it was called on, so calls can be chained.
        EXPECT_EQ(&f.FromNs(c.ns), &f);
        EXPECT_TRUE(Is(f, c.s, c.n));
        // Negative counts are skipped, since -1 cast to unsigned would become a huge count and
        // clamp to the top instead of zero.
        if (c.ns >= 0) {
            SecNsTime u;
            u.SetNsUnsigned(static_cast<uint64_t>(c.ns));
            EXPECT_TRUE(Is(u, c.s, c.n));
            // Converting back gives the clamped count, which for the rows beyond the range is
            // kMaxNs and not the input.
            EXPECT_EQ(t.ToNs(), std::min<uint64_t>(c.ns, SecNsTime::kMaxNs));
        }
    }
    SecNsTime u;
    // A count above INT64_MAX can reach the class through the unsigned setter alone.
    u.SetNsUnsigned(UINT64_MAX);
    EXPECT_TRUE(Is(u, 4294967295u, 999999999));
}

TEST(SecNsTimeTest, DifferenceIsSigned)
{
    EXPECT_EQ(Time(1, 0).DiffNs(Time(2, 0)), -1000000000);
    // 2000000005 - 1000000010 = 999999995: the nanosecond parts alone would give -5, so the
    // seconds must lend.
    EXPECT_EQ(Time(2, 5).DiffNs(Time(1, 10)), 999999995);
    // The widest gap, about 4.3e18 ns, still fits in an int64_t, in both directions.
    EXPECT_EQ(Time(4294967295u, 999999999).DiffNs(Time(0, 0)), 4294967295999999999LL);
    EXPECT_EQ(Time(0, 0).DiffNs(Time(4294967295u, 999999999)), -4294967295999999999LL);
}
