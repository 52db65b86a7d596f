// AVX2 forms of UYVY 8-bit to BGRX and BGR to UYVY 8-bit in fixed point, rounded as the
// base rounds. The fixed point errs by less than 0.1 code value (to RGB) or 0.03 (to YCbCr),
// so a step differs from the base by one code value only where the exact value lies that
// close to a rounding boundary. The base kernels finish the lines.
#include <immintrin.h>

#include <array>
#include <cmath>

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

// Fixed-point coefficients per matrix, made once: the kernels run line by line.
int16_t Fixed(double v, int bits)
{
    return int16_t(std::lround(std::ldexp(v, bits)));
}
// Coefficient a for the low word of each 32-bit lane, b for the high word.
int32_t Pair(double a, double b, int bits)
{
    return int32_t(uint32_t(uint16_t(Fixed(a, bits))) | uint32_t(uint16_t(Fixed(b, bits))) << 16);
}

constexpr double kUnit = 32.0;  // to RGB: terms in 1/32 code values
constexpr int kToYuvBits = 15;

struct ToRgbCoef
{
    int16_t m_Y, m_B, m_R, m_Gb, m_Gr, m_Bias;
};
const ToRgbCoef& ToRgbCoefAt(int index)
{
    static const std::array<ToRgbCoef, 3> s_Coef = [] {
        std::array<ToRgbCoef, 3> t{};
        const double y = 255.0 / 219.0, c = 255.0 / 224.0;
        for (int i = 0; i < 3; ++i) {
            const RgbMatrix& m = RgbMatrixAt(i);
            // Y << 8 times 13 fraction bits (high half kept), (C - 128) << 8 times 12.
            // The bias: the half code value, the luma offset and half a unit for the
            // truncating luma product.
            t[size_t(i)] = {Fixed(y * kUnit, 8), Fixed(double(m.m_BCb) * c, 12), Fixed(double(m.m_RCr) * c, 12),
                            Fixed(double(m.m_GCb) * c, 12), Fixed(double(m.m_GCr) * c, 12),
                            int16_t(std::lround((0.5 - 16.0 * y) * kUnit + 0.5))};
        }
        return t;
    }();
    return s_Coef[size_t(index)];
}

struct ToYuvCoef
{
    int32_t m_YRG, m_YB, m_CbRG, m_CbB, m_CrRG, m_CrB;
};
const ToYuvCoef& ToYuvCoefAt(int index)
{
    static const std::array<ToYuvCoef, 3> s_Coef = [] {
        std::array<ToYuvCoef, 3> t{};
        const double y = 219.0 / 255.0, c = 224.0 / 255.0;
        for (int i = 0; i < 3; ++i) {
            const RgbMatrix& m = RgbMatrixAt(i);
            t[size_t(i)] = {Pair(double(m.m_Y[0]) * y, double(m.m_Y[1]) * y, kToYuvBits),
                            Pair(double(m.m_Y[2]) * y, 0, kToYuvBits),
                            Pair(double(m.m_Cb[0]) * c, double(m.m_Cb[1]) * c, kToYuvBits),
                            Pair(double(m.m_Cb[2]) * c, 0, kToYuvBits),
                            Pair(double(m.m_Cr[0]) * c, double(m.m_Cr[1]) * c, kToYuvBits),
                            Pair(double(m.m_Cr[2]) * c, 0, kToYuvBits)};
        }
        return t;
    }();
    return s_Coef[size_t(index)];
}

// Sixteen pixels per step, one per 16-bit lane (pixels 0-7 in lane 0): luma and chroma
// terms in 1/32 code values, summed with the bias and rounded down.
void Uyvy8ToBgrxAvx2(const uint8_t* src, uint8_t* dst, int n, int index)
{
    const ToRgbCoef& k = ToRgbCoefAt(index);
    const __m256i kY = _mm256_set1_epi16(k.m_Y);
    const __m256i kB = _mm256_set1_epi16(k.m_B), kR = _mm256_set1_epi16(k.m_R);
    const __m256i kGb = _mm256_set1_epi16(k.m_Gb), kGr = _mm256_set1_epi16(k.m_Gr);
    const __m256i bias = _mm256_set1_epi16(k.m_Bias);
    const __m256i lumaMask = _mm256_set1_epi16(int16_t(0xFF00));
    const __m256i sign = _mm256_set1_epi16(int16_t(0x8000));
    const __m256i alpha = _mm256_set1_epi16(255);
    const __m256i shCb = _mm256_setr_epi8(-1, 0, -1, 0, -1, 4, -1, 4, -1, 8, -1, 8, -1, 12, -1, 12,
                                          -1, 0, -1, 0, -1, 4, -1, 4, -1, 8, -1, 8, -1, 12, -1, 12);
    const __m256i shCr = _mm256_setr_epi8(-1, 2, -1, 2, -1, 6, -1, 6, -1, 10, -1, 10, -1, 14, -1, 14,
                                          -1, 2, -1, 2, -1, 6, -1, 6, -1, 10, -1, 10, -1, 14, -1, 14);
    int pos = 0;
#pragma GCC unroll 2
    for (; pos + 32 <= n; pos += 32, dst += 64) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pos));
        const __m256i yt = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_and_si256(v, lumaMask), kY), bias);
        const __m256i cb = _mm256_xor_si256(_mm256_shuffle_epi8(v, shCb), sign);
        const __m256i cr = _mm256_xor_si256(_mm256_shuffle_epi8(v, shCr), sign);
        const __m256i b = _mm256_srai_epi16(_mm256_add_epi16(yt, _mm256_mulhrs_epi16(cb, kB)), 5);
        const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(yt, _mm256_mulhrs_epi16(cr, kR)), 5);
        const __m256i g = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(yt, _mm256_mulhrs_epi16(cb, kGb)), _mm256_mulhrs_epi16(cr, kGr)), 5);
        // Bytes B0-7 R0-7 and G0-7 A0-7 per lane, then B G and R A pairs, then pixels.
        const __m256i br = _mm256_packus_epi16(b, r), ga = _mm256_packus_epi16(g, alpha);
        const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
        const __m256i p0 = _mm256_unpacklo_epi16(bg, ra), p1 = _mm256_unpackhi_epi16(bg, ra);
        Store(dst, _mm256_permute2x128_si256(p0, p1, 0x20));
        Store(dst + 32, _mm256_permute2x128_si256(p0, p1, 0x31));
    }
    Uyvy8ToRgbLine(src + pos, dst, n - pos, RgbMatrixAt(index), 4);
}

// Sixteen pixels (48 bytes) per step, four per 128-bit lane: Y of every pixel, Cb and Cr
// of the first of each pair.
void Bgr8ToUyvy8Avx2(const uint8_t* src, uint8_t* dst, int n, int index)
{
    const ToYuvCoef& k = ToYuvCoefAt(index);
    const __m256i yRG = _mm256_set1_epi32(k.m_YRG), yB = _mm256_set1_epi32(k.m_YB);
    const __m256i cbRG = _mm256_set1_epi32(k.m_CbRG), cbB = _mm256_set1_epi32(k.m_CbB);
    const __m256i crRG = _mm256_set1_epi32(k.m_CrRG), crB = _mm256_set1_epi32(k.m_CrB);
    const __m256i yOff = _mm256_set1_epi32(int(16.5 * (1 << kToYuvBits)));
    const __m256i cOff = _mm256_set1_epi32(int(128.5 * (1 << kToYuvBits)));
    // (R, G) and (B, 0) of the four pixels in the first 12 bytes of a lane.
    const __m256i shRG = _mm256_setr_epi8(2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1,
                                          2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1);
    const __m256i shB = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,
                                         0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const auto dot = [](__m256i rg, __m256i b, __m256i kRG, __m256i kB, __m256i off) {
        return _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, kRG), _mm256_madd_epi16(b, kB)), off),
            kToYuvBits);
    };
    int pos = 0;
    for (; pos + 52 <= n; pos += 48, dst += 32) {
        __m256i w[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i v = Load2(src + pos + 24 * h, src + pos + 24 * h + 12);
            const __m256i rg = _mm256_shuffle_epi8(v, shRG), b = _mm256_shuffle_epi8(v, shB);
            const __m256i Y = dot(rg, b, yRG, yB, yOff);
            const __m256i cb = dot(rg, b, cbRG, cbB, cOff);
            const __m256i cr = dot(rg, b, crRG, crB, cOff);
            // Cb of pixel 2k beside Y 2k, its Cr beside Y 2k + 1.
            const __m256i chroma = _mm256_blend_epi32(cb, _mm256_slli_si256(cr, 4), 0xAA);
            w[h] = _mm256_or_si256(chroma, _mm256_slli_epi32(Y, 16));
        }
        Store(dst, _mm256_permute4x64_epi64(_mm256_packus_epi16(w[0], w[1]), 0xD8));
    }
    Bgr8ToUyvy8Line(src + pos, dst, n - pos, RgbMatrixAt(index));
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
