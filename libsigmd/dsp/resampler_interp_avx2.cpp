#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the plain kernel rounds twice; keep them
// apart so every kernel gives the same bits (clang does not fuse intrinsics).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include "dsp/resampler.h"
#include "dsp/resampler_loop.h"

namespace {

// The SSE3 kernel's lanes (re, im of row p, re, im of row p + 1), one output per
// 128-bit half, each half summed tap by tap in order and blended as the plain kernel
// does, so every kernel gives the same bits.
inline float weight_of(uint32_t pos)
{
    return static_cast<float>(pos & 0xFFFFF) * (1.0f / 1048576.0f);
}

// P pairs of outputs, pair j in the halves of one accumulator: the P chains of adds
// run side by side (one chain alone waits on the adder's latency). Each half holds
// its window sample k duplicated.
template <int P>
__attribute__((always_inline)) inline void output_pairs(const interp_filter* f, int m, const sigmd_cf32* x,
                                                        const int* base, const uint32_t* pos, sigmd_cf32* out)
{
    const float(*t[P])[8];
    const double* wa[P];
    const double* wb[P];
#pragma GCC unroll 4
    for (int j = 0; j < P; ++j) {
        const uint32_t pa = pos[2 * j] >> 20, pb = pos[2 * j + 1] >> 20;
        t[j] = f->wide_taps + (16 * pa + ((pb - pa) & 15)) * static_cast<uint32_t>(m);
        wa[j] = reinterpret_cast<const double*>(x + base[2 * j]);
        wb[j] = reinterpret_cast<const double*>(x + base[2 * j + 1]);
    }
    auto sample = [&](int j, int k) {
        return _mm256_castpd_ps(_mm256_blend_pd(_mm256_broadcast_sd(wa[j] + k), _mm256_broadcast_sd(wb[j] + k), 0xC));
    };
    __m256 acc[P];
#pragma GCC unroll 4
    for (int j = 0; j < P; ++j)
        acc[j] = _mm256_mul_ps(sample(j, 0), _mm256_loadu_ps(t[j][0]));
    for (int k = 1; k < m; ++k)
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j)
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(sample(j, k), _mm256_loadu_ps(t[j][k])));
#pragma GCC unroll 4
    for (int j = 0; j < P; ++j) {
        const __m256 diff = _mm256_sub_ps(_mm256_permute_ps(acc[j], _MM_SHUFFLE(3, 2, 3, 2)), acc[j]);
        const __m256 fr = _mm256_setr_m128(_mm_set1_ps(weight_of(pos[2 * j])), _mm_set1_ps(weight_of(pos[2 * j + 1])));
        const __m256 y = _mm256_add_ps(acc[j], _mm256_mul_ps(diff, fr));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * j), _mm256_castps256_ps128(y));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * j + 1), _mm256_extractf128_ps(y, 1));
    }
}

constexpr int kGroup = 8;  // outputs a step

template <int M>
int interp_avx2(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    const int m = M > 0 ? M : f->m;
    return sigmd_detail::interp_group_loop<kGroup>(
        f, out, x, n, m, step, produced,
        [f, m, x](const int* base, const uint32_t* pos, sigmd_cf32* y) { output_pairs<kGroup / 2>(f, m, x, base, pos, y); },
        sigmd_detail::interp_kernel_sse3(m));
}

}  // namespace

interp_kernel sigmd_detail::interp_kernel_avx2(int m)
{
    return m == 10 ? interp_avx2<10> : m == 24 ? interp_avx2<24> : interp_avx2<0>;
}

#endif
