#include "psk/psk_soft.h"

#include "core/utils.h"
#include "qam/qam_round.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void soft_tail(int8_t* dst, const float* v, float scale, int from, int count)
{
    for (int i = from; i < count; ++i) {
        float c = scale * v[i];
        c = c == c ? c : 0.0f;
        c = c > 127.0f ? 127.0f : c;
        c = c < -128.0f ? -128.0f : c;
        dst[i] = static_cast<int8_t>(static_cast<int>(qam_rintf(c)));
    }
}

// Max-log metric of each label bit of z (positive for 0), first bit first. The
// label count is a template argument so the loops unroll; plain comparisons
// instead of fmin keep the minimum inline (the symbols are finite).
template <int Bits>
void demap(const sigmd_cf32* points, sigmd_cf32 z, float* metric)
{
    float best[Bits][2];
    for (int b = 0; b < Bits; ++b)
        best[b][0] = best[b][1] = 1e30f;
    for (int l = 0; l < (1 << Bits); ++l) {
        const float dr = points[l].re - z.re, di = points[l].im - z.im;
        const float d = dr * dr + di * di;
        for (int b = 0; b < Bits; ++b) {
            float& m = best[b][(l >> (Bits - 1 - b)) & 1];
            m = d < m ? d : m;
        }
    }
    for (int b = 0; b < Bits; ++b)
        metric[b] = best[b][1] - best[b][0];
}

template <int Bits>
void metrics_from(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, const sigmd_cf32* symbols,
                  int count, int k0, int from, int m)
{
    for (int k = from; k < m; ++k) {
        float one[Bits];
        demap<Bits>(points, k0 + k < count ? symbols[k0 + k] : sigmd_cf32{0, 0}, one);
        for (int b = 0; b < Bits; ++b)
            metric[b][k] = one[b];
    }
}

#if defined(__SSE2__)
// The smallest of v[0], v[stride] ... (n values), as a tree: minima of finite values or
// infinities do not depend on the order.
template <int N, int Stride>
inline __m128 least(const __m128* v)
{
    if constexpr (N == 1)
        return v[0];
    else
        return _mm_min_ps(least<N / 2, Stride>(v), least<N - N / 2, Stride>(v + (N / 2) * Stride));
}

// Label bit Bits - 1 - Level over the 2^(Bits - Level) values of v: the minima of the even
// and the odd ones within the bounds of 1e30 (a NaN symbol, NaN at every point, gives 0),
// then the pairs' minima are the labels one bit shorter.
template <int Bits, int Level>
inline void bit_levels(__m128* v, __m128* out)
{
    constexpr int n = (1 << Bits) >> Level;
    const __m128 bound = _mm_set1_ps(1e30f);
    const __m128 zero = _mm_min_ps(least<n / 2, 2>(v), bound), one = _mm_min_ps(least<n / 2, 2>(v + 1), bound);
    out[Bits - 1 - Level] = _mm_sub_ps(one, zero);
    if constexpr (n > 2) {
        for (int j = 0; j < n / 2; ++j)
            v[j] = _mm_min_ps(v[2 * j], v[2 * j + 1]);
        bit_levels<Bits, Level + 1>(v, out);
    }
}
#endif

// Four symbols per step: each point's distance as the portable loop sums it (no fused
// multiply-add here), then each bit's minima as a tree, which gives the loop's values.
template <int Bits>
void metrics(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, const sigmd_cf32* symbols, int count,
             int k0, int m)
{
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= m && k0 + k + 4 <= count; k += 4) {
        const __m128 a = _mm_loadu_ps(&symbols[k0 + k].re), c = _mm_loadu_ps(&symbols[k0 + k + 2].re);
        const __m128 zr = _mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 zi = _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 v[1 << Bits], out[Bits];
        for (int l = 0; l < (1 << Bits); ++l) {
            const __m128 dr = _mm_sub_ps(_mm_set1_ps(points[l].re), zr);
            const __m128 di = _mm_sub_ps(_mm_set1_ps(points[l].im), zi);
            v[l] = _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di));
        }
        bit_levels<Bits, 0>(v, out);
        for (int b = 0; b < Bits; ++b)
            _mm_storeu_ps(&metric[b][k], out[b]);
    }
#endif
    metrics_from<Bits>(metric, points, symbols, count, k0, k, m);
}

using metrics_fn = void (*)(float (*)[DVBS2_METRIC_BLOCK], const sigmd_cf32*, const sigmd_cf32*, int, int, int);

}  // namespace

void dvbs2_label_metrics(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, int bits,
                         const sigmd_cf32* symbols, int count, int k0, int m)
{
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) {
        dvbs2_label_metrics_avx2(metric, points, bits, symbols, count, k0, m);
        return;
    }
    static const metrics_fn table[9] = {nullptr,    nullptr,    metrics<2>, metrics<3>, metrics<4>,
                                        metrics<5>, metrics<6>, metrics<7>, metrics<8>};
    table[bits](metric, points, symbols, count, k0, m);
}

void dvbs2_label_metrics_portable(float (*metric)[DVBS2_METRIC_BLOCK], const sigmd_cf32* points, int bits,
                                  const sigmd_cf32* symbols, int count, int k0, int m)
{
    using from_fn = void (*)(float (*)[DVBS2_METRIC_BLOCK], const sigmd_cf32*, const sigmd_cf32*, int, int, int, int);
    static const from_fn table[9] = {nullptr,         nullptr,         metrics_from<2>, metrics_from<3>,
                                     metrics_from<4>, metrics_from<5>, metrics_from<6>, metrics_from<7>,
                                     metrics_from<8>};
    table[bits](metric, points, symbols, count, k0, 0, m);
}

void dvbs2_soft_values_portable(int8_t* dst, const float* v, float scale, int count)
{
    soft_tail(dst, v, scale, 0, count);
}

void dvbs2_soft_values(int8_t* dst, const float* v, float scale, int count)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(scale), hi = _mm_set1_ps(127.0f), lo = _mm_set1_ps(-128.0f);
    const __m128 magic = _mm_set1_ps(12582912.0f);  // adding and taking it away rounds to even
    auto four = [&](int at) {
        __m128 c = _mm_mul_ps(k, _mm_loadu_ps(v + at));
        c = _mm_and_ps(c, _mm_cmpord_ps(c, c));
        c = _mm_max_ps(_mm_min_ps(c, hi), lo);
        return _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(c, magic), magic));
    };
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_packs_epi32(four(i), four(i + 4)), b = _mm_packs_epi32(four(i + 8), four(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi16(a, b));
    }
#endif
    soft_tail(dst, v, scale, i, count);
}
