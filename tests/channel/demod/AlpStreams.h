// Test-side builders: ATSC 3.0 link-layer packets of every header form, written from the
// header layout, and their carriage in 188-byte packets of PID 0x2D with unit starts and
// pointer fields.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace alptest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

/// One packet as the receiver must give it back, and the PLP it is announced for.
struct AlpPacket {
    Bytes bytes;
    int plp = -1;
};

/// Single packet without additional header (configuration 0), packet type 0..6 but 4/7.
inline Bytes AlpSingle(std::mt19937& rng, int type, int length)
{
    Bytes p{uint8_t((type << 5) | ((length >> 8) & 7)), uint8_t(length)};
    const int extra = type == 6 ? 2 : 0;
    const Bytes body = RandomBytes(rng, size_t(length + extra));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

/// Link-layer signalling, configuration 0: the 5-byte information header unless ainca.
inline Bytes AlpSignalling(std::mt19937& rng, int length, bool ainca)
{
    Bytes p{uint8_t((4 << 5) | ((length >> 8) & 7)), uint8_t(length)};
    const Bytes body = RandomBytes(rng, size_t(length + (ainca ? 0 : 5)));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

/// Single packet with additional header (configuration 1): length MSB, sub-stream id and an
/// optional header extension (type, length - 1, bytes).
inline Bytes AlpSingleAh(std::mt19937& rng, int type, int length, int lengthMsb, bool sid, int extType = -1,
                         int extLength = 0, int plpByte = 0)
{
    const bool ext = extType >= 0;
    Bytes p{uint8_t((type << 5) | 0x08 | ((length >> 8) & 7)), uint8_t(length),
            uint8_t((lengthMsb << 3) | (sid ? 2 : 0) | (ext ? 1 : 0))};
    if (sid)
        p.push_back(uint8_t(rng()));
    if (ext) {
        p.push_back(uint8_t(extType));
        p.push_back(uint8_t(extLength - 1));
        Bytes e = RandomBytes(rng, size_t(extLength));
        if (extType == 0xF1)
            e[0] = uint8_t(plpByte);
        p.insert(p.end(), e.begin(), e.end());
    }
    const Bytes body = RandomBytes(rng, size_t(lengthMsb * 2048 + length));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

/// Segment (configuration 2): segment header with or without a sub-stream id.
inline Bytes AlpSegment(std::mt19937& rng, int length, bool sid)
{
    Bytes p{uint8_t(0x10 | ((length >> 8) & 7)), uint8_t(length), uint8_t(0x30 | (sid ? 2 : 0))};
    if (sid)
        p.push_back(uint8_t(rng()));
    const Bytes body = RandomBytes(rng, size_t(length));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

/// Concatenation (configuration 3): `count` components of the given lengths (12 bits each,
/// packed), their total as the length, and an optional sub-stream id.
inline Bytes AlpConcat(std::mt19937& rng, const std::vector<int>& lengths, bool sid)
{
    int total = 0;
    for (int l : lengths)
        total += l;
    const int count = int(lengths.size());
    const int msb = total >> 11;
    Bytes p{uint8_t(0x18 | ((total >> 8) & 7)), uint8_t(total),
            uint8_t((msb << 4) | ((count - 1) << 1) | (sid ? 1 : 0))};
    // Component lengths, 12 bits each, packed big-endian bit first.
    Bytes bits(size_t((12 * count + 4) / 8), 0);
    for (int i = 0; i < count; i++)
        for (int b = 0; b < 12; b++)
            if ((lengths[size_t(i)] >> (11 - b)) & 1) {
                const int at = 12 * i + b;
                bits[size_t(at / 8)] |= uint8_t(0x80 >> (at % 8));
            }
    p.insert(p.end(), bits.begin(), bits.end());
    if (sid)
        p.push_back(uint8_t(rng()));
    const Bytes body = RandomBytes(rng, size_t(total));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

/// Transport-stream packet type: n packets (0 = 16) of 187 bytes, with or without the
/// additional header byte and deleted-null count.
inline Bytes AlpTs(std::mt19937& rng, int n, bool ahf, bool hdm)
{
    const int count = n == 0 ? 16 : n;
    Bytes p{uint8_t((7 << 5) | (n << 1) | (ahf ? 1 : 0))};
    size_t size;
    if (ahf) {
        p.push_back(uint8_t((hdm ? 0x80 : 0) | 3));
        size = count > 1 && hdm ? size_t((count - 1) * 184 + 189) : size_t(count * 187 + 2);
    } else {
        size = size_t(count * 187 + 1);
    }
    const Bytes body = RandomBytes(rng, size - p.size());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

/// Marker announcing the PLP of the next packet (0xF1) or skipped (0xF0).
inline Bytes AlpMarker(int extType, int plp, int extLength = 1)
{
    Bytes p{0x08, 0x00, 0x05, uint8_t(extType), uint8_t(extLength - 1)};
    for (int i = 0; i < extLength; i++)
        p.push_back(i == 0 ? uint8_t(plp << 2) : uint8_t(0xA5));
    return p;
}

/// The units carried in PID 0x2D packets: each unit begins in a packet with the unit-start
/// bit, its pointer field giving the bytes that end the unit before. A last start packet
/// closes the last unit. Every unit must hold at least 184 bytes.
inline std::vector<Bytes> CarryUnits(const std::vector<Bytes>& units)
{
    std::vector<Bytes> out;
    Bytes pending;  // the rest of the unit before
    auto header = [](bool start) {
        Bytes p{0x47, uint8_t((start ? 0x40 : 0) | (0x2D >> 8)), 0x2D};
        return p;
    };
    for (size_t u = 0; u <= units.size(); u++) {
        while (pending.size() > 184) {
            Bytes p = header(false);
            p.insert(p.end(), pending.begin(), pending.begin() + 185);
            pending.erase(pending.begin(), pending.begin() + 185);
            out.push_back(p);
        }
        Bytes p = header(true);
        p.push_back(uint8_t(pending.size()));
        p.insert(p.end(), pending.begin(), pending.end());
        const Bytes& next = u < units.size() ? units[u] : Bytes(184, 0xFF);
        const size_t take = 184 - pending.size();
        p.insert(p.end(), next.begin(), next.begin() + std::ptrdiff_t(take));
        pending.assign(next.begin() + std::ptrdiff_t(take), next.end());
        out.push_back(p);
    }
    return out;
}

} // namespace alptest
