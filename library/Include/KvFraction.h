// Exact rational numbers for rates, clock ratios and time stamps, and the
// Modified Julian Date conversions.
#pragma once

#include <cstdint>
#include <utility>

#include "KvapiResult.h"

namespace Kvapi {

/// A 64-bit numerator over a 64-bit denominator.
///
/// Every operation returns its result reduced with a positive denominator (0 is 0/1).
/// A denominator of 0 marks an invalid value; operations that meet one return 1/0.
/// Intermediate products are exact (128 bits); a result that does not fit 64 bits
/// after reduction is also returned as 1/0 rather than wrapped.
class KvFraction
{
public:
    KvFraction() = default;
    /// n/1.
    KvFraction(int64_t n) : m_num(n) {}
    /// Kept as given; Normalized() reduces it.
    KvFraction(int64_t num, int64_t den) : m_num(num), m_den(den) {}
    KvFraction(const KvFraction&) = default;
    KvFraction& operator=(const KvFraction&) = default;
    virtual ~KvFraction();

    /// Reduced copy with a positive denominator; a zero denominator gives 1/0.
    KvFraction Normalized() const;
    double ToDouble() const;
    float ToFloat() const;

    /// Compare by value. An invalid value is equal only to another invalid value
    /// and neither smaller nor larger than anything.
    bool operator<(const KvFraction& other) const;
    bool operator>(const KvFraction& other) const;
    bool operator==(const KvFraction& other) const;

    KvFraction operator+(const KvFraction& other) const;
    KvFraction operator-(const KvFraction& other) const;
    KvFraction operator*(const KvFraction& other) const;
    /// Division by zero gives 1/0.
    KvFraction operator/(const KvFraction& other) const;
    /// Remainder in [0, |other|) for any non-zero divisor; a zero divisor gives 1/0.
    KvFraction operator%(const KvFraction& other) const;
    KvFraction& operator+=(const KvFraction& other);
    KvFraction& operator-=(const KvFraction& other);
    KvFraction& operator*=(const KvFraction& other);
    KvFraction& operator/=(const KvFraction& other);
    KvFraction& operator%=(const KvFraction& other);

    /// Approximates the value with numerator and denominator of about `bits` bits
    /// (1 to 62). A value whose integer part needs more bits saturates to
    /// (2^bits - 1) / +-1. Returns true when the value was changed beyond reduction.
    bool LimitPrecision(int bits);
    /// Nearest integer, halves away from zero; 0 for an invalid value.
    int64_t Round() const;

    /// The wall clock in seconds since 1970-01-01 UTC, to the microsecond.
    KVAPI_RESULT FromTimeOfDay();
    /// The wall-clock second nearest to now, plus `ns` (0 to 1000000000) nanoseconds.
    KVAPI_RESULT FromTimeOfDayRounded(uint32_t ns);
    /// Seconds since 1970-01-01 for a UTC date from 1970-01-01 to 2100-02-28.
    KVAPI_RESULT FromDateTime(int year, int month, int day, int hour, int minute, int second,
                              int millisecond);
    /// The UTC date and time of this value in seconds since 1970-01-01. An invalid
    /// value, or one too far from 1970 for the day count, gives KVAPI_E_INVALID_ARG
    /// and all outputs 0.
    KVAPI_RESULT ToDateTime(int& year, int& month, int& day, int& hour, int& minute, int& second,
                            int& millisecond) const;

    int64_t m_num = 0;
    int64_t m_den = 1;
};

/// Equal ratios of 32-bit pairs (numerator, denominator); zero denominators compare
/// equal to each other only.
bool RatioEquals32(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b);
bool RatioDiffers32(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b);

/// Modified Julian Date of a calendar date (valid from 1900-03-01 to 2100-02-28);
/// also stored in `mjd`.
int64_t DateToMjd(int year, int month, int day, int64_t& mjd);
/// Calendar date of a Modified Julian Date (valid from 15079 to 88127).
void MjdToDate(int64_t mjd, int& year, int& month, int& day);

} // namespace Kvapi
