#if defined(__x86_64__) || defined(__i386__)

#include <pmmintrin.h>

#include "dsp/resampler.h"
#include "dsp/resampler_loop.h"

namespace {

// One output of the interpolation filter per step; the lanes hold the two rows' sums
// (re, im of row p, re, im of row p + 1), each added tap by tap in order, then the
// rows are blended as the plain kernel does, so both give the same bits.
template <int M>
int interp_sse3(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    const int m = M > 0 ? M : f->m;
    return sigmd_detail::interp_loop(f, out, x, n, m, step, produced, [f, m](const sigmd_cf32* x0, int p, float fr) {
        const float* t = f->pair_taps[p][0];
        const double* w = reinterpret_cast<const double*>(x0);
        __m128 acc = _mm_mul_ps(_mm_castpd_ps(_mm_loaddup_pd(w)), _mm_load_ps(t));
        for (int k = 1; k < m; ++k)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_castpd_ps(_mm_loaddup_pd(w + k)), _mm_load_ps(t + 4 * k)));
        const __m128 diff = _mm_sub_ps(_mm_movehl_ps(acc, acc), acc);
        sigmd_cf32 y;
        _mm_storel_pi(reinterpret_cast<__m64*>(&y), _mm_add_ps(acc, _mm_mul_ps(diff, _mm_set1_ps(fr))));
        return y;
    });
}

}  // namespace

interp_kernel sigmd_detail::interp_kernel_sse3(int m)
{
    return m == 10 ? interp_sse3<10> : m == 24 ? interp_sse3<24> : interp_sse3<0>;
}

#endif
