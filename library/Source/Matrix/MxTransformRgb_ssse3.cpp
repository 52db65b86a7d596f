// SSSE3 forms of the 8-bit YCbCr / RGB conversions: eight pixels per step in single
// precision, the rest of the line in double precision like the base operations. A step may
// differ from the base by one code value where the exact value lies at a rounding boundary.
#include <tmmintrin.h>

#include "Matrix/MxTransformLines.h"
#include "Matrix/MxTransformSimd.h"
#include "Matrix/MxTransformSse.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;
using namespace MxTfSse;

namespace {


// Low and high four 16-bit lanes as floats.
inline void ToFloat(__m128i v, __m128& lo, __m128& hi)
{
    // Interleaving with zero widens each lane without sign, so the signed int-to-float conversion
    // sees 0 to 65535 and stays exact.
    const __m128i z = _mm_setzero_si128();
    lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, z));
    hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, z));
}

// Rounded (nearest, ties to even) or truncated, then clamped to bytes in the low 8 lanes.
inline __m128i ToBytes(__m128 lo, __m128 hi, bool truncate)
{
    // The rounding conversion follows the thread's current MXCSR mode, so nearest-even holds only
    // while that mode is at its default. Truncation ignores the mode.
    const __m128i a = truncate ? _mm_cvttps_epi32(lo) : _mm_cvtps_epi32(lo);
    const __m128i b = truncate ? _mm_cvttps_epi32(hi) : _mm_cvtps_epi32(hi);
    // Two saturating packs do the clamping: 300 survives the signed 16-bit pack and becomes 255 in
    // the unsigned one, and -7 becomes 0. The result appears twice in the register; callers use
    // the low half.
    const __m128i w = _mm_packs_epi32(a, b);
    return _mm_packus_epi16(w, w);
}

// Broadcast factors for one matrix, built once per line. The chroma coefficients are already
// divided by 224, so Rgb4 multiplies centred code values directly.
struct ToRgbConsts
{
    __m128 m_S, m_255, m_RCr, m_GCb, m_GCr, m_BCb;
    // The divisions run in double and are narrowed once, which keeps each float factor as close as
    // possible to the exact quotient.
    explicit ToRgbConsts(const RgbMatrix& m)
        : m_S(_mm_set1_ps(1.0f / 219.0f)), m_255(_mm_set1_ps(255.0f)),
          m_RCr(_mm_set1_ps(float(double(m.m_RCr) / 224.0))),
          m_GCb(_mm_set1_ps(float(double(m.m_GCb) / 224.0))),
          m_GCr(_mm_set1_ps(float(double(m.m_GCr) / 224.0))),
          m_BCb(_mm_set1_ps(float(double(m.m_BCb) / 224.0)))
    {}
};

// Four pixels: y = (Y - 16) s, cb and cr centred; R, G, B before rounding.
inline void Rgb4(const ToRgbConsts& k, __m128 Y, __m128 cb, __m128 cr, __m128& r, __m128& g, __m128& b)
{
    // Y 16 maps to 0 and Y 235 to 219/219 = 1, which gives 255 after the final scale. Y below 16
    // goes negative here and is left to the clamp in ToBytes.
    const __m128 y = _mm_mul_ps(_mm_sub_ps(Y, _mm_set1_ps(16.0f)), k.m_S);
    const __m128 tR = _mm_mul_ps(cr, k.m_RCr);
    const __m128 tB = _mm_mul_ps(cb, k.m_BCb);
    const __m128 tG = _mm_add_ps(_mm_mul_ps(cb, k.m_GCb), _mm_mul_ps(cr, k.m_GCr));
    r = _mm_mul_ps(_mm_add_ps(tR, y), k.m_255);
    g = _mm_mul_ps(_mm_add_ps(tG, y), k.m_255);
    b = _mm_mul_ps(_mm_add_ps(y, tB), k.m_255);
}

// Converts one line; n counts source bytes, two per pixel, and Bpp is the output size of a pixel,
// 3 or 4. Each step turns 16 source bytes into 8 pixels.
template <int Bpp>
void Uyvy8ToRgbSimd(const uint8_t* src, uint8_t* dst, int n, int index)
{
    const RgbMatrix& m = RgbMatrixAt(index);
    const ToRgbConsts k(m);
    // An index of -1 writes a zero byte, so each selected byte arrives already widened to a 16-bit
    // lane. The chroma masks name each Cb and Cr twice, giving both pixels of a pair the same
    // chroma without interpolation.
    const __m128i shY = _mm_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
    const __m128i shCb = _mm_setr_epi8(0, -1, 0, -1, 4, -1, 4, -1, 8, -1, 8, -1, 12, -1, 12, -1);
    const __m128i shCr = _mm_setr_epi8(2, -1, 2, -1, 6, -1, 6, -1, 10, -1, 10, -1, 14, -1, 14, -1);
    const __m128 c128 = _mm_set1_ps(128.0f);
    int pos = 0;
    // A step consumes 16 bytes but starts only with 24 left, so the base kernel gets at least 8
    // bytes after it. With n = 40, steps run at 0 and 16 and the last 8 bytes go to the tail.
    for (; pos + 24 <= n; pos += 16, dst += 8 * Bpp) {
        const __m128i v = Load(src + pos);
        __m128 y[2], cb[2], cr[2];
        ToFloat(_mm_shuffle_epi8(v, shY), y[0], y[1]);
        ToFloat(_mm_shuffle_epi8(v, shCb), cb[0], cb[1]);
        ToFloat(_mm_shuffle_epi8(v, shCr), cr[0], cr[1]);
        __m128 r[2], g[2], b[2];
        for (int h = 0; h < 2; ++h)
            Rgb4(k, y[h], _mm_sub_ps(cb[h], c128), _mm_sub_ps(cr[h], c128), r[h], g[h], b[h]);
        const __m128i R = ToBytes(r[0], r[1], false), G = ToBytes(g[0], g[1], false);
        const __m128i B = ToBytes(b[0], b[1], false);
        const __m128i bg = _mm_unpacklo_epi8(B, G);
        if constexpr (Bpp == 4) {
            // The fourth byte of each pixel is set to 255, and interleaving 16-bit pairs gives B G
            // R 255.
            const __m128i ra = _mm_unpacklo_epi8(R, _mm_set1_epi8(-1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(bg, ra));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(bg, ra));
        } else {
            // The 24 output bytes split inside pixel 5: this part holds pixels 0 to 4 and the blue
            // of pixel 5, and o1 starts with its green and red. The two masks of each part have -1
            // where the other selects, so the OR merges them.
            const __m128i o0 = _mm_or_si128(
                _mm_shuffle_epi8(bg, _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10)),
                _mm_shuffle_epi8(R, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
            const __m128i o1 = _mm_or_si128(
                _mm_shuffle_epi8(bg, _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                _mm_shuffle_epi8(R, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), o0);
            // Only 8 bytes are stored, which makes 24 in all; a full 16-byte store would write
            // past the 8 pixels of this step.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), o1);
        }
    }
    Uyvy8ToRgbLine(src + pos, dst, n - pos, m, Bpp);
}

// Converts one line; n counts source bytes, three per pixel. A step reads 24 bytes, 8 pixels, and
// writes 16.
void Bgr8ToUyvy8Simd(const uint8_t* src, uint8_t* dst, int n, int index)
{
    const RgbMatrix& m = RgbMatrixAt(index);
    const __m128 k = _mm_set1_ps(1.0f / 255.0f);
    const __m128 yr = _mm_set1_ps(m.m_Y[0]), yg = _mm_set1_ps(m.m_Y[1]), yb = _mm_set1_ps(m.m_Y[2]);
    const __m128 br = _mm_set1_ps(m.m_Cb[0]), bgc = _mm_set1_ps(m.m_Cb[1]), bb = _mm_set1_ps(m.m_Cb[2]);
    const __m128 rr = _mm_set1_ps(m.m_Cr[0]), rg = _mm_set1_ps(m.m_Cr[1]), rb = _mm_set1_ps(m.m_Cr[2]);
    // The offsets 16 and 128 carry an extra half so that the truncation in ToBytes rounds to
    // nearest. Zero chroma gives 128.5 and is stored as 128.
    const __m128 k219 = _mm_set1_ps(219.0f), k16 = _mm_set1_ps(16.5f);
    const __m128 k224 = _mm_set1_ps(224.0f), k128 = _mm_set1_ps(128.5f);
    // Components of 8 pixels as 16-bit lanes, from the 16 bytes at p and the 8 after them.
    const __m128i bLo = _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1);
    // Indices of the Hi masks count from byte 16 of the step: blue of pixel 6 is byte 18, hence 2,
    // and blue of pixel 7 is byte 21, hence 5. Lanes filled by one mask are zero in the other, as
    // the OR needs.
    const __m128i bHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 5, -1);
    const __m128i gLo = _mm_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1);
    const __m128i gHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, 3, -1, 6, -1);
    const __m128i rLo = _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m128i rHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, -1, 4, -1, 7, -1);
    int pos = 0;
    // The loop keeps 8 bytes more than a step reads. With n = 48 one step runs, since 24 + 32
    // exceeds 48, and the other 24 bytes go to the base kernel.
    for (; pos + 32 <= n; pos += 24, dst += 16) {
        const __m128i lo = Load(src + pos);
        // An 8-byte load, so the step touches exactly its own 24 bytes.
        const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + pos + 16));
        __m128 B[2], G[2], R[2];
        ToFloat(_mm_or_si128(_mm_shuffle_epi8(lo, bLo), _mm_shuffle_epi8(hi, bHi)), B[0], B[1]);
        ToFloat(_mm_or_si128(_mm_shuffle_epi8(lo, gLo), _mm_shuffle_epi8(hi, gHi)), G[0], G[1]);
        ToFloat(_mm_or_si128(_mm_shuffle_epi8(lo, rLo), _mm_shuffle_epi8(hi, rHi)), R[0], R[1]);
        __m128 y[2], cb[2], cr[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 r = _mm_mul_ps(R[h], k), g = _mm_mul_ps(G[h], k), b = _mm_mul_ps(B[h], k);
            // The products are summed in the order r, g, b. Float addition is not associative, so
            // regrouping could move a result that lies at a rounding boundary.
            y[h] = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(r, yr), _mm_mul_ps(g, yg)), _mm_mul_ps(b, yb)), k219), k16);
            cb[h] = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(r, br), _mm_mul_ps(g, bgc)), _mm_mul_ps(b, bb)), k224), k128);
            cr[h] = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(r, rr), _mm_mul_ps(g, rg)), _mm_mul_ps(b, rb)), k224), k128);
        }
        const __m128i Y = ToBytes(y[0], y[1], true);
        const __m128i Cb = ToBytes(cb[0], cb[1], true), Cr = ToBytes(cr[0], cr[1], true);
        // Chroma of pixels 0, 2, 4, 6 as Cb Cr pairs.
        const __m128i pairs = _mm_unpacklo_epi8(Cb, Cr);
        // Chroma is subsampled by dropping the odd pixels, not by averaging. Pixel 2 has its pair
        // at bytes 4 and 5, so those follow bytes 0 and 1; interleaving with Y then gives Cb0 Y0
        // Cr0 Y1.
        const __m128i c = _mm_shuffle_epi8(pairs, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(c, Y));
    }
    // Steps cover 8 pixels, so the tail starts on an even pixel and the Cb Y Cr Y order continues
    // unbroken.
    Bgr8ToUyvy8Line(src + pos, dst, n - pos, m);
}

} // namespace

// m_Samples counts bytes of UYVY, not pixels. Four samples make two pixels, and a remainder of
// three (Cb Y Cr) completes one more: n = 7 gives 3 pixels, 9 output bytes.
void MxTransformSsse3::Uyvy8ToBgr8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, UYVY422_8B, &Uyvy8ToRgbSimd<3>, size_t(n), 3 * (size_t(n / 4) * 2 + (n % 4 == 3)));
}

// Same pixel count as the three-byte form at four bytes each, so n = 7 gives 12 output bytes.
void MxTransformSsse3::Uyvy8ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, UYVY422_8B, &Uyvy8ToRgbSimd<4>, size_t(n), 4 * (size_t(n / 4) * 2 + (n % 4 == 3)));
}

// Six source bytes make a four-byte UYVY group, and one whole pixel left over adds two bytes: n =
// 9 gives 4 + 2 = 6.
void MxTransformSsse3::Bgr8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, BGR_8B, &Bgr8ToUyvy8Simd, size_t(n), 4 * size_t(n / 6) + (n % 6 >= 3 ? 2 : 0));
}

} // namespace Kvapi::Hlm1_0
