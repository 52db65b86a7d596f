/*
 * Checks fraction arithmetic, calendar conversion and clock stamps against expected values. Most
 * tests loop over tables from KvFractionCases.h, build operands with Make and judge results with
 * SameParts, which looks at numerator and denominator separately. The Modified Julian Date sweep
 * takes its reference from std::chrono instead, and the clock tests bracket a stamp between two
 * readings of the system clock. Failed conversions are checked as well: FromDateTime and
 * FromTimeOfDayRounded must leave the old value alone, while ToDateTime must zero its outputs.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "KvFraction.h"
#include "KvFractionCases.h"

using namespace Kvapi;
namespace C = KvFractionCases;

namespace {

KvFraction Make(const C::Frac& f)
{
    return KvFraction(f.n, f.d);
}

// Exact parts, not just the value: results must come back reduced.
::testing::AssertionResult SameParts(const KvFraction& got, const C::Frac& want)
{
    // Reads the two fields directly, so 2/4 fails where 1/2 is wanted although both have the same
    // value.
    if (got.m_num == want.n && got.m_den == want.d)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.m_num << "/" << got.m_den << ", want "
                                         << want.n << "/" << want.d;
}

KvFraction Now()
{
    // EXPECT is used because a fatal ASSERT needs a function returning void, and this one returns
    // the fraction.
    KvFraction f;
    EXPECT_EQ(f.FromTimeOfDay(), KVAPI_OK);
    return f;
}

} // namespace

TEST(KvFractionTest, ArithmeticAndComparisonMatchExactRationals)
{
    for (size_t i = 0; i < std::size(C::kArith); ++i) {
        const C::Arith& c = C::kArith[i];
        SCOPED_TRACE(::testing::Message() << "case " << i << ": " << c.a.n << "/" << c.a.d
                                          << " and " << c.b.n << "/" << c.b.d);
        const KvFraction a = Make(c.a);
        const KvFraction b = Make(c.b);
        EXPECT_TRUE(SameParts(a + b, c.sum));
        EXPECT_TRUE(SameParts(a - b, c.diff));
        EXPECT_TRUE(SameParts(a * b, c.prod));
        EXPECT_TRUE(SameParts(a / b, c.quot));
        EXPECT_TRUE(SameParts(a % b, c.rem));
        EXPECT_EQ(a < b, c.lt);
        EXPECT_EQ(a > b, c.gt);
        EXPECT_EQ(a == b, c.eq);

        // Each compound operator starts from a fresh copy of a, since the previous one has
        // overwritten x. The first four are judged by the value they return, %= by what it leaves
        // in x.
        KvFraction x = a;
        EXPECT_TRUE(SameParts(x += b, c.sum));
        x = a;
        EXPECT_TRUE(SameParts(x -= b, c.diff));
        x = a;
        EXPECT_TRUE(SameParts(x *= b, c.prod));
        x = a;
        EXPECT_TRUE(SameParts(x /= b, c.quot));
        x = a;
        x %= b;
        EXPECT_TRUE(SameParts(x, c.rem));
    }
}

TEST(KvFractionTest, NormalFormAndRounding)
{
    for (const C::Unary& c : C::kUnary) {
        SCOPED_TRACE(::testing::Message() << c.v.n << "/" << c.v.d);
        const KvFraction v = Make(c.v);
        EXPECT_TRUE(SameParts(v.Normalized(), c.normal));
        EXPECT_EQ(v.Round(), c.round);
    }
    // -3/4 and 1/8 are sums of powers of two, so both have exact binary forms and the conversion
    // has nothing to round.
    EXPECT_DOUBLE_EQ(KvFraction(-3, 4).ToDouble(), -0.75);
    EXPECT_FLOAT_EQ(KvFraction(1, 8).ToFloat(), 0.125f);
}

TEST(KvFractionTest, LimitPrecision)
{
    for (const C::Limit& c : C::kLimit) {
        SCOPED_TRACE(::testing::Message() << c.v.n << "/" << c.v.d << " to " << c.bits << " bits");
        // v is not const because LimitPrecision works in place; its return value says whether the
        // fraction had to change, and both are checked.
        KvFraction v = Make(c.v);
        EXPECT_EQ(v.LimitPrecision(c.bits), c.changed);
        EXPECT_TRUE(SameParts(v, c.result));
    }
}

TEST(KvFractionTest, FromDateTimeMatchesCalendar)
{
    for (const C::DateTime& c : C::kFromDateTime) {
        SCOPED_TRACE(::testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":"
                                          << c.mi << ":" << c.s << "." << c.ms);
        KvFraction v;
        // A failure here leaves the whole test, since the checks below would judge a value that
        // was never set.
        ASSERT_EQ(v.FromDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), KVAPI_OK);
        EXPECT_TRUE(SameParts(v, c.seconds));

        int y, mo, d, h, mi, s, ms;
        ASSERT_EQ(v.ToDateTime(y, mo, d, h, mi, s, ms), KVAPI_OK);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments. Comparing arrays checks all seven fields at once.
        EXPECT_EQ((std::array{y, mo, d, h, mi, s, ms}),
                  (std::array{c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}));
    }
}

TEST(KvFractionTest, FromDateTimeRejectsOutOfRangeAndKeepsValue)
{
    // The first row is one millisecond before the epoch. 2100 is no leap year, so 1 March directly
    // follows 28 February and is the first day refused. The other rows break a single field,
    // mostly by one step past its limit; second 60 is refused, so leap seconds cannot be entered.
    const struct { int y, mo, d, h, mi, s, ms; } bad[] = {
        {1969, 12, 31, 23, 59, 59, 999},  // before 1970
        {2100, 3, 1, 0, 0, 0, 0},         // after 2100-02-28
        {1899, 1, 1, 0, 0, 0, 0}, {2101, 1, 1, 0, 0, 0, 0},
        {2000, 0, 1, 0, 0, 0, 0}, {2000, 13, 1, 0, 0, 0, 0},
        {2000, 1, 0, 0, 0, 0, 0}, {2000, 1, 32, 0, 0, 0, 0},
        {2000, 1, 1, 24, 0, 0, 0}, {2000, 1, 1, -1, 0, 0, 0},
        {2000, 1, 1, 0, 60, 0, 0}, {2000, 1, 1, 0, 0, 60, 0},
        {2000, 1, 1, 0, 0, 0, 1000}, {2000, 1, 1, 0, 0, 0, -1},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(::testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":"
                                          << c.mi << ":" << c.s << "." << c.ms);
        // 7/3 is already in lowest terms, so any write by the failing call shows up in the parts.
        KvFraction v(7, 3);
        EXPECT_EQ(v.FromDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), KVAPI_E_INVALID_ARG);
        EXPECT_TRUE(SameParts(v, {7, 3}));
    }
}

TEST(KvFractionTest, ToDateTimeMatchesCalendarBeforeAndAfter1970)
{
    for (const C::ToDate& c : C::kToDateTime) {
        SCOPED_TRACE(::testing::Message() << c.seconds.n << "/" << c.seconds.d);
        int y, mo, d, h, mi, s, ms;
        ASSERT_EQ(Make(c.seconds).ToDateTime(y, mo, d, h, mi, s, ms), KVAPI_OK);
        EXPECT_EQ((std::array{y, mo, d, h, mi, s, ms}),
                  (std::array{c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}));
    }
}

TEST(KvFractionTest, ToDateTimeRefusesInvalidAndUnreachableValues)
{
    // Two values have a zero denominator. The other two are whole seconds some 292 billion years
    // away from 1970, a year that does not fit in an int.
    const KvFraction values[] = {
        {1, 0}, {0, 0}, {std::numeric_limits<int64_t>::max(), 1}, {INT64_MIN, 1}};
    for (const KvFraction& v : values) {
        SCOPED_TRACE(::testing::Message() << v.m_num << "/" << v.m_den);
        // Starting from 9 shows that the refusal itself writes the zeros, so a caller that ignores
        // the result gets zeros and not stale fields.
        int y = 9, mo = 9, d = 9, h = 9, mi = 9, s = 9, ms = 9;
        EXPECT_EQ(v.ToDateTime(y, mo, d, h, mi, s, ms), KVAPI_E_INVALID_ARG);
        EXPECT_EQ((std::array{y, mo, d, h, mi, s, ms}), (std::array{0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(KvFractionTest, ModifiedJulianDate)
{
    for (const C::Mjd& c : C::kMjd) {
        SCOPED_TRACE(::testing::Message() << c.y << "-" << c.mo << "-" << c.d);
        int64_t stored = 0;
        // The day number comes back twice, as return value and through the last argument, and the
        // two must agree.
        EXPECT_EQ(DateToMjd(c.y, c.mo, c.d, stored), c.mjd);
        EXPECT_EQ(stored, c.mjd);
        int y, mo, d;
        MjdToDate(c.mjd, y, mo, d);
        EXPECT_EQ((std::array{y, mo, d}), (std::array{c.y, c.mo, c.d}));
    }
}

TEST(KvFractionTest, ModifiedJulianDateAgreesWithCivilCalendarOverWholeRange)
{
    using namespace std::chrono;
    int mismatches = 0;
    for (int64_t mjd = 15079; mjd <= 88127; ++mjd) {  // 1900-03-01 to 2100-02-28
        // MJD 40587 is 1970-01-01, day zero of sys_days, so 40588 becomes 2 January 1970.
        const year_month_day ymd{sys_days{days{mjd - 40587}}};
        const int wy = int(ymd.year());
        const int wm = int(unsigned(ymd.month()));
        const int wd = int(unsigned(ymd.day()));
        int y, m, d;
        MjdToDate(mjd, y, m, d);
        int64_t back;
        DateToMjd(wy, wm, wd, back);
        // The counter moves on a mismatch alone, because && skips the increment otherwise. The
        // first five are printed and the rest just counted, which keeps a systematic error from
        // printing up to 73049 messages.
        if ((y != wy || m != wm || d != wd || back != mjd) && ++mismatches <= 5)
            ADD_FAILURE() << "MJD " << mjd << ": got " << y << "-" << m << "-" << d << " and back "
                          << back << ", want " << wy << "-" << wm << "-" << wd;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(KvFractionTest, RatioComparisonOf32BitPairs)
{
    // The expected results agree with cross products, a.first * b.second against b.first *
    // a.second, taken in more than 32 bits. 5/0 equals 1/0 because both products are 0. The last
    // row gives 2147483648 against 2147483647, which 32-bit arithmetic could not tell apart
    // reliably.
    const struct {
        std::pair<int32_t, int32_t> a, b;
        bool equal;
    } cases[] = {
        {{1, 2}, {2, 4}, true},     {{-1, 2}, {1, -2}, true},   {{1, 2}, {1, 3}, false},
        {{5, 0}, {1, 0}, true},     {{1, 0}, {0, 1}, false},    {{0, 1}, {0, -9}, true},
        {{INT32_MIN, INT32_MIN}, {1, 1}, true}, {{INT32_MIN, 1}, {INT32_MAX, -1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a.first << "/" << c.a.second << " vs " << c.b.first
                                          << "/" << c.b.second);
        EXPECT_EQ(RatioEquals32(c.a, c.b), c.equal);
        EXPECT_EQ(RatioDiffers32(c.a, c.b), !c.equal);
    }
    // Passes one object as both arguments: even with a zero denominator a ratio equals itself,
    // unlike a floating-point NaN.
    const std::pair<int32_t, int32_t> self{3, 0};
    EXPECT_TRUE(RatioEquals32(self, self));
}

TEST(KvFractionTest, TimeOfDayIsTheWallClockInMicroseconds)
{
    using namespace std::chrono;
    // Rounding down keeps order, so a microsecond stamp taken between the two readings cannot fall
    // outside them unless the clock is set back meanwhile.
    const auto before = floor<microseconds>(system_clock::now().time_since_epoch()).count();
    const KvFraction now = Now();
    const auto after = floor<microseconds>(system_clock::now().time_since_epoch()).count();
    // Reduction may shrink the denominator but must leave a divisor of a million: 250000
    // microseconds become 1/4, and 1000000 % 4 is 0.
    EXPECT_EQ(1000000 % now.m_den, 0);
    EXPECT_FALSE(now < KvFraction(before, 1000000));
    EXPECT_FALSE(now > KvFraction(after, 1000000));
}

TEST(KvFractionTest, TimeOfDayRoundedPicksNearestSecond)
{
    // Covers both ends and the middle of the accepted range. Asked for 250000000 ns at 10.9 s, the
    // nearest stamp is 11.25, not 10.25. The last value, a full second, is accepted and gives a
    // whole-second stamp.
    for (uint32_t ns : {0u, 1u, 250000000u, 499999999u, 500000000u, 999999999u, 1000000000u}) {
        SCOPED_TRACE(ns);
        const KvFraction before = Now();
        KvFraction v;
        ASSERT_EQ(v.FromTimeOfDayRounded(ns), KVAPI_OK);
        const KvFraction after = Now();
        // The fraction of the second is the one asked for...
        EXPECT_TRUE(v % KvFraction(1) == KvFraction(ns % 1000000000u, 1000000000))
            << v.m_num << "/" << v.m_den;
        // ...and the stamp lies within half a second of the clock when it was read.
        const KvFraction half(1, 2);
        EXPECT_FALSE(v < before - half) << v.m_num << "/" << v.m_den;
        EXPECT_FALSE(v > after + half) << v.m_num << "/" << v.m_den;
    }

    // One nanosecond above the largest accepted argument; the old value must survive the refusal.
    KvFraction kept(5, 1);
    EXPECT_EQ(kept.FromTimeOfDayRounded(1000000001u), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(SameParts(kept, {5, 1}));
}

TEST(KvFractionTest, TimeOfDayRoundedJustAfterASecondGoesBack)
{
    // Wait until the clock is just past a whole second, where 999999999 ns is nearer
    // to the end of the previous second than to the end of this one.
    KvFraction now = Now();
    // Polls every 5 ms for a window of 50 ms, so a pass is hard to miss and the wait normally
    // stays within about a second.
    while (!((now % KvFraction(1)) < KvFraction(1, 20))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = Now();
    }
    // Taking off the remainder leaves a whole number, so Round has nothing to round here.
    const int64_t second = (now - now % KvFraction(1)).Round();
    KvFraction v;
    // This must run within the first half of the second found above. At 20 ms past it, the
    // previous second's end is about 0.02 s away and this one's about 0.98 s.
    ASSERT_EQ(v.FromTimeOfDayRounded(999999999u), KVAPI_OK);
    // For second 100 the numerator is 99999999999. It ends in 9, so it shares no factor with the
    // power of ten below it and reduction leaves the parts as written.
    EXPECT_TRUE(SameParts(v, {(second - 1) * 1000000000 + 999999999, 1000000000}));
}
