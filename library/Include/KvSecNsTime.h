// A time of day in whole seconds and nanoseconds, as devices report it.
#pragma once

#include <cstdint>

namespace Kvapi {

/// Seconds and nanoseconds (0 to 999999999), both unsigned 32-bit, in that order.
/// Arithmetic saturates: the value stays between 0 and 4294967295.999999999 s.
class SecNsTime
{
public:
    static constexpr uint64_t kMaxNs = 4294967295ull * 1000000000ull + 999999999ull;

    void Set(uint32_t seconds, uint32_t nanoseconds);
    /// Splits a nanosecond count; a count outside the range is clamped into it.
    void SetNs(int64_t ns);
    void SetNsUnsigned(uint64_t ns);
    /// As SetNs; returns this value.
    SecNsTime& FromNs(int64_t ns);
    uint64_t ToNs() const;

    SecNsTime AddNs(int64_t ns) const;
    SecNsTime SubNs(int64_t ns) const;
    SecNsTime operator+(int32_t ns) const { return AddNs(ns); }
    SecNsTime operator-(int32_t ns) const { return SubNs(ns); }
    SecNsTime& operator+=(int64_t ns) { return *this = AddNs(ns); }
    SecNsTime& operator-=(int64_t ns) { return *this = SubNs(ns); }
    /// This total minus the other's, in nanoseconds.
    int64_t DiffNs(const SecNsTime& other) const;

    uint32_t m_seconds = 0;
    uint32_t m_nanoseconds = 0;
};

static_assert(sizeof(SecNsTime) == 8, "two 32-bit words, as drivers exchange it");

} // namespace Kvapi
