#include <immintrin.h>

#include <algorithm>

#include "fec/viterbi_kernels.h"

namespace {

// Two trellises side by side, one in each 128-bit half: every instruction below works
// within the halves, so each half does exactly what the SSE2 kernel does for its own
// trellis, and one pass does the work of two.
struct AcsPair {
    __m256i m0, m1, m2, m3;

    AcsPair(const uint8_t* a, const uint8_t* b)
    {
        auto load = [&](int i) {
            return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + i), reinterpret_cast<const __m128i*>(a + i));
        };
        m0 = load(0);
        m1 = load(16);
        m2 = load(32);
        m3 = load(48);
    }

    // One step of both; the decision words of a and b.
    void step(const uint8_t* ra, const uint8_t* rb, uint64_t* da, uint64_t* db)
    {
        auto load = [&](int i) {
            return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rb + i), reinterpret_cast<const __m128i*>(ra + i));
        };
        const __m256i bm0 = load(0), bm1 = load(16), cm0 = load(32), cm1 = load(48);

        const __m256i b0 = _mm256_adds_epu8(m2, cm0), d0 = _mm256_adds_epu8(m2, bm0);
        const __m256i a0 = _mm256_min_epu8(_mm256_adds_epu8(m0, bm0), b0);
        const __m256i c0 = _mm256_min_epu8(_mm256_adds_epu8(m0, cm0), d0);
        const __m256i da0 = _mm256_cmpeq_epi8(a0, b0), dc0 = _mm256_cmpeq_epi8(c0, d0);

        const __m256i b1 = _mm256_adds_epu8(m3, cm1), d1 = _mm256_adds_epu8(m3, bm1);
        const __m256i a1 = _mm256_min_epu8(_mm256_adds_epu8(m1, bm1), b1);
        const __m256i c1 = _mm256_min_epu8(_mm256_adds_epu8(m1, cm1), d1);
        const __m256i da1 = _mm256_cmpeq_epi8(a1, b1), dc1 = _mm256_cmpeq_epi8(c1, d1);

        m0 = _mm256_unpacklo_epi8(a0, c0);
        m1 = _mm256_unpackhi_epi8(a0, c0);
        m2 = _mm256_unpacklo_epi8(a1, c1);
        m3 = _mm256_unpackhi_epi8(a1, c1);
        // the masks hold a's bits in their low halves and b's in their high ones
        const uint32_t ka0 = static_cast<uint32_t>(_mm256_movemask_epi8(da0));
        const uint32_t kc0 = static_cast<uint32_t>(_mm256_movemask_epi8(dc0));
        const uint32_t ka1 = static_cast<uint32_t>(_mm256_movemask_epi8(da1));
        const uint32_t kc1 = static_cast<uint32_t>(_mm256_movemask_epi8(dc1));
        *da = static_cast<uint64_t>((ka1 & 0xFFFF) | kc1 << 16) << 32 | ((ka0 & 0xFFFF) | kc0 << 16);
        *db = static_cast<uint64_t>((ka1 >> 16) | (kc1 & 0xFFFF0000)) << 32 | ((ka0 >> 16) | (kc0 & 0xFFFF0000));
    }

    // The SSE2 kernel's renormalisation in the halves that which picks: a shuffle
    // control of zeros takes a half's minimum, one of set top bits subtracts nothing.
    // It lies on the metrics' chain of dependent steps, hence one shuffle for the
    // broadcast where the SSE2 kernel takes three.
    void normalize(__m256i which)
    {
        __m256i low = _mm256_min_epu8(_mm256_min_epu8(m0, m1), _mm256_min_epu8(m2, m3));
        low = _mm256_min_epu8(low, _mm256_srli_si256(low, 8));
        low = _mm256_min_epu8(low, _mm256_srli_si256(low, 4));
        low = _mm256_min_epu8(low, _mm256_srli_si256(low, 2));
        low = _mm256_min_epu8(low, _mm256_srli_si256(low, 1));
        low = _mm256_shuffle_epi8(low, which);
        m0 = _mm256_subs_epu8(m0, low);
        m1 = _mm256_subs_epu8(m1, low);
        m2 = _mm256_subs_epu8(m2, low);
        m3 = _mm256_subs_epu8(m3, low);
    }

    void store(uint8_t* a, uint8_t* b) const
    {
        auto put = [&](int i, __m256i m) {
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(b + i), reinterpret_cast<__m128i*>(a + i), m);
        };
        put(0, m0);
        put(16, m1);
        put(32, m2);
        put(48, m3);
    }
};

// One trellis's walk through the puncturing and the steps after which viterbi_run_t
// renormalises: each step up to the start of a period, then every group of periods
// (four at rate 1/2, else one), every period for the periods left, and each step of
// the tail.
struct Walk {
    const int8_t* soft;
    int q, period;
    unsigned x_mask, y_mask;
    int generic, grouped_end, periods_end, group;
    int next;  // the step after which the next renormalisation comes

    Walk(const viterbi_dec* v, const int8_t* s, int steps, int phase)
        : soft(s), q(phase), period(v->period), x_mask(v->x_mask), y_mask(v->y_mask)
    {
        generic = phase != 0 ? std::min(period - phase, steps) : 0;
        const int periods = (steps - generic) / period;
        group = (v->rate_index == 0 ? 4 : 1) * period;
        grouped_end = generic + (v->rate_index == 0 ? periods / 4 * 4 : periods) * period;
        periods_end = generic + periods * period;
        next = after(-1);
    }

    // The renormalisation after the one at step t (t - 1 being -1 at the start): t + 1
    // starts a group, a period or a single step.
    int after(int t) const
    {
        const int u = t + 1;
        if (u < generic || u >= periods_end)
            return u;
        return u + (u < grouped_end ? group : period) - 1;
    }

    const uint8_t* row(const uint8_t* costs)
    {
        const int shift = period - 1 - q;
        const int8_t vx = (x_mask >> shift) & 1 ? *soft++ : 0;
        const int8_t vy = (y_mask >> shift) & 1 ? *soft++ : 0;
        q = q + 1 == period ? 0 : q + 1;
        return sigmd_detail::viterbi_row(costs, vx, vy);
    }
};

} // namespace

namespace sigmd_detail {

void viterbi_run_pair_avx2(const viterbi_dec* v, uint8_t (*metrics)[64], uint64_t* const* decisions,
                           const int8_t* const* soft, int steps, const int* phase)
{
    AcsPair acs(metrics[0], metrics[1]);
    Walk a(v, soft[0], steps, phase[0]), b(v, soft[1], steps, phase[1]);
    const __m256i both = _mm256_setzero_si256(), only_a = _mm256_setr_epi64x(0, 0, -1, -1),
                  only_b = _mm256_setr_epi64x(-1, -1, 0, 0);
    for (int t = 0; t < steps; ++t) {
        const uint8_t* ra = a.row(v->costs);
        const uint8_t* rb = b.row(v->costs);
        acs.step(ra, rb, decisions[0] + t, decisions[1] + t);
        const bool na = t == a.next, nb = t == b.next;
        if (na || nb) {
            acs.normalize(na && nb ? both : na ? only_a : only_b);
            if (na)
                a.next = a.after(t);
            if (nb)
                b.next = b.after(t);
        }
    }
    acs.store(metrics[0], metrics[1]);
}

}  // namespace sigmd_detail
