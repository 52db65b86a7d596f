#if defined(__x86_64__) || defined(__i386__)

// A fused multiply-add rounds once where the plain kernels round twice; keep them
// apart so every kernel gives the same bits (clang does not fuse intrinsics).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <cstdint>

#include "dsp/iftobb.h"

namespace {

// Four complex values per register, with the plain kernels' operations.
inline __m256 cmul4(__m256 x, __m256 c)
{
    const __m256 cre = _mm256_moveldup_ps(c);
    const __m256 cim = _mm256_movehdup_ps(c);
    const __m256 xs = _mm256_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 a = _mm256_mul_ps(x, cre);
    const __m256 sign = _mm256_castsi256_ps(_mm256_setr_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
    return _mm256_add_ps(a, _mm256_xor_ps(_mm256_mul_ps(xs, cim), sign));
}

void cmac_const_avx2(sigmd_cf32* out, const sigmd_cf32* in, int n, float gr, float gi)
{
    const __m256 g = _mm256_setr_ps(gr, gi, gr, gi, gr, gi, gr, gi);
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_ps(&out[i].re, _mm256_add_ps(_mm256_loadu_ps(&out[i].re), cmul4(_mm256_loadu_ps(&in[i].re), g)));
    if (i < n)
        sigmd_detail::output_kernels_sse2()->cmac_const(out + i, in + i, n - i, gr, gi);
}

void cmac_avx2(sigmd_cf32* out, const sigmd_cf32* in, const sigmd_cf32* c, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256 p = cmul4(_mm256_loadu_ps(&in[i].re), _mm256_loadu_ps(&c[i].re));
        _mm256_storeu_ps(&out[i].re, _mm256_add_ps(_mm256_loadu_ps(&out[i].re), p));
    }
    if (i < n)
        sigmd_detail::output_kernels_sse2()->cmac(out + i, in + i, c + i, n - i);
}

}  // namespace

const sigmd_detail::output_kernels* sigmd_detail::output_kernels_avx2()
{
    // the phasor pair is a two-sample recurrence: the 128-bit kernel is its natural width
    static const output_kernels k = {cmac_const_avx2, cmac_avx2, output_kernels_sse2()->phasor_run};
    return &k;
}

#endif
