// DAB+ superframes built the way a transmitter builds them: access units with their
// CRCs behind the header with the Fire code, Reed-Solomon parity over the columns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fec/rs.h"

namespace dabplus_test {

using Bytes = std::vector<uint8_t>;

inline uint16_t AuCrc(const uint8_t* p, size_t n)
{
    // Written out independently of the decoder: CCITT, init and final XOR all ones.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const bool in = ((p[i] >> b) & 1) != ((crc >> 15) & 1);
            crc = uint16_t(crc << 1);
            if (in)
                crc ^= 0x1021;
        }
    return uint16_t(~crc);
}

inline uint16_t FireCrc(const uint8_t* p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const bool in = ((p[i] >> b) & 1) != ((crc >> 15) & 1);
            crc = uint16_t(crc << 1);
            if (in)
                crc ^= 0x782F;
        }
    return crc;
}

struct SuperFrame {
    Bytes full;                 // 120 s bytes, five logical frames
    Bytes payload;              // 110 s bytes
    std::vector<Bytes> units;   // access-unit contents without their CRC
};

// A DAB+ superframe at `bitRate` kbit/s with the given access-unit contents. `starts`
// overrides the start fields written (the first start is fixed by dac and sbr);
// `badCrc` marks units whose CRC is spoiled.
inline SuperFrame MakeSuperFrame(int bitRate, bool dac, bool sbr, const std::vector<Bytes>& units,
                                 std::vector<int> starts = {}, std::vector<bool> badCrc = {}, bool zeroHeader = false)
{
    const int s = bitRate / 8;
    SuperFrame sf;
    sf.units = units;
    Bytes& p = sf.payload;
    p.assign(size_t(110 * s), 0);
    int at = sbr ? (dac ? 6 : 5) : (dac ? 11 : 8);
    // The last unit runs to the payload's end.
    size_t used = size_t(at);
    for (size_t k = 0; k + 1 < units.size(); ++k)
        used += units[k].size() + 2;
    sf.units.back().resize(p.size() - used - 2, 0xA5);
    std::vector<int> computed;
    for (size_t k = 0; k < units.size(); ++k) {
        const Bytes& unit = sf.units[k];
        computed.push_back(at);
        std::copy(unit.begin(), unit.end(), p.begin() + at);
        uint16_t crc = AuCrc(unit.data(), unit.size());
        if (k < badCrc.size() && badCrc[k])
            crc ^= 1;
        p[size_t(at) + unit.size()] = uint8_t(crc >> 8);
        p[size_t(at) + unit.size() + 1] = uint8_t(crc);
        at += int(unit.size()) + 2;
    }
    if (starts.empty())
        starts = computed;
    if (!zeroHeader) {
        p[2] = uint8_t((dac ? 0x40 : 0) | (sbr ? 0x20 : 0));
        for (size_t k = 1; k < starts.size(); ++k) {
            uint8_t* b = &p[3 + (k - 1) / 2 * 3];
            const int v = starts[k] & 0xFFF;
            if ((k - 1) % 2 == 0) {
                b[0] = uint8_t(v >> 4);
                b[1] = uint8_t((b[1] & 0x0F) | (v & 0x0F) << 4);
            } else {
                b[1] = uint8_t((b[1] & 0xF0) | v >> 8);
                b[2] = uint8_t(v);
            }
        }
        const uint16_t fire = FireCrc(&p[2], 9);
        p[0] = uint8_t(fire >> 8);
        p[1] = uint8_t(fire);
    } else {
        std::fill(p.begin(), p.begin() + 11, 0);
    }
    sf.full.assign(size_t(120 * s), 0);
    std::copy(p.begin(), p.end(), sf.full.begin());
    rs_codec* rs = rs_init(8, 245, 0x11D, 0, 1);
    for (int j = 0; j < s; ++j) {
        uint8_t col[110], parity[10];
        for (int i = 0; i < 110; ++i)
            col[i] = p[size_t(j + i * s)];
        rs_encode(rs, parity, col, 110);
        for (int i = 0; i < 10; ++i)
            sf.full[size_t(j + (110 + i) * s)] = parity[i];
    }
    rs_end(rs);
    return sf;
}

inline Bytes Unit(size_t n, uint8_t seed)
{
    Bytes u(n);
    for (size_t i = 0; i < n; ++i)
        u[i] = uint8_t(seed + i * 7);
    return u;
}

/// The unit behind the ADTS header the decoder writes for it.
inline Bytes Adts(const Bytes& unit)
{
    const int f = int(unit.size()) + 7;
    Bytes h = {0xFF, 0xF1, 0x4C, uint8_t(0x80 | (f >> 11)), uint8_t(f >> 3), uint8_t((f << 5) | 0x1F), 0xFC};
    h.insert(h.end(), unit.begin(), unit.end());
    return h;
}

} // namespace dabplus_test
