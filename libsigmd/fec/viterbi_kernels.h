// The add-compare-select loop of the Viterbi decoder, shared by its kernels: each
// kernel supplies an Acs type with one trellis step and the renormalisation.
//
// Costs are non-negative (0 when a sent bit agrees with the soft value's sign, twice
// its magnitude when not, 0 for an erasure), at most 24 a step. Any state is reached
// from the best one within six steps, so once the minimum is subtracted the metrics
// span at most 144; renormalising every 96 cost units at most keeps them below 255, and
// saturating adds make the rare excursion after a forced start harmless.
#pragma once

#include <algorithm>
#include <array>
#include <utility>

#include "fec/conv_enc.h"
#include "fec/viterbi.h"

namespace sigmd_detail {

enum { VITERBI_VALUES = 13, VITERBI_ROW = 64 };

/// Row index 0..12 of a soft value, limited to -6..+6.
inline constexpr std::array<uint8_t, 256> viterbi_value_index = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<uint8_t>(std::clamp(i < 128 ? i : i - 256, -6, 6) + 6);
    return t;
}();

/// Bit of a decision word that holds the decision of state s: the even states of the
/// lower half first, then its odd ones, then the same for the upper half.
inline unsigned viterbi_decision_bit(unsigned s)
{
    return (s & 32) | (s & 1) << 4 | (s >> 1 & 15);
}

inline const uint8_t* viterbi_row(const uint8_t* costs, int8_t x, int8_t y)
{
    return costs + (viterbi_value_index[static_cast<uint8_t>(x)] * VITERBI_VALUES +
                    viterbi_value_index[static_cast<uint8_t>(y)]) * VITERBI_ROW;
}

template <class Acs>
inline void viterbi_step(Acs& acs, const uint8_t* costs, uint64_t*& dec, const int8_t*& s, bool x, bool y)
{
    const int8_t vx = x ? *s++ : 0;
    const int8_t vy = y ? *s++ : 0;
    *dec++ = acs.step(viterbi_row(costs, vx, vy));
}

template <class Acs, int Period, unsigned X, unsigned Y, int... Q>
inline void viterbi_unrolled(Acs& acs, const uint8_t* costs, uint64_t*& dec, const int8_t*& s,
                             std::integer_sequence<int, Q...>)
{
    (viterbi_step(acs, costs, dec, s, (X >> (Period - 1 - Q % Period)) & 1, (Y >> (Period - 1 - Q % Period)) & 1),
     ...);
}

// Whole periods of rate R, unrolled; rate 1/2 takes four steps between renormalisations.
template <class Acs, int R>
inline void viterbi_periods(Acs& acs, const uint8_t* costs, uint64_t*& dec, const int8_t*& s, int periods)
{
    constexpr int period = dvb_puncture_table[R].period;
    constexpr unsigned x = dvb_puncture_table[R].x_mask, y = dvb_puncture_table[R].y_mask;
    constexpr int group = R == 0 ? 4 : 1;
    int n = 0;
    for (; n + group <= periods; n += group) {
        viterbi_unrolled<Acs, period, x, y>(acs, costs, dec, s, std::make_integer_sequence<int, period * group>{});
        acs.normalize();
    }
    for (; n < periods; ++n) {
        viterbi_unrolled<Acs, period, x, y>(acs, costs, dec, s, std::make_integer_sequence<int, period>{});
        acs.normalize();
    }
}

template <class Acs>
int viterbi_run_t(viterbi_dec* v, uint64_t* dec, const int8_t* soft, int steps, int phase)
{
    Acs acs(v->metrics);
    const int8_t* s = soft;
    const int period = v->period;
    auto generic = [&](int q) {
        viterbi_step(acs, v->costs, dec, s, (v->x_mask >> (period - 1 - q)) & 1,
                     (v->y_mask >> (period - 1 - q)) & 1);
        acs.normalize();
    };
    int q = phase;
    while (q != 0 && steps > 0) {
        generic(q);
        q = q + 1 == period ? 0 : q + 1;
        --steps;
    }
    const int periods = steps / period;
    switch (v->rate_index) {
    case 0: viterbi_periods<Acs, 0>(acs, v->costs, dec, s, periods); break;
    case 1: viterbi_periods<Acs, 1>(acs, v->costs, dec, s, periods); break;
    case 2: viterbi_periods<Acs, 2>(acs, v->costs, dec, s, periods); break;
    case 3: viterbi_periods<Acs, 3>(acs, v->costs, dec, s, periods); break;
    default: viterbi_periods<Acs, 4>(acs, v->costs, dec, s, periods); break;
    }
    for (int r = 0; r < steps - periods * period; ++r)
        generic(r);
    acs.store(v->metrics);
    return static_cast<int>(s - soft);
}

}  // namespace sigmd_detail
