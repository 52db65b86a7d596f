// Generators of slowly varying complex processes at a high sample rate: a fixed-point
// cascaded integrator-comb interpolator, a cascade of second-order IIR sections and a
// pull-driven chain of CIC interpolators fed by a source callback.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

struct cic_interp;
typedef void (*cic_kernel)(cic_interp* cic, sigmd_cf32* out, const sigmd_cf32* in, int n);

struct cic_interp {
    int32_t order;  // N, 1 .. 4
    int32_t ratio;  // R
    // Two's complement registers kept unsigned, so the wrap-around that the comb
    // and integrator pair relies on is defined.
    uint64_t comb[4][2];
    uint64_t integ[4][2];
    int32_t growth;  // c = round(log2(R) (N - 1)), at most 32
    int32_t shift;   // 32 - c
    float gain;      // x 2^c / R^(N-1)
    cic_kernel process;
};

/// Interpolator by ratio R with N stages and overall gain x; null when N is outside
/// 1 .. 4, R is below 1, the bit growth exceeds 32 or memory runs out.
cic_interp* cic_interp_init(int ratio, int order, float gain);
/// Reads n samples, writes n R samples; returns n R.
int cic_interp_process(cic_interp* cic, sigmd_cf32* out, const sigmd_cf32* in, int n);
void cic_interp_end(cic_interp* cic);

struct iir_cascade;
typedef void (*iir_kernel)(iir_cascade* iir, sigmd_cf32* out, const sigmd_cf32* in, int n);

struct iir_cascade {
    int32_t sections;  // S, 1 .. 16
    float gain;
    float coef[16][4][2];  // b1, b2, a1, a2, each for I and Q
    float state[16][2][2];  // s1, s2 per section, complex
    iir_kernel process;
};

/// Direct-form-II sections with b0 = 1 from 4 S coefficients (b1, b2, a1, a2 per
/// section) and input gain g; null for S outside 1 .. 16 or no memory.
iir_cascade* iir_cascade_init(const float* coefficients, int sections, float gain);
/// Filters n samples; in and out may be the same array. Returns n.
int iir_cascade_process(iir_cascade* iir, sigmd_cf32* out, const sigmd_cf32* in, int n);
void iir_cascade_end(iir_cascade* iir);

/// Fills up to count samples and returns how many it wrote.
typedef int (*interp_chain_source)(void* context, sigmd_cf32* buffer, int count);

struct interp_chain_stage {
    cic_interp* cic;
    int32_t ratio;
    sigmd_cf32* buffer;
    int32_t capacity;
    int32_t length;
    int32_t position;
};

struct interp_chain {
    interp_chain_source source;
    void* context;
    int32_t block;  // B
    int32_t stage_count;
    interp_chain_stage stages[4];
};

/// Stage i interpolates by ratios[i] with order N, gain x on the last stage and 1 on
/// the others; stage 0 pulls blocks of B samples from the source. Null when S is
/// outside 1 .. 4, B is not positive or a part cannot be made.
interp_chain* interp_chain_init(int stages, const int* ratios, int order, float gain, interp_chain_source source,
                                void* context, int block);
/// Produces n input units of the last stage, n x r_last samples; returns the samples
/// written, fewer only when the source runs dry.
int interp_chain_read(interp_chain* chain, sigmd_cf32* out, int n);
void interp_chain_end(interp_chain* chain);
