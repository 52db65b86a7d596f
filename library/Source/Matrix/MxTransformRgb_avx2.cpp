// AVX2 forms of UYVY 8-bit to BGRX and BGR to UYVY 8-bit: the single-precision vector steps
// of the SSSE3 forms, eight pixels at a time, on the same stretch of each line; the base
// kernels finish the lines. Products are not fused with sums, so the bytes equal the SSSE3
// forms'.
#include <immintrin.h>

// Each product rounded on its own, as in the SSSE3 forms.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace {

inline __m256i Load2(const uint8_t* lo, const uint8_t* hi)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}
inline void Store(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Eight pixels (16 source bytes) per step: the single-precision step of the SSSE3 form,
// each multiplication and addition one rounded operation in the same order; pixels 0-3
// in lane 0, 4-7 in lane 1.
void Uyvy8ToBgrxAvx2(const uint8_t* src, uint8_t* dst, int n, int index)
{
    const RgbMatrix& m = RgbMatrixAt(index);
    const __m256 s = _mm256_set1_ps(1.0f / 219.0f), k255 = _mm256_set1_ps(255.0f);
    const __m256 k16 = _mm256_set1_ps(16.0f), k128 = _mm256_set1_ps(128.0f);
    const __m256 kR = _mm256_set1_ps(float(double(m.m_RCr) / 224.0));
    const __m256 kGb = _mm256_set1_ps(float(double(m.m_GCb) / 224.0));
    const __m256 kGr = _mm256_set1_ps(float(double(m.m_GCr) / 224.0));
    const __m256 kB = _mm256_set1_ps(float(double(m.m_BCb) / 224.0));
    const __m256i alpha = _mm256_set1_epi32(255);
    // Y, Cb and Cr of pixels 0-3 (lane 0, bytes 0-7) and 4-7 (lane 1, bytes 8-15) as 32-bit lanes.
    const __m256i shY = _mm256_setr_epi8(1, -1, -1, -1, 3, -1, -1, -1, 5, -1, -1, -1, 7, -1, -1, -1,
                                         9, -1, -1, -1, 11, -1, -1, -1, 13, -1, -1, -1, 15, -1, -1, -1);
    const __m256i shCb = _mm256_setr_epi8(0, -1, -1, -1, 0, -1, -1, -1, 4, -1, -1, -1, 4, -1, -1, -1,
                                          8, -1, -1, -1, 8, -1, -1, -1, 12, -1, -1, -1, 12, -1, -1, -1);
    const __m256i shCr = _mm256_setr_epi8(2, -1, -1, -1, 2, -1, -1, -1, 6, -1, -1, -1, 6, -1, -1, -1,
                                          10, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 14, -1, -1, -1);
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    // Two steps at once while both fit: the even and the odd pixels apart, so that each
    // lane of the chroma terms serves one of each (pixel pairs 0-3 in lane 0, 4-7 in lane 1).
    const __m256i shEven = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1,
                                            1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    const __m256i shOdd = _mm256_setr_epi8(3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1,
                                           3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1);
    const __m256i shPairCb = _mm256_setr_epi8(0, -1, -1, -1, 4, -1, -1, -1, 8, -1, -1, -1, 12, -1, -1, -1,
                                              0, -1, -1, -1, 4, -1, -1, -1, 8, -1, -1, -1, 12, -1, -1, -1);
    const __m256i shPairCr = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1,
                                              2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    const auto pixels = [&](__m256 y, __m256 tR, __m256 tG, __m256 tB) {
        const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(tR, y), k255));
        const __m256i g = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(tG, y), k255));
        const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(y, tB), k255));
        return _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_packs_epi32(b, g), _mm256_packs_epi32(r, alpha)), order);
    };
    int pos = 0;
    for (; pos + 40 <= n; pos += 32, dst += 64) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pos));
        const __m256 ye = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shEven)), k16), s);
        const __m256 yo = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shOdd)), k16), s);
        const __m256 cb = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shPairCb)), k128);
        const __m256 cr = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shPairCr)), k128);
        const __m256 tR = _mm256_mul_ps(cr, kR), tB = _mm256_mul_ps(cb, kB);
        const __m256 tG = _mm256_add_ps(_mm256_mul_ps(cb, kGb), _mm256_mul_ps(cr, kGr));
        // Even pixels 0, 2, 4, 6 | 8, 10, 12, 14 and the odd ones, then in line order.
        const __m256i e = pixels(ye, tR, tG, tB), o = pixels(yo, tR, tG, tB);
        const __m256i lo = _mm256_unpacklo_epi32(e, o), hi = _mm256_unpackhi_epi32(e, o);
        Store(dst, _mm256_permute2x128_si256(lo, hi, 0x20));
        Store(dst + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (; pos + 24 <= n; pos += 16, dst += 32) {
        const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pos)));
        const __m256 y = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shY)), k16), s);
        const __m256 cb = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shCb)), k128);
        const __m256 cr = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shCr)), k128);
        const __m256 tR = _mm256_mul_ps(cr, kR), tB = _mm256_mul_ps(cb, kB);
        const __m256 tG = _mm256_add_ps(_mm256_mul_ps(cb, kGb), _mm256_mul_ps(cr, kGr));
        const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(tR, y), k255));
        const __m256i g = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(tG, y), k255));
        const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(y, tB), k255));
        // Per lane B0-3 G0-3 R0-3 A0-3, clamped, then pixel by pixel.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(b, g), _mm256_packs_epi32(r, alpha));
        Store(dst, _mm256_shuffle_epi8(bytes, order));
    }
    Uyvy8ToRgbLine(src + pos, dst, n - pos, m, 4);
}

// Eight pixels (24 bytes) per step, four per 128-bit lane: the single-precision step of
// the SSSE3 form, operation by operation, on the same stretch of the line; Cb and Cr of
// the first pixel of each pair.
void Bgr8ToUyvy8Avx2(const uint8_t* src, uint8_t* dst, int n, int index)
{
    const RgbMatrix& m = RgbMatrixAt(index);
    const __m256 k = _mm256_set1_ps(1.0f / 255.0f);
    const __m256 yr = _mm256_set1_ps(m.m_Y[0]), yg = _mm256_set1_ps(m.m_Y[1]), yb = _mm256_set1_ps(m.m_Y[2]);
    const __m256 br = _mm256_set1_ps(m.m_Cb[0]), bg = _mm256_set1_ps(m.m_Cb[1]), bb = _mm256_set1_ps(m.m_Cb[2]);
    const __m256 rr = _mm256_set1_ps(m.m_Cr[0]), rg = _mm256_set1_ps(m.m_Cr[1]), rb = _mm256_set1_ps(m.m_Cr[2]);
    const __m256 k219 = _mm256_set1_ps(219.0f), k16 = _mm256_set1_ps(16.5f);
    const __m256 k224 = _mm256_set1_ps(224.0f), k128 = _mm256_set1_ps(128.5f);
    // B, G and R of the four pixels in the first 12 bytes of a lane as 32-bit lanes.
    const __m256i shB = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,
                                         0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m256i shG = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1,
                                         1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m256i shR = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,
                                         2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const auto dot = [](__m256 r, __m256 g, __m256 b, __m256 cr, __m256 cg, __m256 cb, __m256 scale, __m256 off) {
        return _mm256_cvttps_epi32(_mm256_add_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r, cr), _mm256_mul_ps(g, cg)), _mm256_mul_ps(b, cb)),
                          scale),
            off));
    };
    const auto load = [&](const uint8_t* p, __m256& r, __m256& g, __m256& b) {
        const __m256i v = Load2(p, p + 12);
        r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shR)), k);
        g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shG)), k);
        b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shB)), k);
    };
    int pos = 0;
    // Two steps at once while both fit: the chroma only of the first pixel of each pair,
    // gathered from the two (pixels 0, 2, 8, 10 in lane 0, 4, 6, 12, 14 in lane 1).
    for (; pos + 56 <= n; pos += 48, dst += 32) {
        __m256 r0, g0, b0, r1, g1, b1;
        load(src + pos, r0, g0, b0);
        load(src + pos + 24, r1, g1, b1);
        const __m256i y0 = dot(r0, g0, b0, yr, yg, yb, k219, k16), y1 = dot(r1, g1, b1, yr, yg, yb, k219, k16);
        const int even = _MM_SHUFFLE(2, 0, 2, 0);
        const __m256 r = _mm256_shuffle_ps(r0, r1, even), g = _mm256_shuffle_ps(g0, g1, even);
        const __m256 b = _mm256_shuffle_ps(b0, b1, even);
        const __m256i cb = dot(r, g, b, br, bg, bb, k224, k128), cr = dot(r, g, b, rr, rg, rb, k224, k128);
        const __m256i w0 = _mm256_or_si256(_mm256_unpacklo_epi32(cb, cr), _mm256_slli_epi32(y0, 16));
        const __m256i w1 = _mm256_or_si256(_mm256_unpackhi_epi32(cb, cr), _mm256_slli_epi32(y1, 16));
        Store(dst, _mm256_permute4x64_epi64(_mm256_packus_epi16(w0, w1), 0xD8));
    }
    for (; pos + 32 <= n; pos += 24, dst += 16) {
        const __m256i v = Load2(src + pos, src + pos + 12);
        const __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shR)), k);
        const __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shG)), k);
        const __m256 b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, shB)), k);
        const __m256i Y = dot(r, g, b, yr, yg, yb, k219, k16);
        const __m256i cb = dot(r, g, b, br, bg, bb, k224, k128);
        const __m256i cr = dot(r, g, b, rr, rg, rb, k224, k128);
        // Cb of pixel 2k beside Y 2k, its Cr beside Y 2k + 1; all within 0..255.
        const __m256i chroma = _mm256_blend_epi32(cb, _mm256_slli_si256(cr, 4), 0xAA);
        const __m256i w = _mm256_or_si256(chroma, _mm256_slli_epi32(Y, 16));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    }
    Bgr8ToUyvy8Line(src + pos, dst, n - pos, m);
}

} // namespace

void MxTransformAvx2::Uyvy8ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, UYVY422_8B, &Uyvy8ToBgrxAvx2, size_t(n), 4 * (size_t(n / 4) * 2 + (n % 4 == 3)));
}

void MxTransformAvx2::Bgr8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, BGR_8B, &Bgr8ToUyvy8Avx2, size_t(n), 4 * size_t(n / 6) + (n % 6 >= 3 ? 2 : 0));
}

} // namespace Kvapi::Hlm1_0
