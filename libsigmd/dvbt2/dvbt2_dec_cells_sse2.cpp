// SSE2 versions of the SISO equaliser and the closed-form demapper: four cells per
// step, the same float operations in the same order as the portable ones.
#include <emmintrin.h>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_dec_kernels.h"

static_assert(sizeof(eq_cell) == 8, "stored as one 64-bit word");

namespace {

/// The soft bits of one axis of four cells into out[j * stride + 2 k].
template <int M>
inline void axis4(int8_t* out, int stride, __m128 x, __m128 w, float d)
{
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 vd = _mm_set1_ps(d);
    __m128 xs[M];
    xs[0] = x;
    // Each step folds the axis at zero and moves the origin to the next decision boundary. For M =
    // 3 and x = 5d: xs[1] = 5d - 4d = d, then xs[2] = d - 2d = -d.
    for (int k = 1; k < M; ++k)
        xs[k] = _mm_sub_ps(_mm_andnot_ps(sign, xs[k - 1]), _mm_set1_ps(static_cast<float>(1 << (M - k)) * d));
    // Signed distance to the nearest level: for x = 5d, |-d| - d = 0, as 5d is itself a level.
    const __m128 near = _mm_sub_ps(_mm_andnot_ps(sign, xs[M - 1]), vd);
    const __m128 dd = _mm_mul_ps(near, near);
    const __m128 lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f), shift = _mm_set1_ps(T2_ROUND_SHIFT);
    alignas(16) int32_t v[4];
    auto put = [&](__m128 value, int bit) {
        // The clamp must come before the narrowing to int8_t, which would not keep values outside
        // -128 to 127.
        value = _mm_min_ps(_mm_max_ps(value, lo), hi);
        value = _mm_sub_ps(_mm_add_ps(value, shift), shift);
        _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_cvttps_epi32(value));
        for (int j = 0; j < 4; ++j)
            out[j * stride + bit] = static_cast<int8_t>(v[j]);
    };
    for (int k = 0; k < M - 1; ++k) {
        const __m128 ax = _mm_andnot_ps(sign, xs[k]);
        // Distance to the nearest level across this bit's boundary: for x = 5d and k = 0 it is 6d,
        // to the level at -d.
        const __m128 s = _mm_add_ps(ax, vd);
        const __m128 mag = _mm_mul_ps(w, _mm_sub_ps(_mm_mul_ps(s, s), dd));
        put(_mm_or_ps(_mm_andnot_ps(sign, mag), _mm_and_ps(sign, xs[k])), 2 * k);
    }
    // For the last bit the squares cancel, (a + d)^2 - (a - d)^2 = 4 d a, so the product already
    // has the right sign.
    put(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(4 * d), w), xs[M - 1]), 2 * (M - 1));
}

template <int M>
void axes(int8_t* soft, const float* x, const float* y, const float* wx, const float* wy, int count)
{
    const float d = T2_QAM_D[M - 1];
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        int8_t* o = soft + 2 * M * i;
        axis4<M>(o, 2 * M, _mm_loadu_ps(x + i), _mm_loadu_ps(wx + i), d);
        axis4<M>(o + 1, 2 * M, _mm_loadu_ps(y + i), _mm_loadu_ps(wy + i), d);
    }
    if (i < count)
        demap_axes_plain(soft + 2 * M * i, x + i, y + i, wx + i, wy + i, count - i, M);
}

}  // namespace

void demap_axes_sse2(int8_t* soft, const float* x, const float* y, const float* wx, const float* wy, int count, int m)
{
    switch (m) {
    case 1:
        axes<1>(soft, x, y, wx, wy, count);
        break;
    case 2:
        axes<2>(soft, x, y, wx, wy, count);
        break;
    case 3:
        axes<3>(soft, x, y, wx, wy, count);
        break;
    default:
        axes<4>(soft, x, y, wx, wy, count);
        break;
    }
}

void siso_decode_cells_sse2(eq_cell* out, int n_data, const sigmd_cf32* car, const int32_t* data_k,
                            const uint16_t* index, const sigmd_cf32* chan, float* weight_sum)
{
    const __m128 zero = _mm_setzero_ps(), scale = _mm_set1_ps(16384.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f), shift = _mm_set1_ps(T2_ROUND_SHIFT);
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    // two complex values side by side
    auto pair = [](const sigmd_cf32* a, const sigmd_cf32* b) {
        const __m128 first = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)));
        return _mm_loadh_pi(first, reinterpret_cast<const __m64*>(b));
    };
    // sat16: clamped, then rounded to nearest, ties to even
    auto round16 = [&](__m128 v) {
        v = _mm_min_ps(_mm_max_ps(v, lo), hi);
        return _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(v, shift), shift));
    };
    __m128 sum_lo = zero, sum_hi = zero;  // lanes 0-3 and 4-7 of the weight sum
    int i = 0;
    for (; i + 4 <= n_data; i += 4) {
        const int32_t* k = data_k + i;
        const __m128 h01 = pair(chan + k[0], chan + k[1]), h23 = pair(chan + k[2], chan + k[3]);
        const __m128 y01 = pair(car + k[0], car + k[1]), y23 = pair(car + k[2], car + k[3]);
        const __m128 hr = _mm_shuffle_ps(h01, h23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 hq = _mm_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 yr = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 yq = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 p = _mm_add_ps(_mm_mul_ps(hr, hr), _mm_mul_ps(hq, hq));
        // Where p is 0 the division gives infinity, and zero times infinity would be NaN; the mask
        // makes r 0, so the cell comes out as zero.
        const __m128 r = _mm_and_ps(_mm_cmpgt_ps(p, zero), _mm_div_ps(scale, p));
        const __m128 re = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(hr, yr), _mm_mul_ps(hq, yq)), r);
        const __m128 im = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(hr, yq), _mm_mul_ps(hq, yr)), r);
        const __m128i iq = _mm_or_si128(_mm_and_si128(round16(re), low16), _mm_slli_epi32(round16(im), 16));
        // eq_cell: I and Q in the low word, the weight in the high one
        const __m128i c01 = _mm_unpacklo_epi32(iq, _mm_castps_si128(p));
        const __m128i c23 = _mm_unpackhi_epi32(iq, _mm_castps_si128(p));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index[i]), c01);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index[i + 1]), _mm_srli_si128(c01, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index[i + 2]), c23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index[i + 3]), _mm_srli_si128(c23, 8));
        // Steps alternate between the two halves, so cell i adds to lane i & 7 as in the portable
        // loop; cells 4 to 7 go to sum_hi.
        if (i & 4)
            sum_hi = _mm_add_ps(sum_hi, p);
        else
            sum_lo = _mm_add_ps(sum_lo, p);
    }
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, sum_lo);
    _mm_store_ps(lanes + 4, sum_hi);
    // i is still the cell number, so leftovers continue in their own lanes: with n_data = 14,
    // cells 12 and 13 add to lanes 4 and 5.
    for (; i < n_data; ++i)
        lanes[i & 7] += siso_cell(&out[index[i]], chan[data_k[i]], car[data_k[i]]);
    *weight_sum = siso_weight_total(lanes);
}
