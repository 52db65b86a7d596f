#include "Channel/Sdi/SdiConvert.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Channel/Base/KvSdiUtility.h"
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

// Four symbols are five bytes. The steps before the last group read or write whole 8-byte
// words, what they touch beyond their group still inside the frame; the last group
// touches exactly its own bytes.
int UnpackSdi10To16(const uint8_t* in, uint32_t inFormat, uint8_t* out)
{
    const int64_t groups = SdiFrameSymbols(inFormat) / 4;
    auto unpack = [](uint64_t v) {
        return (v & 0x3FF) | ((v >> 10) & 0x3FF) << 16 | ((v >> 20) & 0x3FF) << 32 |
               ((v >> 30) & 0x3FF) << 48;
    };
    int64_t g = 0;
    for (; g + 1 < groups; ++g, in += 5, out += 8)
        SdiStoreLe64(out, unpack(SdiLoadLe64(in)));
    if (g < groups) {
        uint64_t v = 0;
        for (int i = 4; i >= 0; --i)
            v = v << 8 | in[i];
        SdiStoreLe64(out, unpack(v));
    }
    return int(groups * 8);
}

int PackSdi16To10(const uint8_t* in, uint32_t inFormat, uint8_t* out)
{
    const int64_t groups = SdiFrameSymbols(inFormat) / 4;
    auto pack = [](uint64_t w) {
        return (w & 0x3FF) | ((w >> 16) & 0x3FF) << 10 | ((w >> 32) & 0x3FF) << 20 |
               ((w >> 48) & 0x3FF) << 30;
    };
    int64_t g = 0;
#if defined(__SSE2__)
    // Eight symbols per step: pairs of symbols into 20 bits, pairs of those into 40.
    const __m128i low10 = _mm_set1_epi32(0x3FF), high10 = _mm_set1_epi32(0xFFC00);
    const __m128i low20 = _mm_set_epi32(0, 0xFFFFF, 0, 0xFFFFF);
    const __m128i high20 = _mm_set_epi32(0xFF, int(0xFFF00000), 0xFF, int(0xFFF00000));
    for (; g + 3 < groups; g += 2, in += 16, out += 10) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i t = _mm_or_si128(_mm_and_si128(x, low10), _mm_and_si128(_mm_srli_epi32(x, 6), high10));
        const __m128i u = _mm_or_si128(_mm_and_si128(t, low20), _mm_and_si128(_mm_srli_epi64(t, 12), high20));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), u);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 5), _mm_srli_si128(u, 8));
    }
#endif
    // Two groups, ten bytes, per step.
    for (; g + 3 < groups; g += 2, in += 16, out += 10) {
        const uint64_t v0 = pack(SdiLoadLe64(in));
        const uint64_t v1 = pack(SdiLoadLe64(in + 8));
        SdiStoreLe64(out, v0 | v1 << 40);
        SdiStoreLe64(out + 8, v1 >> 24);
    }
    for (; g < groups; ++g, in += 8, out += 5) {
        const uint64_t v = pack(SdiLoadLe64(in));
        for (int i = 0; i < 5; ++i)
            out[i] = uint8_t(v >> (8 * i));
    }
    return int(groups * 5);
}

void SdiConvert8To10(uint8_t* dst, const uint8_t* src, int numSymbols)
{
    int n = 0;
    // Four symbols make five bytes.
    for (; n + 4 <= numSymbols; n += 4, src += 4, dst += 5) {
        const uint64_t w = uint64_t(src[0]) << 2 | uint64_t(src[1]) << 12 | uint64_t(src[2]) << 22 |
                           uint64_t(src[3]) << 32;
        for (int b = 0; b < 5; ++b)
            dst[b] = uint8_t(w >> (8 * b));
    }
    uint64_t w = 0;
    for (int i = 0; n + i < numSymbols; ++i)
        w |= uint64_t(src[i]) << (10 * i + 2);
    for (int b = 0; b * 8 < (numSymbols - n) * 10; ++b)
        dst[b] = uint8_t(w >> (8 * b));
}

} // namespace Kvapi
