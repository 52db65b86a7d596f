// YCbCr and 8-bit RGB conversions, in double precision over single-precision coefficients.
#include "Matrix/MxTransformLines.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace MxTf {

namespace {

// BT.709's chroma rows peak at 0.51142, not 0.5: kept as the tables have them.
const RgbMatrix kMatrices[3] = {
    {1.403f, -0.344f, -0.714f, 1.773f,
     {0.299f, 0.587f, 0.114f}, {-0.169f, -0.331f, 0.5f}, {0.5f, -0.419f, -0.081f}},
    {1.5701f, -0.187f, -0.4664f, 1.8556f,
     {0.2126f, 0.7152f, 0.0722f}, {-0.11719f, -0.39423f, 0.51142f}, {0.51142f, -0.46452f, -0.04689f}},
    {1.4746f, -0.1645f, -0.5714f, 1.8814f,
     {0.2627f, 0.678f, 0.0593f}, {-0.13963f, -0.36037f, 0.5f}, {0.5f, -0.45979f, -0.04021f}},
};

// Callers add 0.5 first, so the truncation rounds to nearest. The negated test also sends NaN to
// 0.
inline uint8_t ToByte(double v)
{
    // Truncated toward zero, then clipped.
    if (!(v > 0))
        return 0;
    // The upper bound is tested before the cast, so the conversion to int stays within range.
    return v >= 255 ? 255 : uint8_t(int(v));
}

// Offsets and ranges that turn codes into fractions: luma 16 to 235 becomes 0 to 1, and chroma 240
// becomes (240 - 128) / 224 = 0.5.
struct YuvNorm
{
    double m_Bias, m_Scale, m_CBias, m_CScale;
};
constexpr YuvNorm kNorm8{16, 219, 128, 224};
// Each value is four times its 8-bit counterpart, so the same matrices serve both depths.
constexpr YuvNorm kNorm10{64, 876, 512, 896};

// Two pixels share one Cb and Cr and differ only in luma. Bytes go out as B, G, R, with a fourth
// byte of 255 when bpp is 4. Luma 235 with neutral chroma 128 gives 255 in all three.
inline void PairToRgb(unsigned cb, unsigned y0, unsigned cr, unsigned y1, const RgbMatrix& m,
                      const YuvNorm& k, uint8_t* out, int bpp)
{
    const double c = (double(cb) - k.m_CBias) / k.m_CScale;
    const double r = (double(cr) - k.m_CBias) / k.m_CScale;
    const unsigned ys[2] = {y0, y1};
    for (int p = 0; p < 2; ++p) {
        const double y = (double(ys[p]) - k.m_Bias) / k.m_Scale;
        uint8_t* o = out + bpp * p;
        o[0] = ToByte((y + c * double(m.m_BCb)) * 255 + 0.5);
        o[1] = ToByte((y + c * double(m.m_GCb) + r * double(m.m_GCr)) * 255 + 0.5);
        o[2] = ToByte((y + r * double(m.m_RCr)) * 255 + 0.5);
        if (bpp == 4)
            o[3] = 255;
    }
}

inline double Dot(const float* row, double r, double g, double b)
{
    return r * double(row[0]) + g * double(row[1]) + b * double(row[2]);
}

void Uyvy10ToRgbLine(const uint8_t* src, uint8_t* dst, int n, const RgbMatrix& m, int bpp)
{
    unsigned s[4];
    for (int i = 0; i < n; i += 4, src += 5, dst += 2 * bpp) {
        if (i + 4 > n) {
            // Only the pixels whose samples lie inside the line.
            if (n - i < 4 && n - i >= 3) {
                for (int k = 0; k < 3; ++k)
                    s[k] = Get10(src, k);
                uint8_t px[8];
                // PairToRgb writes two pixels, so it works in px, with the one luma used twice,
                // and only the first pixel is copied. Writing straight to dst would run one pixel
                // past the line's output.
                PairToRgb(s[0], s[1], s[2], s[1], m, kNorm10, px, bpp);
                std::memcpy(dst, px, size_t(bpp));
            }
            break;
        }
        Unpack4(src, s);
        PairToRgb(s[0], s[1], s[2], s[3], m, kNorm10, dst, bpp);
    }
}

} // namespace

// Any field value other than 2 or 3 falls back to the first matrix, so the result is a valid index
// for RgbMatrixAt.
int RgbMatrixIndex(int matrixField)
{
    return matrixField == 2 ? 1 : matrixField == 3 ? 2 : 0;
}

// The index is not checked and must be 0 to 2.
const RgbMatrix& RgbMatrixAt(int index)
{
    return kMatrices[index];
}

const RgbMatrix& RgbMatrixOf(int matrixField)
{
    return kMatrices[RgbMatrixIndex(matrixField)];
}

void Uyvy8ToRgbLine(const uint8_t* src, uint8_t* dst, int n, const RgbMatrix& m, int bpp)
{
    int i = 0;
    for (; i + 4 <= n; i += 4, dst += 2 * bpp)
        PairToRgb(src[i], src[i + 1], src[i + 2], src[i + 3], m, kNorm8, dst, bpp);
    // Three samples left are Cb, Y and Cr, enough for one pixel. One or two left lack Cr and write
    // nothing.
    if (n - i == 3) {
        uint8_t px[8];
        PairToRgb(src[i], src[i + 1], src[i + 2], src[i + 1], m, kNorm8, px, bpp);
        std::memcpy(dst, px, size_t(bpp));
    }
}

// n counts bytes, three per pixel. Chroma comes from the first pixel of each pair alone, not from
// an average of both. White gives luma 219 + 16.5, truncated to 235.
void Bgr8ToUyvy8Line(const uint8_t* src, uint8_t* dst, int n, const RgbMatrix& m)
{
    for (int i = 0; i + 3 <= n; i += 6, src += 6, dst += 4) {
        const double b0 = src[0] / 255.0, g0 = src[1] / 255.0, r0 = src[2] / 255.0;
        dst[0] = ToByte(Dot(m.m_Cb, r0, g0, b0) * 224 + 128.5);
        dst[1] = ToByte(Dot(m.m_Y, r0, g0, b0) * 219 + 16.5);
        if (i + 6 > n)
            break;  // a lone last pixel has no Cr place in its UYVY line
        dst[2] = ToByte(Dot(m.m_Cr, r0, g0, b0) * 224 + 128.5);
        const double b1 = src[3] / 255.0, g1 = src[4] / 255.0, r1 = src[5] / 255.0;
        dst[3] = ToByte(Dot(m.m_Y, r1, g1, b1) * 219 + 16.5);
    }
}

// Runs fn over the lines in either direction of conversion. The matrix is chosen by the
// destination's field, and the line count is the destination's too.
void WalkRgb(const MxLineDesc& src, const MxLineDesc& dst, int srcFormat, RgbLine fn,
             size_t srcUsed, size_t dstUsed)
{
    const int n = src.m_Samples;
    const int index = RgbMatrixIndex(dst.m_Matrix);
    Walk s(src), d(dst);
    const bool reversed = (src.m_TopDown != 0) != (dst.m_TopDown != 0);
    // Reversed lines need real line offsets: a stride below 1 means the line size, so that
    // nothing is read before the data.
    const int width = srcFormat == BGR_8B ? n / 3 : n / 2;
    const intptr_t rs = src.m_Stride > 0 ? src.m_Stride : LineSize(srcFormat, 0, width);
    for (int i = 0; i < dst.m_Lines; ++i) {
        const uint8_t* line = reversed ? src.m_pData + rs * (dst.m_Lines - 1 - i) : s.Line();
        fn(line, d.Line(), n, index);
        s.Next(i, srcUsed);
        d.Next(i, dstUsed);
    }
}

} // namespace MxTf

namespace {

// These wrappers fix the pixel size at compile time and turn the index into a matrix, giving the
// kernels the signature WalkRgb calls.
template <int Bpp>
void Uyvy8RgbLine(const uint8_t* src, uint8_t* dst, int n, int index)
{
    Uyvy8ToRgbLine(src, dst, n, kMatrices[index], Bpp);
}
template <int Bpp>
void Uyvy10RgbLine(const uint8_t* src, uint8_t* dst, int n, int index)
{
    Uyvy10ToRgbLine(src, dst, n, kMatrices[index], Bpp);
}
void BgrLine(const uint8_t* src, uint8_t* dst, int n, int index)
{
    Bgr8ToUyvy8Line(src, dst, n, kMatrices[index]);
}

// Pixels written for n source samples of a 4:2:2 line.
size_t Pixels422(int n)
{
    // Mirrors what the kernels write: n = 7 gives 2 + 1 = 3 pixels, and n = 6 gives 2.
    return size_t(n / 4) * 2 + (n % 4 == 3 ? 1 : 0);
}

} // namespace

void MxTransform::Uyvy8ToBgr8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, UYVY422_8B, &Uyvy8RgbLine<3>, size_t(n), 3 * Pixels422(n));
}

void MxTransform::Uyvy10ToBgr8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // Four 10-bit samples occupy 5 bytes, so n = 8 uses 10 source bytes per line.
    WalkRgb(*src, *dst, UYVY422_10B, &Uyvy10RgbLine<3>, size_t(n / 4) * 5, 3 * Pixels422(n));
}

void MxTransform::Uyvy8ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, UYVY422_8B, &Uyvy8RgbLine<4>, size_t(n), 4 * Pixels422(n));
}

void MxTransform::Uyvy10ToBgrx8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    WalkRgb(*src, *dst, UYVY422_10B, &Uyvy10RgbLine<4>, size_t(n / 4) * 5, 4 * Pixels422(n));
}

void MxTransform::Bgr8ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const size_t pairs = size_t(n / 6);
    // A lone last pixel adds only Cb and Y: n = 9 gives 4 + 2 = 6 bytes.
    WalkRgb(*src, *dst, BGR_8B, &BgrLine, size_t(n), 4 * pairs + (n % 6 >= 3 ? 2 : 0));
}

} // namespace Kvapi::Hlm1_0
