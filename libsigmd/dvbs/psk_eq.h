#pragma once
// The PSK receiver core's equaliser kernels over eight symbols, and their CPU variants.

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

void psk_ffe_plain(const psk_eq_view* v, int k, float yr[8], float yi[8]);
void psk_adapt_plain(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak);
void psk_ffe_avx2(const psk_eq_view* v, int k, float yr[8], float yi[8]);
void psk_adapt_avx2(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak);

} // namespace sigmd_detail
