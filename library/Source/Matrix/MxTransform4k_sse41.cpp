// SSE4.1 forms of the raw quad-link lines: picture sample 4n + j is sample n of link 4, 2,
// 3 and 1 for j = 0..3. Whole steps while they fit the lines, the base kernel after them.
#include <smmintrin.h>

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"
#include "Matrix/MxTransformSse.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;
using namespace MxTfSse;

namespace {


// Eight words packed to 10 bytes at the low end, the other six bytes zero.
inline __m128i Pack8(__m128i w)
{
    // The multiply-add joins two words into one 32-bit value, w0 + 1024 * w1, so words 3 and 1
    // give 1027. Words must stay within 10 bits, or a higher bit adds into the neighbouring
    // sample.
    const __m128i t = _mm_madd_epi16(w, _mm_setr_epi16(1, 1024, 1, 1024, 1, 1024, 1, 1024));
    // In each 64-bit half the even 20-bit value stays put and the odd one moves from bit 32 to bit
    // 20, which closes the gap and leaves 40 bits, or 5 bytes, per half.
    const __m128i u = _mm_or_si128(_mm_and_si128(t, _mm_setr_epi32(-1, 0, -1, 0)),
                                   _mm_slli_epi64(_mm_srli_epi64(t, 32), 20));
    return _mm_shuffle_epi8(u, _mm_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1));
}

// Raw words of link samples 0..7: link registers in link order 1..4.
inline void Interleave(__m128i l1, __m128i l2, __m128i l3, __m128i l4, __m128i r[4])
{
    // Link 4 is paired with 2 and link 3 with 1, so that the 32-bit unpacks below give the order
    // 4, 2, 3, 1 for one sample and then for the next.
    const __m128i a = _mm_unpacklo_epi16(l4, l2), b = _mm_unpackhi_epi16(l4, l2);
    const __m128i c = _mm_unpacklo_epi16(l3, l1), d = _mm_unpackhi_epi16(l3, l1);
    r[0] = _mm_unpacklo_epi32(a, c);
    r[1] = _mm_unpackhi_epi32(a, c);
    r[2] = _mm_unpacklo_epi32(b, d);
    r[3] = _mm_unpackhi_epi32(b, d);
}

// The inverse: four registers of raw words to the eight samples of each link.
inline void Deinterleave(const __m128i r[4], __m128i& l1, __m128i& l2, __m128i& l3, __m128i& l4)
{
    // Swaps the words so that the two samples a link has in one register sit side by side as a
    // 32-bit unit; the two rounds of unpacks then gather these units by link.
    const __m128i byLink = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m128i r0 = _mm_shuffle_epi8(r[0], byLink), r1 = _mm_shuffle_epi8(r[1], byLink);
    const __m128i r2 = _mm_shuffle_epi8(r[2], byLink), r3 = _mm_shuffle_epi8(r[3], byLink);
    const __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpackhi_epi32(r0, r1);
    const __m128i c = _mm_unpacklo_epi32(r2, r3), d = _mm_unpackhi_epi32(r2, r3);
    l4 = _mm_unpacklo_epi64(a, c);
    l2 = _mm_unpackhi_epi64(a, c);
    l3 = _mm_unpacklo_epi64(b, d);
    l1 = _mm_unpackhi_epi64(b, d);
}

// Writes exactly 10 bytes. A full 16-byte store would run 6 bytes past the group, which at the end
// of a link line is beyond the line.
inline void Store10(uint8_t* p, __m128i packed)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), packed);
    const uint16_t tail = uint16_t(_mm_extract_epi16(packed, 4));
    std::memcpy(p + 8, &tail, 2);
}

void CombineRaw10Sse41(uint8_t* raw, uint8_t* const* l, int n)
{
    // Bounds the 16-byte loads. With n = 64 a link line holds 20 bytes: the step at 0 needs 16 and
    // runs, the step at 32 would need 26 and is left to Raw10Line.
    const size_t linkBytes = Bytes10(n / 4);
    int s = 0;
    // 32 raw samples from 10 of the 16 bytes loaded from each link.
    for (; s + 32 <= n && size_t(s / 16 * 5 + 16) <= linkBytes; s += 32) {
        const int g = s / 16 * 5;
        __m128i r[4];
        Interleave(Unpack8(Load(l[0] + g)), Unpack8(Load(l[1] + g)), Unpack8(Load(l[2] + g)),
                   Unpack8(Load(l[3] + g)), r);
        const __m128i p0 = Pack8(r[0]), p1 = Pack8(r[1]), p2 = Pack8(r[2]), p3 = Pack8(r[3]);
        uint8_t* o = raw + s / 16 * 20;
        // Four 10-byte parts make 40 bytes in stores of 16, 16 and 8, with p1 and p3 cut across
        // the seams. The short last store keeps the write inside the step.
        Store(o, _mm_or_si128(p0, _mm_slli_si128(p1, 10)));
        Store(o + 16, _mm_or_si128(_mm_or_si128(_mm_srli_si128(p1, 6), _mm_slli_si128(p2, 4)),
                                   _mm_slli_si128(p3, 14)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 32), _mm_srli_si128(p3, 2));
    }
    Raw10Line(raw, l, s, n, false);
}

void SplitRaw10Sse41(uint8_t* raw, uint8_t* const* l, int n)
{
    // The fourth load of a step ends at byte 46 although 40 are used. With n = 64 the line has 80
    // bytes, so the second step, needing 86, goes to the scalar tail.
    const size_t rawBytes = Bytes10(n);
    int s = 0;
    for (; s + 32 <= n && size_t(s / 16 * 20 + 46) <= rawBytes; s += 32) {
        const uint8_t* q = raw + s / 16 * 20;
        const __m128i r[4] = {Unpack8(Load(q)), Unpack8(Load(q + 10)), Unpack8(Load(q + 20)),
                              Unpack8(Load(q + 30))};
        __m128i l1, l2, l3, l4;
        Deinterleave(r, l1, l2, l3, l4);
        const int g = s / 16 * 5;
        Store10(l[0] + g, Pack8(l1));
        Store10(l[1] + g, Pack8(l2));
        Store10(l[2] + g, Pack8(l3));
        Store10(l[3] + g, Pack8(l4));
    }
    Raw10Line(raw, l, s, n, true);
}

void CombineRaw16Sse41(uint8_t* raw, uint8_t* const* l, int n)
{
    int s = 0;
    // Eight 16-bit samples fill a register exactly, so no load reaches beyond its step and the
    // sample count alone bounds the loop.
    for (; s + 32 <= n; s += 32) {
        const int o = s / 4 * 2;
        __m128i r[4];
        Interleave(Load(l[0] + o), Load(l[1] + o), Load(l[2] + o), Load(l[3] + o), r);
        for (int k = 0; k < 4; ++k)
            Store(raw + 2 * s + 16 * k, r[k]);
    }
    Raw16Line(raw, l, s, n, false);
}

void SplitRaw16Sse41(uint8_t* raw, uint8_t* const* l, int n)
{
    int s = 0;
    for (; s + 32 <= n; s += 32) {
        const __m128i r[4] = {Load(raw + 2 * s), Load(raw + 2 * s + 16), Load(raw + 2 * s + 32),
                              Load(raw + 2 * s + 48)};
        __m128i l1, l2, l3, l4;
        Deinterleave(r, l1, l2, l3, l4);
        const int o = s / 4 * 2;
        Store(l[0] + o, l1);
        Store(l[1] + o, l2);
        Store(l[2] + o, l3);
        Store(l[3] + o, l4);
    }
    Raw16Line(raw, l, s, n, true);
}

} // namespace

// WalkRaw takes the raw picture side first in both directions. Here that is the destination, which
// also supplies the line count.
void MxTransformSse41::Combine4k2siRaw10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*dst, dst->m_Lines, src, UYVY422_10B, &CombineRaw10Sse41);
}

void MxTransformSse41::Combine4k2siRaw16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*dst, dst->m_Lines, src, UYVY422_16B, &CombineRaw16Sse41);
}

// When splitting, the raw side is the source, so the line count comes from there and the links are
// written.
void MxTransformSse41::Split4k2siRaw10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*src, src->m_Lines, dst, UYVY422_10B, &SplitRaw10Sse41);
}

void MxTransformSse41::Split4k2siRaw16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*src, src->m_Lines, dst, UYVY422_16B, &SplitRaw16Sse41);
}

} // namespace Kvapi::Hlm1_0
