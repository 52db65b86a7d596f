// V210 conversions, SSE4.1.
#include "Matrix/PixelConversions/PxCnvPackedSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using Simd::V1;

int32_t Uyvy10_V210_Sse41(const PxCnvKernelArgs* a) { return Simd::UyvyToV210<V1>(a); }

// Four V210 words per step into 15 packed bytes: the words pair up as two 60-bit fields,
// the high one shifted to bit 60 of the stream.
int32_t V210_Uyvy10_Sse41(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Src[0].m_NumSymbols;
    const uint8_t* s = a->m_Src[0].m_Lines[0];
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    const V1 m30 = _mm_set1_epi32(0x3FFFFFFF);
    const V1 low32 = _mm_set1_epi64x(0xFFFFFFFF);
    const V1 high34 = _mm_set1_epi64x(int64_t(0xFFFFFFFFC0000000ull));
    int64_t k = 0;
    for (; k + 12 <= n; k += 12) {
        const V1 w = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const V1*>(s + k / 3 * 4)), m30);
        const V1 e = _mm_or_si128(_mm_and_si128(w, low32), _mm_and_si128(_mm_srli_epi64(w, 2), high34));
        const V1 lo = _mm_or_si128(e, _mm_srli_si128(_mm_slli_epi64(e, 60), 8));
        const V1 packed = _mm_blend_epi16(lo, _mm_srli_epi64(e, 4), 0xF0);
        uint8_t* out = d + k / 4 * 5;
        if (k + 12 < n) {
            // The sixteenth byte is the next symbol's first, written again after.
            _mm_storeu_si128(reinterpret_cast<V1*>(out), packed);
        } else {
            alignas(16) uint8_t bytes[16];
            _mm_store_si128(reinterpret_cast<V1*>(bytes), packed);
            std::memcpy(out, bytes, 15);
        }
    }
    V210_Uyvy10_Range(s, d, k, n);
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
