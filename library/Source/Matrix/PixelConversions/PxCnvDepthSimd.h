// Vector bodies of the depth conversions, over 128-bit (one block per step) or 256-bit
// registers (two). Included by the SSSE3 and AVX2 sources only.
#pragma once

#include <algorithm>

#include "Matrix/PixelConversions/PxCnvKernels.h"
#include "Matrix/PixelConversions/PxCnvSimd.h"

namespace Kvapi::PixelConversions::Simd {
namespace {

// Per plane: blocks of eight symbols per register half, then the scalar rest.
template <class T, int In, int Out>
int32_t Depth(const PxCnvKernelArgs* a)
{
    constexpr int64_t kStep = 8 * kHalves<T>;
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p) {
        const int64_t n = a->m_Src[p].m_NumSymbols;
        const uint8_t* s = a->m_Src[p].m_Lines[0];
        uint8_t* d = a->m_Dst[p].m_Lines[0];
        int64_t k = 0;
        for (; k + kStep <= n; k += kStep)
            StoreSamples<T, Out>(d + k / 8 * Bytes8(Out), Bytes8(Out),
                                 LoadSamples<T, In>(s + k / 8 * Bytes8(In), Bytes8(In)));
        if (k >= n)
            continue;
        if constexpr (In == 10 && Out == 16)
            Kernels::Cnv10_16_Range(s, d, k, n);
        else if constexpr (In == 10 && Out == 8)
            Kernels::Cnv10_8_Range(s, d, k, n);
        else if constexpr (In == 16)
            Kernels::Cnv16_10_Range(s, d, k, n);
        else
            Kernels::Cnv8_10_Range(s, d, k, n);
    }
    return 0;
}

} // namespace
} // namespace Kvapi::PixelConversions::Simd
