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

namespace {

// One component of eight pixels from the 30 bytes of a block, held as bytes 0-15 and
// 14-29: the byte pair of each symbol gathered from the two, masked, and moved by a
// multiply to bits 6-15.
struct ComponentGather
{
    V1 fromLow, fromHigh, mask, mul;
};

ComponentGather MakeGather(int component)
{
    alignas(16) int8_t lo[16], hi[16];
    alignas(16) int16_t mask[8], mul[8];
    for (int i = 0; i < 8; ++i) {
        const int bit = 10 * (3 * i + component);
        for (int t = 0; t < 2; ++t) {
            const int x = bit / 8 + t;
            lo[2 * i + t] = int8_t(x <= 15 ? x : -1);
            hi[2 * i + t] = int8_t(x > 15 ? x - 14 : -1);
        }
        mask[i] = int16_t(0x3FF << (bit % 8));
        mul[i] = int16_t(1 << (6 - bit % 8));
    }
    auto load = [](const void* p) { return _mm_load_si128(static_cast<const V1*>(p)); };
    return {load(lo), load(hi), load(mask), load(mul)};
}

// The component's values shifted left by 5.
inline V1 Gather(V1 low, V1 high, const ComponentGather& g)
{
    const V1 pairs = _mm_or_si128(_mm_shuffle_epi8(low, g.fromLow), _mm_shuffle_epi8(high, g.fromHigh));
    return _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(pairs, g.mask), g.mul), 1);
}

} // namespace

// RGB to YCbCr: 24 symbols (eight pixels, four pairs) per block into 16 UYVY symbols;
// chroma from the even pixel of each pair.
int32_t Rgb10_Uyvy10_Ssse3(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const int64_t blocks = n > 28 ? (n - 29) / 24 + 1 : 0;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const int16_t* m = a->m_RgbToYccFix;
    // Luma coefficients in every lane; Cb coefficients in the even lanes and Cr in the odd,
    // so that one row gives the chroma of the even pixels side by side.
    V1 luma[3], chroma[3];
    for (int i = 0; i < 3; ++i) {
        luma[i] = _mm_set1_epi16(m[i]);
        chroma[i] = _mm_set1_epi32(int32_t(uint32_t(uint16_t(m[6 + i])) << 16 | uint16_t(m[3 + i])));
    }
    const ComponentGather blueG = MakeGather(0), greenG = MakeGather(1), redG = MakeGather(2);
    const V1 evenPixels = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const V1 yOffset = _mm_set1_epi16(259), cOffset = _mm_set1_epi16(2051);
    auto row = [](const V1* c, V1 r, V1 g, V1 b, V1 offset) {
        V1 sum = _mm_add_epi16(_mm_mulhi_epi16(c[0], r), _mm_mulhi_epi16(c[1], g));
        sum = _mm_add_epi16(_mm_add_epi16(sum, _mm_mulhi_epi16(c[2], b)), offset);
        return Clip10(_mm_srai_epi16(sum, 2));
    };
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* in = s + 30 * b;
        const V1 low = _mm_loadu_si128(reinterpret_cast<const V1*>(in));
        const V1 high = _mm_loadu_si128(reinterpret_cast<const V1*>(in + 14));
        const V1 red = Gather(low, high, redG), green = Gather(low, high, greenG), blue = Gather(low, high, blueG);
        const V1 y = row(luma, red, green, blue, yOffset);
        // Cb0 Cr0 Cb2 Cr2 ..., then interleaved with the luma.
        const V1 c = row(chroma, _mm_shuffle_epi8(red, evenPixels), _mm_shuffle_epi8(green, evenPixels),
                         _mm_shuffle_epi8(blue, evenPixels), cOffset);
        Store10(d + 20 * b, 0, Pack10(_mm_unpacklo_epi16(c, y)));
        Store10(d + 20 * b + 10, 0, Pack10(_mm_unpackhi_epi16(c, y)));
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
