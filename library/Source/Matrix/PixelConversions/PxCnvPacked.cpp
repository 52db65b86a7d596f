// Packed YUV conversions (V210, luma only, YUYV): the portable kinds and the scalar rests
// of the SIMD kinds.
#include <cstring>

#include "Matrix/PixelConversions/PxCnvBits.h"
#include "Matrix/PixelConversions/PxCnvKernels.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Bits;

namespace {

// Middle of the 10-bit range, the chroma level that stands for zero colour difference.
constexpr uint32_t kNoColour = 512;

// The symbols are not masked, so a value above 1023 would spill into the next slot. Bits 30-31 of
// the word stay zero.
uint32_t Word3(uint32_t s0, uint32_t s1, uint32_t s2)
{
    return s0 | s1 << 10 | s2 << 20;
}

// The slot must be 0, 1 or 2; the mask also drops bits 30-31 when slot 2 is read.
uint32_t Slot(uint32_t word, int64_t slot)
{
    return word >> (10 * slot) & 0x3FF;
}

} // namespace

// UYVY 10-bit to V210 ----------------------------------------------------------------------

void Uyvy10_V210_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t n)
{
    // k and n are symbol positions in the line, and k must be a multiple of 3 because a word is
    // written whole, without merging what it held.
    for (; k + 3 <= n; k += 3)
        Put32(dst + k / 3 * 4, Word3(Get10(src, k), Get10(src, k + 1), Get10(src, k + 2)));
    // One or two symbols are left. The second is read only if it exists, and unused slots become
    // zero: with n = 14, symbols 12 and 13 go to the word at byte 16.
    if (k < n)
        Put32(dst + k / 3 * 4, Word3(Get10(src, k), k + 1 < n ? Get10(src, k + 1) : 0, 0));
}

int32_t Uyvy10_V210_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n <= 0)
        return 0;
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], n);
    uint8_t* dst = a->m_Dst[0].m_Lines[0];
    int i = 0;
    for (; 3 * i + 2 < n; ++i)
        Put32(dst + 4 * i, Word3(src.Get(3 * i), src.Get(3 * i + 1), src.Get(3 * i + 2)));
    // The loop leaves i at n / 3, the index of the partial word. For n = 5 that is word 1, which
    // takes symbols 3 and 4.
    if (n % 3 == 1)
        Put32(dst + 4 * i, src.Get(n - 1));
    else if (n % 3 == 2)
        Put32(dst + 4 * i, Word3(src.Get(n - 2), src.Get(n - 1), 0));
    return 0;
}

int32_t Uyvy10_V210_OptC(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* src = a->m_Src[0].m_Lines[0];
    uint8_t* dst = a->m_Dst[0].m_Lines[0];
    int64_t k = 0;
    // Twelve symbols are 120 bits, the smallest run that ends both on a 40-bit group and on a V210
    // word.
    for (; k + 12 <= n; k += 12) {  // 15 bytes in, four words out
        const uint8_t* s = src + k / 4 * 5;
        const uint64_t g0 = Load40(s), g1 = Load40(s + 5), g2 = Load40(s + 10);
        uint8_t* d = dst + k / 3 * 4;
        Put32(d, uint32_t(g0 & 0x3FFFFFFF));
        // Word 1 is symbol 3 from the top of g0 plus symbols 4 and 5 from the low 20 bits of g1.
        // This relies on Load40 leaving the bits above 39 clear, as they would otherwise land on
        // symbol 4.
        Put32(d + 4, uint32_t(g0 >> 30) | uint32_t(g1 & 0xFFFFF) << 10);
        // Symbols 6 and 7 are the upper half of g1; symbol 8 is the lowest of g2 and fills slot 2.
        Put32(d + 8, uint32_t(g1 >> 20) | uint32_t(g2 & 0x3FF) << 20);
        Put32(d + 12, uint32_t(g2 >> 10) & 0x3FFFFFFF);
    }
    Uyvy10_V210_Range(src, dst, k, n);
    return 0;
}

// V210 to UYVY 10-bit ----------------------------------------------------------------------

void V210_Uyvy10_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t n)
{
    Packed10Writer w = Writer10(dst, k);
    // k may start at any slot: symbol 7 is slot 1 of the word at byte 8.
    for (; k < n; ++k)
        w.Put(Slot(Get32(src + k / 3 * 4), k % 3));
}

int32_t V210_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n <= 0)
        return 0;
    const uint8_t* src = a->m_Src[0].m_Lines[0];
    SymbolPtr10 dst(a->m_Dst[0].m_Lines[0], n);
    for (int k = 0; k < n; ++k)
        dst.Set(k, Slot(Get32(src + k / 3 * 4), k % 3));
    return 0;
}

int32_t V210_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* src = a->m_Src[0].m_Lines[0];
    uint8_t* dst = a->m_Dst[0].m_Lines[0];
    int64_t k = 0;
    for (; k + 12 <= n; k += 12) {
        const uint8_t* s = src + k / 3 * 4;
        // Bits 30-31 must be cleared first, since they would otherwise be ORed into the
        // neighbouring word's symbols.
        const uint64_t w0 = Get32(s) & 0x3FFFFFFF, w1 = Get32(s + 4) & 0x3FFFFFFF;
        const uint64_t w2 = Get32(s + 8) & 0x3FFFFFFF, w3 = Get32(s + 12) & 0x3FFFFFFF;
        uint8_t* d = dst + k / 4 * 5;
        Store40(d, w0 | (w1 & 0x3FF) << 30);
        // The 30-bit words are closed up across the 40-bit groups: the group holds symbols 4 and 5
        // from w1 and symbols 6 and 7 from w2. The next one takes symbol 8 and the whole of w3.
        Store40(d + 5, w1 >> 10 | (w2 & 0xFFFFF) << 20);
        Store40(d + 10, w2 >> 20 | w3 << 10);
    }
    V210_Uyvy10_Range(src, dst, k, n);
    return 0;
}

// V210 streams that continue from call to call ----------------------------------------------

namespace {

// At phase 0 both directions copy whole words (bits 30-31 included); a last partial word
// keeps its symbols and zeros above them.
int32_t CopyWords(const uint8_t* src, uint8_t* dst, int64_t n)
{
    std::memcpy(dst, src, size_t(n / 3 * 4));
    if (n % 3 != 0) {
        const uint32_t last = Get32(src + n / 3 * 4);
        Put32(dst + n / 3 * 4, n % 3 == 1 ? (last & 0x3FF) : (last & 0xFFFFF));
    }
    return int32_t(n % 3);
}

// A V210 stream that continues from call to call: n symbols, the destination's first at
// symbol position `to` of its line (pack: the phase), the source's at `from` (unpack: the
// phase). The destination's first word is completed by OR; every later word starts afresh.
int32_t MoveV210(const PxCnvKernelArgs* a, bool pack, bool copyWholeWords)
{
    // The phase is the slot, 0 to 2, at which the continued side starts. With nothing to move it
    // is returned unchanged; any other phase returns 0 with nothing written.
    const int64_t p = a->m_Phase;
    const int64_t n = a->m_Dst[0].m_NumSymbols;
    if (n <= 0 || p < 0 || p > 2)
        return n <= 0 ? int32_t(p) : 0;
    const uint8_t* src = a->m_Src[0].m_Lines[0];
    uint8_t* dst = a->m_Dst[0].m_Lines[0];
    if (p == 0 && copyWholeWords)
        return CopyWords(src, dst, n);
    const int64_t from = pack ? 0 : p, to = pack ? p : 0;
    // When packing resumes inside a word, the symbols already there are kept. The OR needs the
    // free slots to be zero, which the previous call ensures by writing its last partial word with
    // zeros above.
    uint32_t word = to == 0 ? 0 : Get32(dst);
    for (int64_t j = 0; j < n; ++j) {
        const int64_t s = from + j, t = to + j;
        if (t % 3 == 0)
            word = 0;
        word |= Slot(Get32(src + s / 3 * 4), s % 3) << (10 * (t % 3));
        // A word is written when slot 2 is filled or the input ends. Packing n = 4 at phase 2
        // completes word 0 with one symbol, writes three into word 1 and returns phase 0.
        if (t % 3 == 2 || j == n - 1)
            Put32(dst + t / 3 * 4, word);
    }
    return int32_t((p + n) % 3);
}

} // namespace

// The Ref and OptC kinds differ at phase 0 alone: the loop clears bits 30-31 of whole words, the
// copy carries them over.
int32_t Pack_V210_Ref(const PxCnvKernelArgs* a) { return MoveV210(a, true, false); }
int32_t Pack_V210_OptC(const PxCnvKernelArgs* a) { return MoveV210(a, true, true); }
int32_t Unpack_V210_Ref(const PxCnvKernelArgs* a) { return MoveV210(a, false, false); }
int32_t Unpack_V210_OptC(const PxCnvKernelArgs* a) { return MoveV210(a, false, true); }

// Luma only ------------------------------------------------------------------------------------

void Uyvy10_Y10_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t w)
{
    // k counts luma samples, so the source offset is twice the destination's: k = 4 reads at byte
    // 10 and writes at byte 5. A start that is not a multiple of 4 skips this loop and goes sample
    // by sample.
    for (; (k & 3) == 0 && k + 4 <= w; k += 4) {
        const uint64_t g0 = Load40(src + k / 2 * 5), g1 = Load40(src + k / 2 * 5 + 5);
        Store40(dst + k / 4 * 5, Pack4(Sym(g0, 1), Sym(g0, 3), Sym(g1, 1), Sym(g1, 3)));
    }
    Packed10Writer out = Writer10(dst, k);
    for (; k < w; ++k)
        out.Put(Get10(src, 2 * k + 1));
}

int32_t Uyvy10_Y10_Ref(const PxCnvKernelArgs* a)
{
    // The width is the destination's count; the source line must hold twice as many symbols.
    const int w = a->m_Dst[0].m_NumSymbols;
    if (w <= 0)
        return 0;
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], 2 * w), dst(a->m_Dst[0].m_Lines[0], w);
    for (int k = 0; k < w; ++k)
        dst.Set(k, src.Get(2 * k + 1));
    return 0;
}

int32_t Uyvy10_Y10_OptC(const PxCnvKernelArgs* a)
{
    Uyvy10_Y10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 0, a->m_Src[0].m_NumSymbols / 2);
    return 0;
}

void Y10_Uyvy10_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t w)
{
    // Four luma samples expand to eight symbols, five bytes in and ten out. The chroma slots are
    // constant, so nothing but luma is read.
    for (; (k & 3) == 0 && k + 4 <= w; k += 4) {
        const uint64_t g = Load40(src + k / 4 * 5);
        uint8_t* d = dst + k / 2 * 5;
        Store40(d, Pack4(kNoColour, Sym(g, 0), kNoColour, Sym(g, 1)));
        Store40(d + 5, Pack4(kNoColour, Sym(g, 2), kNoColour, Sym(g, 3)));
    }
    Packed10Writer out = Writer10(dst, 2 * k);
    for (; k < w; ++k)
        out.Put(kNoColour).Put(Get10(src, k));
}

int32_t Y10_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    const int w = a->m_Src[0].m_NumSymbols;
    if (w <= 0)
        return 0;
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], w), dst(a->m_Dst[0].m_Lines[0], 2 * w);
    for (int k = 0; k < w; ++k) {
        dst.Set(2 * k, kNoColour);
        dst.Set(2 * k + 1, src.Get(k));
    }
    return 0;
}

int32_t Y10_Uyvy10_OptC(const PxCnvKernelArgs* a)
{
    Y10_Uyvy10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 0, a->m_Src[0].m_NumSymbols);
    return 0;
}

// YUYV: the two symbols of every pair exchanged (its own inverse) ------------------------------

void Uyvy10_Yuyv10_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t n)
{
    const int64_t end = n & ~int64_t(1);  // an unpaired last symbol is not read
    // A 40-bit group holds two complete pairs, so no pair is split between groups. The rest steps
    // by two and needs an even k for the same reason.
    for (; (k & 3) == 0 && k + 4 <= end; k += 4) {
        const uint64_t g = Load40(src + k / 4 * 5);
        Store40(dst + k / 4 * 5, Pack4(Sym(g, 1), Sym(g, 0), Sym(g, 3), Sym(g, 2)));
    }
    Packed10Writer out = Writer10(dst, k);
    for (; k < end; k += 2)
        out.Put(Get10(src, k + 1)).Put(Get10(src, k));
}

void Uyvy10_Yuyv8_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t n)
{
    // The shift keeps the upper eight bits, so 512 becomes 128 and 1023 becomes 255. An odd last
    // symbol is left unconverted.
    for (; k + 2 <= n; k += 2) {
        dst[k] = uint8_t(Get10(src, k + 1) >> 2);
        dst[k + 1] = uint8_t(Get10(src, k) >> 2);
    }
}

void Uyvy10_Yuyv16_Range(const uint8_t* src, uint8_t* dst, int64_t k, int64_t n)
{
    // Values go into the 16-bit words unscaled, in bits 0-9.
    for (; k + 2 <= n; k += 2) {
        Put16(dst, k, Get10(src, k + 1));
        Put16(dst, k + 1, Get10(src, k));
    }
}

int32_t Uyvy10_Yuyv10_Ref(const PxCnvKernelArgs* a)
{
    const int n = a->m_Src[0].m_NumSymbols;
    if (n <= 0)
        return 0;
    SymbolPtr10 src(a->m_Src[0].m_Lines[0], n), dst(a->m_Dst[0].m_Lines[0], n);
    for (int k = 0; k + 1 < n; k += 2) {
        // Both symbols are read before either is written, so the exchange also holds when source
        // and destination are the same line.
        const uint32_t first = src.Get(k), second = src.Get(k + 1);
        dst.Set(k, second);
        dst.Set(k + 1, first);
    }
    return 0;
}

int32_t Yuyv10_Uyvy10_Ref(const PxCnvKernelArgs* a)
{
    return Uyvy10_Yuyv10_Ref(a);
}

int32_t Uyvy10_Yuyv10_OptC(const PxCnvKernelArgs* a)
{
    Uyvy10_Yuyv10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 0, a->m_Src[0].m_NumSymbols);
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
