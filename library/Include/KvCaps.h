// The capability set of a port: 256 bits, capability index i is bit i % 64 of word i / 64.
#pragma once

#include <cstdint>

namespace Kvapi {

/// A plain value of four signed 64-bit words, word 0 first. Copied by value, never
/// allocates; an index outside 0..255 is absorbed as the empty set.
class KvCaps
{
public:
    static constexpr int NumWords = 4;
    static constexpr int NumBits = 256;

    constexpr KvCaps() = default;

    static constexpr KvCaps Clear() { return KvCaps(); }
    static constexpr KvCaps FromIndex(int index)
    {
        KvCaps caps;
        if (index >= 0 && index < NumBits)
            caps.m_words[index / 64] = int64_t(uint64_t(1) << (index % 64));
        return caps;
    }
    static constexpr KvCaps FromWords(int64_t w0, int64_t w1, int64_t w2, int64_t w3)
    {
        KvCaps caps;
        caps.m_words[0] = w0;
        caps.m_words[1] = w1;
        caps.m_words[2] = w2;
        caps.m_words[3] = w3;
        return caps;
    }

    static constexpr KvCaps And(const KvCaps& a, const KvCaps& b)
    {
        KvCaps r;
        for (int i = 0; i < NumWords; i++)
            r.m_words[i] = a.m_words[i] & b.m_words[i];
        return r;
    }
    static constexpr KvCaps Or(const KvCaps& a, const KvCaps& b)
    {
        KvCaps r;
        for (int i = 0; i < NumWords; i++)
            r.m_words[i] = a.m_words[i] | b.m_words[i];
        return r;
    }
    static constexpr KvCaps Not(const KvCaps& a)
    {
        KvCaps r;
        for (int i = 0; i < NumWords; i++)
            r.m_words[i] = ~a.m_words[i];
        return r;
    }
    constexpr void AndAssign(const KvCaps& other) { *this = And(*this, other); }
    constexpr void OrAssign(const KvCaps& other) { *this = Or(*this, other); }

    static constexpr bool Equals(const KvCaps& a, const KvCaps& b)
    {
        for (int i = 0; i < NumWords; i++)
            if (a.m_words[i] != b.m_words[i])
                return false;
        return true;
    }
    static constexpr bool NotEquals(const KvCaps& a, const KvCaps& b) { return !Equals(a, b); }
    constexpr bool IsEmpty() const { return Equals(*this, KvCaps()); }
    constexpr bool IsNotEmpty() const { return !IsEmpty(); }
    /// True when the set holds capability index.
    constexpr bool Has(int index) const { return And(*this, FromIndex(index)).IsNotEmpty(); }

    /// Lowest set index, -1 for the empty set.
    constexpr int FirstIndex() const
    {
        for (int w = 0; w < NumWords; w++)
            for (int b = 0; b < 64; b++)
                if ((uint64_t(m_words[w]) >> b) & 1)
                    return w * 64 + b;
        return -1;
    }
    /// Word 0..3; any other number gives 0.
    constexpr int64_t GetWord(unsigned word) const { return word < NumWords ? m_words[word] : 0; }

    /// The key order of maps keyed by sets: word 3 down to word 0, each compared signed.
    static constexpr bool Less(const KvCaps& a, const KvCaps& b)
    {
        for (int i = NumWords - 1; i >= 0; i--)
            if (a.m_words[i] != b.m_words[i])
                return a.m_words[i] < b.m_words[i];
        return false;
    }
    static constexpr bool Greater(const KvCaps& a, const KvCaps& b) { return Less(b, a); }

private:
    int64_t m_words[NumWords] = {};
};
static_assert(sizeof(KvCaps) == 32);

/// Capability indices the library names in code; the capability table gives every index
/// its name.
enum KvCapIndex : int {
    KV_CAP_GENREF = 34,
    KV_CAP_DISABLED = 52,
    KV_CAP_INPUT = 53,
    KV_CAP_MONITOR = 56,
    KV_CAP_OUTPUT = 57,
    KV_CAP_DBLBUF = 59,
    KV_CAP_LOOPTHR = 62,
    KV_CAP_VIRTUAL = 83,
    KV_CAP_ASI = 87,
    KV_CAP_AVENC = 88,
    KV_CAP_DEMOD = 90,
    KV_CAP_GPSTIME = 91,
    KV_CAP_HDMI = 92,
    KV_CAP_IFADC = 94,
    KV_CAP_IP = 95,
    KV_CAP_MOD = 96,
    KV_CAP_PHASENOISE = 97,
    KV_CAP_RS422 = 98,
    KV_CAP_SDIRX = 99,
    KV_CAP_SDI = 100,
    KV_CAP_SPI = 101,
    KV_CAP_SPI525I59_94 = 143,
    KV_CAP_SPI625I50 = 144,
    KV_CAP_TX_ATSC = 149,
    KV_CAP_TX_DTMB = 154,
    KV_CAP_TX_DVBS = 156,
    KV_CAP_TX_DVBS2 = 157,
    KV_CAP_TX_DVBT = 159,
    KV_CAP_TX_ISDBT = 166,
    KV_CAP_TX_MH = 168,
    KV_CAP_TX_QAMA = 169,
    KV_CAP_TX_QAMB = 170,
    KV_CAP_TX_QAMC = 171,
    KV_CAP_RX_ATSC = 190,
    KV_CAP_RX_DTMB = 195,
    KV_CAP_RX_DVBS = 198,
    KV_CAP_RX_DVBS2 = 199,
    KV_CAP_RX_DVBT = 201,
    KV_CAP_RX_ISDBT = 206,
    KV_CAP_RX_MH = 208,
    KV_CAP_RX_QAMA = 209,
    KV_CAP_RX_QAMB = 210,
    KV_CAP_RX_QAMC = 211,
};

} // namespace Kvapi
