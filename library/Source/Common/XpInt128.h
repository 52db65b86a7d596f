// Signed 128-bit integer for exact products of 64-bit values: the compiler's own
// type where it has one, else a portable one (32-bit x86 has none).
#pragma once

#include <cstdint>

namespace Kvapi {

namespace XpDetail {

/// The full 128-bit product of two 64-bit values, from four 32-bit partial products.
constexpr void MulWide64(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi)
{
    const uint64_t a0 = a & 0xffffffff, a1 = a >> 32;
    const uint64_t b0 = b & 0xffffffff, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
    lo = (mid << 32) | (p00 & 0xffffffff);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

/// Unsigned binary long division of (nHi, nLo) by a non-zero (dHi, dLo), one bit at a
/// time from bit topBit down; quotient and remainder in (qHi, qLo) and (rHi, rLo).
constexpr void UDivMod128(uint64_t nLo, uint64_t nHi, uint64_t dLo, uint64_t dHi, int topBit,
                          uint64_t& qLo, uint64_t& qHi, uint64_t& rLo, uint64_t& rHi)
{
    qLo = qHi = rLo = rHi = 0;
    for (int bit = topBit; bit >= 0; --bit) {
        rHi = (rHi << 1) | (rLo >> 63);
        rLo = (rLo << 1) | ((bit >= 64 ? nHi >> (bit - 64) : nLo >> bit) & 1);
        qHi = (qHi << 1) | (qLo >> 63);
        qLo <<= 1;
        if (rHi > dHi || (rHi == dHi && rLo >= dLo)) {
            rHi = rHi - dHi - (rLo < dLo ? 1 : 0);
            rLo -= dLo;
            qLo |= 1;
        }
    }
}

/// Two's-complement 128-bit integer with the arithmetic of the built-in types:
/// wrapping +, -, *, and / and % truncating toward zero. Division by zero is the
/// caller's to avoid, as for the built-in types.
class PortableInt128
{
public:
    constexpr PortableInt128() = default;
    constexpr PortableInt128(int64_t v)
        : m_lo(static_cast<uint64_t>(v)), m_hi(v < 0 ? ~uint64_t(0) : 0) {}

    explicit constexpr operator int64_t() const { return static_cast<int64_t>(m_lo); }
    explicit constexpr operator int() const { return static_cast<int>(static_cast<int64_t>(m_lo)); }

    friend constexpr PortableInt128 operator+(PortableInt128 a, PortableInt128 b)
    {
        const uint64_t lo = a.m_lo + b.m_lo;
        return Make(lo, a.m_hi + b.m_hi + (lo < a.m_lo ? 1 : 0));
    }
    friend constexpr PortableInt128 operator-(PortableInt128 a) { return PortableInt128() - a; }
    friend constexpr PortableInt128 operator-(PortableInt128 a, PortableInt128 b)
    {
        return Make(a.m_lo - b.m_lo, a.m_hi - b.m_hi - (a.m_lo < b.m_lo ? 1 : 0));
    }
    friend constexpr PortableInt128 operator*(PortableInt128 a, PortableInt128 b)
    {
        PortableInt128 p = MulWide(a.m_lo, b.m_lo);
        p.m_hi += a.m_hi * b.m_lo + a.m_lo * b.m_hi;
        return p;
    }
    friend constexpr PortableInt128 operator/(PortableInt128 a, PortableInt128 b)
    {
        PortableInt128 q, r;
        DivMod(a, b, q, r);
        return q;
    }
    friend constexpr PortableInt128 operator%(PortableInt128 a, PortableInt128 b)
    {
        PortableInt128 q, r;
        DivMod(a, b, q, r);
        return r;
    }
    constexpr PortableInt128& operator+=(PortableInt128 b) { return *this = *this + b; }
    constexpr PortableInt128& operator-=(PortableInt128 b) { return *this = *this - b; }
    constexpr PortableInt128& operator++() { return *this += 1; }
    constexpr PortableInt128& operator--() { return *this -= 1; }

    friend constexpr bool operator==(PortableInt128 a, PortableInt128 b)
    {
        return a.m_lo == b.m_lo && a.m_hi == b.m_hi;
    }
    friend constexpr bool operator<(PortableInt128 a, PortableInt128 b)
    {
        const auto ah = static_cast<int64_t>(a.m_hi);
        const auto bh = static_cast<int64_t>(b.m_hi);
        return ah != bh ? ah < bh : a.m_lo < b.m_lo;
    }
    friend constexpr bool operator>(PortableInt128 a, PortableInt128 b) { return b < a; }
    friend constexpr bool operator<=(PortableInt128 a, PortableInt128 b) { return !(b < a); }
    friend constexpr bool operator>=(PortableInt128 a, PortableInt128 b) { return !(a < b); }

private:
    static constexpr PortableInt128 Make(uint64_t lo, uint64_t hi)
    {
        PortableInt128 v;
        v.m_lo = lo;
        v.m_hi = hi;
        return v;
    }

    static constexpr PortableInt128 MulWide(uint64_t a, uint64_t b)
    {
        PortableInt128 p;
        XpDetail::MulWide64(a, b, p.m_lo, p.m_hi);
        return p;
    }

    constexpr bool Negative() const { return static_cast<int64_t>(m_hi) < 0; }

    // Truncating division on magnitudes, one bit at a time: its users are off the
    // hot paths, so plainness beats speed here.
    static constexpr void DivMod(PortableInt128 a, PortableInt128 b, PortableInt128& q,
                                 PortableInt128& r)
    {
        const bool negA = a.Negative(), negB = b.Negative();
        const PortableInt128 n = negA ? -a : a;
        const PortableInt128 d = negB ? -b : b;
        PortableInt128 quot, rem;
        XpDetail::UDivMod128(n.m_lo, n.m_hi, d.m_lo, d.m_hi, 127, quot.m_lo, quot.m_hi, rem.m_lo,
                             rem.m_hi);
        q = negA != negB ? -quot : quot;
        r = negA ? -rem : rem;
    }

    uint64_t m_lo = 0;
    uint64_t m_hi = 0;
};

} // namespace XpDetail

// KV_PORTABLE_INT128 forces the portable type, to test it where the compiler has one.
#if defined(__SIZEOF_INT128__) && !defined(KV_PORTABLE_INT128)
using XpInt128 = __int128;
#else
using XpInt128 = XpDetail::PortableInt128;
#endif

} // namespace Kvapi
