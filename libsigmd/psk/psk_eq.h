#pragma once
// The PSK receiver core's equaliser kernels over eight symbols, and their CPU variants.

#include "dsp/fft.h"
#include "psk/psk_rx.h"

namespace sigmd_detail {

// planes: even real, even imaginary, odd real, odd imaginary samples (gain applied);
// taps a multiple of 16, the first half weighing the even plane.
struct psk_eq_view {
    float* w_re;
    float* w_im;
    int taps;
    const float* plane[4];
};

// y[s] = sum over the taps of w x[k + s + i], s = 0..7.
typedef void (*psk_ffe_fn)(const psk_eq_view* v, int k, float yr[8], float yi[8]);
// w = leak w + sum over s < 8 of e[s] conj(x[k + s + t]).
typedef void (*psk_adapt_fn)(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak);

// The decision-directed terms of eight equaliser outputs y (before the DC term dc) under
// the carrier rotation rot: the rotated symbols z, the phase error terms se, the errors
// e = d conj(rot) - y of the decisions d, and their powers me.
struct psk_slicer {
    float half_sqrt_e, lo, hi, level;  // d = (round(clamp(v half_sqrt_e - 1/2, lo, hi)) + 1/2) level
};
typedef void (*psk_track_fn)(const float yr[8], const float yi[8], sigmd_cf32 dc, sigmd_cf32 rot, const psk_slicer* q,
                             sigmd_cf32 z[8], float se[8], float er[8], float ei[8], float me[8]);

void psk_track_terms_plain(const float yr[8], const float yi[8], sigmd_cf32 dc, sigmd_cf32 rot, const psk_slicer* q,
                           sigmd_cf32 z[8], float se[8], float er[8], float ei[8], float me[8]);
void psk_track_terms_sse2(const float yr[8], const float yi[8], sigmd_cf32 dc, sigmd_cf32 rot, const psk_slicer* q,
                          sigmd_cf32 z[8], float se[8], float er[8], float ei[8], float me[8]);

void psk_ffe_plain(const psk_eq_view* v, int k, float yr[8], float yi[8]);
void psk_adapt_plain(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak);
void psk_ffe_avx2(const psk_eq_view* v, int k, float yr[8], float yi[8]);
void psk_adapt_avx2(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak);
// psk_split_planes_pair, and its variant that splits eight pairs at a time.
typedef void (*psk_split_fn)(float (*plane)[PSK_PLANE], const sigmd_cf32* head, int head_count,
                             const sigmd_cf32* tail, int fill, int samples, float gain);
void psk_split_planes_avx2(float (*plane)[PSK_PLANE], const sigmd_cf32* head, int head_count, const sigmd_cf32* tail,
                           int fill, int samples, float gain);

} // namespace sigmd_detail
