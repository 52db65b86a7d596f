#include "Common/SecNsTime.h"

namespace Kvapi {

namespace {

// |n| without overflow for the most negative value.
uint64_t Magnitude(int64_t n)
{
    return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

SecNsTime FromTotal(uint64_t total)
{
    SecNsTime t;
    t.SetNsUnsigned(total);
    return t;
}

SecNsTime Plus(uint64_t total, uint64_t n)
{
    // total < 2^63 and n <= 2^63, so the sum cannot wrap.
    return FromTotal(total + n);
}

SecNsTime Minus(uint64_t total, uint64_t n)
{
    return FromTotal(total > n ? total - n : 0);
}

} // namespace

void SecNsTime::Set(uint32_t seconds, uint32_t nanoseconds)
{
    m_seconds = seconds;
    m_nanoseconds = nanoseconds;
}

void SecNsTime::SetNs(int64_t ns)
{
    // A negative count would leave more than 999999999 in the nanoseconds field.
    SetNsUnsigned(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

void SecNsTime::SetNsUnsigned(uint64_t ns)
{
    if (ns > kMaxNs)
        ns = kMaxNs;  // rather than wrapping the seconds
    m_seconds = static_cast<uint32_t>(ns / 1000000000);
    m_nanoseconds = static_cast<uint32_t>(ns % 1000000000);
}

SecNsTime& SecNsTime::FromNs(int64_t ns)
{
    SetNs(ns);
    return *this;
}

uint64_t SecNsTime::ToNs() const
{
    return uint64_t(m_seconds) * 1000000000 + m_nanoseconds;
}

SecNsTime SecNsTime::AddNs(int64_t ns) const
{
    return ns < 0 ? Minus(ToNs(), Magnitude(ns)) : Plus(ToNs(), Magnitude(ns));
}

SecNsTime SecNsTime::SubNs(int64_t ns) const
{
    return ns < 0 ? Plus(ToNs(), Magnitude(ns)) : Minus(ToNs(), Magnitude(ns));
}

int64_t SecNsTime::DiffNs(const SecNsTime& other) const
{
    // Both totals are below 2^63.
    return static_cast<int64_t>(ToNs()) - static_cast<int64_t>(other.ToNs());
}

} // namespace Kvapi
