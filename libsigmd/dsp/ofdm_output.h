// Inverse-FFT output to transmitted OFDM symbols: cyclic prefix and suffix, the
// (-1)^k pattern that centres the carriers, optional conjugation and a raised-cosine
// overlap between consecutive symbols.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

/// Writes guard samples of cyclic prefix, the n symbol samples (n even) and suffix
/// samples of cyclic suffix, multiplied by (-1)^k from the first symbol sample and
/// conjugated when asked. Format 1 writes complex int16, any other format complex
/// float. Returns the bytes written.
int ofdm_insert_guard_ext(void* out, const sigmd_cf32* symbol, int n, int guard, int format, int conjugate,
                          int suffix);
int ofdm_insert_guard(void* out, const sigmd_cf32* symbol, int n, int guard, int format, int conjugate);

struct ofdm_output_config {
    int32_t format;  // 1: complex int16, otherwise complex float
    int32_t alternate;
    int32_t conjugate;
    int32_t wlen;  // overlap in samples
};

struct ofdm_output {
    int32_t format;
    int32_t alternate;
    int32_t conjugate;
    int32_t wlen;
    float* window;      // wlen rising weights
    sigmd_cf32* tail;   // the first wlen samples of the previous symbol
    sigmd_cf32* blend;  // the overlapped part being built
    uint32_t mask[4];   // sign bits XOR-ed over two complex samples
};

/// New object, or null for a negative window length or no memory.
ofdm_output* ofdm_output_init(const ofdm_output_config* config);
/// Writes one symbol of n samples with guard samples of prefix whose first wlen samples
/// overlap the previous symbol's continuation; wlen must not exceed guard. Returns the
/// bytes written.
int ofdm_output_calc(ofdm_output* obj, void* out, const sigmd_cf32* symbol, int n, int guard);
void ofdm_output_end(ofdm_output* obj);
