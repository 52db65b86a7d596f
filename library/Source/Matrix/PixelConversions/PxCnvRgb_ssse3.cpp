// RGB conversions and scalers, SSSE3.
#include "Matrix/PixelConversions/PxCnvRgbSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Simd;

int32_t Uyvy10_Rgb10_Ssse3(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const int64_t blocks = n > 20 ? ((n - 21) >> 4) + 1 : 0;
    YccToRgbBlocks<V1>(a, blocks, n / 4 == 4 * blocks);
    Uyvy10_Rgb10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 4 * blocks, n / 4);
    return 0;
}

// RGB to YCbCr: 24 symbols (eight pixels, four pairs) per block into 16 UYVY symbols;
// chroma from the even pixel of each pair.
int32_t Rgb10_Uyvy10_Ssse3(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const int64_t blocks = n > 28 ? (n - 29) / 24 + 1 : 0;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const int16_t* m = a->m_RgbToYccFix;
    V1 c[9];
    for (int i = 0; i < 9; ++i)
        c[i] = _mm_set1_epi16(m[i]);
    const LaneSel blueSel = MakeSel({0, 3, 6, 9, 12, 15, 18, 21});
    const LaneSel greenSel = MakeSel({1, 4, 7, 10, 13, 16, 19, 22});
    const LaneSel redSel = MakeSel({2, 5, 8, 11, 14, 17, 20, 23});
    // Cb, Y, Cr as registers 0, 1, 2: pairs 0-1 and pairs 2-3.
    const LaneSel out0 = MakeSel({0, 8, 16, 9, 2, 10, 18, 11});
    const LaneSel out1 = MakeSel({4, 12, 20, 13, 6, 14, 22, 15});
    const V1 yOffset = _mm_set1_epi16(259), cOffset = _mm_set1_epi16(2051);
    auto row = [&c](int first, V1 r, V1 g, V1 b, V1 offset) {
        V1 sum = _mm_add_epi16(_mm_mulhi_epi16(c[first], r), _mm_mulhi_epi16(c[first + 1], g));
        sum = _mm_add_epi16(_mm_add_epi16(sum, _mm_mulhi_epi16(c[first + 2], b)), offset);
        return Clip10(_mm_srai_epi16(sum, 2));
    };
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* in = s + 30 * b;
        const V1 l0 = Unpack10(Load10<V1>(in, 0)), l1 = Unpack10(Load10<V1>(in + 10, 0));
        const V1 l2 = Unpack10(Load10<V1>(in + 20, 0));
        const V1 red = _mm_slli_epi16(Pick3(l0, l1, l2, redSel), 5);
        const V1 green = _mm_slli_epi16(Pick3(l0, l1, l2, greenSel), 5);
        const V1 blue = _mm_slli_epi16(Pick3(l0, l1, l2, blueSel), 5);
        const V1 y = row(0, red, green, blue, yOffset);
        const V1 cb = row(3, red, green, blue, cOffset);
        const V1 cr = row(6, red, green, blue, cOffset);
        Store10(d + 20 * b, 0, Pack10(Pick3(cb, y, cr, out0)));
        Store10(d + 20 * b + 10, 0, Pack10(Pick3(cb, y, cr, out1)));
    }
    Rgb10_Uyvy10_Range(m, s, d, 4 * blocks, n / 6);
    return 0;
}

int32_t Uyvy10_Scale2_Ssse3(const PxCnvKernelArgs* a)
{
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p) {
        const PxCnvLines& src = a->m_Src[p];
        uint8_t* d = a->m_Dst[p].m_Lines[0];
        const int64_t n = src.m_NumSymbols;
        const int64_t k = Scale2Blocks<V1>(src.m_Lines[0], src.m_Lines[1], d, n);
        Scale2_Range(src.m_Lines[0], src.m_Lines[1], d, k / 8, n / 8);
    }
    return 0;
}

int32_t Uyvy10_Scale4_Ssse3(const PxCnvKernelArgs* a)
{
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p) {
        const PxCnvLines& src = a->m_Src[p];
        uint8_t* d = a->m_Dst[p].m_Lines[0];
        const int64_t n = src.m_NumSymbols;
        const int64_t k = Scale4Blocks<V1>(src.m_Lines, d, n);
        Scale4_Range(src.m_Lines, d, k / 16, n / 16);
    }
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
