// Sample-rate converters for complex float samples, fed through a 1024-sample input
// buffer that keeps the filter history between calls.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

// ---------------------------------------------------------------------------
// Interpolation filter: arbitrary (and changing) ratio, 16-phase polyphase prototype
// with linear interpolation between adjacent phases, 24-bit fractional position.

struct interp_filter;
/// Runs over x[0 .. n-1] while m samples remain from the base; returns the samples
/// consumed and stores the outputs made.
typedef int (*interp_kernel)(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step,
                             int* produced);

struct interp_filter {
    int32_t m;         // taps per phase, even, 2 .. 32
    int32_t position;  // bits 20..23 phase row, bits 0..19 weight
    int32_t step;      // fixed advance per output in 2^-24 samples (filter chain)
    interp_kernel kernel;
    float taps[17][32];  // row r: h[15 - r + 16 k]; row 16: row 0 one sample later
    sigmd_cf32 buffer[1024];
    int32_t fill;
    // vector kernels: tap k of row r as taps[r][k] twice then taps[r + 1][k] twice
    alignas(16) float pair_taps[16][32][4];
    // AVX2 kernel (null otherwise): for rows p and q = (p + d) & 15, at [(16 p + d) m + k],
    // pair_taps[p][k] then pair_taps[q][k], so two outputs take their taps in one load
    float (*wide_taps)[8];
    int32_t shares_taps;  // a copy: wide_taps belong to the filter copied
};

/// Designs a 16-phase prototype (fir_design type, cutoff relative to the input rate)
/// and builds the filter; null when m is odd, not in 2 .. 32, or design fails.
interp_filter* interp_filter_create(int type, float cutoff, float rolloff, float beta, float gain, int m);
/// Kaiser-windowed sinc, unit gain.
interp_filter* interp_filter_create_lowpass(int m, float cutoff, float beta);
/// Builds the filter from a prototype of 16 m taps; null when m is odd, not in
/// 2 .. 32, or memory runs out.
interp_filter* interp_filter_init(int m, const float* prototype);
/// Converts n samples (complex float, or complex int16 pairs when int16_input is set)
/// with ratio input samples per output, in (0, 128); returns the outputs written, or
/// -1 for a ratio outside that range (nothing is consumed then).
int interp_filter_write_rate(interp_filter* f, sigmd_cf32* out, const void* in, int n, float ratio,
                             int int16_input);
/// A filter with f's taps, kernel and state, for another thread to run beside f; it
/// shares f's tables, so it is ended before f. Null without memory.
interp_filter* interp_filter_copy(const interp_filter* f);
void interp_filter_end(interp_filter* f);

// ---------------------------------------------------------------------------
// Rational resampler: exact U/D with a polyphase filter of m taps per phase.

struct resampler;
/// Produces whole cycles of outputs while x[0 .. n-1] holds the span; returns the
/// samples consumed and stores the outputs made.
typedef int (*resampler_kernel)(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced);

struct resampler {
    int32_t m;
    float* coefficients;  // generic: U rows of m taps; unrolled: one block per output pair
    int32_t d;
    int32_t u;
    int32_t step;           // d / u
    int32_t phase;          // 0 .. u - 1
    int32_t step_fraction;  // d % u
    int32_t span;           // input samples one cycle of outputs needs
    int32_t c;              // output pairs per cycle
    sigmd_cf32 buffer[1024];
    int32_t fill;
    resampler_kernel kernel;
    int32_t skip;  // input samples the next output starts beyond (one-output mode)
    // unrolled kernels: per output pair its start relative to the cycle base
    int32_t pair_offset[16];
    int32_t pair_shift[16];  // second output's start after the first, 0 .. 2
};

enum { RESAMPLER_FLAG_GENERIC = 1 };

/// Designs the prototype (fir_design type, m taps per phase, u phases) and builds the
/// resampler; null for sizes or rates that are not positive, or when design fails.
resampler* resampler_create(int type, float cutoff, float rolloff, float beta, float gain, int m, int d, int u,
                            int flags);
/// Builds the resampler from a prototype of m u taps; null for sizes or rates that
/// are not positive, m above 512, or no memory.
resampler* resampler_init(const float* prototype, int m, int d, int u, int flags);
/// Converts n samples; returns the outputs written (about (fill + n) u / d).
int resampler_write(resampler* r, sigmd_cf32* out, const sigmd_cf32* in, int n);
/// Drops pending input and preloads m/2 - 1 zero samples of history.
void resampler_reset(resampler* r);
void resampler_end(resampler* r);

namespace sigmd_detail {
int resampler_generic(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced);
int resampler_generic_sse2(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced);
int resampler_unrolled_sse2(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced);
// Interpolation filter kernels for m taps per phase: the plain one and its SSE3 variant
// (same bits).
interp_kernel interp_kernel_plain(int m);
interp_kernel interp_kernel_sse3(int m);
// AVX2 variant (same bits): eight outputs a step; needs wide_taps.
interp_kernel interp_kernel_avx2(int m);
}  // namespace sigmd_detail
