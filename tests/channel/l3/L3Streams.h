// Builders of L3 records, baseband frames, user-packet streams and GSE packets for the
// tests, written independently of the library's parser (bitwise CRC, plain loops).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace l3test {

using Bytes = std::vector<uint8_t>;

inline uint8_t BitCrc8(const uint8_t* p, size_t n)
{
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const unsigned in = (p[i] >> b) & 1;
            const unsigned top = (crc >> 7) & 1;
            crc = (crc << 1) & 0xFF;
            if (in ^ top)
                crc ^= 0xD5;
        }
    return static_cast<uint8_t>(crc);
}

struct BbHeader {
    uint8_t matype1 = 0xF0;  // transport, single stream, CCM
    uint8_t matype2 = 0;
    int upl = 188 * 8;
    int dfl = 0;
    int syncd = 0;
    uint8_t mode = 0;  // 0 normal, 1 high efficiency
};

inline Bytes MakeBbHeader(const BbHeader& h)
{
    Bytes b = {h.matype1,
               h.matype2,
               static_cast<uint8_t>(h.upl >> 8),
               static_cast<uint8_t>(h.upl),
               static_cast<uint8_t>(h.dfl >> 8),
               static_cast<uint8_t>(h.dfl),
               0x47,
               static_cast<uint8_t>(h.syncd >> 8),
               static_cast<uint8_t>(h.syncd)};
    b.push_back(static_cast<uint8_t>(BitCrc8(b.data(), 9) ^ h.mode));
    return b;
}

/// Prefix of `h` bytes (the time, little-endian words {seconds, nanoseconds} when 8, one
/// word when 4), the L3 header, then `bbframe` (BBHEADER and data field), then `padding`
/// zero bytes.
inline Bytes MakeRecord(int h, uint8_t signalling, uint8_t counter, const Bytes& bbframe, uint32_t t0 = 0,
                        uint32_t t1 = 0, size_t padding = 0)
{
    Bytes r;
    const uint32_t words[2] = {t0, t1};
    for (int i = 0; i < h; ++i)
        r.push_back(static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4))));
    r.insert(r.end(), {0xB8, signalling, 0, counter});
    r.insert(r.end(), bbframe.begin(), bbframe.end());
    r.insert(r.end(), padding, 0);
    return r;
}

/// Signalling byte of a table key (key = 128 x bit 0 + 2 x (byte >> 2)).
inline uint8_t SignallingOfKey(int key, bool pilots = false)
{
    return static_cast<uint8_t>(((key & 127) / 2) << 2 | (key >> 7) | (pilots ? 2 : 0));
}

/// A transport stream as user packets of normal-mode adaptation: the sync slot of each
/// packet carries the CRC-8 of the previous one; null packets deleted when `npd`.
struct TsStream {
    Bytes ups;                   // the user packets back to back
    std::vector<size_t> starts;  // offset of each user packet in `ups`
    std::vector<Bytes> expected; // the 188-byte packets the receiver must give, nulls restored
    int upl = 188;
};

inline Bytes NullPacket()
{
    Bytes p(188, 0);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}

inline TsStream MakeTsStream(std::mt19937& rng, int packets, bool npd, int issyLen, int nullEvery = 0)
{
    TsStream s;
    s.upl = 188 + issyLen + (npd ? 1 : 0);
    int deleted = 0;
    Bytes prev;
    std::vector<Bytes> pendingNulls;
    for (int i = 0; i < packets; ++i) {
        Bytes ts(188);
        for (auto& b : ts)
            b = static_cast<uint8_t>(rng());
        ts[0] = 0x47;
        ts[1] = 0x01;
        ts[2] = 0x00;
        ts[3] = static_cast<uint8_t>(0x10 | (i & 15));
        if (nullEvery > 0 && i % nullEvery == nullEvery - 1) {
            if (npd && deleted < 255) {
                ++deleted;
                pendingNulls.push_back(NullPacket());
                continue;
            }
            ts = NullPacket();
        }
        Bytes up = ts;
        for (int k = 0; k < issyLen; ++k)
            up.push_back(static_cast<uint8_t>(0x40 + k + i));
        if (npd)
            up.push_back(static_cast<uint8_t>(deleted));
        up[0] = prev.empty() ? 0 : BitCrc8(prev.data() + 1, prev.size() - 1);
        s.starts.push_back(s.ups.size());
        s.ups.insert(s.ups.end(), up.begin(), up.end());
        for (auto& n : pendingNulls)
            s.expected.push_back(n);
        pendingNulls.clear();
        s.expected.push_back(ts);
        deleted = 0;
        prev = up;
    }
    // The last packet's CRC never arrives: it is not delivered.
    if (!s.expected.empty())
        s.expected.pop_back();
    while (!s.expected.empty() && s.expected.back() == NullPacket() && npd)
        s.expected.pop_back();
    return s;
}

/// Data fields (BBHEADER included) cutting `ups` into fields of the given sizes in bytes,
/// SYNCD pointing at the first packet start in each field.
inline std::vector<Bytes> CutTsFrames(const TsStream& s, const std::vector<size_t>& sizes, uint8_t matype1)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    size_t next = 0;
    for (size_t i = 0; at < s.ups.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], s.ups.size() - at);
        while (next < s.starts.size() && s.starts[next] < at)
            ++next;
        BbHeader h;
        h.matype1 = matype1;
        h.upl = s.upl * 8;
        h.dfl = static_cast<int>(n * 8);
        h.syncd = next < s.starts.size() && s.starts[next] < at + n ? static_cast<int>((s.starts[next] - at) * 8) : 0xFFFF;
        Bytes f = MakeBbHeader(h);
        f.insert(f.end(), s.ups.begin() + at, s.ups.begin() + at + n);
        frames.push_back(f);
        at += n;
    }
    return frames;
}

/// A complete GSE packet (S = E = 1) with a 6-byte label, protocol type and PDU.
inline Bytes MakeGsePacket(uint16_t protocol, const uint8_t label[6], const Bytes& pdu)
{
    const size_t gseLength = 2 + 6 + pdu.size();
    Bytes p = {static_cast<uint8_t>(0xC0 | (gseLength >> 8)), static_cast<uint8_t>(gseLength),
               static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
    p.insert(p.end(), label, label + 6);
    p.insert(p.end(), pdu.begin(), pdu.end());
    return p;
}

/// Bits of `src` from bit `from` (MSB first), `bits` of them, into a byte vector.
inline Bytes TakeBits(const Bytes& src, size_t from, size_t bits)
{
    Bytes out((bits + 7) / 8, 0);
    for (size_t i = 0; i < bits; ++i) {
        const size_t b = from + i;
        if ((src[b / 8] >> (7 - b % 8)) & 1)
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

} // namespace l3test
