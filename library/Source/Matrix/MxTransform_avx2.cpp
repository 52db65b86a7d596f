// AVX2 forms of the planar-to-UYVY and 16-to-8-bit line transforms: twice the SSSE3 step,
// lanes put back in order; the base kernels finish the lines, so the bytes equal the base's.
#include <immintrin.h>

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace {

inline __m128i Load128(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m256i Load(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// 64 UYVY bytes per step from 32 Y, 16 Cb and 16 Cr bytes. The quadwords are ordered so
// that the in-lane unpacks give the line's bytes in order.
void P3ToUyvy8Avx2(const uint8_t* const* p, uint8_t* dst, int n)
{
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m128i cb = Load128(p[1] + i / 4), cr = Load128(p[2] + i / 4);
        const __m256i c = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(cb, cr)),
                                                  _mm_unpackhi_epi8(cb, cr), 1);
        const __m256i cq = _mm256_permute4x64_epi64(c, 0xD8);
        const __m256i y = _mm256_permute4x64_epi64(Load(p[0] + i / 2), 0xD8);
        Store(dst + i, _mm256_unpacklo_epi8(cq, y));
        Store(dst + i + 32, _mm256_unpackhi_epi8(cq, y));
    }
    const uint8_t* rest[3] = {p[0] + i / 2, p[1] + i / 4, p[2] + i / 4};
    Yuv422P8ToUyvy8Line(rest, dst + i, n - i);
}

// 32 words per step; the low byte of each word shifted right by two, as the base keeps it.
void Cnv16To8Avx2(const uint8_t* src, uint8_t* dst, int n)
{
    const __m256i low = _mm256_set1_epi16(0xFF);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_and_si256(_mm256_srli_epi16(Load(src + 2 * i), 2), low);
        const __m256i b = _mm256_and_si256(_mm256_srli_epi16(Load(src + 2 * i + 32), 2), low);
        Store(dst + i, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
    Cnv16To8Line(src + 2 * i, dst + i, n - i);
}

} // namespace

void MxTransformAvx2::Yuv422P8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = dst->m_Samples;
    const size_t used[3] = {size_t(n / 2), size_t(n + 3) / 4, size_t(n + 1) / 4};
    WalkP1(src, 3, *dst, src[0].m_Lines, n, &P3ToUyvy8Avx2, used, size_t(n));
}

void MxTransformAvx2::Cnv16To8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Cnv16To8Avx2, size_t(n) * 2, size_t(n));
}

} // namespace Kvapi::Hlm1_0
