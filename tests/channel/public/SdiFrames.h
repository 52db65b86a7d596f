// Test frames: black 525- and 625-line SDI frames with their timing references, and
// compressed-SDI streams of marker-delimited frames.
#pragma once

#include <cstdint>
#include <vector>

#include "Channel/Sdi/KvSdiSymbolPtr.h"

/// The status word of a line: F, V, H and the protection bits.
inline uint16_t SdiXyz(bool f, bool v, bool h)
{
    return uint16_t(0x200 | f << 8 | v << 7 | h << 6 | (v ^ h) << 5 | (f ^ h) << 4 |
                    (f ^ v) << 3 | (f ^ v ^ h) << 2);
}

/// F and V of a frame line (1-based).
inline void SdiLineFlags(bool is625, int line, bool* f, bool* v)
{
    if (is625) {
        *f = line > 312;
        *v = line <= 22 || (line >= 311 && line <= 335) || line >= 624;
    } else {
        *f = line > 262;
        *v = line <= 16 || (line >= 261 && line <= 279) || line >= 523;
    }
}

/// A black full frame, 8 or 10 bits (little-endian packing), in whole words.
inline std::vector<uint8_t> BlackFrame(bool is625, int bits)
{
    const int lines = is625 ? 625 : 525, perLine = is625 ? 1728 : 1716, sav = is625 ? 284 : 272;
    const int64_t symbols = int64_t(lines) * perLine;
    std::vector<uint8_t> buf(size_t((symbols * bits + 31) / 32 * 4));
    Kvapi::KvSdiSymbolPtr c(buf.data(), 0, int(symbols), bits);
    auto put = [&](int64_t k, uint16_t v10) { c.WriteSymbol(int(k), v10); };
    for (int l = 1; l <= lines; ++l) {
        bool f = false, v = false;
        SdiLineFlags(is625, l, &f, &v);
        const int64_t base = int64_t(l - 1) * perLine;
        for (int i = 0; i < perLine; ++i)
            put(base + i, i % 2 == 0 ? 0x200 : 0x040);
        for (const auto& [at, h] : {std::pair{0, true}, std::pair{sav, false}}) {
            put(base + at, 0x3FF);
            put(base + at + 1, 0);
            put(base + at + 2, 0);
            put(base + at + 3, SdiXyz(f, v, h));
        }
    }
    return buf;
}
