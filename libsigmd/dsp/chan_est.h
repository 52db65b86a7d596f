// Frequency interpolation of OFDM channel estimates: from pilot estimates on a regular
// grid to every carrier, linearly or with 10-tap Wiener filters designed for a
// rectangular power-delay profile.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

enum { CHAN_INTERP_TAPS = 10 };

/// A tap table: rows of CHAN_INTERP_TAPS taps, each tap stored twice so that a complex
/// multiply-accumulate needs no shuffle.
struct chan_interp_filter {
    int32_t nb_offsets;  // rows
    float* taps;         // nb_offsets x 2 CHAN_INTERP_TAPS floats
};

namespace sigmd_detail {

/// count outputs out[r] = sum_j h[j] taps[row0 + r][j] over one window of
/// CHAN_INTERP_TAPS elements. Every kernel sums the even and the odd taps apart and
/// adds the two last, so all give the same bits.
typedef void (*chan_interp_apply_fn)(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count);

}  // namespace sigmd_detail

struct chan_interp {
    int32_t wiener;  // 0: linear interpolation, no tables
    int32_t dx1;     // spacing of the interpolation grid
    int32_t dx;      // dx1 x ny: spacing of the pilots the filters use
    int32_t ny;      // pilot phases, 1 .. 24
    int32_t n;       // taps per filter
    float centre;    // centre of the delay window, fraction of the useful symbol
    chan_interp_filter mid_filter;
    chan_interp_filter left[23];   // first scattered pilot at (k + 1) dx1
    chan_interp_filter right[23];  // the mirror images
    sigmd_detail::chan_interp_apply_fn apply;  // the filters' kernel, chosen at init
};

/// New interpolator, or null when ny is outside 1 .. 24, dx1 is not positive or memory
/// runs out. The filters hold zeros until chan_interp_set_params.
chan_interp* chan_interp_init(int wiener, int dx1, int ny);
/// Designs the Wiener tables for a delay window of width spread centred on centre
/// (both fractions of the useful symbol duration) and a linear SNR; nothing for a
/// linear interpolator.
void chan_interp_set_params(chan_interp* ci, float spread, float centre, float snr);
/// Fills out[0 .. k_max] from pilots: element 0 at carrier 0, element 1 + i at
/// s + i dx (s = start_phase, or dx when it is 0) while below k_max, the last at
/// k_max.
void chan_interp_freq(const chan_interp* ci, sigmd_cf32* out, const sigmd_cf32* pilots, int start_phase, int k_max);
void chan_interp_end(chan_interp* ci);

/// out[i] = in[i] z^i with z(0) = (c, s) and the given step; two elements per step.
void phasor_rotate(sigmd_cf32* out, const sigmd_cf32* in, int n, float c, float s, sigmd_cf32 step);

namespace sigmd_detail {

void chan_interp_apply10_plain(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count);
void chan_interp_apply10_sse2(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count);
void chan_interp_apply10_avx2(sigmd_cf32* out, const sigmd_cf32* h, const float* rows, int count);

/// out[i] = va + (vb - va) (i / d) for i in 0 .. d - 1: the linear interpolation
/// between two pilots d carriers apart.
typedef void (*chan_linear_segment_fn)(sigmd_cf32* out, int d, sigmd_cf32 va, sigmd_cf32 vb);
void chan_linear_segment_plain(sigmd_cf32* out, int d, sigmd_cf32 va, sigmd_cf32 vb);
void chan_linear_segment_avx2(sigmd_cf32* out, int d, sigmd_cf32 va, sigmd_cf32 vb);

/// Solves the symmetric Toeplitz system R w = p (R[i][j] = r[|i - j|]) of order n by
/// Levinson-Durbin in single precision; false on a zero pivot.
bool levinson_solve(float* w, const float* r, const float* p, int n);
/// Solves A x = b (n x n, row-major, both destroyed) by Gaussian elimination with
/// partial pivoting; false on a zero pivot.
bool gauss_solve(float* x, float* a, float* b, int n);

}  // namespace sigmd_detail
