// Blanking, copy and depth conversions, SSSE3.
#include <cstring>

#include "Matrix/PixelConversions/PxCnvDepthSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using Simd::V1;

// One step is eight symbols in a 128-bit register, and a plane's last zero to seven symbols go to
// the portable range function. Of 20 symbols, the vector loop converts 0 to 15 and the scalar rest
// starts at 16.
int32_t Cnv10_16_Ssse3(const PxCnvKernelArgs* a) { return Simd::Depth<V1, 10, 16>(a); }
int32_t Cnv10_8_Ssse3(const PxCnvKernelArgs* a) { return Simd::Depth<V1, 10, 8>(a); }
int32_t Cnv16_10_Ssse3(const PxCnvKernelArgs* a) { return Simd::Depth<V1, 16, 10>(a); }
int32_t Cnv8_10_Ssse3(const PxCnvKernelArgs* a) { return Simd::Depth<V1, 8, 10>(a); }

int32_t Blank_Uyvy10_Ssse3(const PxCnvKernelArgs* a)
{
    const int64_t n = a->m_Dst[0].m_NumSymbols;
    // Less than one pair writes nothing, and the stream keeps its phase.
    if (n < 2)
        return a->m_Phase;
    int64_t pairs = n / 2;
    uint8_t* d = a->m_Dst[0].m_Lines[0];
    int32_t phase = a->m_Phase & 3;
    if (phase == 2) {  // one pair brings the stream to a byte boundary, three bytes on
        phase = BlankPairs(d, phase, 1);
        d += 3;
        --pairs;
    }
    // Phase p starts at bit 2p and a pair adds 20 bits, so an odd phase only alternates between 1
    // and 3 and no pair ends on a byte boundary. Such streams go wholly to BlankPairs.
    if (phase == 0) {
        // Two pattern groups, 00 02 01 20 10 twice, per store.
        const V1 pattern = _mm_setr_epi8(0, 2, 1, 0x20, 0x10, 0, 2, 1, 0x20, 0x10, 0, 0, 0, 0, 0, 0);
        // Four pairs take 80 bits, exactly 10 bytes, so the phase is still 0 after each store.
        for (; pairs >= 4; pairs -= 4, d += 10)
            Simd::Store10(d, 0, pattern);
    }
    return BlankPairs(d, phase, pairs);
}

int32_t Copy10_Ssse3(const PxCnvKernelArgs* a)
{
    const int planes = std::min(a->m_NumSrc, 3);
    for (int p = 0; p < planes; ++p) {
        const int64_t n = a->m_Src[p].m_NumSymbols;
        if (n <= 0)
            continue;
        // Rounded up to whole bytes: 3 symbols are 30 bits and copy 4 bytes, spare bits included.
        const size_t bytes = size_t((n * 10 + 7) / 8);
        const uint8_t* s = a->m_Src[p].m_Lines[0];
        uint8_t* d = a->m_Dst[p].m_Lines[0];
        size_t i = 0;
        for (; i + 64 <= bytes; i += 64) {
            const V1 v0 = _mm_loadu_si128(reinterpret_cast<const V1*>(s + i));
            const V1 v1 = _mm_loadu_si128(reinterpret_cast<const V1*>(s + i + 16));
            const V1 v2 = _mm_loadu_si128(reinterpret_cast<const V1*>(s + i + 32));
            const V1 v3 = _mm_loadu_si128(reinterpret_cast<const V1*>(s + i + 48));
            _mm_storeu_si128(reinterpret_cast<V1*>(d + i), v0);
            _mm_storeu_si128(reinterpret_cast<V1*>(d + i + 16), v1);
            _mm_storeu_si128(reinterpret_cast<V1*>(d + i + 32), v2);
            _mm_storeu_si128(reinterpret_cast<V1*>(d + i + 48), v3);
        }
        for (; i + 16 <= bytes; i += 16)
            _mm_storeu_si128(reinterpret_cast<V1*>(d + i), _mm_loadu_si128(reinterpret_cast<const V1*>(s + i)));
        // The last 0 to 15 bytes go by count, to stay inside a caller's line.
        std::memcpy(d + i, s + i, bytes - i);
    }
    return 0;
}

} // namespace Kvapi::PixelConversions::Kernels
