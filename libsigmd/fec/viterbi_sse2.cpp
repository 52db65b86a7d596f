/*
 * Runs the Viterbi add-compare-select loop on all 64 states at once with SSE2, one byte per
 * metric. viterbi_run_sse2 gives AcsSse2 to the shared viterbi_run_t, which loads the decoder's
 * metrics, calls step with a cost row per trellis step, renormalises at intervals and stores the
 * metrics back at the end.
 */
#include <emmintrin.h>

#include "fec/viterbi_kernels.h"

namespace {

// States 0..63 in four registers; old states j and j + 32 feed new states 2j and
// 2j + 1, so the halves pair up and the results interleave back into order.
struct AcsSse2 {
    __m128i m0, m1, m2, m3;

    explicit AcsSse2(const uint8_t* metrics)
    {
        m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(metrics));
        m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(metrics + 16));
        m2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(metrics + 32));
        m3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(metrics + 48));
    }

    // For the move j to 2j the cost is bm, for j to 2j + 1 it is cm; from j + 32 the two are
    // swapped. The adds saturate at 255, so a bad path cannot wrap into a good one.
    uint64_t step(const uint8_t* row)
    {
        const __m128i* r = reinterpret_cast<const __m128i*>(row);
        // Aligned loads: a cost row must start on a 16-byte boundary.
        const __m128i bm0 = _mm_load_si128(r), bm1 = _mm_load_si128(r + 1);
        const __m128i cm0 = _mm_load_si128(r + 2), cm1 = _mm_load_si128(r + 3);

        const __m128i b0 = _mm_adds_epu8(m2, cm0), d0 = _mm_adds_epu8(m2, bm0);
        const __m128i a0 = _mm_min_epu8(_mm_adds_epu8(m0, bm0), b0);
        const __m128i c0 = _mm_min_epu8(_mm_adds_epu8(m0, cm0), d0);
        // On a tie the minimum also equals the upper candidate, so a tie records 1, predecessor j
        // + 32.
        const __m128i da0 = _mm_cmpeq_epi8(a0, b0), dc0 = _mm_cmpeq_epi8(c0, d0);

        const __m128i b1 = _mm_adds_epu8(m3, cm1), d1 = _mm_adds_epu8(m3, bm1);
        const __m128i a1 = _mm_min_epu8(_mm_adds_epu8(m1, bm1), b1);
        const __m128i c1 = _mm_min_epu8(_mm_adds_epu8(m1, cm1), d1);
        const __m128i da1 = _mm_cmpeq_epi8(a1, b1), dc1 = _mm_cmpeq_epi8(c1, d1);

        m0 = _mm_unpacklo_epi8(a0, c0);
        m1 = _mm_unpackhi_epi8(a0, c0);
        m2 = _mm_unpacklo_epi8(a1, c1);
        m3 = _mm_unpackhi_epi8(a1, c1);
        // This is the order viterbi_decision_bit expects: new state 5 is byte 2 of c0, so bit 16 +
        // 2 = 18.
        const uint32_t lo = static_cast<uint32_t>(_mm_movemask_epi8(da0)) |
                            static_cast<uint32_t>(_mm_movemask_epi8(dc0)) << 16;
        const uint32_t hi = static_cast<uint32_t>(_mm_movemask_epi8(da1)) |
                            static_cast<uint32_t>(_mm_movemask_epi8(dc1)) << 16;
        return static_cast<uint64_t>(hi) << 32 | lo;
    }

    void normalize()
    {
        __m128i low = _mm_min_epu8(_mm_min_epu8(m0, m1), _mm_min_epu8(m2, m3));
        // Each shift brings in zeros that spoil the upper bytes, so after the folding just byte 0
        // holds the minimum and is broadcast.
        low = _mm_min_epu8(low, _mm_srli_si128(low, 8));
        low = _mm_min_epu8(low, _mm_srli_si128(low, 4));
        low = _mm_min_epu8(low, _mm_srli_si128(low, 2));
        low = _mm_min_epu8(low, _mm_srli_si128(low, 1));
        low = _mm_unpacklo_epi8(low, low);
        low = _mm_shuffle_epi32(_mm_shufflelo_epi16(low, 0), 0);
        m0 = _mm_subs_epu8(m0, low);
        m1 = _mm_subs_epu8(m1, low);
        m2 = _mm_subs_epu8(m2, low);
        m3 = _mm_subs_epu8(m3, low);
    }

    void store(uint8_t* metrics) const
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(metrics), m0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(metrics + 16), m1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(metrics + 32), m2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(metrics + 48), m3);
    }
};

} // namespace

namespace sigmd_detail {

int viterbi_run_sse2(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase)
{
    return viterbi_run_t<AcsSse2>(v, decisions, soft, steps, phase);
}

}  // namespace sigmd_detail
