// The DVB-S2 receiver's per-symbol tracking work over a group of eight symbols, and the
// sample intake; vector variants give the portable code's bits.
#pragma once

#include "dsp/fft.h"

enum { DVBS2_DECIDE_GRID, DVBS2_DECIDE_8PSK, DVBS2_DECIDE_TABLE };

/// One group of the decision-directed pass. The equaliser outputs y are turned by nco,
/// in lanes below desc_lanes also by the conjugate of the descrambling value; each is
/// decided (reference[s] when reference is set, else by decision: the QPSK grid, the
/// 8PSK sectors, or table, 32 x 32 nearest points of the first quadrant over
/// |re|, |im| times table_scale).
struct dvbs2_dd_group {
    const float* yr;
    const float* yi;
    sigmd_cf32 nco;
    const float* desc_re;
    const float* desc_im;
    int desc_lanes;
    const sigmd_cf32* reference;
    int decision;
    const sigmd_cf32* table;
    float table_scale;
    float mu;
};

/// Symbols 0..g-1 (g 1..8): the turned symbols z to out, mu times the error (decision
/// turned back minus y) to er/ei, the error energies added to *sum in symbol order;
/// returns the phase detector's sum in symbol order.
typedef float (*dvbs2_dd_group_fn)(const dvbs2_dd_group* a, int g, sigmd_cf32* out, float er[8], float ei[8],
                                   float* sum);
float dvbs2_dd_group_portable(const dvbs2_dd_group* a, int g, sigmd_cf32* out, float er[8], float ei[8],
                              float* sum);
/// Eight lanes at once (needs AVX2); other group sizes and a descrambling end inside the
/// group go through the portable code.
float dvbs2_dd_group_avx2(const dvbs2_dd_group* a, int g, sigmd_cf32* out, float er[8], float ei[8], float* sum);

/// Sample intake: a sample with a part that is not finite becomes 0; invert conjugates.
void dvbs2_intake_portable(sigmd_cf32* x, int n, int invert);
void dvbs2_intake_avx2(sigmd_cf32* x, int n, int invert);
