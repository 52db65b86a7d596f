// Unsigned 128-bit integer with the operators of a built-in unsigned type, for exact time
// arithmetic (nanoseconds times a media clock rate); everything wraps modulo 2^128. Built
// from 64-bit halves, so the 32-bit build has it too.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "Common/XpInt128.h"

namespace Kvapi {

class UInt128
{
public:
    constexpr UInt128() = default;
    /// Unsigned values are zero-extended, signed ones sign-extended.
    template <std::integral T>
    constexpr UInt128(T v)
        : m_Lower(static_cast<uint64_t>(v)),
          m_Upper(std::is_signed_v<T> && v < 0 ? ~uint64_t(0) : 0)
    {}
    constexpr UInt128(uint64_t upper, uint64_t lower) : m_Lower(lower), m_Upper(upper) {}
    /// Digits of base 2, 8, 10 or 16 (std::invalid_argument for another base).
    UInt128(const char* text, size_t length, int base);
    UInt128(const std::string& text, int base);

    explicit constexpr operator bool() const { return (m_Lower | m_Upper) != 0; }
    template <std::integral T>
    explicit constexpr operator T() const { return static_cast<T>(m_Lower); }

    constexpr uint64_t Upper() const { return m_Upper; }
    constexpr uint64_t Lower() const { return m_Lower; }
    /// Significant bits, 0 for zero.
    int Bits() const;
    /// Appends Upper, then Lower, each most significant byte first.
    void ExportBytes(std::vector<uint8_t>& out) const;
    /// Base 2 to 16 (std::invalid_argument otherwise), '0' put in front up to minLength.
    std::string Text(int base = 10, size_t minLength = 0) const;

    friend constexpr UInt128 operator&(UInt128 a, UInt128 b) { return {a.m_Upper & b.m_Upper, a.m_Lower & b.m_Lower}; }
    friend constexpr UInt128 operator|(UInt128 a, UInt128 b) { return {a.m_Upper | b.m_Upper, a.m_Lower | b.m_Lower}; }
    friend constexpr UInt128 operator^(UInt128 a, UInt128 b) { return {a.m_Upper ^ b.m_Upper, a.m_Lower ^ b.m_Lower}; }
    constexpr UInt128 operator~() const { return {~m_Upper, ~m_Lower}; }

    friend constexpr UInt128 operator<<(UInt128 a, UInt128 count)
    {
        if (count.m_Upper != 0 || count.m_Lower >= 128)
            return {};
        const unsigned n = unsigned(count.m_Lower);
        if (n == 0)
            return a;
        if (n >= 64)
            return {a.m_Lower << (n - 64), 0};
        return {a.m_Upper << n | a.m_Lower >> (64 - n), a.m_Lower << n};
    }
    friend constexpr UInt128 operator>>(UInt128 a, UInt128 count)
    {
        if (count.m_Upper != 0 || count.m_Lower >= 128)
            return {};
        const unsigned n = unsigned(count.m_Lower);
        if (n == 0)
            return a;
        if (n >= 64)
            return {0, a.m_Upper >> (n - 64)};
        return {a.m_Upper >> n, a.m_Lower >> n | a.m_Upper << (64 - n)};
    }

    constexpr bool operator!() const { return !bool(*this); }
    friend constexpr bool operator&&(UInt128 a, UInt128 b) { return bool(a) && bool(b); }
    friend constexpr bool operator||(UInt128 a, UInt128 b) { return bool(a) || bool(b); }

    friend constexpr bool operator==(UInt128 a, UInt128 b) { return a.m_Upper == b.m_Upper && a.m_Lower == b.m_Lower; }
    friend constexpr bool operator<(UInt128 a, UInt128 b)
    {
        return a.m_Upper != b.m_Upper ? a.m_Upper < b.m_Upper : a.m_Lower < b.m_Lower;
    }
    friend constexpr bool operator>(UInt128 a, UInt128 b) { return b < a; }
    friend constexpr bool operator<=(UInt128 a, UInt128 b) { return !(b < a); }
    friend constexpr bool operator>=(UInt128 a, UInt128 b) { return !(a < b); }

    friend constexpr UInt128 operator+(UInt128 a, UInt128 b)
    {
        const uint64_t lo = a.m_Lower + b.m_Lower;
        return {a.m_Upper + b.m_Upper + (lo < a.m_Lower ? 1 : 0), lo};
    }
    friend constexpr UInt128 operator-(UInt128 a, UInt128 b)
    {
        return {a.m_Upper - b.m_Upper - (a.m_Lower < b.m_Lower ? 1 : 0), a.m_Lower - b.m_Lower};
    }
    constexpr UInt128 operator+() const { return *this; }
    constexpr UInt128 operator-() const { return UInt128() - *this; }
    friend constexpr UInt128 operator*(UInt128 a, UInt128 b)
    {
        uint64_t lo = 0, hi = 0;
        XpDetail::MulWide64(a.m_Lower, b.m_Lower, lo, hi);
        return {hi + a.m_Upper * b.m_Lower + a.m_Lower * b.m_Upper, lo};
    }
    /// std::domain_error for a zero divisor.
    friend UInt128 operator/(UInt128 a, UInt128 b)
    {
        UInt128 q, r;
        DivMod(a, b, q, r);
        return q;
    }
    friend UInt128 operator%(UInt128 a, UInt128 b)
    {
        UInt128 q, r;
        DivMod(a, b, q, r);
        return r;
    }
    /// Quotient and remainder of unsigned division; std::domain_error for a zero divisor.
    static void DivMod(UInt128 dividend, UInt128 divisor, UInt128& quotient, UInt128& remainder);

    UInt128& operator&=(UInt128 b) { return *this = *this & b; }
    UInt128& operator|=(UInt128 b) { return *this = *this | b; }
    UInt128& operator^=(UInt128 b) { return *this = *this ^ b; }
    UInt128& operator<<=(UInt128 b) { return *this = *this << b; }
    UInt128& operator>>=(UInt128 b) { return *this = *this >> b; }
    UInt128& operator+=(UInt128 b) { return *this = *this + b; }
    UInt128& operator-=(UInt128 b) { return *this = *this - b; }
    UInt128& operator*=(UInt128 b) { return *this = *this * b; }
    UInt128& operator/=(UInt128 b) { return *this = *this / b; }
    UInt128& operator%=(UInt128 b) { return *this = *this % b; }
    UInt128& operator++() { return *this += 1; }
    UInt128& operator--() { return *this -= 1; }
    UInt128 operator++(int)
    {
        const UInt128 old = *this;
        ++*this;
        return old;
    }
    UInt128 operator--(int)
    {
        const UInt128 old = *this;
        --*this;
        return old;
    }

private:
    uint64_t m_Lower = 0;
    uint64_t m_Upper = 0;
};

inline constexpr UInt128 kUInt128Zero{};
inline constexpr UInt128 kUInt128One{1};

/// A built-in left operand shifted by a UInt128 count, taken to 128 bits first.
template <std::integral T>
constexpr UInt128 operator<<(T value, UInt128 count)
{
    return UInt128(value) << count;
}
template <std::integral T>
constexpr UInt128 operator>>(T value, UInt128 count)
{
    return UInt128(value) >> count;
}

/// Octal, else decimal, else hexadecimal by the stream's base flags; nothing without one.
std::ostream& operator<<(std::ostream& os, const UInt128& v);

} // namespace Kvapi
