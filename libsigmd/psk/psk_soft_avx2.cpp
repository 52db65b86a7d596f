// Every product is rounded on its own, as in the portable code: no fused multiply-adds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <cstring>

#include "psk/psk_soft.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

// Eight symbols as real and imaginary planes.
void planes(const sigmd_cf32* p, __m256* re, __m256* im)
{
    const __m256 a = _mm256_loadu_ps(&p[0].re), b = _mm256_loadu_ps(&p[4].re);
    *re = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
    *im = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
}

// The smallest of v[0], v[stride], v[2 stride] ... (n values), as a tree. The minimum of
// finite values, or of infinities, is the same in any order.
template <int N, int Stride>
__attribute__((always_inline)) inline __m256 least(const __m256* v)
{
    if constexpr (N == 1)
        return v[0];
    else
        return _mm256_min_ps(least<N / 2, Stride>(v), least<N - N / 2, Stride>(v + (N / 2) * Stride));
}

// Label bit Bits - 1 - Level over the n = 2^(Bits - Level) values of v: the minima over the
// even and the odd ones, bounded by 1e30 as in the portable loop (a symbol with a NaN part
// has NaN at every point and so gives 0); then the pairs' minima are the values of the
// labels one bit shorter.
template <int Bits, int Level>
__attribute__((always_inline)) inline void bit_levels(__m256* v, __m256* out)
{
    constexpr int n = (1 << Bits) >> Level;
    const __m256 bound = _mm256_set1_ps(1e30f);
    const __m256 zero = _mm256_min_ps(least<n / 2, 2>(v), bound);
    const __m256 one = _mm256_min_ps(least<n / 2, 2>(v + 1), bound);
    out[Bits - 1 - Level] = _mm256_sub_ps(one, zero);
    if constexpr (n > 2) {
        for (int j = 0; j < n / 2; ++j)
            v[j] = _mm256_min_ps(v[2 * j], v[2 * j + 1]);
        bit_levels<Bits, Level + 1>(v, out);
    }
}

// The distances to every point once, then each bit's two minima.
template <int Bits>
__attribute__((always_inline)) inline void group(const sigmd_cf32* points, __m256 zr, __m256 zi, __m256* out)
{
    __m256 v[1 << Bits];
    for (int l = 0; l < (1 << Bits); ++l) {
        const __m256 dr = _mm256_sub_ps(_mm256_set1_ps(points[l].re), zr);
        const __m256 di = _mm256_sub_ps(_mm256_set1_ps(points[l].im), zi);
        v[l] = _mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(di, di));
    }
    bit_levels<Bits, 0>(v, out);
}

template <int Bits>
void metrics(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, const sigmd_cf32* symbols, int count,
             int k0, int m)
{
    for (int k = 0; k < m; k += 8) {
        __m256 zr, zi, out[Bits];
        if (k + 8 <= m && k0 + k + 8 <= count) {
            planes(symbols + k0 + k, &zr, &zi);
            group<Bits>(points, zr, zi, out);
            for (int b = 0; b < Bits; ++b)
                _mm256_storeu_ps(&metric[b][k], out[b]);
            continue;
        }
        // The last step: zero symbols from count on, only the block's lanes written.
        sigmd_cf32 z[8] = {};
        const int lanes = m - k < 8 ? m - k : 8;
        for (int j = 0; j < lanes && k0 + k + j < count; ++j)
            z[j] = symbols[k0 + k + j];
        planes(z, &zr, &zi);
        group<Bits>(points, zr, zi, out);
        for (int b = 0; b < Bits; ++b) {
            float lane[8];
            _mm256_storeu_ps(lane, out[b]);
            std::memcpy(&metric[b][k], lane, sizeof(float) * size_t(lanes));
        }
    }
}

using metrics_fn = void (*)(float (*)[DVBS2_METRIC_BLOCK], const sigmd_cf32*, const sigmd_cf32*, int, int, int);

}  // namespace

void dvbs2_label_metrics_avx2(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, int bits,
                              const sigmd_cf32* symbols, int count, int k0, int m)
{
    static const metrics_fn table[9] = {nullptr,    nullptr,    metrics<2>, metrics<3>, metrics<4>,
                                        metrics<5>, metrics<6>, metrics<7>, metrics<8>};
    table[bits](metric, points, symbols, count, k0, m);
}
