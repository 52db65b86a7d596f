#pragma once
// The AVX2 equaliser kernels' bodies, for AVX2 sources only: the kernels themselves and
// passes that keep a group's values in registers run the same instructions in the same
// order. half is the taps of one plane pair.

#include <immintrin.h>

#include "psk/psk_eq.h"

namespace sigmd_detail {

// Each product term keeps its own accumulator: one shared sum made the loop a chain of
// dependent multiply-adds, four times longer than the arithmetic it holds. Unrolled, the
// loop's count and branch no longer compete with the loads (10% in the tracking pass).
__attribute__((always_inline)) inline void psk_ffe_avx2_body(const float* w_re, const float* w_im, int half,
                                                             const float* const plane[4], int k, __m256* yr, __m256* yi)
{
    __m256 r0 = _mm256_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
    __m256 i0 = r0, i1 = r0, i2 = r0, i3 = r0;
#pragma GCC unroll 32
    for (int i = 0; i < half; ++i) {
        const __m256 er = _mm256_loadu_ps(plane[0] + k + i), ei = _mm256_loadu_ps(plane[1] + k + i);
        const __m256 orr = _mm256_loadu_ps(plane[2] + k + i), oi = _mm256_loadu_ps(plane[3] + k + i);
        const __m256 wr = _mm256_set1_ps(w_re[i]), wi = _mm256_set1_ps(w_im[i]);
        const __m256 vr = _mm256_set1_ps(w_re[half + i]), vi = _mm256_set1_ps(w_im[half + i]);
        r0 = _mm256_fmadd_ps(wr, er, r0);
        r1 = _mm256_fnmadd_ps(wi, ei, r1);
        r2 = _mm256_fmadd_ps(vr, orr, r2);
        r3 = _mm256_fnmadd_ps(vi, oi, r3);
        i0 = _mm256_fmadd_ps(wr, ei, i0);
        i1 = _mm256_fmadd_ps(wi, er, i1);
        i2 = _mm256_fmadd_ps(vr, oi, i2);
        i3 = _mm256_fmadd_ps(vi, orr, i3);
    }
    *yr = _mm256_add_ps(_mm256_add_ps(r0, r1), _mm256_add_ps(r2, r3));
    *yi = _mm256_add_ps(_mm256_add_ps(i0, i1), _mm256_add_ps(i2, i3));
}

// The errors a tap update broadcasts, one symbol's at a time: from memory, where they
// were stored as floats or in halves (a vector load would wait for both stores), or
// from the registers of a pass that computed them.
struct psk_errors_in_memory {
    const float* er;
    const float* ei;
    __m256 re(int s) const { return _mm256_broadcast_ss(er + s); }
    __m256 im(int s) const { return _mm256_broadcast_ss(ei + s); }
};
struct psk_errors_in_registers {
    __m256 er, ei;
    __m256 re(int s) const { return _mm256_permutevar8x32_ps(er, _mm256_set1_epi32(s)); }
    __m256 im(int s) const { return _mm256_permutevar8x32_ps(ei, _mm256_set1_epi32(s)); }
};

// The two halves' blocks at the same offset go through one pass over the eight errors:
// eight independent chains instead of four, which left the loop waiting on each
// multiply-add. Every lane's sums run in the same order as before.
template <class Errors>
__attribute__((always_inline)) inline void psk_adapt_avx2_body(float* w_re, float* w_im, int half,
                                                               const float* const plane[4], int k, const Errors& e,
                                                               float leak)
{
    const __m256 l = _mm256_set1_ps(leak);
    const float* x0 = plane[0] + k;
    const float* y0 = plane[1] + k;
    const float* x1 = plane[2] + k;
    const float* y1 = plane[3] + k;
    for (int t = 0; t < half; t += 8) {
        __m256 r0 = _mm256_setzero_ps(), r1 = r0, i0 = r0, i1 = r0;
        __m256 p0 = r0, p1 = r0, q0 = r0, q1 = r0;
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const __m256 a = e.re(s), b = e.im(s);
            const __m256 xe = _mm256_loadu_ps(x0 + s + t), ye = _mm256_loadu_ps(y0 + s + t);
            const __m256 xo = _mm256_loadu_ps(x1 + s + t), yo = _mm256_loadu_ps(y1 + s + t);
            r0 = _mm256_fmadd_ps(a, xe, r0);
            r1 = _mm256_fmadd_ps(b, ye, r1);
            i0 = _mm256_fmadd_ps(b, xe, i0);
            i1 = _mm256_fnmadd_ps(a, ye, i1);
            p0 = _mm256_fmadd_ps(a, xo, p0);
            p1 = _mm256_fmadd_ps(b, yo, p1);
            q0 = _mm256_fmadd_ps(b, xo, q0);
            q1 = _mm256_fnmadd_ps(a, yo, q1);
        }
        float* we = w_re + t;
        float* wie = w_im + t;
        float* wo = w_re + half + t;
        float* wio = w_im + half + t;
        _mm256_storeu_ps(we, _mm256_fmadd_ps(l, _mm256_loadu_ps(we), _mm256_add_ps(r0, r1)));
        _mm256_storeu_ps(wie, _mm256_fmadd_ps(l, _mm256_loadu_ps(wie), _mm256_add_ps(i0, i1)));
        _mm256_storeu_ps(wo, _mm256_fmadd_ps(l, _mm256_loadu_ps(wo), _mm256_add_ps(p0, p1)));
        _mm256_storeu_ps(wio, _mm256_fmadd_ps(l, _mm256_loadu_ps(wio), _mm256_add_ps(q0, q1)));
    }
}

} // namespace sigmd_detail
