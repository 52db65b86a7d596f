#include "Channel/Sdi/SdiConvert.h"

#include <cstring>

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
