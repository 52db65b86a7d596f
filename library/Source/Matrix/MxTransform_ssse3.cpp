// SSSE3 forms of the packed, planar and scaling line transforms. Vector steps run while a
// whole step's loads end inside the line; the rest goes through the base kernels, so the
// bytes equal the base operation's (the 4:2:0 chroma of the steps rounds up instead).
#include <tmmintrin.h>

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"
#include "Matrix/MxTransformSse.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;
using namespace MxTfSse;

namespace {


// Eight packed 10-bit samples (10 bytes at the start of v) as 16-bit words, in the order
// given: each word takes the two bytes that hold its sample, then a multiply moves the
// sample to the top and a shift brings it down.
struct UnpackOrdered
{
    // order[l] is the packed sample that output word l receives. Entries must lie in 0 to 7, since
    // sample 7 already ends in byte 9, the last of the ten.
    explicit UnpackOrdered(const int (&order)[8])
    {
        alignas(16) int8_t shuf[16];
        alignas(16) int16_t mul[8];
        for (int l = 0; l < 8; ++l) {
            // Sample k starts at bit 10k. For k = 5 that is bit 50: bytes 6 and 7, offset 2, so
            // the multiplier is 1 << 4 = 16. Offsets are 0, 2, 4 or 6, giving multipliers 64, 16,
            // 4 and 1.
            const int k = order[l];
            shuf[2 * l] = int8_t(k * 10 / 8);
            shuf[2 * l + 1] = int8_t(k * 10 / 8 + 1);
            mul[l] = int16_t(1 << (6 - k * 10 % 8));
        }
        // The aligned loads depend on the alignas(16) of both arrays.
        m_Shuf = _mm_load_si128(reinterpret_cast<const __m128i*>(shuf));
        m_Mul = _mm_load_si128(reinterpret_cast<const __m128i*>(mul));
    }
    __m128i operator()(__m128i v) const
    {
        // The multiply pushes the next sample's bits out of the top of the word, and the logical
        // shift drops the previous sample's bits at the bottom, leaving 0 to 1023.
        return _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(v, m_Shuf), m_Mul), 6);
    }
    // Byte pairs to pick and the multipliers that align them, both fixed for the life of the
    // object.
    __m128i m_Shuf, m_Mul;
};

// Unpacks one line of 10-bit samples to words. Swap exchanges the samples of each pair during the
// unpack, so YUYV output costs no extra shuffle.
template <bool Swap>
void Uyvy10To16Line(const uint8_t* src, uint8_t* dst, int n)
{
    static constexpr int kSwap[8] = {1, 0, 3, 2, 5, 4, 7, 6};
    static constexpr int kKeep[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const UnpackOrdered unpack(Swap ? kSwap : kKeep);
    const size_t bytes = Bytes10(n);
    // With n = 16 the line has 20 bytes: the load at 0 ends at 16 and is allowed, the one at byte
    // 10 would end at 26, so the last 8 samples go to the base kernel. As i moves by 8, i / 4 * 5
    // is an exact byte offset.
    int i = 0;
    // 16-byte loads of which 10 are used: the last one must still end inside the line.
    for (; i + 8 <= n && size_t(i) / 4 * 5 + 16 <= bytes; i += 8)
        Store(dst + 2 * i, unpack(Load(src + i / 4 * 5)));
    (Swap ? Uyvy10ToYuyv16Line : Uyvy10ToUyvy16Line)(src + i / 4 * 5, dst + 2 * i, n - i);
}

// Swaps the two bytes of each pair. The swap is its own inverse, so one kernel serves UYVY to YUYV
// and back.
void SwapUyvyYuyv8Ssse3(const uint8_t* src, uint8_t* dst, int n)
{
    const __m128i shuf = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    int i = 0;
    for (; i + 16 <= n; i += 16)
        Store(dst + i, _mm_shuffle_epi8(Load(src + i), shuf));
    SwapUyvyYuyv8Line(src + i, dst + i, n - i);
}

// n and i count words, hence the byte offsets of 2 * i; a step is 16 words in two registers.
void SwapUyvyYuyv16Ssse3(const uint8_t* src, uint8_t* dst, int n)
{
    // Exchanges neighbouring words but keeps the two bytes of each word in order.
    const __m128i shuf = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        Store(dst + 2 * i, _mm_shuffle_epi8(Load(src + 2 * i), shuf));
        Store(dst + 2 * i + 16, _mm_shuffle_epi8(Load(src + 2 * i + 16), shuf));
    }
    SwapUyvyYuyv16Line(src + 2 * i, dst + 2 * i, n - i);
}

// 16 bytes of UYVY 8-bit: luma to the low half, chroma (Cb Cr Cb Cr ...) to the high half.
inline __m128i SplitLuma8(__m128i v)
{
    // With luma and chroma in separate 64-bit halves, a caller joins two results with
    // unpacklo_epi64 for luma and unpackhi_epi64 for chroma.
    return _mm_shuffle_epi8(v, _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14));
}
// Eight UYVY words: luma words low, chroma words high.
inline __m128i SplitLuma16(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12, 13));
}

// Joins the luma halves of two registers and drops the chroma, so 32 source bytes give 16.
void Uyvy8ToY8Ssse3(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    for (; i + 32 <= n; i += 32)
        Store(dst + i / 2, _mm_unpacklo_epi64(SplitLuma8(Load(src + i)), SplitLuma8(Load(src + i + 16))));
    Uyvy8ToY8Line(src + i, dst + i / 2, n - i);
}

// Here i counts words: the source offset is 2 * i bytes, and the i / 2 luma words written so far
// take i bytes, which is why dst advances by i.
void Uyvy16ToY16Ssse3(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        Store(dst + i, _mm_unpacklo_epi64(SplitLuma16(Load(src + 2 * i)), SplitLuma16(Load(src + 2 * i + 16))));
    Uyvy16ToY16Line(src + 2 * i, dst + i, n - i);
}

// Splits a line into luma and a Cb Cr interleaved plane, both advancing at half the source rate.
void Uyvy8ToP2Ssse3(const uint8_t* src, uint8_t* const* p, int n)
{
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a = SplitLuma8(Load(src + i)), b = SplitLuma8(Load(src + i + 16));
        Store(p[0] + i / 2, _mm_unpacklo_epi64(a, b));
        Store(p[1] + i / 2, _mm_unpackhi_epi64(a, b));
    }
    // The tail gets its own pointer array, because the entries of p are const and must keep
    // pointing at the line start.
    uint8_t* rest[2] = {p[0] + i / 2, p[1] + i / 2};
    Uyvy8ToYuv422P2_8Line(src + i, rest, n - i);
}

// Word form of the two-plane split: 32 bytes in per 16 samples, and 16 bytes out to each plane.
void Uyvy16ToP2Ssse3(const uint8_t* src, uint8_t* const* p, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = SplitLuma16(Load(src + 2 * i)), b = SplitLuma16(Load(src + 2 * i + 16));
        Store(p[0] + i, _mm_unpacklo_epi64(a, b));
        Store(p[1] + i, _mm_unpackhi_epi64(a, b));
    }
    uint8_t* rest[2] = {p[0] + i, p[1] + i};
    Uyvy16ToYuv422P2_16Line(src + 2 * i, rest, n - i);
}

// Four registers split into luma (two registers) and their chroma halves regrouped as
// all Cb then all Cr: high halves hold (Cb Cb Cr Cr) blocks of 4 bytes or 2 words.
inline void Planes3(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i& y0, __m128i& y1,
                    __m128i& cb, __m128i& cr)
{
    y0 = _mm_unpacklo_epi64(r0, r1);
    y1 = _mm_unpacklo_epi64(r2, r3);
    // The joined high halves read Cb Cr Cb Cr in 4-byte blocks. Exchanging the middle two gives Cb
    // Cb Cr Cr, so the 64-bit unpacks below can collect each component in one register.
    const __m128i x = _mm_shuffle_epi32(_mm_unpackhi_epi64(r0, r1), _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i z = _mm_shuffle_epi32(_mm_unpackhi_epi64(r2, r3), _MM_SHUFFLE(3, 1, 2, 0));
    cb = _mm_unpacklo_epi64(x, z);
    cr = _mm_unpackhi_epi64(x, z);
}

void Uyvy8ToP3Ssse3(const uint8_t* src, uint8_t* const* p, int n)
{
    // Luma goes low; the high half takes the four Cb bytes, then the four Cr bytes, which is the
    // layout Planes3 expects.
    const __m128i shuf = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 0, 4, 8, 12, 2, 6, 10, 14);
    int i = 0;
    // A step is 64 bytes because that is what fills one whole register each of Cb and Cr, next to
    // two of luma.
    for (; i + 64 <= n; i += 64) {
        __m128i y0, y1, cb, cr;
        Planes3(_mm_shuffle_epi8(Load(src + i), shuf), _mm_shuffle_epi8(Load(src + i + 16), shuf),
                _mm_shuffle_epi8(Load(src + i + 32), shuf), _mm_shuffle_epi8(Load(src + i + 48), shuf),
                y0, y1, cb, cr);
        Store(p[0] + i / 2, y0);
        Store(p[0] + i / 2 + 16, y1);
        Store(p[1] + i / 4, cb);
        Store(p[2] + i / 4, cr);
    }
    uint8_t* rest[3] = {p[0] + i / 2, p[1] + i / 4, p[2] + i / 4};
    Uyvy8ToYuv422P8Line(src + i, rest, n - i);
}

// 32 UYVY bytes per step from 16 Y, 8 Cb and 8 Cr bytes.
void P3ToUyvy8Ssse3(const uint8_t* const* p, uint8_t* dst, int n)
{
    // Local plane pointers: the stores could alias the array.
    const uint8_t *y = p[0], *cb = p[1], *cr = p[2];
    // The pointers advance with the loop, so i only counts finished output bytes and the tail call
    // needs no offsets.
    int i = 0;
    for (; i + 32 <= n; i += 32, y += 16, cb += 8, cr += 8, dst += 32) {
        // Chroma is loaded 8 bytes at a time, exactly what 32 output bytes need, so the loads stay
        // inside the shorter chroma planes.
        const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)));
        const __m128i l = Load(y);
        // Chroma is the first operand and so takes the even bytes: Cb0 Y0 Cr0 Y1.
        Store(dst, _mm_unpacklo_epi8(c, l));
        Store(dst + 16, _mm_unpackhi_epi8(c, l));
    }
    const uint8_t* rest[3] = {y, cb, cr};
    Yuv422P8ToUyvy8Line(rest, dst, n - i);
}

// 16 words per step; the low byte of each word shifted right by two, as the base keeps it.
void Cnv16To8Ssse3(const uint8_t* src, uint8_t* dst, int n)
{
    const __m128i low = _mm_set1_epi16(0xFF);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        // The mask must come before the pack, which saturates. Word 0x0400 shifts to 0x100: masked
        // it gives 0, unmasked it would become 255. Word 0x0200 gives 0x80.
        const __m128i a = _mm_and_si128(_mm_srli_epi16(Load(src + 2 * i), 2), low);
        const __m128i b = _mm_and_si128(_mm_srli_epi16(Load(src + 2 * i + 16), 2), low);
        Store(dst + i, _mm_packus_epi16(a, b));
    }
    Cnv16To8Line(src + 2 * i, dst + i, n - i);
}

void Uyvy16ToP3Ssse3(const uint8_t* src, uint8_t* const* p, int n)
{
    // Words 1, 3, 5, 7 are luma; words 0 and 4 are Cb, words 2 and 6 are Cr, again in the order
    // Planes3 needs.
    const __m128i shuf = _mm_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 8, 9, 4, 5, 12, 13);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8_t* s = src + 2 * i;
        __m128i y0, y1, cb, cr;
        Planes3(_mm_shuffle_epi8(Load(s), shuf), _mm_shuffle_epi8(Load(s + 16), shuf),
                _mm_shuffle_epi8(Load(s + 32), shuf), _mm_shuffle_epi8(Load(s + 48), shuf), y0, y1, cb, cr);
        // Sixteen luma words fill 32 bytes at offset i, and eight words of each chroma component
        // fill 16 bytes at i / 2.
        Store(p[0] + i, y0);
        Store(p[0] + i + 16, y1);
        Store(p[1] + i / 2, cb);
        Store(p[2] + i / 2, cr);
    }
    uint8_t* rest[3] = {p[0] + i, p[1] + i / 2, p[2] + i / 2};
    Uyvy16ToYuv422P16Line(src + 2 * i, rest, n - i);
}

} // namespace

namespace MxTf {

// Also used by the 4K combine to 4:2:0: the vector steps round the chroma mean up.
void Uyvy8ToYuv420Ssse3(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                        uint8_t* c, int n)
{
    // Takes two source lines at once: each keeps its own luma line, and both share one line of
    // interleaved chroma at c.
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a0 = SplitLuma8(Load(s0 + i)), a1 = SplitLuma8(Load(s0 + i + 16));
        const __m128i b0 = SplitLuma8(Load(s1 + i)), b1 = SplitLuma8(Load(s1 + i + 16));
        Store(y0 + i / 2, _mm_unpacklo_epi64(a0, a1));
        Store(y1 + i / 2, _mm_unpacklo_epi64(b0, b1));
        // The average is (a + b + 1) >> 1, so 100 and 101 give 101. Averaging interleaved chroma
        // bytewise still pairs Cb with Cb and Cr with Cr.
        Store(c + i / 2, _mm_avg_epu8(_mm_unpackhi_epi64(a0, a1), _mm_unpackhi_epi64(b0, b1)));
    }
    // The tail rounds as the base kernel does, so the rounding up applies only to the whole
    // 32-byte steps.
    Uyvy8ToYuv420P2_8Line(s0 + i, s1 + i, y0 + i / 2, y1 + i / 2, c + i / 2, n - i);
}

} // namespace MxTf

namespace {

// Two source lines to n destination bytes: luma the truncated mean of the 2x2 block,
// chroma from the block's second line.
void ScaleHalf8Ssse3(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n)
{
    // Selects the low byte of each word. In little-endian UYVY words that is the chroma; luma is
    // the high byte.
    const __m128i lo = _mm_set1_epi16(0x00FF);
    int i = 0;
    // n counts destination bytes, and 16 of them need 32 bytes from each source line, hence the
    // offsets of 2 * i.
    for (; i + 16 <= n; i += 16) {
        const __m128i a0 = Load(s0 + 2 * i), a1 = Load(s0 + 2 * i + 16);
        const __m128i b0 = Load(s1 + 2 * i), b1 = Load(s1 + 2 * i + 16);
        const __m128i sa = _mm_add_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(b0, 8));
        const __m128i sb = _mm_add_epi16(_mm_srli_epi16(a1, 8), _mm_srli_epi16(b1, 8));
        // The horizontal add joins neighbouring pixels of the vertical sums. Four lumas reach at
        // most 1020, which fits a 16-bit lane; 10, 11, 12 and 14 sum to 47 and give 11.
        const __m128i y = _mm_srli_epi16(_mm_hadd_epi16(sa, sb), 2);
        // Each 32-bit lane is one source pixel pair, and two pairs make one output pair. Lanes 0
        // and 2 keep the chroma of the first pair of each block. Here ca and cb stand for the two
        // source registers, not for Cb and Cr.
        const __m128i ca = _mm_shuffle_epi32(_mm_and_si128(b0, lo), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i cb = _mm_shuffle_epi32(_mm_and_si128(b1, lo), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i c = _mm_unpacklo_epi64(ca, cb);
        // Luma returns to the high byte of each word over the chroma in the low byte.
        Store(dst + i, _mm_or_si128(c, _mm_slli_epi16(y, 8)));
    }
    ScaleHalfUyvy8Line(s0 + 2 * i, s1 + 2 * i, dst + i, n - i);
}

// Same scheme for 16-bit samples: n counts destination words, so the source offset is 4 * i bytes
// and the destination offset 2 * i.
void ScaleHalf16Ssse3(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n)
{
    const __m128i lo = _mm_set1_epi32(0xFFFF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a0 = Load(s0 + 4 * i), a1 = Load(s0 + 4 * i + 16);
        const __m128i b0 = Load(s1 + 4 * i), b1 = Load(s1 + 4 * i + 16);
        // The sums need 32-bit lanes, as four lumas can reach 4 * 65535 = 262140.
        const __m128i sa = _mm_add_epi32(_mm_srli_epi32(a0, 16), _mm_srli_epi32(b0, 16));
        const __m128i sb = _mm_add_epi32(_mm_srli_epi32(a1, 16), _mm_srli_epi32(b1, 16));
        const __m128i y = _mm_srli_epi32(_mm_hadd_epi32(sa, sb), 2);
        // A register holds two source pixel pairs, so its low 64 bits are the first pair of the
        // block, whose chroma is kept.
        const __m128i c = _mm_unpacklo_epi64(_mm_and_si128(b0, lo), _mm_and_si128(b1, lo));
        Store(dst + 2 * i, _mm_or_si128(c, _mm_slli_epi32(y, 16)));
    }
    ScaleHalfUyvy16Line(s0 + 4 * i, s1 + 4 * i, dst + 2 * i, n - i);
}

} // namespace

// For n = 6 the sizes are 5 source bytes, whole groups only, and 8 + 4 = 12 output bytes. A
// remainder of one or three adds nothing to the output size.
void MxTransformSsse3::Uyvy10ToYuyv16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy10To16Line<true>, size_t(n / 4) * 5,
           size_t(n / 4) * 8 + (n % 4 == 2 ? 4 : 0));
}

// Unlike the YUYV form, the output size counts every sample at two bytes, including an odd
// remainder.
void MxTransformSsse3::Uyvy10ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy10To16Line<false>, size_t(n / 4) * 5, size_t(n) * 2);
}

void MxTransformSsse3::SwapUyvyYuyv8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &SwapUyvyYuyv8Ssse3, size_t(n), size_t(n));
}

void MxTransformSsse3::SwapUyvyYuyv16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &SwapUyvyYuyv16Ssse3, size_t(n) * 2, size_t(n) * 2);
}

// Luma sits at the odd samples and chroma at the even ones, so an odd count favours chroma: n = 7
// gives 3 luma and 4 chroma bytes.
void MxTransformSsse3::Uyvy8ToYuv422P2_8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const size_t used[2] = {size_t(n / 2), size_t(n + 1) / 2};
    Walk1P(*src, dst, 2, dst[0].m_Lines, n, &Uyvy8ToP2Ssse3, size_t(n), used);
}

// The counts are rounded in samples first and then doubled to bytes, so a size never covers half a
// word.
void MxTransformSsse3::Uyvy16ToYuv422P2_16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const size_t used[2] = {size_t(n / 2) * 2, size_t(n + 1) / 2 * 2};
    Walk1P(*src, dst, 2, dst[0].m_Lines, n, &Uyvy16ToP2Ssse3, size_t(n) * 2, used);
}

void MxTransformSsse3::Uyvy8ToYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst)
{
    WalkUyvy8To420(*src, dst, &Uyvy8ToYuv420Ssse3);
}

// Cb is sample 0 of each group of four and Cr sample 2, hence the different roundings: n = 5 gives
// 2 luma, 2 Cb and 1 Cr bytes.
void MxTransformSsse3::Uyvy8ToYuv422P8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const size_t used[3] = {size_t(n / 2), size_t(n + 3) / 4, size_t(n + 1) / 4};
    Walk1P(*src, dst, 3, dst[0].m_Lines, n, &Uyvy8ToP3Ssse3, size_t(n), used);
}

void MxTransformSsse3::Uyvy16ToYuv422P16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const size_t used[3] = {size_t(n / 2) * 2, size_t(n + 3) / 4 * 2, size_t(n + 1) / 4 * 2};
    Walk1P(*src, dst, 3, dst[0].m_Lines, n, &Uyvy16ToP3Ssse3, size_t(n) * 2, used);
}

// The sample count comes from the interleaved destination and the line count from the first source
// plane; the plane sizes follow from the former.
void MxTransformSsse3::Yuv422P8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    const size_t used[3] = {size_t(n / 2), size_t(n + 3) / 4, size_t(n + 1) / 4};
    WalkP1(src, 3, *dst, src[0].m_Lines, n, &P3ToUyvy8Ssse3, used, size_t(n));
}

void MxTransformSsse3::Cnv16To8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Cnv16To8Ssse3, size_t(n) * 2, size_t(n));
}

// A trailing chroma sample has no luma after it, so n / 2 rounds down: n = 7 gives 3 bytes.
void MxTransformSsse3::Uyvy8ToY8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy8ToY8Ssse3, size_t(n), size_t(n / 2));
}

void MxTransformSsse3::Uyvy16ToY16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy16ToY16Ssse3, size_t(n) * 2, size_t(n / 2) * 2);
}

void MxTransformSsse3::ScaleHalfUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    WalkScaleHalf(*src, *dst, UYVY422_8B, &ScaleHalf8Ssse3);
}

// The format argument matters here: it makes WalkScaleHalf count two bytes per sample when it
// derives strides.
void MxTransformSsse3::ScaleHalfUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    WalkScaleHalf(*src, *dst, UYVY422_16B, &ScaleHalf16Ssse3);
}

} // namespace Kvapi::Hlm1_0
