#if defined(__x86_64__) || defined(__i386__)

#include <pmmintrin.h>

#include "dsp/resampler.h"
#include "dsp/resampler_loop.h"

namespace {

// The lanes hold the two rows' sums (re, im of row p, re, im of row p + 1), each added
// tap by tap in order, then the rows are blended as the plain kernel does, so both
// give the same bits.
inline __m128 row_sums(const interp_filter* f, const double* w, int p, int k)
{
    return _mm_mul_ps(_mm_castpd_ps(_mm_loaddup_pd(w + k)), _mm_load_ps(f->pair_taps[p][k]));
}

inline void blend_rows(__m128 acc, float fr, sigmd_cf32* y)
{
    const __m128 diff = _mm_sub_ps(_mm_movehl_ps(acc, acc), acc);
    _mm_storel_pi(reinterpret_cast<__m64*>(y), _mm_add_ps(acc, _mm_mul_ps(diff, _mm_set1_ps(fr))));
}

// One output a step: the call's last outputs.
template <int M>
int interp_sse3_one(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    const int m = M > 0 ? M : f->m;
    return sigmd_detail::interp_loop(f, out, x, n, m, step, produced, [=](const sigmd_cf32* x0, int p, float fr) {
        const double* w = reinterpret_cast<const double*>(x0);
        __m128 acc = row_sums(f, w, p, 0);
        for (int k = 1; k < m; ++k)
            acc = _mm_add_ps(acc, row_sums(f, w, p, k));
        sigmd_cf32 y;
        blend_rows(acc, fr, &y);
        return y;
    });
}

// Four outputs a step, their sums side by side (one alone waits on the adder's latency).
template <int M>
int interp_sse3(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    constexpr int kGroup = 4;
    const int m = M > 0 ? M : f->m;
    auto group = [=](const int* base, const uint32_t* pos, sigmd_cf32* y) {
        const double* w[kGroup];
        int p[kGroup];
        __m128 acc[kGroup];
#pragma GCC unroll 4
        for (int j = 0; j < kGroup; ++j) {
            w[j] = reinterpret_cast<const double*>(x + base[j]);
            p[j] = static_cast<int>(pos[j] >> 20);
            acc[j] = row_sums(f, w[j], p[j], 0);
        }
        for (int k = 1; k < m; ++k)
#pragma GCC unroll 4
            for (int j = 0; j < kGroup; ++j)
                acc[j] = _mm_add_ps(acc[j], row_sums(f, w[j], p[j], k));
#pragma GCC unroll 4
        for (int j = 0; j < kGroup; ++j)
            blend_rows(acc[j], static_cast<float>(pos[j] & 0xFFFFF) * (1.0f / 1048576.0f), y + j);
    };
    return sigmd_detail::interp_group_loop<kGroup>(f, out, x, n, m, step, produced, group, interp_sse3_one<M>);
}

}  // namespace

interp_kernel sigmd_detail::interp_kernel_sse3(int m)
{
    return m == 10 ? interp_sse3<10> : m == 24 ? interp_sse3<24> : interp_sse3<0>;
}

#endif
