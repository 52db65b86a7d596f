// A small transmitter side for the baseband-frame tests: mode adaptation of a
// transport stream (normal and high-efficiency mode, null-packet deletion, ISSY)
// and slicing into baseband frames.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace bbtest {

using Packet = std::array<uint8_t, 188>;
using Issy = std::array<uint8_t, 3>;

/// CRC-8, polynomial 0x1D5, one bit at a time.
inline uint8_t Crc8(const uint8_t* p, size_t n, uint8_t reg = 0)
{
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int b = 0; b < 8; ++b)
            reg = static_cast<uint8_t>((reg & 0x80) ? (reg << 1) ^ 0xD5 : reg << 1);
    }
    return reg;
}

inline bool IsNull(const Packet& p)
{
    return (p[1] & 0x1F) == 0x1F && p[2] == 0xFF;
}

inline Packet NullPacket()
{
    Packet p{};
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}

/// n packets with random payload and PIDs below 0x1FFF; null packets where
/// is_null(k) says so.
inline std::vector<Packet> MakeTs(std::mt19937& rng, int n, const std::function<bool(int)>& is_null)
{
    std::vector<Packet> ts(n);
    for (int k = 0; k < n; ++k) {
        if (is_null(k)) {
            ts[k] = NullPacket();
            continue;
        }
        for (auto& b : ts[k])
            b = static_cast<uint8_t>(rng());
        ts[k][0] = 0x47;
        ts[k][1] = static_cast<uint8_t>(ts[k][1] & 0x0F);  // PID below 0x1000
    }
    return ts;
}

inline Issy NoIssy()
{
    return {0xFF, 0xFF, 0xFF};
}

inline Issy ShortIscr(int v)
{
    return {static_cast<uint8_t>((v >> 8) & 0x7F), static_cast<uint8_t>(v), 0};
}

inline Issy LongIscr(int v)
{
    return {static_cast<uint8_t>(0x80 | ((v >> 16) & 0x3F)), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

/// TTO field with exponent 8 (value = mantissa).
inline Issy Tto(int mantissa)
{
    return {0xD4, static_cast<uint8_t>(mantissa >> 8 & 0x7F), static_cast<uint8_t>(mantissa)};
}

/// BUFSTAT field in bits (unit 1).
inline Issy Bufstat(int bits)
{
    return {static_cast<uint8_t>(0xE0 | ((bits >> 8) & 3)), static_cast<uint8_t>(bits), 0};
}

/// The user packets of one stream as they go on the air.
struct Adapted {
    int mode = 0;  // 0 normal, 1 high efficiency
    bool npd = false;
    int issy_len = 0;  // normal mode: 0, 2 or 3; high efficiency: 0 or 3 (in the header)
    std::vector<uint8_t> wire;
    std::vector<size_t> starts;      // byte offset of each user packet
    std::vector<Issy> start_issy;    // high efficiency: ISSY of each user packet
    std::vector<int> source_index;   // original packet of each user packet

    int Upl() const { return mode == 0 ? (188 + issy_len + npd) * 8 : (187 + npd) * 8; }
    uint8_t Matype() const
    {
        return static_cast<uint8_t>(0xC0 | (issy_len ? 0x08 : 0) | (npd ? 0x04 : 0));
    }
};

inline Adapted Adapt(const std::vector<Packet>& ts, int mode, bool npd, int issy_len,
                     const std::function<Issy(int)>& issy = nullptr)
{
    Adapted a;
    a.mode = mode;
    a.npd = npd;
    a.issy_len = issy_len;
    uint8_t prev_crc = 0;
    int dnp = 0;
    for (int k = 0; k < static_cast<int>(ts.size()); ++k) {
        if (npd && IsNull(ts[k]) && dnp < 255) {
            ++dnp;
            continue;
        }
        std::vector<uint8_t> body(ts[k].begin() + 1, ts[k].end());
        const Issy is = issy ? issy(k) : NoIssy();
        if (mode == 0)
            for (int i = 0; i < issy_len; ++i)
                body.push_back(is[i]);
        if (npd)
            body.push_back(static_cast<uint8_t>(dnp));
        dnp = 0;
        a.starts.push_back(a.wire.size());
        a.source_index.push_back(k);
        a.start_issy.push_back(is);
        if (mode == 0)
            a.wire.push_back(prev_crc);
        a.wire.insert(a.wire.end(), body.begin(), body.end());
        prev_crc = Crc8(body.data(), body.size());
    }
    return a;
}

inline std::vector<uint8_t> Header(uint8_t matype, int upl_or_issy12, int dfl, uint8_t sync_or_issy3, int syncd,
                                   int mode)
{
    std::vector<uint8_t> h = {matype, 0,
                              static_cast<uint8_t>(upl_or_issy12 >> 8), static_cast<uint8_t>(upl_or_issy12),
                              static_cast<uint8_t>(dfl >> 8), static_cast<uint8_t>(dfl),
                              sync_or_issy3,
                              static_cast<uint8_t>(syncd >> 8), static_cast<uint8_t>(syncd)};
    h.push_back(static_cast<uint8_t>(Crc8(h.data(), 9) ^ mode));
    return h;
}

/// Baseband frames of frame_bytes bytes carrying data fields of the given sizes
/// (bytes), in turn, until the adapted stream is used up.
inline std::vector<std::vector<uint8_t>> Frames(const Adapted& a, int frame_bytes, const std::vector<int>& dfl_bytes)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t off = 0, next_start = 0;
    for (int f = 0; off < a.wire.size(); ++f) {
        const int dfl = std::min<int>(dfl_bytes[f % dfl_bytes.size()], static_cast<int>(a.wire.size() - off));
        while (next_start < a.starts.size() && a.starts[next_start] < off)
            ++next_start;
        int syncd = 0xFFFF;
        Issy issy = NoIssy();
        if (next_start < a.starts.size() && a.starts[next_start] < off + dfl) {
            syncd = static_cast<int>(a.starts[next_start] - off) * 8;
            issy = a.start_issy[next_start];
        }
        std::vector<uint8_t> frame;
        if (a.mode == 0)
            frame = Header(a.Matype(), a.Upl(), dfl * 8, 0x47, syncd, 0);
        else
            frame = Header(a.Matype(), issy[0] << 8 | issy[1], dfl * 8, issy[2], syncd, 1);
        frame.insert(frame.end(), a.wire.begin() + off, a.wire.begin() + off + dfl);
        frame.resize(frame_bytes, 0);
        frames.push_back(frame);
        off += dfl;
    }
    return frames;
}

} // namespace bbtest
