// The device blocks of host modulation read back independently of the engine: the
// format table as the card's unpacker sees it, and a plain rounding quantiser.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kvtest {

struct SwModTestFormat
{
    int bits, blockBytes, blockSamples, header;
    bool qFirst;  ///< Q before I in the payload
    int wordBits;
};

/// Formats 1 to 12; format 1 keeps I in the low half, format 8 in the high half.
inline SwModTestFormat SwModTestFormatOf(int code)
{
    static const SwModTestFormat table[13] = {
        {16, 4, 1, 0, false, 32},      {16, 8176, 2040, 16, false, 32}, {14, 8192, 2336, 16, true, 32},
        {12, 8176, 2720, 16, true, 32}, {12, 16384, 5460, 4, false, 32}, {10, 8176, 3264, 16, true, 32},
        {10, 8192, 3276, 2, false, 16}, {8, 8192, 4088, 16, true, 32},   {16, 8176, 2040, 16, false, 32},
        {14, 8192, 2336, 16, false, 32}, {12, 8176, 2720, 16, false, 32}, {10, 8176, 3264, 16, false, 32},
        {8, 8192, 4088, 16, false, 32},
    };
    return table[code];
}

/// The code a w-bit format carries for a 16-bit component: nearest, ties to even,
/// saturated, as a signed value.
inline int SwModTestQuantize(int16_t v, int w)
{
    if (w == 16)
        return v;
    const double q = std::nearbyint(std::ldexp(static_cast<double>(v), w - 16));
    const double lo = -std::ldexp(1.0, w - 1), hi = std::ldexp(1.0, w - 1) - 1;
    return static_cast<int>(q < lo ? lo : (q > hi ? hi : q));
}

struct SwModTestBlock
{
    bool syncOk = false;
    uint32_t count = 0;
    bool timed = false;
    uint32_t width = 0;
    uint32_t emission = 0;
    uint32_t reserved = 0;
    std::vector<int> i, q;  ///< signed codes
};

inline uint32_t SwModTestLe(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

/// Reads one block of format code (1..12) from p.
inline SwModTestBlock SwModTestUnpack(const uint8_t* p, int code)
{
    const SwModTestFormat f = SwModTestFormatOf(code);
    SwModTestBlock b;
    int samples = f.blockSamples;
    if (f.header == 16) {
        b.syncOk = SwModTestLe(p, 4) == 0x789A8765u;
        const uint32_t w1 = SwModTestLe(p + 4, 4);
        b.count = w1 >> 16;
        b.timed = (w1 >> 8 & 1) != 0;
        b.width = w1 & 0xFF;
        b.emission = SwModTestLe(p + 8, 4);
        b.reserved = SwModTestLe(p + 12, 4) | (w1 & 0xFE00);
    } else if (f.header == 4) {
        b.syncOk = SwModTestLe(p, 4) == 0x789A8765u;
    } else {
        b.syncOk = SwModTestLe(p, 2) == 0x789Bu;
    }
    const uint8_t* d = p + f.header;
    if (code == 1 || code == 8) {
        for (int k = 0; k < samples; ++k) {
            const uint32_t word = SwModTestLe(d + 4 * k, 4);
            const int lo = static_cast<int16_t>(word & 0xFFFF), hi = static_cast<int16_t>(word >> 16);
            b.i.push_back(code == 1 ? lo : hi);
            b.q.push_back(code == 1 ? hi : lo);
        }
        return b;
    }
    // A bit reader over words filled from their top bit down.
    const int wb = f.wordBits;
    size_t bitPos = 0;
    size_t cachedIndex = size_t(-1);
    uint32_t cached = 0;
    auto bit = [&](size_t n) {
        const size_t word = n / size_t(wb), within = n % size_t(wb);
        if (word != cachedIndex) {
            cached = SwModTestLe(d + word * size_t(wb / 8), wb / 8);
            cachedIndex = word;
        }
        return (cached >> (wb - 1 - int(within))) & 1u;
    };
    auto value = [&]() {
        uint32_t v = 0;
        for (int k = 0; k < f.bits; ++k)
            v = v << 1 | bit(bitPos++);
        const int s = static_cast<int>(v);
        return s >= (1 << (f.bits - 1)) ? s - (1 << f.bits) : s;
    };
    for (int k = 0; k < samples; ++k) {
        const int first = value(), second = value();
        b.i.push_back(f.qFirst ? second : first);
        b.q.push_back(f.qFirst ? first : second);
    }
    return b;
}

} // namespace kvtest
