/*
 * Exact rational arithmetic over 64-bit parts, with conversions between fractions of a second,
 * calendar dates and Modified Julian Day numbers. The arithmetic operators form numerator and
 * denominator in 128 bits and pass them to Reduce, which cancels common factors, makes the
 * denominator positive and narrows back to 64 bits. A zero denominator marks an invalid value:
 * arithmetic on one yields 1/0, and so does a result that does not fit. Comparisons cross-multiply
 * instead, so they accept unreduced operands and negative denominators. The time functions hold
 * seconds since 1970-01-01 as a fraction and go through the day-number helpers at the end.
 */
#include "KvFraction.h"

#include <chrono>
#include <limits>
#include <numeric>

#include "Common/XpInt128.h"

namespace Kvapi {

namespace {

// Products of two 64-bit parts need 127 bits; every intermediate stays below 2^127
// in magnitude, so it is exact in a signed 128-bit integer.
using Wide = XpInt128;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A function, not a constant: other start-up code may do arithmetic before this
// file's statics are built.
KvFraction Invalid()
{
    return KvFraction(1, 0);
}

// Taken in 128 bits because the magnitude of the smallest int64_t, 2^63, has no int64_t form.
Wide Magnitude(Wide v)
{
    return v < 0 ? -v : v;
}

// Of magnitudes.
Wide Gcd(Wide a, Wide b)
{
    const Wide narrow(std::numeric_limits<int64_t>::max());
    if (a <= narrow && b <= narrow)  // the usual case, without 128-bit division
        return std::gcd(static_cast<int64_t>(a), static_cast<int64_t>(b));
    // Euclid's algorithm, reached when a part exceeds int64_t: (12, 18) would go to (18, 12), (12,
    // 6), (6, 0) and give 6. Two zeros would give 0, so callers that divide by the result need a
    // nonzero argument.
    while (b != 0) {
        const Wide t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reduced n/d with a positive denominator, narrowed to 64-bit parts; 1/0 when d is 0
// or the reduced value does not fit.
KvFraction Reduce(Wide n, Wide d)
{
    // Tested before the numerator, so 0/0 becomes the invalid 1/0 and not zero.
    if (d == 0)
        return Invalid();
    if (n == 0)
        return KvFraction(0, 1);
    // The sign is set aside while the magnitudes are reduced: 6/-4 is negative with parts 6 and 4,
    // the divisor is 2, and the result is -3/2.
    const bool negative = (n < 0) != (d < 0);
    Wide num = Magnitude(n);
    Wide den = Magnitude(d);
    const Wide g = Gcd(num, den);
    num = num / g;
    den = den / g;
    // int64_t reaches one further below zero than above, so a negative numerator may have
    // magnitude 2^63.
    const Wide numLimit = negative ? Wide(kInt64Max) + 1 : Wide(kInt64Max);
    if (den > Wide(kInt64Max) || num > numLimit)
        return Invalid();
    return KvFraction(static_cast<int64_t>(negative ? -num : num), static_cast<int64_t>(den));
}

// x = a/b and y = c/d over the least common denominator: x = X/L, y = Y/L.
struct CommonDenominator
{
    Wide x, y, l;
};

// For 1/6 and 1/4 the divisor is 2, giving x = 2, y = 3 and l = 12. Denominator signs are kept, so
// l can be negative; callers that need a positive l must flip all three numbers. Both denominators
// must be nonzero.
CommonDenominator OverCommon(const KvFraction& p, const KvFraction& q)
{
    const Wide g = Gcd(Magnitude(p.m_den), Magnitude(q.m_den));
    const Wide dg = q.m_den / g;
    const Wide bg = p.m_den / g;
    return {p.m_num * dg, q.m_num * bg, p.m_den * dg};
}

// n/d with d made positive; d must not be 0.
void PositiveDen(const KvFraction& f, Wide& n, Wide& d)
{
    n = f.m_num;
    d = f.m_den;
    if (d < 0) {
        n = -n;
        d = -d;
    }
}

// Largest integer not above n/d, for d > 0.
Wide FloorDiv(Wide n, Wide d)
{
    Wide q = n / d;
    // Division truncates towards zero, so a negative inexact quotient is one too high: -7/2 gives
    // -3 with a remainder and is lowered to -4.
    if (n % d != 0 && n < 0)
        --q;
    return q;
}

int BitLength(uint64_t v)
{
    // Zero is handled apart because __builtin_clzll is undefined for it. For 5 there are 61
    // leading zeros, so the length is 3.
    return v == 0 ? 0 : 64 - __builtin_clzll(v);
}

uint64_t Abs64(int64_t v)
{
    // Subtracting in unsigned arithmetic gives 2^63 for the smallest int64_t, where a signed
    // negation would overflow.
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Sign of a comparison of two valid values: -1, 0 or 1.
int Compare(const KvFraction& p, const KvFraction& q)
{
    // Cross-multiplying keeps the order only when both denominators are positive, hence the sign
    // change first. For 1/3 and 1/2 it compares 1*2 with 1*3 and answers -1.
    Wide a, b, c, d;
    PositiveDen(p, a, b);
    PositiveDen(q, c, d);
    const Wide lhs = a * d;
    const Wide rhs = c * b;
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

} // namespace

KvFraction::~KvFraction() = default;

KvFraction KvFraction::Normalized() const
{
    return Reduce(m_num, m_den);
}

// Each part is rounded to double before the division. A zero denominator is not intercepted, so
// callers that must not see an infinity or NaN check validity first.
double KvFraction::ToDouble() const
{
    return static_cast<double>(m_num) / static_cast<double>(m_den);
}

float KvFraction::ToFloat() const
{
    return static_cast<float>(m_num) / static_cast<float>(m_den);
}

// An invalid value is neither less nor greater than anything, itself included.
bool KvFraction::operator<(const KvFraction& other) const
{
    return m_den != 0 && other.m_den != 0 && Compare(*this, other) < 0;
}

bool KvFraction::operator>(const KvFraction& other) const
{
    return m_den != 0 && other.m_den != 0 && Compare(*this, other) > 0;
}

bool KvFraction::operator==(const KvFraction& other) const
{
    // Two invalid values are equal whatever their numerators; an invalid and a valid one never
    // are.
    if (m_den == 0 || other.m_den == 0)
        return m_den == other.m_den;
    return Compare(*this, other) == 0;
}

KvFraction KvFraction::operator+(const KvFraction& other) const
{
    if (m_den == 0 || other.m_den == 0)
        return Invalid();
    const CommonDenominator c = OverCommon(*this, other);
    return Reduce(c.x + c.y, c.l);
}

KvFraction KvFraction::operator-(const KvFraction& other) const
{
    if (m_den == 0 || other.m_den == 0)
        return Invalid();
    const CommonDenominator c = OverCommon(*this, other);
    return Reduce(c.x - c.y, c.l);
}

KvFraction KvFraction::operator*(const KvFraction& other) const
{
    if (m_den == 0 || other.m_den == 0)
        return Invalid();
    return Reduce(Wide(m_num) * other.m_num, Wide(m_den) * other.m_den);
}

KvFraction KvFraction::operator/(const KvFraction& other) const
{
    if (m_den == 0 || other.m_den == 0)
        return Invalid();
    // Dividing by a zero value makes this denominator 0, which Reduce turns into 1/0.
    return Reduce(Wide(m_num) * other.m_den, Wide(m_den) * other.m_num);
}

// The remainder lies in [0, |other|) whatever the signs. For -1/2 % 1/3 the common form is -3/6
// and 2/6; -3 % 2 is -1, raised by 2 to 1, so the result is 1/6.
KvFraction KvFraction::operator%(const KvFraction& other) const
{
    if (m_den == 0 || other.m_den == 0 || other.m_num == 0)
        return Invalid();
    CommonDenominator c = OverCommon(*this, other);
    if (c.l < 0) {
        c.x = -c.x;
        c.y = -c.y;
        c.l = -c.l;
    }
    // Both operands now share the positive denominator l, so the remainder of the
    // numerators over l is the remainder of the values.
    const Wide m = c.y < 0 ? -c.y : c.y;
    Wide r = c.x % m;
    if (r < 0)
        r += m;
    return Reduce(r, c.l);
}

KvFraction& KvFraction::operator+=(const KvFraction& other)
{
    return *this = *this + other;
}

KvFraction& KvFraction::operator-=(const KvFraction& other)
{
    return *this = *this - other;
}

KvFraction& KvFraction::operator*=(const KvFraction& other)
{
    return *this = *this * other;
}

KvFraction& KvFraction::operator/=(const KvFraction& other)
{
    return *this = *this / other;
}

KvFraction& KvFraction::operator%=(const KvFraction& other)
{
    return *this = *this % other;
}

// Coarsens the fraction towards parts of the given bit width, trading accuracy for size. The value
// is normalized even when the call returns false; true means it went through a coarsening step or
// was clamped. The upper bound of 62 keeps 1 << bits inside int64_t.
bool KvFraction::LimitPrecision(int bits)
{
    *this = Normalized();
    if (bits < 1 || bits > 62)
        return false;
    const int64_t limit = int64_t(1) << bits;
    bool changed = false;

    // An invalid value (1/0) passes both tests below unchanged.
    if (m_den >= limit) {
        // k exceeds m_den / limit, so the divided denominator falls below limit. With 4 bits,
        // 33/100 has k = 7 and becomes 4/14, then 2/7.
        const int64_t k = m_den / limit + 1;
        const int64_t den = m_den / k;
        if (den == 0) {
            *this = Invalid();
            return true;
        }
        *this = Reduce(m_num / k, den);
        changed = true;
    }
    if (Abs64(m_num) < static_cast<uint64_t>(limit))
        return changed;

    // Splits off the integer part; r carries the sign of the numerator, so adding it back moves
    // away from zero on either side. With 8 bits, 1057/100 gives z = 10 (4 bits) and r = 57; w =
    // 100 >> 4 = 6, den = 16, and the result is (160 + 9)/16 = 169/16.
    const int64_t z = m_num / m_den;  // m_den > 0 here
    const int64_t r = m_num % m_den;
    const int zBits = BitLength(Abs64(z));
    // An integer part that is too wide is clamped: with 4 bits, 100 becomes 15/1 and -100 becomes
    // 15/-1, the sign sitting in the denominator. This exit also keeps the shift count below from
    // going negative.
    if (z != 0 && zBits > bits) {
        m_num = limit - 1;
        m_den = z < 0 ? -1 : 1;
        return true;
    }
    // Keep the integer part and as many bits of the fraction as are left.
    const int64_t w = m_den >> (bits - zBits);
    if (w == 0) {  // cannot happen while |numerator| >= 2^bits; guards the division
        *this = Invalid();
        return true;
    }
    const int64_t den = m_den / w;
    *this = Reduce(Wide(z) * den + r / w, den);
    return true;
}

// Rounds to nearest with halves away from zero: -5/2 computes (5 + 1)/2 = 3 and returns -3.
// Invalid values give 0, and a positive result of 2^63 is held at the int64_t maximum.
int64_t KvFraction::Round() const
{
    if (m_num == 0 || m_den == 0)
        return 0;
    const Wide den = Magnitude(m_den);
    const Wide q = (Magnitude(m_num) + den / 2) / den;
    if ((m_num < 0) != (m_den < 0))
        return static_cast<int64_t>(-q);  // q <= 2^63
    return q > Wide(kInt64Max) ? kInt64Max : static_cast<int64_t>(q);
}

KVAPI_RESULT KvFraction::FromTimeOfDay()
{
    using namespace std::chrono;
    const int64_t us =
        floor<microseconds>(system_clock::now().time_since_epoch()).count();
    *this = Reduce(us, 1000000);
    return KVAPI_OK;
}

// Finds the moment nearest to now whose sub-second part is ns. At 100.9 s with ns = 100000000 the
// gap is 0.8 s, so the second moves up and the result is 101.1 s. A gap of exactly half a second
// picks the earlier moment.
KVAPI_RESULT KvFraction::FromTimeOfDayRounded(uint32_t ns)
{
    if (ns > 1000000000u)
        return KVAPI_E_INVALID_ARG;
    KvFraction now;
    now.FromTimeOfDay();
    Wide n, d;
    PositiveDen(now, n, d);
    Wide second = FloorDiv(n, d);
    const int64_t h = ((now - KvFraction(static_cast<int64_t>(second))) * 1000000000).Round();
    if (ns < h && h - ns > 500000000)
        ++second;
    else if (ns >= h && ns - h > 499999999)
        --second;
    *this = Reduce(second * 1000000000 + ns, 1000000000);
    return KVAPI_OK;
}

KVAPI_RESULT KvFraction::FromDateTime(int year, int month, int day, int hour, int minute,
                                      int second, int millisecond)
{
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31
        || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59
        || millisecond < 0 || millisecond > 999)
        return KVAPI_E_INVALID_ARG;
    int64_t mjd;
    // Days on the scale of DateToMjd without its 14956 offset, where 1970-01-01 is 25631. The
    // upper limit stops before March 2100, since the 365.25-day year would count a leap day that
    // 2100 lacks.
    const int64_t days = DateToMjd(year, month, day, mjd) - 14956;
    if (days < 25631 || days > 73171)  // 1970-01-01 to 2100-02-28
        return KVAPI_E_INVALID_ARG;
    const int64_t seconds = (days - 25631) * 86400 + hour * 3600 + minute * 60 + second;
    *this = Reduce(Wide(seconds) * 1000 + millisecond, 1000);
    return KVAPI_OK;
}

KVAPI_RESULT KvFraction::ToDateTime(int& year, int& month, int& day, int& hour, int& minute,
                                    int& second, int& millisecond) const
{
    // Cleared first, so a failed call leaves zeros in all outputs.
    year = month = day = hour = minute = second = millisecond = 0;
    if (m_den == 0)
        return KVAPI_E_INVALID_ARG;
    Wide n, d;
    PositiveDen(*this, n, d);
    // Flooring keeps the fraction and the second of the day non-negative before 1970: -1/2 has
    // whole = -1, fraction 1 of 2 and ofDay = 86399, which reads 1969-12-31 23:59:59.500.
    const Wide whole = FloorDiv(n, d);
    const Wide fraction = n - whole * d;  // [0, d)
    const Wide ofDay = whole - FloorDiv(whole, 86400) * 86400;
    const Wide mjd = FloorDiv(whole, 86400) + 40587;
    // The int32_t bound on the day number also keeps the year within int.
    if (mjd < std::numeric_limits<int32_t>::min() || mjd > std::numeric_limits<int32_t>::max())
        return KVAPI_E_INVALID_ARG;
    MjdToDate(static_cast<int64_t>(mjd), year, month, day);
    hour = static_cast<int>(static_cast<int64_t>(ofDay / 3600));
    minute = static_cast<int>(static_cast<int64_t>(ofDay % 3600 / 60));
    second = static_cast<int>(static_cast<int64_t>(ofDay % 60));
    millisecond = static_cast<int>(static_cast<int64_t>(fraction * 1000 / d));
    return KVAPI_OK;
}

bool RatioEquals32(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b)
{
    if (&a == &b)
        return true;
    return KvFraction(a.first, a.second).Normalized() == KvFraction(b.first, b.second).Normalized();
}

bool RatioDiffers32(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b)
{
    return !RatioEquals32(a, b);
}

int64_t DateToMjd(int year, int month, int day, int64_t& mjd)
{
    // January and February count as months 13 and 14 of the previous year, which puts the leap day
    // at the end of the counted year. For 1970-01-01: 14956 + 1 + 25202 + 428 = 40587.
    const int l = (month == 1 || month == 2) ? 1 : 0;
    // Extended precision, so that no product near a whole number rounds across it.
    mjd = 14956 + int64_t(day)
        + static_cast<int64_t>((static_cast<long double>(year) - 1900 - l) * 365.25L)
        + static_cast<int64_t>((static_cast<long double>(month) + 1 + 12 * l) * 30.6001L);
    return mjd;
}

void MjdToDate(int64_t mjd, int& year, int& month, int& day)
{
    const long double m = static_cast<long double>(mjd);
    // Undoes DateToMjd. For 40587: y = 69, yDays = 25202, mo = 14, day = 15385 - 14956 - 428 = 1;
    // since mo is 14, k = 1 gives year 1970 and month 1.
    const int64_t y = static_cast<int64_t>((m - 15078.2L) / 365.25L);
    const int64_t yDays = static_cast<int64_t>(static_cast<long double>(y) * 365.25L);
    const int64_t mo = static_cast<int64_t>((m - 14956.1L - static_cast<long double>(yDays)) / 30.6001L);
    // mjd - yDays first: it is small for any mjd, so nothing overflows.
    day = static_cast<int>((mjd - yDays) - 14956 - static_cast<int64_t>(static_cast<long double>(mo) * 30.6001L));
    const int k = (mo == 14 || mo == 15) ? 1 : 0;
    year = static_cast<int>(1900 + y + k);
    month = static_cast<int>(mo - 1 - 12 * k);
}

} // namespace Kvapi
