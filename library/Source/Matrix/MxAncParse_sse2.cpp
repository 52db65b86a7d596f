// SSE2 search for ANC data flags: eight words a step compared with 0x000.
#include <emmintrin.h>

#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncParser.h"

namespace Kvapi {

namespace {

inline bool AncSse2OnesLike(uint16_t w)
{
    return (w & 0x3FC) == 0x3FC;
}

} // namespace

bool FindNextAncFlagSse2(const uint16_t*& cursor, const uint16_t* end)
{
    const uint16_t* p = cursor;
    const __m128i zero = _mm_setzero_si128();
    // Eight words are compared, and a flag starting at k = 7 also reads p[8] and p[9], hence 10.
    while (end - p >= 10) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        while (mask != 0) {
            const int k = __builtin_ctz(mask) / 2;
            mask &= ~(3u << (2 * k));
            // The zero word counts as a flag when two ones-like words follow; the zeros of a
            // timing reference fail here.
            if (AncSse2OnesLike(p[k + 1]) && AncSse2OnesLike(p[k + 2])) {
                cursor = p + k;
                return true;
            }
        }
        p += 8;
    }
    cursor = p;
    // Fewer than ten words are left for the scalar search.
    return MxAncBuilder::FindNextAncFlag(cursor, end);
}

} // namespace Kvapi
