// A set of port capabilities: 256 bits in four signed 64-bit words, word 0 first.
// Capability i is bit i mod 64 of word i div 64. Every operation is inline and allocates
// nothing: ports are tested on every attach and every device-model decision.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace Kvapi {

// Represents port capabilities as a plain value type and provides set algebra on it, nearly all
// usable in constant expressions. FromIndex turns an enumerator below into a one-bit set, Or and
// And combine sets, and Has reduces a membership test to an intersection followed by an emptiness
// test. Clear, AndAssign and OrAssign change the object in place, while the other combining
// functions return a new set. Less gives ordered containers their key order. The object holds
// nothing but its words, so a copy is independent of its source.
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
        // The upper part of the index picks the word and the low six bits the bit in it:
        // CAP_MATRIX2 = 70 gives word 1, bit 6, so that word becomes 0x40. The shift is done
        // unsigned because index 63 of a word lands on the sign bit; the cast then makes that word
        // negative.
        if (index >= 0 && index <= 255)
            c.m_Words[index >> 6] = static_cast<int64_t>(uint64_t(1) << (index & 63));
        // An index out of range arrives here with no bit set, which is why Has(-1) and Has(256)
        // are false for every set.
        return c;
    }

    // Takes the words as they are, without masking, so bits that have no name stay in the set and
    // count in comparisons.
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
        // The complement of an empty set is therefore not empty. Combine it with And to remove
        // capabilities: And(a, b.Not()) keeps what a has and b lacks.
        return FromWords(~m_Words[0], ~m_Words[1], ~m_Words[2], ~m_Words[3]);
    }

    // Compares unnamed bits too, so two sets with the same ToString text can still be unequal.
    static constexpr bool Equals(const KvCaps& a, const KvCaps& b)
    {
        return a.m_Words[0] == b.m_Words[0] && a.m_Words[1] == b.m_Words[1] &&
               a.m_Words[2] == b.m_Words[2] && a.m_Words[3] == b.m_Words[3];
    }
    static constexpr bool NotEquals(const KvCaps& a, const KvCaps& b) { return !Equals(a, b); }

    constexpr bool IsEmpty() const
    {
        // The test must be against zero, not "greater than zero": a set holding bit 63 of a word
        // gives a negative result.
        return (m_Words[0] | m_Words[1] | m_Words[2] | m_Words[3]) == 0;
    }
    constexpr bool IsNotEmpty() const { return !IsEmpty(); }
    /// True when the set holds capability index (see CapabilityIndex for the names).
    constexpr bool Has(int index) const { return And(*this, FromIndex(index)).IsNotEmpty(); }

    /// Lowest set bit over the whole set, -1 when empty.
    constexpr int FirstIndex() const
    {
        // With 70 and 100 set, word 0 is skipped and word 1 has its lowest bit at 6, giving 64 + 6
        // = 70. The zero test matters because countr_zero of 0 is 64, which would name the first
        // bit of the next word. The cast is needed since countr_zero takes unsigned types only.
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
        // The first differing word from the top decides. A set of only CAP_AVFIFO (64) has word 1
        // = 1 and sorts above the empty set, but one of only CAP_ASIPOL (63) has a negative word 0
        // and sorts below it.
        for (int i = 3; i >= 0; --i)
            if (a.m_Words[i] != b.m_Words[i])
                return a.m_Words[i] < b.m_Words[i];
        // Equal sets are not less than each other in either direction, as ordered containers
        // require of a key comparison.
        return false;
    }
    static constexpr bool Greater(const KvCaps& a, const KvCaps& b) { return Less(b, a); }

    /// Names of the set, named bits only, joined by "\n"; defined with the capability table.
    std::string ToString() const;

    friend constexpr bool operator==(const KvCaps& a, const KvCaps& b) { return Equals(a, b); }
    // Lets std::map and std::set take KvCaps as key with their default comparison.
    friend constexpr bool operator<(const KvCaps& a, const KvCaps& b) { return Less(a, b); }
};

// Stops the build if a further member or a virtual function makes the set larger than its four
// words.
static_assert(sizeof(KvCaps) == 32);

// One past the highest named index, CAP_ENC_MP2V = 229. It bounds a loop over indices and is not
// the number of names, since the reserved indices lie below it.
inline constexpr int CapabilityCount = 230;

/// Index of every named row. Indices 0..27, 48, 49, 161 and 203 are reserved.
enum CapabilityIndex : int {
    // Each value is a bit position, so renumbering an entry changes the meaning of every set built
    // from raw words. The enum is unscoped, so its names pass directly as the int that Has and
    // FromIndex take.
    CAP_AUTOBFGEN = 28, CAP_BW = 29, CAP_DMATESTMODE = 30, CAP_FAILSAFE = 31, CAP_FRACMODE = 32,
    CAP_GENLOCKED = 33, CAP_GENREF = 34, CAP_SWS2APSK = 35, CAP_ANTPWR = 36, CAP_LNB = 37,
    CAP_RX_ADV = 38, CAP_RX_ADV_A3 = 39, CAP_RX_ADV_BASIC = 40, CAP_RX_ADV_T2 = 41,
    CAP_RX_AUTO_SPECINV = 42, CAP_RX_AUTO_SYMRATE = 43, CAP_RX_MAN_SYMRATE = 44, CAP_LBAND = 45,
    CAP_VHF = 46, CAP_UHF = 47, CAP_HDMI1_4 = 50, CAP_HDMI2_0 = 51, CAP_DISABLED = 52,
    CAP_INPUT = 53, CAP_INTINPUT = 54, CAP_INTOUTPUT = 55, CAP_MONITOR = 56, CAP_OUTPUT = 57,
    CAP_SHAREDANT = 58, CAP_DBLBUF = 59, CAP_LOOPS2L3 = 60, CAP_LOOPS2TS = 61, CAP_LOOPTHR = 62,
    CAP_ASIPOL = 63, CAP_AVFIFO = 64, CAP_GENREFSLAVE = 65, CAP_HUFFMAN = 66, CAP_IPPAIR = 67,
    CAP_L3MODE = 68, CAP_MATRIX = 69, CAP_MATRIX2 = 70, CAP_PTP = 71, CAP_QUADLINK = 72,
    CAP_RAWASI = 73, CAP_SDI10BNBO = 74, CAP_SDITIME = 75, CAP_SFP10G = 76, CAP_SFP25G = 77,
    CAP_ST2110 = 78, CAP_TIMESTAMP64 = 79, CAP_TRPMODE = 80, CAP_TS = 81, CAP_TXONTIME = 82,
    CAP_VIRTUAL = 83, CAP_12GSDI = 84, CAP_3GSDI = 85, CAP_6GSDI = 86, CAP_ASI = 87,
    CAP_AVENC = 88, CAP_VORLEXST = 89, CAP_DEMOD = 90, CAP_GPSTIME = 91, CAP_HDMI = 92,
    CAP_HDSDI = 93, CAP_IFADC = 94, CAP_IP = 95, CAP_MOD = 96, CAP_PHASENOISE = 97,
    CAP_RS422 = 98, CAP_SDIRX = 99, CAP_SDI = 100, CAP_SPI = 101, CAP_SPISDI = 102,
    // An entry and its B variant are separate bits: a set holding only 104 answers false to
    // Has(CAP_2160P50).
    CAP_2160P50 = 103, CAP_2160P50B = 104, CAP_2160P59_94 = 105, CAP_2160P59_94B = 106,
    CAP_2160P60 = 107, CAP_2160P60B = 108, CAP_1080P50 = 109, CAP_1080P50B = 110,
    CAP_1080P59_94 = 111, CAP_1080P59_94B = 112, CAP_1080P60 = 113, CAP_1080P60B = 114,
    CAP_2160P23_98 = 115, CAP_2160P24 = 116, CAP_2160P25 = 117, CAP_2160P29_97 = 118,
    CAP_2160P30 = 119, CAP_1080I50 = 120, CAP_1080I59_94 = 121, CAP_1080I60 = 122,
    CAP_1080P23_98 = 123, CAP_1080P24 = 124, CAP_1080P25 = 125, CAP_1080P29_97 = 126,
    CAP_1080P30 = 127, CAP_1080PSF23_98 = 128, CAP_1080PSF24 = 129, CAP_1080PSF25 = 130,
    CAP_1080PSF29_97 = 131, CAP_1080PSF30 = 132, CAP_720P23_98 = 133, CAP_720P24 = 134,
    CAP_720P25 = 135, CAP_720P29_97 = 136, CAP_720P30 = 137, CAP_720P50 = 138,
    CAP_720P59_94 = 139, CAP_720P60 = 140, CAP_525I59_94 = 141, CAP_625I50 = 142,
    CAP_SPI525I59_94 = 143, CAP_SPI625I50 = 144, CAP_SCALE_12GTO3G = 145,
    CAP_SCALE_BYPASS = 146, CAP_MODHQ = 147, CAP_LOWPWR = 148, CAP_TX_ATSC = 149,
    CAP_TX_ATSC3 = 150, CAP_TX_CMMB = 151, CAP_TX_DAB = 152, CAP_TX_DRM = 153,
    CAP_TX_DTMB = 154, CAP_TX_DVBC2 = 155, CAP_TX_DVBS = 156, CAP_TX_DVBS2 = 157,
    CAP_TX_DVBS2X = 158, CAP_TX_DVBT = 159, CAP_TX_DVBT2 = 160, CAP_TX_HW8CH = 162,
    CAP_TX_IQ = 163, CAP_TX_ISDBS = 164, CAP_TX_ISDBS3 = 165, CAP_TX_ISDBT = 166,
    CAP_TX_ISDBTMM = 167, CAP_TX_MH = 168, CAP_TX_QAMA = 169, CAP_TX_QAMB = 170,
    CAP_TX_QAMC = 171, CAP_TX_SWMC = 172, CAP_TX_T2MI = 173, CAP_TX_T2SPLP = 174,
    CAP_ADJLVL = 175, CAP_CM = 176, CAP_CW = 177, CAP_DIGIQ = 178, CAP_DVBCID = 179,
    CAP_IF = 180, CAP_MUTE = 181, CAP_ROLLOFF = 182, CAP_S2APSK = 183, CAP_SNR = 184,
    CAP_SNR_GAUSSIAN = 185, CAP_TX_16MHZ = 186, CAP_TX_SFN = 187, CAP_RFCLKEXT = 188,
    CAP_RFCLKINT = 189, CAP_RX_ATSC = 190, CAP_RX_ATSC3 = 191, CAP_RX_ATSC3_KOREAN = 192,
    CAP_RX_CMMB = 193, CAP_RX_DAB = 194, CAP_RX_DTMB = 195, CAP_RX_DVBC2 = 196,
    CAP_RX_CID = 197, CAP_RX_DVBS = 198, CAP_RX_DVBS2 = 199, CAP_RX_DVBS2_MIS = 200,
    CAP_RX_DVBT = 201, CAP_RX_DVBT2 = 202, CAP_RX_IQ = 204, CAP_RX_ISDBS = 205,
    CAP_RX_ISDBT = 206, CAP_RX_ISDBT_1_3 = 207, CAP_RX_MH = 208, CAP_RX_QAMA = 209,
    CAP_RX_QAMB = 210, CAP_RX_QAMC = 211, CAP_RX_T2MI = 212, CAP_SPICLKEXT = 213,
    CAP_SPICLKINT = 214, CAP_SPIFIXEDCLK = 215, CAP_SPIDVBMODE = 216, CAP_SPISER8B = 217,
    CAP_SPISER10B = 218, CAP_SPILVDS1 = 219, CAP_SPILVDS2 = 220, CAP_SPILVTTL = 221,
    CAP_EXTTSRATE = 222, CAP_EXTRATIO = 223, CAP_INTTSRATE = 224, CAP_LOCK2INP = 225,
    CAP_TODREF_INTERNAL = 226, CAP_TODREF_STEADYCLOCK = 227, CAP_ENC_H264 = 228,
    // A new entry after this one needs CapabilityCount raised with it; the four words have room up
    // to index 255.
    CAP_ENC_MP2V = 229,
};

} // namespace Kvapi
