#if defined(__x86_64__) || defined(__i386__)

#include <pmmintrin.h>

#include "dsp/resampler.h"

namespace {

// One output of the interpolation filter per step; the lanes hold the two rows' sums
// (re, im of row p, re, im of row p + 1), each added tap by tap in order, then the
// rows are blended as the plain kernel does, so both give the same bits.
template <int M>
int interp_sse3(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    const int m = M > 0 ? M : f->m;
    int b = 0, made = 0;
    uint32_t pos = static_cast<uint32_t>(f->position);
    while (n - b >= m) {
        const int p = static_cast<int>(pos >> 20);
        const __m128 fr = _mm_set1_ps(static_cast<float>(pos & 0xFFFFF) * (1.0f / 1048576.0f));
        const float* t = f->pair_taps[p][0];
        const double* w = reinterpret_cast<const double*>(x + b);
        __m128 acc = _mm_mul_ps(_mm_castpd_ps(_mm_loaddup_pd(w)), _mm_load_ps(t));
        for (int k = 1; k < m; ++k)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_castpd_ps(_mm_loaddup_pd(w + k)), _mm_load_ps(t + 4 * k)));
        const __m128 diff = _mm_sub_ps(_mm_movehl_ps(acc, acc), acc);
        _mm_storel_pi(reinterpret_cast<__m64*>(out + made), _mm_add_ps(acc, _mm_mul_ps(diff, fr)));
        ++made;
        pos += static_cast<uint32_t>(step);
        b += static_cast<int>(pos >> 24);
        pos &= 0xFFFFFF;
    }
    f->position = static_cast<int32_t>(pos);
    *produced = made;
    return b;
}

}  // namespace

interp_kernel sigmd_detail::interp_kernel_sse3(int m)
{
    return m == 10 ? interp_sse3<10> : m == 24 ? interp_sse3<24> : interp_sse3<0>;
}

#endif
