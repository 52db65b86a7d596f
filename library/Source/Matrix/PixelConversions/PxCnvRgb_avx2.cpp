// YCbCr to RGB, AVX2: blocks of 32 symbols, two halves of 16.
#include "Matrix/PixelConversions/PxCnvRgbSimd.h"

namespace Kvapi::PixelConversions::Kernels {

int32_t Uyvy10_Rgb10_Avx2(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const int64_t blocks = n >= 37 ? ((n - 37) >> 5) + 1 : 0;
    Simd::YccToRgbBlocks<Simd::V2>(a, 2 * blocks, n / 4 == 8 * blocks);
    Uyvy10_Rgb10_Range(a->m_Src[0].m_Lines[0], a->m_Dst[0].m_Lines[0], 8 * blocks, n / 4);
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
