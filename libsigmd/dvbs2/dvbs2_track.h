// The DVB-S2 receiver's per-symbol tracking work over a group of eight symbols, and the
// sample intake; vector variants give the portable code's bits.
#pragma once

#include "dsp/fft.h"
#include "psk/psk_eq.h"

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

/// What both passes run on: the equaliser (taps a multiple of 16, planes as the PSK
/// core splits them) and the carrier NCO (table, phase, frequency).
struct dvbs2_eq_loop {
    float* w_re;
    float* w_im;
    int taps;
    const float* plane[4];
    const sigmd_cf32* nco;
    uint32_t theta;
    int32_t freq;
};

/// A decision-directed pass's loop state: the equaliser and NCO, the carrier loop's
/// gains, descrambling from payload index payload (none when negative) over desc_count
/// values, and the group's decision parameters.
struct dvbs2_dd_loop : dvbs2_eq_loop {
    float kp, ki, leak;
    const float* desc_re;
    const float* desc_im;
    int payload;
    int desc_count;
    const sigmd_cf32* reference;
    int decision;
    const sigmd_cf32* table;
    float table_scale;
    float mu;
};

/// n symbols in groups of eight: equaliser outputs, the group's terms (symbols to out),
/// then for a full group the taps (leak, errors) and the carrier loop (8 steps of the
/// frequency plus the phase detector's sum times kp; ki for the frequency); a last
/// partial group only turns the phase on. Returns the error energies summed in symbol
/// order. The steps form runs the given kernels one after the other.
float dvbs2_dd_pass_steps(dvbs2_dd_loop* l, sigmd_cf32* out, int n, sigmd_detail::psk_ffe_fn ffe,
                          dvbs2_dd_group_fn group, sigmd_detail::psk_adapt_fn adapt);
/// The steps form with the AVX2 kernels, bit for bit, with a group's values kept in
/// registers (needs AVX2).
float dvbs2_dd_pass_avx2(dvbs2_dd_loop* l, sigmd_cf32* out, int n);

/// A blind pass's loop state: the equaliser and NCO, the constant-modulus radius (mean
/// |x|^4) and step, and, when acquire is set, the outer-ring carrier acquisition:
/// symbols of power threshold or more add their angle less offset, wrapped into the
/// sector width, to the loop's error (gains kp, ki).
struct dvbs2_blind_loop : dvbs2_eq_loop {
    int acquire;
    float radius, threshold, offset, sector;
    float kp, ki, mu;
};

/// The symbols 0..g-1 of one group of equaliser outputs y: turned by rot to out, mu
/// times the constant-modulus errors to er/ei; returns the acquisition error summed in
/// symbol order (0 without acquisition).
float dvbs2_blind_group_portable(const dvbs2_blind_loop* l, sigmd_cf32 rot, const float yr[8], const float yi[8],
                                 int g, sigmd_cf32* out, float er[8], float ei[8]);
/// n symbols in groups of eight: equaliser outputs, the group's terms, then for a full
/// group the acquisition loop (when on) and the taps (no leak); a last partial group
/// only turns the phase on, and only while acquiring. The steps form runs the given
/// kernels one after the other; the AVX2 form gives its bits (needs AVX2).
void dvbs2_blind_pass_steps(dvbs2_blind_loop* l, sigmd_cf32* out, int n, sigmd_detail::psk_ffe_fn ffe,
                            sigmd_detail::psk_adapt_fn adapt);
void dvbs2_blind_pass_avx2(dvbs2_blind_loop* l, sigmd_cf32* out, int n);

/// Sample intake: a sample with a part that is not finite becomes 0; invert conjugates.
void dvbs2_intake_portable(sigmd_cf32* x, int n, int invert);
void dvbs2_intake_avx2(sigmd_cf32* x, int n, int invert);
