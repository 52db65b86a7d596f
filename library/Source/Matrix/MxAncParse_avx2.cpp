// AVX2 search for ANC data flags: sixteen words a step compared with 0x000.
#include <immintrin.h>

#include "Matrix/MxAncParser.h"

namespace Kvapi {

namespace {

inline bool AncAvx2OnesLike(uint16_t w)
{
    return (w & 0x3FC) == 0x3FC;
}

} // namespace

bool FindNextAncFlagAvx2(const uint16_t*& cursor, const uint16_t* end)
{
    const uint16_t* p = cursor;
    const __m256i zero = _mm256_setzero_si256();
    // Sixteen words are compared, but a flag starting at k = 15 also reads p[16] and p[17], hence
    // 18.
    while (end - p >= 18) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        unsigned mask = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, zero)));
        while (mask != 0) {
            // The byte mask has two bits per word: 0x30 gives ctz 4 and k = 2, and both bits are
            // cleared before the next candidate.
            const int k = __builtin_ctz(mask) / 2;
            mask &= ~(3u << (2 * k));
            if (AncAvx2OnesLike(p[k + 1]) && AncAvx2OnesLike(p[k + 2])) {
                cursor = p + k;
                return true;
            }
        }
        p += 16;
    }
    cursor = p;
    return FindNextAncFlagSse2(cursor, end);
}

} // namespace Kvapi
