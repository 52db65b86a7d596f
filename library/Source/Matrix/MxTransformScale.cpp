// Half and quarter downscaling of interleaved 4:2:2 lines: luma as the truncated mean of its
// block, chroma taken from the first pixel pair of the block's last line.
#include "Matrix/MxTransformLines.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace {

// Sample i of a source line in its format: 8-bit bytes, 16-bit words or packed 10-bit.
template <int Bits>
inline unsigned Sample(const uint8_t* line, int i)
{
    if constexpr (Bits == 8)
        return line[i];
    else if constexpr (Bits == 16)
        return Load16(line + 2 * i);
    else
        return Get10(line, i);
}

// One destination line of n samples from F source lines; destination sample j of group g
// is Cb (j 0), Y0 (1), Cr (2), Y1 (3). Only the samples inside the line are written.
template <int Bits, int F>
void ScaleLine(const uint8_t* const* s, uint8_t* dst, int n)
{
    for (int g = 0; 4 * g < n; ++g) {
        const int base = 4 * F * g;  // first source sample of the block
        const int count = n - 4 * g < 4 ? n - 4 * g : 4;
        // Only what the written samples need: the source holds F times the destination.
        unsigned out[4] = {};
        out[0] = Sample<Bits>(s[F - 1], base);
        if (count > 2)
            out[2] = Sample<Bits>(s[F - 1], base + 2);
        for (int half = 0; 2 * half + 1 < count; ++half) {
            unsigned sum = 0;
            for (int l = 0; l < F; ++l)
                for (int p = 0; p < F / 2; ++p) {
                    const int pair = base + 4 * (half * F / 2 + p);
                    sum += Sample<Bits>(s[l], pair + 1) + Sample<Bits>(s[l], pair + 3);
                }
            out[1 + 2 * half] = sum / (F * F);
        }
        if (Bits == 10 && count == 4) {
            Pack4(dst + 5 * g, out[0], out[1], out[2], out[3]);
            continue;
        }
        for (int k = 0; k < count; ++k) {
            if constexpr (Bits == 8)
                dst[4 * g + k] = uint8_t(out[k]);
            else if constexpr (Bits == 16)
                Store16(dst + 8 * g + 2 * k, out[k]);
            else
                Put10(dst + 5 * g, k, out[k]);
        }
    }
}

template <int Bits>
constexpr int FormatOf()
{
    return Bits == 8 ? UYVY422_8B : Bits == 16 ? UYVY422_16B : UYVY422_10B;
}

template <int Bits, int F>
void Scale(const MxLineDesc& src, const MxLineDesc& dst)
{
    constexpr int format = FormatOf<Bits>();
    const intptr_t ss = StrideOr(src.m_Stride, LineSize(format, 0, src.m_Samples / 2));
    const int n = dst.m_Samples;
    const size_t dstBytes = Bits == 10 ? Bytes10(n) : size_t(n) * Bits / 8;
    uint8_t* d = dst.m_pData;
    for (int i = 0; i < dst.m_Lines; ++i) {
        const uint8_t* s[F];
        for (int l = 0; l < F; ++l)
            s[l] = LineAt(src.m_pData, ss, F * i + l);
        ScaleLine<Bits, F>(s, d, n);
        d = dst.m_Stride == -1 ? d + dstBytes : dst.m_pData + intptr_t(dst.m_Stride) * (i + 1);
    }
}

} // namespace

namespace MxTf {

void ScaleHalfUyvy8Line(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n)
{
    const uint8_t* s[2] = {s0, s1};
    ScaleLine<8, 2>(s, dst, n);
}

void ScaleHalfUyvy16Line(const uint8_t* s0, const uint8_t* s1, uint8_t* dst, int n)
{
    const uint8_t* s[2] = {s0, s1};
    ScaleLine<16, 2>(s, dst, n);
}

void WalkScaleHalf(const MxLineDesc& src, const MxLineDesc& dst, int format, Line2to1 fn)
{
    const intptr_t ss = StrideOr(src.m_Stride, LineSize(format, 0, src.m_Samples / 2));
    const int n = dst.m_Samples;
    const size_t dstBytes = size_t(n) * (format == UYVY422_16B ? 2 : 1);
    uint8_t* d = dst.m_pData;
    for (int i = 0; i < dst.m_Lines; ++i) {
        fn(LineAt(src.m_pData, ss, 2 * i), LineAt(src.m_pData, ss, 2 * i + 1), d, n);
        d = dst.m_Stride == -1 ? d + dstBytes : dst.m_pData + intptr_t(dst.m_Stride) * (i + 1);
    }
}

} // namespace MxTf

void MxTransform::ScaleHalfUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    WalkScaleHalf(*src, *dst, UYVY422_8B, &ScaleHalfUyvy8Line);
}

void MxTransform::ScaleQuarterUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    Scale<8, 4>(*src, *dst);
}

void MxTransform::ScaleHalfUyvy10(const MxLineDesc* src, const MxLineDesc* dst)
{
    Scale<10, 2>(*src, *dst);
}

void MxTransform::ScaleQuarterUyvy10(const MxLineDesc* src, const MxLineDesc* dst)
{
    Scale<10, 4>(*src, *dst);
}

void MxTransform::ScaleHalfUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    WalkScaleHalf(*src, *dst, UYVY422_16B, &ScaleHalfUyvy16Line);
}

void MxTransform::ScaleQuarterUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    Scale<16, 4>(*src, *dst);
}

} // namespace Kvapi::Hlm1_0
