// SSE2 version of the closed-form demapper: four cells per step, the same float
// operations in the same order as the portable one, which also takes the tail.
#include <emmintrin.h>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_dec_kernels.h"

namespace {

/// The soft bits of one axis of four cells into out[j * stride + 2 k].
template <int M>
inline void axis4(int8_t* out, int stride, __m128 x, __m128 w, float d)
{
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 vd = _mm_set1_ps(d);
    __m128 xs[M];
    xs[0] = x;
    for (int k = 1; k < M; ++k)
        xs[k] = _mm_sub_ps(_mm_andnot_ps(sign, xs[k - 1]), _mm_set1_ps(static_cast<float>(1 << (M - k)) * d));
    const __m128 near = _mm_sub_ps(_mm_andnot_ps(sign, xs[M - 1]), vd);
    const __m128 dd = _mm_mul_ps(near, near);
    const __m128 lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f), shift = _mm_set1_ps(T2_ROUND_SHIFT);
    alignas(16) int32_t v[4];
    auto put = [&](__m128 value, int bit) {
        value = _mm_min_ps(_mm_max_ps(value, lo), hi);
        value = _mm_sub_ps(_mm_add_ps(value, shift), shift);
        _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_cvttps_epi32(value));
        for (int j = 0; j < 4; ++j)
            out[j * stride + bit] = static_cast<int8_t>(v[j]);
    };
    for (int k = 0; k < M - 1; ++k) {
        const __m128 ax = _mm_andnot_ps(sign, xs[k]);
        const __m128 s = _mm_add_ps(ax, vd);
        const __m128 mag = _mm_mul_ps(w, _mm_sub_ps(_mm_mul_ps(s, s), dd));
        put(_mm_or_ps(_mm_andnot_ps(sign, mag), _mm_and_ps(sign, xs[k])), 2 * k);
    }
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
