/*
 * Runs the add-compare-select recursion of a 64-state Viterbi decoder on 16-bit path metrics, four
 * soft values a step. The metrics are loaded once, live in m through all steps and are stored back
 * at the end. Each step writes one 64-bit word of decisions and leaves the metrics in state order
 * for the next.
 */
#include <emmintrin.h>

#include "dab/dab_viterbi.h"

namespace sigmd_detail {

// The butterflies of dab_acs_plain, eight states j per vector.
void dab_acs_sse2(const dab_viterbi* v, int16_t* metrics, uint64_t* decisions, const int8_t* soft, int steps)
{
    __m128i m[8];
    for (int k = 0; k < 8; ++k)
        m[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(metrics + 8 * k));
    __m128i sign[4][4];
    for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 4; ++k)
            sign[x][k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v->signs[x] + 8 * k));
    for (int step = 0; step < steps; ++step, soft += 4) {
        const __m128i s0 = _mm_set1_epi16(soft[0]), s1 = _mm_set1_epi16(soft[1]);
        const __m128i s2 = _mm_set1_epi16(soft[2]), s3 = _mm_set1_epi16(soft[3]);
        __m128i even[4], odd[4], de[4], dodd[4];
        for (int k = 0; k < 4; ++k) {
            __m128i c = _mm_mullo_epi16(sign[0][k], s0);
            c = _mm_add_epi16(c, _mm_mullo_epi16(sign[1][k], s1));
            c = _mm_add_epi16(c, _mm_mullo_epi16(sign[2][k], s2));
            c = _mm_add_epi16(c, _mm_mullo_epi16(sign[3][k], s3));
            const __m128i a = m[k], b = m[k + 4];
            // States j and j + 32 both lead to 2j and 2j + 1; c enters the four sums with opposite
            // signs.
            const __m128i e0 = _mm_add_epi16(a, c), e1 = _mm_sub_epi16(b, c);
            const __m128i o0 = _mm_sub_epi16(a, c), o1 = _mm_add_epi16(b, c);
            even[k] = _mm_min_epi16(e0, e1);
            odd[k] = _mm_min_epi16(o0, o1);
            de[k] = _mm_cmpgt_epi16(e1, e0);  // set where the upper predecessor loses
            dodd[k] = _mm_cmpgt_epi16(o1, o0);
        }
        const uint32_t lo = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(de[0], de[1]))) |
                            static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(de[2], de[3]))) << 16;
        const uint32_t hi = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(dodd[0], dodd[1]))) |
                            static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(dodd[2], dodd[3]))) << 16;
        // Bit j belongs to state 2j, bit 32 + j to 2j + 1. After the inversion a set bit means
        // predecessor j + 32, which also takes ties.
        decisions[step] = uint64_t(~lo) | uint64_t(~hi) << 32;
        // Only metric differences matter, so state 0 is brought back to 0 each step to stop steady
        // growth in 16 bits.
        const __m128i base = _mm_set1_epi16(static_cast<int16_t>(_mm_extract_epi16(even[0], 0)));
        for (int k = 0; k < 4; ++k) {
            // Needs its own loop: m[1], written for k = 0, is still an input of k = 1 above.
            m[2 * k] = _mm_sub_epi16(_mm_unpacklo_epi16(even[k], odd[k]), base);
            m[2 * k + 1] = _mm_sub_epi16(_mm_unpackhi_epi16(even[k], odd[k]), base);
        }
    }
    for (int k = 0; k < 8; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(metrics + 8 * k), m[k]);
}

}  // namespace sigmd_detail
