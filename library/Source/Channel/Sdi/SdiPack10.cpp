#include "Channel/Sdi/SdiPack10.h"

#include <cstring>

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

inline void Unpack16Of5(uint16_t* o, const uint8_t* p)
{
    uint32_t w[5];
    std::memcpy(w, p, sizeof w);
    o[0] = uint16_t(w[0] & 0x3FF);
    o[1] = uint16_t((w[0] >> 10) & 0x3FF);
    o[2] = uint16_t((w[0] >> 20) & 0x3FF);
    o[3] = uint16_t(((w[0] >> 30) | (w[1] << 2)) & 0x3FF);
    o[4] = uint16_t((w[1] >> 8) & 0x3FF);
    o[5] = uint16_t((w[1] >> 18) & 0x3FF);
    o[6] = uint16_t(((w[1] >> 28) | (w[2] << 4)) & 0x3FF);
    o[7] = uint16_t((w[2] >> 6) & 0x3FF);
    o[8] = uint16_t((w[2] >> 16) & 0x3FF);
    o[9] = uint16_t(((w[2] >> 26) | (w[3] << 6)) & 0x3FF);
    o[10] = uint16_t((w[3] >> 4) & 0x3FF);
    o[11] = uint16_t((w[3] >> 14) & 0x3FF);
    o[12] = uint16_t(((w[3] >> 24) | (w[4] << 8)) & 0x3FF);
    o[13] = uint16_t((w[4] >> 2) & 0x3FF);
    o[14] = uint16_t((w[4] >> 12) & 0x3FF);
    o[15] = uint16_t((w[4] >> 22) & 0x3FF);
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
    for (; n < count && bit % 32 != 0; ++n, bit += 10)
        out[n] = Sym10At(base, bit);
    for (; count - n >= 16; n += 16, bit += 160)
        Unpack16Of5(out + n, base + bit / 8);
    for (; n < count; ++n, bit += 10)
        out[n] = Sym10At(base, bit);
}

void Pack16To10(uint32_t* out, const uint16_t* src, int count)
{
    if (count <= 0)
        return;
    int n = 0;
    for (; count - n >= 16; n += 16, src += 16, out += 5) {
        uint32_t s[16];
        for (int i = 0; i < 16; ++i)
            s[i] = src[i] & 0x3FFu;
        out[0] = s[0] | s[1] << 10 | s[2] << 20 | s[3] << 30;
        out[1] = s[3] >> 2 | s[4] << 8 | s[5] << 18 | s[6] << 28;
        out[2] = s[6] >> 4 | s[7] << 6 | s[8] << 16 | s[9] << 26;
        out[3] = s[9] >> 6 | s[10] << 4 | s[11] << 14 | s[12] << 24;
        out[4] = s[12] >> 8 | s[13] << 2 | s[14] << 12 | s[15] << 22;
    }
    uint64_t acc = 0;
    int bits = 0;
    for (; n < count; ++n, ++src) {
        acc |= uint64_t(*src & 0x3FFu) << bits;
        bits += 10;
        if (bits >= 32) {
            *out++ = uint32_t(acc);
            acc >>= 32;
            bits -= 32;
        }
    }
    if (bits > 0)
        *out = uint32_t(acc);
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
