// Peak-to-average power reduction of OFDM modulators: clipping, tone reservation and
// active constellation extension.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

/// Scales samples whose magnitude exceeds level down to it.
void papr_clip(sigmd_cf32* x, int n, float level);
/// cells = (a x + b y) limited to +-limit, where the mask word is set and the result
/// moves away from zero; n floats.
void papr_ace_combine(float* cells, const float* clipped, int n, float a, float b, float limit, const uint32_t* mask);
/// dst[k] += (re + j im) src[k].
void vec_cmadd_const(sigmd_cf32* dst, int n, const sigmd_cf32* src, float re, float im);
/// Index of the largest |x|^2 (n a multiple of 4) and that power.
int papr_find_peak(float* power, const sigmd_cf32* x, int n);

struct papr_tr;
/// Tone reservation over an FFT of n (a power of two) with count reserved bins;
/// mode 1 refines all tones after a limited step, 0 stops there. Null for bad sizes
/// or no memory.
papr_tr* papr_tr_init(int n, int count, const int* positions, float clip, int max_iterations, float tone_amplitude,
                      int mode);
/// Reduces the peaks of one time-domain symbol in place.
void papr_tr_process(papr_tr* tr, sigmd_cf32* x);
void papr_tr_end(papr_tr* tr);

struct papr_ace;
/// Active constellation extension over n cells, oversampled oversampling (1..4)
/// times; null for bad sizes or no memory.
papr_ace* papr_ace_init(int n, float clip, float gain, float limit, int oversampling);
/// cells: n cells, DC at n / 2; mask: one word per real component, all ones where the
/// component may move.
void papr_ace_process(papr_ace* ace, sigmd_cf32* cells, const uint32_t* mask);
void papr_ace_end(papr_ace* ace);

namespace sigmd_detail {
// Portable and SSE2 forms of the two inner loops of tone reservation.
int papr_find_peak_plain(float* power, const sigmd_cf32* x, int n);
int papr_find_peak_sse2(float* power, const sigmd_cf32* x, int n);
void vec_cmadd_const_plain(sigmd_cf32* dst, int n, const sigmd_cf32* src, float re, float im);
void vec_cmadd_const_sse2(sigmd_cf32* dst, int n, const sigmd_cf32* src, float re, float im);
}  // namespace sigmd_detail
