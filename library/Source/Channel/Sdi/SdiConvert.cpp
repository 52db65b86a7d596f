#include "Channel/Sdi/SdiConvert.h"

#include <cstring>

#include "Channel/Sdi/KvSdiUtility.h"
#include "Channel/Sdi/SdiSdLines.h"

namespace Kvapi {

namespace {

// Symbol at bit offset s (0..7) of p, reading only the bytes that hold it.
inline uint8_t Top8At(const uint8_t* p, int s)
{
    uint32_t v = p[0] | uint32_t(p[1]) << 8;
    if (s > 6)
        v |= uint32_t(p[2]) << 16;
    return uint8_t(v >> (s + 2));
}

} // namespace

void SdiConvert10To8(uint8_t* dst, const uint8_t* src, int numSymbols, int bitOffset)
{
    if (numSymbols <= 0)
        return;
    src += bitOffset / 8;
    int shift = bitOffset % 8;
    int n = 0;
    if (shift == 0) {
        // 16 symbols from 20 bytes per step: the symbol's top 8 bits of every 5-byte group.
        for (; n + 16 <= numSymbols; n += 16, src += 20, dst += 16) {
            for (int g = 0; g < 4; ++g) {
                const uint8_t* b = src + 5 * g;
                dst[4 * g + 0] = uint8_t((b[0] >> 2) | (b[1] << 6));
                dst[4 * g + 1] = uint8_t((b[1] >> 4) | (b[2] << 4));
                dst[4 * g + 2] = uint8_t((b[2] >> 6) | (b[3] << 2));
                dst[4 * g + 3] = b[4];
            }
        }
    }
    for (; n < numSymbols; ++n) {
        *dst++ = Top8At(src, shift);
        shift += 10;
        src += shift / 8;
        shift %= 8;
    }
}

} // namespace Kvapi

namespace Kvapi {

namespace {

// Symbols of a frame of the format; every SD frame holds a multiple of four.
int64_t SdiFrameSymbols(uint32_t format)
{
    const bool is625 = (format & KV_SDI_625) != 0;
    if (is625 == ((format & KV_SDI_525) != 0))
        return 0;
    const SdiSdLayout& l = is625 ? kSdiLayout625 : kSdiLayout525;
    return (format & KV_SDI_ACTVID) ? int64_t(l.m_ActiveLines) * kSdiActiveLineSyms
                                    : int64_t(l.m_Lines) * l.m_SymsPerLine;
}

} // namespace

int UnpackSdi10To16(const uint8_t* in, uint32_t inFormat, uint8_t* out)
{
    const int64_t groups = SdiFrameSymbols(inFormat) / 4;
    for (int64_t g = 0; g < groups; ++g, in += 5, out += 8) {
        uint64_t v = 0;
        for (int i = 4; i >= 0; --i)
            v = v << 8 | in[i];
        const uint16_t w[4] = {uint16_t(v & 0x3FF), uint16_t((v >> 10) & 0x3FF),
                               uint16_t((v >> 20) & 0x3FF), uint16_t((v >> 30) & 0x3FF)};
        std::memcpy(out, w, 8);
    }
    return int(groups * 8);
}

int PackSdi16To10(const uint8_t* in, uint32_t inFormat, uint8_t* out)
{
    const int64_t groups = SdiFrameSymbols(inFormat) / 4;
    for (int64_t g = 0; g < groups; ++g, in += 8, out += 5) {
        uint16_t w[4];
        std::memcpy(w, in, 8);
        const uint64_t v = uint64_t(w[0] & 0x3FF) | uint64_t(w[1] & 0x3FF) << 10 |
                           uint64_t(w[2] & 0x3FF) << 20 | uint64_t(w[3] & 0x3FF) << 30;
        for (int i = 0; i < 5; ++i)
            out[i] = uint8_t(v >> (8 * i));
    }
    return int(groups * 5);
}

} // namespace Kvapi
