// AVX2 forms of the two-sample-interleave combine of 8-bit links and of the raw lines.
// Each 128-bit lane does what one SSE step does; the base kernels finish the lines.
#include <immintrin.h>

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace {

// Unaligned load and store, so link and picture pointers need no 32-byte alignment.
inline __m256i Load(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Two 16-byte loads, lo into lane 0 and hi into lane 1.
inline __m256i Load2(const uint8_t* lo, const uint8_t* hi)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// 128 picture bytes per step: 4-byte units of the two links alternately.
void Combine2si8Avx2(const uint8_t* a, const uint8_t* b, uint8_t* dst, int n, size_t have)
{
    // Here i counts picture bytes and each link advances half as fast, so i = 128 reads both links
    // from byte 64. A step reads 64 bytes per link, hence the second bound against have.
    int i = 0;
    for (; i + 128 <= n && size_t(i / 2 + 64) <= have; i += 128) {
        for (int h = 0; h < 2; ++h) {
            const __m256i va = Load(a + i / 2 + 32 * h), vb = Load(b + i / 2 + 32 * h);
            // The unpacks work inside each lane: lo holds units a0 b0 a1 b1 and a4 b4 a5 b5, hi
            // holds units 2-3 and 6-7. The two permutes then join the low lanes and the high
            // lanes, so that units 0 to 7 are stored in order.
            const __m256i lo = _mm256_unpacklo_epi32(va, vb), hi = _mm256_unpackhi_epi32(va, vb);
            Store(dst + i + 64 * h, _mm256_permute2x128_si256(lo, hi, 0x20));
            Store(dst + i + 64 * h + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
    }
    // The base kernel resumes at i and does the whole line if no step fitted.
    Combine2si8Line(a, b, dst, i, n);
}

// Expands the first 10 bytes of each lane into eight 10-bit samples, one per 16-bit word; the
// lane's last 6 bytes are ignored.
inline __m256i Unpack8(__m256i v)
{
    const __m256i shuf = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,
                                          0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    // Sample 1 occupies bits 10-19, so it starts at bit 2 of the word made from bytes 1 and 2.
    // Multiplying by 16 moves it to bit 6 and pushes the next sample's bits out of the top; the
    // shift by 6 then drops the previous sample's bits. The other factors do the same for start
    // bits 0, 4 and 6.
    const __m256i mul = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    return _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(v, shuf), mul), 6);
}

// Inverse of Unpack8. Each word must be below 1024, or its extra bits would run into the
// neighbouring sample. The upper 6 bytes of each lane come out zero, which Store40 needs for its
// ORs.
inline __m256i Pack8(__m256i w)
{
    // The multipliers are 1 and 1024, so each pair becomes first + second * 1024 in 20 bits;
    // samples 1 and 2 give 2049. The next step closes the 12-bit gap between two pairs to make 40
    // bits.
    const __m256i t = _mm256_madd_epi16(w, _mm256_set1_epi32(1 << 26 | 1));
    const __m256i u = _mm256_or_si256(_mm256_and_si256(t, _mm256_set1_epi64x(0xFFFFFFFF)),
                                      _mm256_slli_epi64(_mm256_srli_epi64(t, 32), 20));
    return _mm256_shuffle_epi8(u, _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,
                                                   0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1));
}

// Raw words repeat in the order l4, l2, l3, l1. Within a lane, r[0] gets link samples 0-1, r[1]
// samples 2-3, r[2] samples 4-5 and r[3] samples 6-7.
inline void Interleave(__m256i l1, __m256i l2, __m256i l3, __m256i l4, __m256i r[4])
{
    const __m256i a = _mm256_unpacklo_epi16(l4, l2), b = _mm256_unpackhi_epi16(l4, l2);
    const __m256i c = _mm256_unpacklo_epi16(l3, l1), d = _mm256_unpackhi_epi16(l3, l1);
    r[0] = _mm256_unpacklo_epi32(a, c);
    r[1] = _mm256_unpackhi_epi32(a, c);
    r[2] = _mm256_unpacklo_epi32(b, d);
    r[3] = _mm256_unpackhi_epi32(b, d);
}

inline void Deinterleave(const __m256i r[4], __m256i& l1, __m256i& l2, __m256i& l3, __m256i& l4)
{
    // Turns a lane's word order l4 l2 l3 l1 l4 l2 l3 l1 into l4 l4 l2 l2 l3 l3 l1 l1, so the
    // 32-bit and 64-bit unpacks can gather eight samples per link.
    const __m256i byLink = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                            0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i r0 = _mm256_shuffle_epi8(r[0], byLink), r1 = _mm256_shuffle_epi8(r[1], byLink);
    const __m256i r2 = _mm256_shuffle_epi8(r[2], byLink), r3 = _mm256_shuffle_epi8(r[3], byLink);
    const __m256i a = _mm256_unpacklo_epi32(r0, r1), b = _mm256_unpackhi_epi32(r0, r1);
    const __m256i c = _mm256_unpacklo_epi32(r2, r3), d = _mm256_unpackhi_epi32(r2, r3);
    l4 = _mm256_unpacklo_epi64(a, c);
    l2 = _mm256_unpackhi_epi64(a, c);
    l3 = _mm256_unpacklo_epi64(b, d);
    l1 = _mm256_unpackhi_epi64(b, d);
}

// Writes exactly 10 bytes; a full 16-byte store would overrun the block by 6.
inline void Store10(uint8_t* p, __m128i packed)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), packed);
    const uint16_t tail = uint16_t(_mm_extract_epi16(packed, 4));
    std::memcpy(p + 8, &tail, 2);
}

// Four packed registers (10 bytes each) of one lane as 40 consecutive bytes.
inline void Store40(uint8_t* o, __m128i p0, __m128i p1, __m128i p2, __m128i p3)
{
    // p1 is split 6 + 4 bytes across the first two stores and p3 is split 2 + 8 across the last
    // two.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(p0, _mm_slli_si128(p1, 10)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16),
                     _mm_or_si128(_mm_or_si128(_mm_srli_si128(p1, 6), _mm_slli_si128(p2, 4)), _mm_slli_si128(p3, 14)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 32), _mm_srli_si128(p3, 2));
}

// 64 raw samples per step: link samples 0-7 in lane 0, 8-15 in lane 1.
void CombineRaw10Avx2(uint8_t* raw, uint8_t* const* l, int n)
{
    const size_t linkBytes = Bytes10(n / 4);
    int s = 0;
    // A step consumes 20 bytes per link, but the second load starts at g + 10 and reads 16, so it
    // touches bytes up to g + 26. The bound keeps that over-read inside the link line.
    for (; s + 64 <= n && size_t(s / 16 * 5 + 26) <= linkBytes; s += 64) {
        const int g = s / 16 * 5;
        __m256i r[4];
        Interleave(Unpack8(Load2(l[0] + g, l[0] + g + 10)), Unpack8(Load2(l[1] + g, l[1] + g + 10)),
                   Unpack8(Load2(l[2] + g, l[2] + g + 10)), Unpack8(Load2(l[3] + g, l[3] + g + 10)), r);
        __m256i p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = Pack8(r[k]);
        // 64 raw samples pack into 80 bytes, so s = 64 writes at byte 80 while the links are read
        // at byte 20. Lane 0 supplies the first 40 bytes and lane 1 the next 40.
        uint8_t* o = raw + s / 16 * 20;
        Store40(o, _mm256_castsi256_si128(p[0]), _mm256_castsi256_si128(p[1]), _mm256_castsi256_si128(p[2]),
                _mm256_castsi256_si128(p[3]));
        Store40(o + 40, _mm256_extracti128_si256(p[0], 1), _mm256_extracti128_si256(p[1], 1),
                _mm256_extracti128_si256(p[2], 1), _mm256_extracti128_si256(p[3], 1));
    }
    // The last argument picks the direction: false combines links into raw, true splits raw into
    // links.
    Raw10Line(raw, l, s, n, false);
}

void SplitRaw10Avx2(uint8_t* raw, uint8_t* const* l, int n)
{
    const size_t rawBytes = Bytes10(n);
    int s = 0;
    // The last load starts at q + 70 and reads 16 bytes, so 86 must be available although only 80
    // are consumed.
    for (; s + 64 <= n && size_t(s / 16 * 20 + 86) <= rawBytes; s += 64) {
        const uint8_t* q = raw + s / 16 * 20;
        // Lane 0 takes raw samples 0-31 and lane 1 samples 32-63, so after Deinterleave each link
        // register holds its samples 0-15 in order.
        const __m256i r[4] = {Unpack8(Load2(q, q + 40)), Unpack8(Load2(q + 10, q + 50)),
                              Unpack8(Load2(q + 20, q + 60)), Unpack8(Load2(q + 30, q + 70))};
        __m256i l1, l2, l3, l4;
        Deinterleave(r, l1, l2, l3, l4);
        const int g = s / 16 * 5;
        const __m256i packed[4] = {Pack8(l1), Pack8(l2), Pack8(l3), Pack8(l4)};
        for (int k = 0; k < 4; ++k) {
            Store10(l[k] + g, _mm256_castsi256_si128(packed[k]));
            Store10(l[k] + g + 10, _mm256_extracti128_si256(packed[k], 1));
        }
    }
    Raw10Line(raw, l, s, n, true);
}

void SplitRaw16Avx2(uint8_t* raw, uint8_t* const* l, int n)
{
    int s = 0;
    // Words are already 16 bits wide, so no unpacking is needed and the loads cover exactly the
    // 128 bytes consumed; the sample count alone is a sufficient bound.
    for (; s + 64 <= n; s += 64) {
        const uint8_t* q = raw + 2 * s;
        // Lane 0 holds raw words 0-31, lane 1 words 32-63.
        const __m256i r[4] = {Load2(q, q + 64), Load2(q + 16, q + 80), Load2(q + 32, q + 96),
                              Load2(q + 48, q + 112)};
        __m256i l1, l2, l3, l4;
        Deinterleave(r, l1, l2, l3, l4);
        // Byte offset in each link: s = 64 gives 32, the 16 words per link written by the previous
        // step.
        const int o = s / 4 * 2;
        Store(l[0] + o, l1);
        Store(l[1] + o, l2);
        Store(l[2] + o, l3);
        Store(l[3] + o, l4);
    }
    Raw16Line(raw, l, s, n, true);
}

} // namespace

void MxTransformAvx2::Combine4k2siUyvy8(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_8B, UYVY422_8B, &Combine2si8Avx2);
}

// WalkRaw takes the raw side first and the link descriptors third in both directions; the kernel
// decides which side is written. Here the raw side is dst.
void MxTransformAvx2::Combine4k2siRaw10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*dst, dst->m_Lines, src, UYVY422_10B, &CombineRaw10Avx2);
}

void MxTransformAvx2::Split4k2siRaw10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*src, src->m_Lines, dst, UYVY422_10B, &SplitRaw10Avx2);
}

void MxTransformAvx2::Split4k2siRaw16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkRaw(*src, src->m_Lines, dst, UYVY422_16B, &SplitRaw16Avx2);
}

} // namespace Kvapi::Hlm1_0
