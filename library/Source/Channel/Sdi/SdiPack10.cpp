#include "Channel/Sdi/SdiPack10.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Sdi/SdiConvert.h"

namespace Kvapi {

namespace {

const uint8_t* AlignDown4(const void* p)
{
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(3));
}

// The symbol at bit b of p, reading only the bytes that hold it.
inline uint16_t Sym10At(const uint8_t* p, int64_t b)
{
    const uint8_t* q = p + b / 8;
    const int s = int(b % 8);
    uint32_t v = q[0] | uint32_t(q[1]) << 8;
    if (s > 6)
        v |= uint32_t(q[2]) << 16;
    return uint16_t((v >> s) & 0x3FF);
}

// Writes the ten bits of symbol v at bit b of p, keeping the neighbouring bits.
inline void PutSym10At(uint8_t* p, int64_t b, uint32_t v)
{
    uint8_t* q = p + b / 8;
    const int s = int(b % 8);
    const uint32_t mask = 0x3FFu << s;
    const uint32_t bits = (v & 0x3FFu) << s;
    q[0] = uint8_t((q[0] & ~mask) | bits);
    q[1] = uint8_t((q[1] & ~(mask >> 8)) | (bits >> 8));
    if (s > 6)
        q[2] = uint8_t((q[2] & ~(mask >> 16)) | (bits >> 16));
}

} // namespace

void Unpack10To8(uint8_t* out, const void* src, int count, int64_t startBit)
{
    if (count <= 0)
        return;
    const uint8_t* base = AlignDown4(src);
    SdiConvert10To8(out, base + startBit / 8, count, int(startBit % 8));
}

void Unpack10To16(uint16_t* out, const void* src, int count, int64_t startBit)
{
    if (count <= 0)
        return;
    const uint8_t* base = AlignDown4(src);
    int n = 0;
    int64_t bit = startBit;
    // Symbols one by one until one starts on a byte (at most three).
    for (; n < count && bit % 8 != 0; ++n, bit += 10)
        out[n] = Sym10At(base, bit);
    // Four symbols from each 5 bytes, read and written as 8-byte words while at least 8
    // symbols remain (so the read stays inside the symbols' bytes).
    if (bit % 8 == 0) {
        const uint8_t* p = base + bit / 8;
#if defined(__SSE2__)
        // Eight symbols from 10 bytes per step: each 5-byte group into a 64-bit lane, its
        // 40 bits into two 20-bit halves, each of those into two 16-bit words. The second
        // load reads 3 bytes past the step while 12 symbols remain.
        const __m128i low20 = _mm_set_epi32(0, 0xFFFFF, 0, 0xFFFFF);
        const __m128i high20 = _mm_set_epi32(0xFFFFF, 0, 0xFFFFF, 0);
        const __m128i low10 = _mm_set1_epi32(0x3FF), high10 = _mm_set1_epi32(0x3FF0000);
        for (; count - n >= 12; n += 8, p += 10, bit += 80) {
            const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 5)));
            const __m128i t = _mm_or_si128(_mm_and_si128(v, low20), _mm_and_si128(_mm_slli_epi64(v, 12), high20));
            const __m128i w = _mm_or_si128(_mm_and_si128(t, low10), _mm_and_si128(_mm_slli_epi32(t, 6), high10));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), w);
        }
#endif
        for (; count - n >= 8; n += 4, p += 5, bit += 40) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            const uint64_t w = (v & 0x3FF) | ((v >> 10) & 0x3FF) << 16 | ((v >> 20) & 0x3FF) << 32 |
                               ((v >> 30) & 0x3FF) << 48;
            std::memcpy(out + n, &w, 8);
        }
    }
    for (; n < count; ++n, bit += 10)
        out[n] = Sym10At(base, bit);
}

void Pack16To10(uint32_t* out, const uint16_t* src, int count)
{
    if (count <= 0)
        return;
    auto* o = reinterpret_cast<uint8_t*>(out);
    int n = 0;
#if defined(__SSE2__)
    // Eight symbols into 10 bytes per step: pairs into 20 bits, pairs of those into 40; the
    // second 8-byte store reaches into the next step's bytes while 12 symbols remain.
    const __m128i low10 = _mm_set1_epi32(0x3FF), high10 = _mm_set1_epi32(0xFFC00);
    const __m128i low20 = _mm_set_epi32(0, 0xFFFFF, 0, 0xFFFFF);
    const __m128i high20 = _mm_set_epi32(0xFF, int(0xFFF00000), 0xFF, int(0xFFF00000));
    for (; count - n >= 12; n += 8, src += 8, o += 10) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i t = _mm_or_si128(_mm_and_si128(x, low10), _mm_and_si128(_mm_srli_epi32(x, 6), high10));
        const __m128i u = _mm_or_si128(_mm_and_si128(t, low20), _mm_and_si128(_mm_srli_epi64(t, 12), high20));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), u);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 5), _mm_srli_si128(u, 8));
    }
#endif
    // Four symbols into 5 bytes, written as 8-byte words that the next group overlaps,
    // while at least 8 symbols remain (so the write stays inside the packed bytes).
    for (; count - n >= 8; n += 4, src += 4, o += 5) {
        uint64_t w;
        std::memcpy(&w, src, 8);
        const uint64_t v = (w & 0x3FF) | ((w >> 16) & 0x3FF) << 10 | ((w >> 32) & 0x3FF) << 20 |
                           ((w >> 48) & 0x3FF) << 30;
        std::memcpy(o, &v, 8);
    }
    uint32_t acc = 0;
    int bits = 0;
    for (; n < count; ++n, ++src) {
        acc |= uint32_t(*src & 0x3FFu) << bits;
        bits += 10;
        while (bits >= 8) {
            *o++ = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0)
        *o++ = uint8_t(acc);
    // The last word the symbols touch is written whole.
    const size_t words = (size_t(count) * 10 + 31) / 32;
    auto* end = reinterpret_cast<uint8_t*>(out) + words * 4;
    while (o < end)
        *o++ = 0;
}

void CopyPacked10(void* out, int64_t outBit, const void* src, int count, int64_t srcBit)
{
    if (count <= 0)
        return;
    auto* o = static_cast<uint8_t*>(out);
    const auto* s = static_cast<const uint8_t*>(src);
    if (outBit % 8 != srcBit % 8) {
        for (int i = 0; i < count; ++i)
            PutSym10At(o, outBit + 10 * int64_t(i), Sym10At(s, srcBit + 10 * int64_t(i)));
        return;
    }
    o += outBit / 8;
    s += srcBit / 8;
    const int r = int(outBit % 8);
    const int64_t endBit = r + int64_t(count) * 10;
    const int64_t bytes = (endBit + 7) / 8;
    const uint8_t headKeep = uint8_t((1u << r) - 1);
    const int tail = int(endBit % 8);
    const uint8_t tailKeep = tail == 0 ? 0 : uint8_t(0xFFu << tail);
    if (bytes == 1) {
        const uint8_t keep = headKeep | tailKeep;
        o[0] = uint8_t((o[0] & keep) | (s[0] & ~keep));
        return;
    }
    const uint8_t first = uint8_t((o[0] & headKeep) | (s[0] & ~headKeep));
    const uint8_t last = uint8_t((o[bytes - 1] & tailKeep) | (s[bytes - 1] & ~tailKeep));
    std::memcpy(o, s, size_t(bytes));
    o[0] = first;
    o[bytes - 1] = last;
}

void WriteSymbols(KvSdiSymbolPtr& cursor, const uint16_t* src, int count, int total)
{
    if (count > total)
        count = total;
    int i = 0;
    for (; i < count; ++i)
        cursor.WriteSymbol(i, src[i]);
    for (; i < total; ++i)
        cursor.WriteSymbol(i, SdiBlank10(cursor.m_Position + i));
}

void WriteCySymbols(KvSdiSymbolPtr& cursor, const uint16_t* y, int yCount, const uint16_t* c,
                    int cCount, int total)
{
    for (int p = 0; p < total; ++p) {
        const int i = p / 2;
        uint16_t v;
        if (p & 1)
            v = i < yCount ? y[i] : kSdiBlankY10;
        else
            v = i < cCount ? c[i] : kSdiBlankC10;
        cursor.WriteSymbol(p, v);
    }
}

namespace {

// The down-scale over any symbol source; read(line, symbol) gives an 8-bit C or the Y
// sample as summed (8 or 10 bits), shift drops the Y mean to 8 bits.
template <typename ReadC, typename ReadY>
void DownscaleBlocks(uint8_t* out, int factor, int lines, int symsPerLine, ReadC readC,
                     ReadY readY, int shift)
{
    if (factor <= 0)
        return;
    const int outLines = lines / factor;
    const int groups = symsPerLine / (4 * factor);
    const int area = factor * factor;
    for (int ol = 0; ol < outLines; ++ol) {
        const int first = ol * factor;
        const int last = first + factor - 1;
        for (int g = 0; g < groups; ++g) {
            const int base = 4 * factor * g;
            uint32_t sum[2] = {0, 0};
            for (int h = 0; h < 2; ++h)
                for (int l = first; l <= last; ++l)
                    for (int k = 0; k < factor; ++k)
                        sum[h] += readY(l, base + 2 * factor * h + 2 * k + 1);
            *out++ = readC(last, base);
            *out++ = uint8_t((sum[0] / uint32_t(area)) >> shift);
            *out++ = readC(last, base + 2);
            *out++ = uint8_t((sum[1] / uint32_t(area)) >> shift);
        }
    }
}

} // namespace

void Downscale8(uint8_t* out, const uint8_t* src, int factor, int lines, int symsPerLine,
                int strideBytes)
{
    auto at = [src, strideBytes](int l, int i) -> uint8_t {
        return src[int64_t(l) * strideBytes + i];
    };
    DownscaleBlocks(out, factor, lines, symsPerLine, at, at, 0);
}

void Downscale10To8(uint8_t* out, const void* src, int64_t startBit, int factor, int lines,
                    int symsPerLine, int strideSyms)
{
    const uint8_t* base = AlignDown4(src);
    auto at = [base, startBit, strideSyms](int l, int i) -> uint16_t {
        return Sym10At(base, startBit + (int64_t(l) * strideSyms + i) * 10);
    };
    auto c8 = [&at](int l, int i) { return uint8_t(at(l, i) >> 2); };
    DownscaleBlocks(out, factor, lines, symsPerLine, c8, at, 2);
}

} // namespace Kvapi
