/*
 * Computes the same four add-compare-select steps as the plain kernel, with the sixteen state
 * metrics held in two AVX2 registers across the steps. A step doubles the old metrics into
 * predecessor order, adds branch metrics made from the shared masks, keeps the smaller sums and
 * packs the comparison results into decision bits. The code exists on x86 builds only, and the
 * caller must have checked for AVX2, as qamb_acs_kernel does.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "j83b/qamb_acs.h"

namespace {

__m256i load(const int32_t* p)
{
    // The aligned load needs 32-byte addresses, which alignas(32) on the mask tables and offsets
    // in steps of eight int32_t provide.
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

__m256i negate_where(__m256i x, __m256i mask)  // mask -1: -x, 0: x
{
    return _mm256_sub_epi32(_mm256_xor_si256(x, mask), mask);
}

} // namespace

// Eight states per register: states 0-7 take their predecessors t >> 1 from metrics
// 0-3 (and 8-11), states 8-15 from metrics 4-7 (and 12-15), each doubled in place. The
// survivor is the smaller sum, the lower predecessor on a tie, as in the plain kernel.
void sigmd_detail::qamb_acs_avx2(int32_t metric[16], const int sb[5], uint16_t decisions[4])
{
    const qamb_acs_masks& k = kQambAcsMasks;
    const __m256i low_half = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i high_half = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(metric));
    __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(metric + 8));
    for (int step = 0; step < 4; ++step) {
        __m256i bm[4];  // by window: 0-7, 8-15, 16-23, 24-31
        if (step < 3) {
            const __m256i s = _mm256_set1_epi32(sb[step]);
            for (int b = 0; b < 4; ++b)
                bm[b] = negate_where(s, load(k.g37 + 8 * b));
        } else {
            const __m256i s3 = _mm256_set1_epi32(sb[3]), s4 = _mm256_set1_epi32(sb[4]);
            for (int b = 0; b < 4; ++b)
                bm[b] = _mm256_add_epi32(negate_where(s3, load(k.g25 + 8 * b)), negate_where(s4, load(k.g37 + 8 * b)));
        }
        const __m256i a_lo = _mm256_add_epi32(_mm256_permutevar8x32_epi32(m0, low_half), bm[0]);
        const __m256i a_hi = _mm256_add_epi32(_mm256_permutevar8x32_epi32(m0, high_half), bm[1]);
        const __m256i b_lo = _mm256_add_epi32(_mm256_permutevar8x32_epi32(m1, low_half), bm[2]);
        const __m256i b_hi = _mm256_add_epi32(_mm256_permutevar8x32_epi32(m1, high_half), bm[3]);
        const __m256i next_lo = _mm256_min_epi32(a_lo, b_lo), next_hi = _mm256_min_epi32(a_hi, b_hi);
        // The strict comparison leaves the bit at 0 on a tie, such as 5 against 5, which names the
        // lower predecessor.
        const int pick_lo = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a_lo, b_lo)));
        const int pick_hi = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a_hi, b_hi)));
        decisions[step] = static_cast<uint16_t>(pick_lo | pick_hi << 8);
        __m256i low = _mm256_min_epi32(next_lo, next_hi);
        // Folds eight lanes to one minimum by swapping 128-bit halves, then 64-bit pairs, then
        // neighbours; the result ends up in all eight lanes, ready for the subtraction.
        low = _mm256_min_epi32(low, _mm256_permute2x128_si256(low, low, 1));
        low = _mm256_min_epi32(low, _mm256_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
        low = _mm256_min_epi32(low, _mm256_shuffle_epi32(low, _MM_SHUFFLE(2, 3, 0, 1)));
        m0 = _mm256_sub_epi32(next_lo, low);
        m1 = _mm256_sub_epi32(next_hi, low);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(metric), m0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(metric + 8), m1);
}

#endif
