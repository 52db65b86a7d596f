// Blanking, copy, bit-depth and Q2si conversions: the portable kinds.
#include <algorithm>
#include <cstring>

#include "Matrix/PixelConversions/PxCnvBits.h"
#include "Matrix/PixelConversions/PxCnvKernels.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Bits;

namespace {

constexpr uint32_t kBlankChroma = 512;
constexpr uint32_t kBlankLuma = 64;
// Four blank symbols, packed: 00 02 01 20 10.
constexpr uint64_t kBlankGroup = uint64_t(kBlankChroma) | uint64_t(kBlankLuma) << 10
                               | uint64_t(kBlankChroma) << 20 | uint64_t(kBlankLuma) << 30;

// Source plane p and its destination, with the count the source gives.
template <class Fn>
void PerPlane(const PxCnvKernelArgs* a, Fn fn)
{
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p) {
        const int64_t n = a->m_Src[p].m_NumSymbols;
        if (n > 0)
            fn(a->m_Src[p].m_Lines[0], a->m_Dst[p].m_Lines[0], n);
    }
}

} // namespace

// The first byte of a call that continues a stream is left alone: its bits below the
// phase belong to the previous call and those above are the zero low bits of a chroma 512.
int32_t BlankPairs(uint8_t* dst, int32_t phase, int64_t pairs)
{
    if (pairs <= 0)
        return phase;
    Packed10Writer w{dst, phase & 3};
    int64_t i = 0;
    if (w.m_Phase != 0) {
        // Only the next byte gets bits of this chroma value.
        w.m_Ptr[1] = uint8_t(kBlankChroma >> (8 - 2 * w.m_Phase));
        w.m_Ptr += w.m_Phase == 3 ? 2 : 1;
        w.m_Phase = (w.m_Phase + 1) & 3;
        w.Put(kBlankLuma);
        ++i;
    }
    // Whole groups once the stream is at phase 0.
    for (; w.m_Phase == 0 && i + 2 <= pairs; i += 2, w.m_Ptr += 5)
        Store40(w.m_Ptr, kBlankGroup);
    for (; i < pairs; ++i)
        w.Put(kBlankChroma).Put(kBlankLuma);
    return w.m_Phase;
}

int32_t Blank_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    const int32_t n = a->m_Dst[0].m_NumSymbols;
    if (n < 2)
        return a->m_Phase;
    Packed10Writer w{a->m_Dst[0].m_Lines[0], a->m_Phase & 3};
    for (int32_t i = 0; i < n / 2; ++i) {
        if (i == 0 && w.m_Phase != 0) {
            w.m_Ptr[1] = uint8_t(kBlankChroma >> (8 - 2 * w.m_Phase));
            w.m_Ptr += w.m_Phase == 3 ? 2 : 1;
            w.m_Phase = (w.m_Phase + 1) & 3;
        } else {
            w.Put(kBlankChroma);
        }
        w.Put(kBlankLuma);
    }
    return w.m_Phase;
}

int32_t Blank_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    const int32_t n = a->m_Dst[0].m_NumSymbols;
    if (n < 2)
        return a->m_Phase;
    return BlankPairs(a->m_Dst[0].m_Lines[0], a->m_Phase, n / 2);
}


int32_t Copy10_OptC(const PxCnvKernelArgs* a)
{
    PerPlane(a, [](const uint8_t* s, uint8_t* d, int64_t n) { std::memcpy(d, s, size_t(Bytes10(n))); });
    return 0;
}

// Depth conversions ------------------------------------------------------------------------

namespace {

// Symbol by symbol through the cursors of the two widths.
template <class In, class Out, class Fn>
int32_t RefDepth(const PxCnvKernelArgs* a, Fn fn)
{
    PerPlane(a, [fn](const uint8_t* s, uint8_t* d, int64_t n) {
        In src(const_cast<uint8_t*>(s), int(n));
        Out dst(d, int(n));
        for (int k = 0; k < n; ++k)
            dst.Set(k, fn(src.Get(k)));
    });
    return 0;
}

} // namespace

int32_t Cnv10_16_Ref(const PxCnvKernelArgs* a)
{
    return RefDepth<SymbolPtr10, SymbolPtr16>(a, [](uint32_t v) { return v; });
}

int32_t Cnv10_8_Ref(const PxCnvKernelArgs* a)
{
    return RefDepth<SymbolPtr10, SymbolPtr8>(a, [](uint32_t v) { return v >> 2; });
}

int32_t Cnv16_10_Ref(const PxCnvKernelArgs* a)
{
    return RefDepth<SymbolPtr16, SymbolPtr10>(a, [](uint32_t v) { return v & 0x3FF; });
}

int32_t Cnv8_10_Ref(const PxCnvKernelArgs* a)
{
    return RefDepth<SymbolPtr8, SymbolPtr10>(a, [](uint32_t v) { return v << 2; });
}

int32_t Copy10_Ref(const PxCnvKernelArgs* a)
{
    return RefDepth<SymbolPtr10, SymbolPtr10>(a, [](uint32_t v) { return v; });
}

void Cnv10_16_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t end)
{
    for (; (k & 3) == 0 && k + 4 <= end; k += 4) {
        const uint64_t g = Load40(src + k / 4 * 5);
        for (int i = 0; i < 4; ++i)
            Put16(dst, k + i, Sym(g, i));
    }
    for (; k < end; ++k)
        Put16(dst, k, Get10(src, k));
}

void Cnv10_8_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t end)
{
    for (; (k & 3) == 0 && k + 4 <= end; k += 4) {
        const uint64_t g = Load40(src + k / 4 * 5);
        const uint32_t out = (g >> 2 & 0xFF) | (g >> 12 & 0xFF) << 8 | (g >> 22 & 0xFF) << 16
                           | uint32_t(g >> 32 & 0xFF) << 24;
        Put32(dst + k, out);
    }
    for (; k < end; ++k)
        dst[k] = uint8_t(Get10(src, k) >> 2);
}

void Cnv16_10_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t end)
{
    // The containers' upper bits are masked: they must not reach the neighbouring symbols.
    for (; (k & 3) == 0 && k + 4 <= end; k += 4)
        Store40(dst + k / 4 * 5,
                Pack4(Get16(src, k) & 0x3FF, Get16(src, k + 1) & 0x3FF,
                      Get16(src, k + 2) & 0x3FF, Get16(src, k + 3) & 0x3FF));
    Packed10Writer w = Writer10(dst, k);
    for (; k < end; ++k)
        w.Put(Get16(src, k) & 0x3FF);
}

void Cnv8_10_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t end)
{
    for (; (k & 3) == 0 && k + 4 <= end; k += 4)
        Store40(dst + k / 4 * 5,
                Pack4(uint32_t(src[k]) << 2, uint32_t(src[k + 1]) << 2,
                      uint32_t(src[k + 2]) << 2, uint32_t(src[k + 3]) << 2));
    Packed10Writer w = Writer10(dst, k);
    for (; k < end; ++k)
        w.Put(uint32_t(src[k]) << 2);
}

int32_t Cnv10_16_OptC(const PxCnvKernelArgs* a)
{
    PerPlane(a, [](const uint8_t* s, uint8_t* d, int64_t n) { Cnv10_16_Range(s, d, 0, n); });
    return 0;
}

int32_t Cnv10_8_OptC(const PxCnvKernelArgs* a)
{
    PerPlane(a, [](const uint8_t* s, uint8_t* d, int64_t n) { Cnv10_8_Range(s, d, 0, n); });
    return 0;
}

int32_t Cnv16_10_OptC(const PxCnvKernelArgs* a)
{
    PerPlane(a, [](const uint8_t* s, uint8_t* d, int64_t n) { Cnv16_10_Range(s, d, 0, n); });
    return 0;
}

int32_t Cnv8_10_OptC(const PxCnvKernelArgs* a)
{
    PerPlane(a, [](const uint8_t* s, uint8_t* d, int64_t n) { Cnv8_10_Range(s, d, 0, n); });
    return 0;
}

// Q2si order: the pixel pairs of the line's two halves alternate, left first -------------

namespace {

// Full-order symbol that Q2si symbol t holds, for a line of n symbols.
int64_t FullOfQ2si(int64_t t, int64_t n)
{
    const int64_t g = t / 8, j = t % 8;
    return j < 4 ? 4 * g + j : n / 2 + 4 * g + (j - 4);
}

// Only symbols inside the line are read or written, whatever n is.
template <bool ToQ2si>
int32_t Q2siRef(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n <= 0)
        return 0;
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], n), dst(a->m_Dst[0].m_Lines[0], n);
    for (int t = 0; t < n; ++t) {
        const int64_t f = FullOfQ2si(t, n);
        if (f >= n)
            continue;
        if (ToQ2si)
            dst.Set(t, src.Get(int(f)));
        else
            dst.Set(int(f), src.Get(t));
    }
    return 0;
}

template <bool ToQ2si>
int32_t Q2siOptC(const PxCnvKernelArgs* a)
{
    const int64_t groups = a->m_Src[0].m_NumSymbols / 8;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    for (int64_t g = 0; g < groups; ++g) {
        if (ToQ2si) {
            std::memcpy(d + 10 * g, s + 5 * g, 5);
            std::memcpy(d + 10 * g + 5, s + 5 * (groups + g), 5);
        } else {
            std::memcpy(d + 5 * g, s + 10 * g, 5);
            std::memcpy(d + 5 * (groups + g), s + 10 * g + 5, 5);
        }
    }
    return 0;
}

} // namespace

int32_t CnvFull_Q2si_Ref(const PxCnvKernelArgs* a) { return Q2siRef<true>(a); }
int32_t CnvQ2si_Full_Ref(const PxCnvKernelArgs* a) { return Q2siRef<false>(a); }
int32_t CnvFull_Q2si_OptC(const PxCnvKernelArgs* a) { return Q2siOptC<true>(a); }
int32_t CnvQ2si_Full_OptC(const PxCnvKernelArgs* a) { return Q2siOptC<false>(a); }

} // namespace Kvapi::PixelConversions::Kernels
