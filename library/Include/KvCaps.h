// A set of port capabilities: 256 bits in four signed 64-bit words, word 0 first.
// Capability i is bit i mod 64 of word i div 64. Every operation is inline and allocates
// nothing: ports are tested on every attach and every device-model decision.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace Kvapi {

struct KvCaps
{
    int64_t m_Words[4] = {0, 0, 0, 0};

    constexpr void Clear()
    {
        for (int64_t& w : m_Words)
            w = 0;
    }

    /// Only bit index; an index outside 0..255 gives the empty set.
    static constexpr KvCaps FromIndex(int index)
    {
        KvCaps c;
        if (index >= 0 && index <= 255)
            c.m_Words[index >> 6] = static_cast<int64_t>(uint64_t(1) << (index & 63));
        return c;
    }

    static constexpr KvCaps FromWords(int64_t w0, int64_t w1, int64_t w2, int64_t w3)
    {
        KvCaps c;
        c.m_Words[0] = w0;
        c.m_Words[1] = w1;
        c.m_Words[2] = w2;
        c.m_Words[3] = w3;
        return c;
    }

    static constexpr KvCaps And(const KvCaps& a, const KvCaps& b)
    {
        return FromWords(a.m_Words[0] & b.m_Words[0], a.m_Words[1] & b.m_Words[1],
                         a.m_Words[2] & b.m_Words[2], a.m_Words[3] & b.m_Words[3]);
    }

    static constexpr KvCaps Or(const KvCaps& a, const KvCaps& b)
    {
        return FromWords(a.m_Words[0] | b.m_Words[0], a.m_Words[1] | b.m_Words[1],
                         a.m_Words[2] | b.m_Words[2], a.m_Words[3] | b.m_Words[3]);
    }

    constexpr void AndAssign(const KvCaps& other)
    {
        for (int i = 0; i < 4; ++i)
            m_Words[i] &= other.m_Words[i];
    }

    constexpr void OrAssign(const KvCaps& other)
    {
        for (int i = 0; i < 4; ++i)
            m_Words[i] |= other.m_Words[i];
    }

    /// All 256 bits flipped, the unnamed bits 230..255 included.
    constexpr KvCaps Not() const
    {
        return FromWords(~m_Words[0], ~m_Words[1], ~m_Words[2], ~m_Words[3]);
    }

    static constexpr bool Equals(const KvCaps& a, const KvCaps& b)
    {
        return a.m_Words[0] == b.m_Words[0] && a.m_Words[1] == b.m_Words[1] &&
               a.m_Words[2] == b.m_Words[2] && a.m_Words[3] == b.m_Words[3];
    }
    static constexpr bool NotEquals(const KvCaps& a, const KvCaps& b) { return !Equals(a, b); }

    constexpr bool IsEmpty() const
    {
        return (m_Words[0] | m_Words[1] | m_Words[2] | m_Words[3]) == 0;
    }
    constexpr bool IsNotEmpty() const { return !IsEmpty(); }
    /// True when the set holds capability index (see CapabilityIndex for the names).
    constexpr bool Has(int index) const { return And(*this, FromIndex(index)).IsNotEmpty(); }

    /// Lowest set bit over the whole set, -1 when empty.
    constexpr int FirstIndex() const
    {
        for (int i = 0; i < 4; ++i)
            if (m_Words[i] != 0)
                return 64 * i + std::countr_zero(static_cast<uint64_t>(m_Words[i]));
        return -1;
    }

    /// Word 0..3; any other number gives 0.
    constexpr int64_t GetWord(unsigned word) const { return word < 4 ? m_Words[word] : 0; }

    /// Key order of maps keyed by sets: word 3 first, each word compared signed, so a set
    /// holding the top bit of the deciding word sorts below one without it.
    static constexpr bool Less(const KvCaps& a, const KvCaps& b)
    {
        for (int i = 3; i >= 0; --i)
            if (a.m_Words[i] != b.m_Words[i])
                return a.m_Words[i] < b.m_Words[i];
        return false;
    }
    static constexpr bool Greater(const KvCaps& a, const KvCaps& b) { return Less(b, a); }

    /// Names of the set, named bits only, joined by "\n"; defined with the capability table.
    std::string ToString() const;

    friend constexpr bool operator==(const KvCaps& a, const KvCaps& b) { return Equals(a, b); }
    friend constexpr bool operator<(const KvCaps& a, const KvCaps& b) { return Less(a, b); }
};

static_assert(sizeof(KvCaps) == 32);

} // namespace Kvapi
