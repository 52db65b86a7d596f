// SSSE3 forms of the 4K combine and split operations. Vector steps run while their loads
// and stores stay inside the lines; the base kernels finish each line.
#include <tmmintrin.h>

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"
#include "Matrix/MxTransformSse.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;
using namespace MxTfSse;

namespace {

inline __m128i Or(__m128i a, __m128i b)
{
    return _mm_or_si128(a, b);
}

// Picture samples in steps of 24: three 5-byte groups of each link, alternately.
void Combine2si10Ssse3(const uint8_t* a, const uint8_t* b, uint8_t* dst, int n, size_t have)
{
    const __m128i a0 = _mm_setr_epi8(0, 1, 2, 3, 4, -1, -1, -1, -1, -1, 5, 6, 7, 8, 9, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, 5);
    const __m128i a1 = _mm_setr_epi8(9, -1, -1, -1, -1, -1, 10, 11, 12, 13, 14, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, 10, 11, 12, 13, 14);
    int i = 0;
    for (; i + 24 <= n && size_t(i / 8 * 5 + 16) <= have; i += 24) {
        const __m128i va = Load(a + i / 8 * 5), vb = Load(b + i / 8 * 5);
        uint8_t* o = dst + i / 8 * 10;
        Store(o, Or(_mm_shuffle_epi8(va, a0), _mm_shuffle_epi8(vb, b0)));
        Store(o + 14, Or(_mm_shuffle_epi8(va, a1), _mm_shuffle_epi8(vb, b1)));
    }
    Combine2si10Line(a, b, dst, i, n);
}

// 16 picture samples per step: two groups of each link as words, four samples alternately.
void Combine2si10To16Ssse3(const uint8_t* a, const uint8_t* b, uint8_t* dst, int n, size_t have)
{
    int i = 0;
    for (; i + 16 <= n && size_t(i / 8 * 5 + 16) <= have; i += 16) {
        const __m128i ua = Unpack8(Load(a + i / 8 * 5)), ub = Unpack8(Load(b + i / 8 * 5));
        Store(dst + 2 * i, _mm_unpacklo_epi64(ua, ub));
        Store(dst + 2 * i + 16, _mm_unpackhi_epi64(ua, ub));
    }
    Combine2si10To16Line(a, b, dst, i, n);
}

// Luma low, then four Cb and four Cr bytes (8-bit) or two Cb and two Cr words (16-bit).
inline __m128i Split8(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 0, 4, 8, 12, 2, 6, 10, 14));
}
inline __m128i Split16(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 8, 9, 4, 5, 12, 13));
}
// Chroma halves of two split registers as all Cb (low) then all Cr (high).
inline __m128i Chroma(__m128i r0, __m128i r1)
{
    return _mm_shuffle_epi32(_mm_unpackhi_epi64(r0, r1), _MM_SHUFFLE(3, 1, 2, 0));
}

void Combine2si8ToPlanesSsse3(const uint8_t* a, const uint8_t* b, uint8_t* const* p, int nY, size_t have)
{
    int j = 0;
    for (; j + 32 <= nY && size_t(j + 32) <= have; j += 32) {
        const __m128i sa0 = Split8(Load(a + j)), sa1 = Split8(Load(a + j + 16));
        const __m128i sb0 = Split8(Load(b + j)), sb1 = Split8(Load(b + j + 16));
        Store(p[0] + j, _mm_unpacklo_epi16(sa0, sb0));
        Store(p[0] + j + 16, _mm_unpacklo_epi16(sa1, sb1));
        const __m128i x = Chroma(sa0, sa1), y = Chroma(sb0, sb1);
        Store(p[1] + j / 2, _mm_unpacklo_epi8(x, y));
        Store(p[2] + j / 2, _mm_unpackhi_epi8(x, y));
    }
    Combine2si8ToPlanesLine(a, b, p, 2 * j, nY);
}

void Combine2si16ToPlanesSsse3(const uint8_t* a, const uint8_t* b, uint8_t* const* p, int nY, size_t have)
{
    int j = 0;
    for (; j + 16 <= nY && size_t(2 * j + 32) <= have; j += 16) {
        const __m128i sa0 = Split16(Load(a + 2 * j)), sa1 = Split16(Load(a + 2 * j + 16));
        const __m128i sb0 = Split16(Load(b + 2 * j)), sb1 = Split16(Load(b + 2 * j + 16));
        Store(p[0] + 2 * j, _mm_unpacklo_epi32(sa0, sb0));
        Store(p[0] + 2 * j + 16, _mm_unpacklo_epi32(sa1, sb1));
        const __m128i x = Chroma(sa0, sa1), y = Chroma(sb0, sb1);
        Store(p[1] + j, _mm_unpacklo_epi16(x, y));
        Store(p[2] + j, _mm_unpackhi_epi16(x, y));
    }
    Combine2si16ToPlanesLine(a, b, p, 2 * j, nY);
}

// 32 samples (40 bytes) of a link line to 16 Y, 8 Cb and 8 Cr words.
void Uyvy10ToP16HalfSsse3(const uint8_t* s, uint8_t* y, uint8_t* cb, uint8_t* cr, int groups, size_t have)
{
    int g = 0;
    for (; g + 8 <= groups && size_t(g * 5 + 46) <= have; g += 8) {
        const uint8_t* q = s + g * 5;
        const __m128i r0 = Split16(Unpack8(Load(q))), r1 = Split16(Unpack8(Load(q + 10)));
        const __m128i r2 = Split16(Unpack8(Load(q + 20))), r3 = Split16(Unpack8(Load(q + 30)));
        Store(y + g * 4, _mm_unpacklo_epi64(r0, r1));
        Store(y + g * 4 + 16, _mm_unpacklo_epi64(r2, r3));
        const __m128i x = Chroma(r0, r1), z = Chroma(r2, r3);
        Store(cb + g * 2, _mm_unpacklo_epi64(x, z));
        Store(cr + g * 2, _mm_unpackhi_epi64(x, z));
    }
    Uyvy10ToP16Half(s + g * 5, y + g * 4, cb + g * 2, cr + g * 2, groups - g, have);
}

// 24 picture samples (30 bytes) per step: groups alternately to the two links, 15 bytes
// each. The 16th byte stored is the next group's first, which a later step or the tail
// rewrites: steps stop while both links still have a sample of that group to come.
void Split2si10Ssse3(const uint8_t* src, uint8_t* a, uint8_t* b, int n, size_t have)
{
    const __m128i a0 = _mm_setr_epi8(0, 1, 2, 3, 4, 10, 11, 12, 13, 14, -1, -1, -1, -1, -1, -1);
    const __m128i a1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 6, 7, 8, 9, 10, -1);
    const __m128i b0 = _mm_setr_epi8(5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 2, 3, 4, 5, 11, 12, 13, 14, 15, -1);
    int i = 0;
    for (; i + 32 <= n && size_t(i / 8 * 10 + 30) <= have; i += 24) {
        const uint8_t* q = src + i / 8 * 10;
        const __m128i r0 = Load(q), r1 = Load(q + 14);
        Store(a + i / 8 * 5, Or(_mm_shuffle_epi8(r0, a0), _mm_shuffle_epi8(r1, a1)));
        Store(b + i / 8 * 5, Or(_mm_shuffle_epi8(r0, b0), _mm_shuffle_epi8(r1, b1)));
    }
    Split2si10Line(src, a, b, i, n);
}

} // namespace

void MxTransformSsse3::Combine4k2siUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_10B, UYVY422_10B, &Combine2si10Ssse3);
}

void MxTransformSsse3::Combine4k2siUyvy10ToUyvy16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2si(src, *dst, UYVY422_10B, UYVY422_16B, &Combine2si10To16Ssse3);
}

void MxTransformSsse3::Combine4k2siUyvy8ToYuv422P8(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2siPlanes(src, dst, UYVY422_8B, &Combine2si8ToPlanesSsse3);
}

void MxTransformSsse3::Combine4k2siUyvy16ToYuv422P16(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkCombine2siPlanes(src, dst, UYVY422_16B, &Combine2si16ToPlanesSsse3);
}

void MxTransformSsse3::Combine4kUyvy8ToYuv420P2_8(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    WalkCombine4kTo420(src, nSrc, dst, &Uyvy8ToYuv420Ssse3);
}

void MxTransformSsse3::Combine4kUyvy10ToYuv422P16(const MxLineDesc* src, int nSrc, const MxLineDesc* dst, int)
{
    WalkCombine4kTo422P16(src, nSrc, dst, &Uyvy10ToP16HalfSsse3);
}

void MxTransformSsse3::Split4k2siUyvy10(const MxLineDesc* src, int, const MxLineDesc* dst, int)
{
    WalkSplit2si(*src, dst, UYVY422_10B, UYVY422_10B, &Split2si10Ssse3);
}

} // namespace Kvapi::Hlm1_0
