#pragma once
// The QAM equaliser's per-symbol kernel and its CPU variants.

namespace sigmd_detail {

// Windows of one step over n complex taps (n a multiple of 4): the taps adapt over
// (pr, pi) and filter (xr, xi).
struct qam_eq_view {
    float* tap_re;
    float* tap_im;
    const float* pr;
    const float* pi;
    const float* xr;
    const float* xi;
    int n;
};

// Adapts the taps with u (w += u conj(p)), then writes the output over the newest
// window to out[0] (re) and out[1] (im). Every variant adds in the same order (one sum
// per lane over the four-float groups), so all give the same bits.
typedef void (*qam_eq_fn)(const qam_eq_view* e, float ur, float ui, float out[2]);
void qam_eq_step_plain(const qam_eq_view* e, float ur, float ui, float out[2]);
void qam_eq_step_avx2(const qam_eq_view* e, float ur, float ui, float out[2]);

// A tracking step of both equalisers: each adapts with u and filters as one step does,
// and out is the first output plus the second, the bits of two steps and an addition.
typedef void (*qam_eq_pair_fn)(const qam_eq_view* ffe, const qam_eq_view* dfe, float ur, float ui, float out[2]);
void qam_eq_pair_plain(const qam_eq_view* ffe, const qam_eq_view* dfe, float ur, float ui, float out[2]);
void qam_eq_pair_avx2(const qam_eq_view* ffe, const qam_eq_view* dfe, float ur, float ui, float out[2]);

// The variant the CPU flags allow.
qam_eq_fn qam_eq_kernel();
qam_eq_pair_fn qam_eq_pair_kernel();

} // namespace sigmd_detail
