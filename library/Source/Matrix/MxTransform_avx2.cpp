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

// 64 UYVY bytes per step from 32 Y, 16 Cb and 16 Cr bytes: the chroma pairs widened in
// line order, each lane's unpacks giving two 16-byte runs of the line.
void P3ToUyvy8Avx2(const uint8_t* const* p, uint8_t* dst, int n)
{
    // Local plane pointers (the stores could alias the array) and one index, counted in
    // chroma bytes, for all four streams.
    const uint8_t *y = p[0], *cb = p[1], *cr = p[2];
    const intptr_t steps = n / 64;
    for (intptr_t j = 0; j < 16 * steps; j += 16) {
        const __m256i c = _mm256_or_si256(_mm256_cvtepu8_epi16(Load128(cb + j)),
                                          _mm256_slli_epi16(_mm256_cvtepu8_epi16(Load128(cr + j)), 8));
        const __m256i l = Load(y + 2 * j);
        const __m256i lo = _mm256_unpacklo_epi8(c, l), hi = _mm256_unpackhi_epi8(c, l);
        Store(dst + 4 * j, _mm256_permute2x128_si256(lo, hi, 0x20));
        Store(dst + 4 * j + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    const intptr_t done = 16 * steps;
    const uint8_t* rest[3] = {y + 2 * done, cb + done, cr + done};
    Yuv422P8ToUyvy8Line(rest, dst + 4 * done, n - int(4 * done));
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
