// Float label metrics to the decoder's int8 soft values.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

/// dst[i] = round(scale * v[i]) (ties to even) within -128..127, NaN to 0; vector
/// code where the processor has SSE2, the same values as the portable loop.
void dvbs2_soft_values(int8_t* dst, const float* v, float scale, int count);
/// The portable loop.
void dvbs2_soft_values_portable(int8_t* dst, const float* v, float scale, int count);

constexpr int DVBS2_METRIC_BLOCK = 256;

/// Max-log metric of each label bit (positive for 0, first bit first) of symbols
/// k0..k0 + m - 1, zero symbols from count on, m <= DVBS2_METRIC_BLOCK: row b of
/// metric holds bit b. points holds the 2^bits points by label, bits 2..8. Eight
/// symbols at a time where the processor has AVX2, else four with SSE2; the same values
/// as the portable loop.
void dvbs2_label_metrics(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, int bits,
                         const sigmd_cf32* symbols, int count, int k0, int m);
/// Eight symbols a step, each point's distance computed once (needs AVX2).
void dvbs2_label_metrics_avx2(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, int bits,
                              const sigmd_cf32* symbols, int count, int k0, int m);
/// The portable loop.
void dvbs2_label_metrics_portable(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, int bits,
                                  const sigmd_cf32* symbols, int count, int k0, int m);
