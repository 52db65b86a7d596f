// AVX2 SISO equaliser and weight-scaling copy: eight cells per step, the same float
// operations in the same order as the portable ones (no fused multiply-add).
// g++ would fuse products and sums into FMA once -mfma is on; the portable kernels
// round twice.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_dec_kernels.h"

static_assert(sizeof(eq_cell) == 8, "stored as one 64-bit word");

void siso_decode_cells_avx2(eq_cell* out, int n_data, const sigmd_cf32* car, const int32_t* data_k,
                            const uint16_t* index, const sigmd_cf32* chan, float* weight_sum)
{
    const __m256 zero = _mm256_setzero_ps(), scale = _mm256_set1_ps(16384.0f);
    const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    const __m256 shift = _mm256_set1_ps(T2_ROUND_SHIFT);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    // complex values a, b, c, d as a b | c d: the halves of a register
    auto quad = [](const sigmd_cf32* v, const int32_t* k) {
        const __m128 ab = _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + k[0]))),
                                       reinterpret_cast<const __m64*>(v + k[1]));
        const __m128 cd = _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + k[2]))),
                                       reinterpret_cast<const __m64*>(v + k[3]));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(ab), cd, 1);
    };
    // sat16: clamped, then rounded to nearest, ties to even
    auto round16 = [&](__m256 v) {
        v = _mm256_min_ps(_mm256_max_ps(v, lo), hi);
        return _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_add_ps(v, shift), shift));
    };
    auto store2 = [&](const __m128i c, int i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index[i]), c);
        _mm_storeh_pd(reinterpret_cast<double*>(out + index[i + 1]), _mm_castsi128_pd(c));
    };
    __m256 sum = zero;  // lane j: the weights of cells j, j + 8, ...
    int i = 0;
    for (; i + 8 <= n_data; i += 8) {
        const int32_t* k = data_k + i;
        // cells 0 1 4 5 and 2 3 6 7: the in-lane shuffles then give 0 1 2 3 | 4 5 6 7
        const int32_t k0[4] = {k[0], k[1], k[4], k[5]}, k1[4] = {k[2], k[3], k[6], k[7]};
        const __m256 ha = quad(chan, k0), hb = quad(chan, k1);
        const __m256 ya = quad(car, k0), yb = quad(car, k1);
        const __m256 hr = _mm256_shuffle_ps(ha, hb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 hq = _mm256_shuffle_ps(ha, hb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 yr = _mm256_shuffle_ps(ya, yb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 yq = _mm256_shuffle_ps(ya, yb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 p = _mm256_add_ps(_mm256_mul_ps(hr, hr), _mm256_mul_ps(hq, hq));
        const __m256 r = _mm256_and_ps(_mm256_cmp_ps(p, zero, _CMP_GT_OQ), _mm256_div_ps(scale, p));
        const __m256 re = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(hr, yr), _mm256_mul_ps(hq, yq)), r);
        const __m256 im = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(hr, yq), _mm256_mul_ps(hq, yr)), r);
        const __m256i iq =
            _mm256_or_si256(_mm256_and_si256(round16(re), low16), _mm256_slli_epi32(round16(im), 16));
        // eq_cell: I and Q in the low word, the weight in the high one
        const __m256i c_lo = _mm256_unpacklo_epi32(iq, _mm256_castps_si256(p));  // 0 1 | 4 5
        const __m256i c_hi = _mm256_unpackhi_epi32(iq, _mm256_castps_si256(p));  // 2 3 | 6 7
        store2(_mm256_castsi256_si128(c_lo), i);
        store2(_mm256_castsi256_si128(c_hi), i + 2);
        store2(_mm256_extracti128_si256(c_lo, 1), i + 4);
        store2(_mm256_extracti128_si256(c_hi, 1), i + 6);
        sum = _mm256_add_ps(sum, p);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    for (; i < n_data; ++i)
        lanes[i & 7] += siso_cell(&out[index[i]], chan[data_k[i]], car[data_k[i]]);
    *weight_sum = siso_weight_total(lanes);
}

void cells_copy_scaled_avx2(eq_cell* dst, const eq_cell* src, int n, float w_scale)
{
    // the weights are the odd floats; I and Q (as bits) go to the product as zeros, so
    // no odd pattern reaches the multiplier, and are blended back unchanged
    const __m256 weights = _mm256_castsi256_ps(_mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000ull)));
    const __m256 k = _mm256_set1_ps(w_scale);
    auto step = [&](const eq_cell* from, eq_cell* to) {
        const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(from));
        const __m256 w = _mm256_mul_ps(_mm256_and_ps(v, weights), k);
        _mm256_storeu_ps(reinterpret_cast<float*>(to), _mm256_blend_ps(v, w, 0xAA));
    };
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        step(src + i, dst + i);
        step(src + i + 4, dst + i + 4);
    }
    for (; i < n; ++i)
        dst[i] = {src[i].i, src[i].q, src[i].w * w_scale};
}
