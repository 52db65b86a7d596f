#pragma once
// The VSB equaliser's per-symbol kernel and its CPU variants.

namespace sigmd_detail {

// Windows of one equaliser step: the forward taps (complex, n of them) adapt over
// (pr, pi) and filter (xr, xi); the feedback taps (real, m of them) adapt over zp and
// filter z, whose newest value z[m - 1] comes as z_new (the value stored there is not
// read: the caller stores it after the step, no load waits on that store). n and m are
// multiples of 4.
struct atsc_eq_view {
    float* w_re;
    float* w_im;
    const float* pr;
    const float* pi;
    const float* xr;
    const float* xi;
    int n;
    float* d;
    const float* zp;
    const float* z;
    int m;
    float z_new;
};

// Adapts the taps (w += u conj(p), d += v zp) and gives bias + the real output. Group
// g of four floats of each filter adds into sum g % 8 (eight short chains, not one long
// one); z_new comes last, y = (bias + the rest) + d[m - 1] z_new, so a decision reaches
// the next output through one multiply and one add. Every variant adds in the same
// order, so all give the same bits.
typedef float (*atsc_eq_fn)(const atsc_eq_view* e, float u, float v, float bias);
float atsc_eq_step_plain(const atsc_eq_view* e, float u, float v, float bias);
float atsc_eq_step_avx2(const atsc_eq_view* e, float u, float v, float bias);

// The output alone, the taps left as they are: the bits of a step with u = v = 0.
// pr, pi and zp are not read.
typedef float (*atsc_eq_filter_fn)(const atsc_eq_view* e, float bias);
float atsc_eq_filter_plain(const atsc_eq_view* e, float bias);
float atsc_eq_filter_avx2(const atsc_eq_view* e, float bias);

// The variants the CPU flags allow.
atsc_eq_fn atsc_eq_kernel();
atsc_eq_filter_fn atsc_eq_filter_kernel();

} // namespace sigmd_detail
