// SD test frames in any uncompressed layout, written symbol by symbol: timing references
// from the video-standard geometry, and blanking and video content chosen by the test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Base/KvSdiUtility.h"
#include "VidStd/SdiFrameProps.h"

namespace SdiTest {

using Kvapi::KvSdiSymbolPtr;

struct Layout
{
    int lines, perLine, hanc, sav;
};

inline Layout LayoutOf(uint32_t format)
{
    return (format & Kvapi::KV_SDI_625) ? Layout{625, 1728, 280, 284} : Layout{525, 1716, 268, 272};
}

inline int BitsOf(uint32_t format)
{
    return (format & Kvapi::KV_SDI_8B) ? 8 : (format & Kvapi::KV_SDI_16B) ? 16 : 10;
}

/// The symbols of a frame, 10-bit values, in frame order.
struct Symbols
{
    uint32_t format;
    std::vector<uint16_t> sym;
};

/// content(line, symbol within the line) gives every sample outside the timing references.
inline Symbols MakeSymbols(uint32_t format, const std::function<uint16_t(int, int)>& content)
{
    const Layout l = LayoutOf(format);
    Kvapi::SdiFrameProps props;
    props.Init({l.lines == 625 ? 89 : 88, 0}, 1);
    Symbols s{format, {}};
    const bool full = (format & Kvapi::KV_SDI_FULL) != 0;
    const int first = full ? 0 : l.sav;
    const int perLine = l.perLine - first;
    s.sym.resize(size_t(full ? l.lines : (l.lines == 625 ? 576 : 487)) * size_t(perLine));
    uint16_t* p = s.sym.data();
    for (int line = 1; line <= l.lines; ++line) {
        if (!full && props.IsVbiLine(line))
            continue;
        for (int i = first; i < l.perLine; ++i)
            p[i - first] = content(line, i);
        auto trs = [&](int at, bool eav) {
            uint16_t* t = p + (at - first);
            t[0] = 0x3FF;
            t[1] = 0;
            t[2] = 0;
            t[3] = uint16_t(props.GetXyzWord(line, eav));
        };
        if (full)
            trs(0, true);
        trs(l.sav, false);
        p += perLine;
    }
    return s;
}

/// The frame in its format's bytes (8-bit symbols keep the top 8 bits), with the zero
/// bytes of the frame size.
inline std::vector<uint8_t> Pack(const Symbols& s, uint32_t format)
{
    std::vector<uint8_t> buf(size_t(Kvapi::GetSdiFrameSize(format)));
    KvSdiSymbolPtr c(buf.data(), 0, int(s.sym.size()), BitsOf(format), 0,
                     (format & Kvapi::KV_SDI_10B_NBO) ? KvSdiSymbolPtr::kNetworkOrder : 0);
    for (size_t i = 0; i < s.sym.size(); ++i)
        c.WriteSymbol(int(i), s.sym[i]);
    return buf;
}

inline uint16_t Black(int, int i)
{
    return i % 2 == 0 ? 0x200 : 0x040;
}

inline uint16_t Ramp(int line, int i)
{
    return uint16_t(4 + (line * 7 + i * 3) % 1016);
}

/// Repeatable noise over the whole 10-bit range.
inline std::function<uint16_t(int, int)> Noise(uint32_t seed)
{
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](int, int) { return uint16_t((*rng)() & 0x3FF); };
}

/// Writes an ancillary packet (flag, DID, SDID, DC, user words, checksum) at a symbol of
/// a full frame's line; returns the symbol after it.
inline int PutAncPacket(Symbols& s, int line, int at, uint16_t did, uint16_t sdid,
                        const std::vector<uint16_t>& user)
{
    const Layout l = LayoutOf(s.format);
    uint16_t* p = s.sym.data() + size_t(line - 1) * size_t(l.perLine);
    const uint16_t words[] = {0x000, 0x3FF, 0x3FF, did, sdid, uint16_t(user.size())};
    for (uint16_t w : words)
        p[at++ % l.perLine] = w;
    uint32_t sum = did + sdid + uint32_t(user.size());
    for (uint16_t u : user) {
        p[at++ % l.perLine] = u;
        sum += u;
    }
    p[at++ % l.perLine] = uint16_t(sum & 0x1FF) | uint16_t((~sum & 0x100) << 1);
    return at;
}

} // namespace SdiTest
