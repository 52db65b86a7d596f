/*
 * Computes the four add-compare-select steps of a group with SSE2 integer operations on x86, four
 * states per register and all sixteen in m[0] to m[3]. The metrics are loaded once, stay in
 * registers across the steps and are stored back at the end. Minima are built from compare and
 * mask, because SSE2 has no signed 32-bit minimum.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "j83b/qamb_acs.h"

namespace {

__m128i load(const int32_t* p)
{
    // The masks are 32-byte aligned and read in steps of 16 bytes, so the aligned load is valid.
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

__m128i negate_where(__m128i x, __m128i mask)  // mask -1: -x, 0: x
{
    return _mm_sub_epi32(_mm_xor_si128(x, mask), mask);
}

__m128i min32(__m128i a, __m128i b)
{
    const __m128i lt = _mm_cmplt_epi32(b, a);
    return _mm_or_si128(_mm_and_si128(lt, b), _mm_andnot_si128(lt, a));
}

} // namespace

// Four states per register: state t's predecessors are t >> 1 and (t >> 1) | 8, i.e.
// each metric of the lower (upper) half doubled in place.
void sigmd_detail::qamb_acs_sse2(int32_t metric[16], const int sb[5], uint16_t decisions[4])
{
    const qamb_acs_masks& k = kQambAcsMasks;
    __m128i m[4];
    for (int b = 0; b < 4; ++b)
        m[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(metric + 4 * b));
    for (int step = 0; step < 4; ++step) {
        // src0[b] holds the lower predecessors of states 4b to 4b + 3: for b = 1, states 4 to 7
        // take metrics 2, 2, 3, 3.
        const __m128i src0[4] = {_mm_unpacklo_epi32(m[0], m[0]), _mm_unpackhi_epi32(m[0], m[0]),
                                 _mm_unpacklo_epi32(m[1], m[1]), _mm_unpackhi_epi32(m[1], m[1])};
        const __m128i src1[4] = {_mm_unpacklo_epi32(m[2], m[2]), _mm_unpackhi_epi32(m[2], m[2]),
                                 _mm_unpacklo_epi32(m[3], m[3]), _mm_unpackhi_epi32(m[3], m[3])};
        __m128i next[4];
        int dec = 0;
        for (int b = 0; b < 4; ++b) {
            __m128i bm0, bm1;
            if (step < 3) {
                const __m128i s = _mm_set1_epi32(sb[step]);
                bm0 = negate_where(s, load(k.g37 + 4 * b));
                bm1 = negate_where(s, load(k.g37 + 16 + 4 * b));
            } else {
                const __m128i s3 = _mm_set1_epi32(sb[3]), s4 = _mm_set1_epi32(sb[4]);
                bm0 = _mm_add_epi32(negate_where(s3, load(k.g25 + 4 * b)), negate_where(s4, load(k.g37 + 4 * b)));
                bm1 = _mm_add_epi32(negate_where(s3, load(k.g25 + 16 + 4 * b)),
                                    negate_where(s4, load(k.g37 + 16 + 4 * b)));
            }
            const __m128i m0 = _mm_add_epi32(src0[b], bm0), m1 = _mm_add_epi32(src1[b], bm1);
            // One mask both selects the sum and supplies the decision bits, so metric and survivor
            // cannot disagree; a tie gives 0.
            const __m128i pick = _mm_cmplt_epi32(m1, m0);
            next[b] = _mm_or_si128(_mm_and_si128(pick, m1), _mm_andnot_si128(pick, m0));
            dec |= _mm_movemask_ps(_mm_castsi128_ps(pick)) << 4 * b;
        }
        __m128i low = min32(min32(next[0], next[1]), min32(next[2], next[3]));
        // Two swaps, of 64-bit halves and then of neighbours, spread the minimum to all four
        // lanes.
        low = min32(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
        low = min32(low, _mm_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
        for (int b = 0; b < 4; ++b)
            m[b] = _mm_sub_epi32(next[b], low);
        decisions[step] = static_cast<uint16_t>(dec);
    }
    for (int b = 0; b < 4; ++b)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(metric + 4 * b), m[b]);
}

#endif
