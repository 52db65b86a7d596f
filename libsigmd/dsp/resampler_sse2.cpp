#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "dsp/resampler.h"
#include "dsp/resampler_loop.h"

namespace {

// Two outputs per block from one window; lanes 0, 1 sum the even window positions,
// lanes 2, 3 the odd ones, each in order, and the halves are added last: the
// generic kernel's order, so both give the same bits.
template <int M>
int unrolled(resampler* r, sigmd_cf32* out, const sigmd_cf32* xs, int n, int* produced)
{
    constexpr int window = M + 2;
    const float* x = &xs[0].re;
    const int c = r->c, advance = 2 * c * r->d / r->u;
    int base = 0, made = 0;
    while (n - base >= r->span) {
        const float* blk = r->coefficients;
        for (int b = 0; b < c; ++b, blk += 4 * window) {
            const float* w = x + 2 * (base + r->pair_offset[b]);
            const int len = M + r->pair_shift[b];  // window samples this pair reads
            __m128 a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps();
            int k = 0;
#pragma GCC unroll 17
            for (; k + 2 <= M; k += 2) {
                __m128 xv = _mm_loadu_ps(w + 2 * k);
                a1 = _mm_add_ps(a1, _mm_mul_ps(xv, _mm_load_ps(blk + 2 * k)));
                a2 = _mm_add_ps(a2, _mm_mul_ps(xv, _mm_load_ps(blk + 2 * window + 2 * k)));
            }
            // the shift's extra samples: only the second output has taps there
            if (len - k >= 2) {
                __m128 xv = _mm_loadu_ps(w + 2 * k);
                a2 = _mm_add_ps(a2, _mm_mul_ps(xv, _mm_load_ps(blk + 2 * window + 2 * k)));
            } else if (len - k == 1) {
                __m128 xv = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 2 * k)));
                a2 = _mm_add_ps(a2, _mm_mul_ps(xv, _mm_load_ps(blk + 2 * window + 2 * k)));
            }
            __m128 sums = _mm_add_ps(_mm_movelh_ps(a1, a2), _mm_movehl_ps(a2, a1));
            _mm_storeu_ps(&out[made].re, sums);
            made += 2;
        }
        base += advance;
    }
    *produced = made;
    return base;
}

// One output, lanes 0, 1 over even k and 2, 3 over odd k: the plain kernel's order.
sigmd_cf32 polyphase_output_sse2(const sigmd_cf32* xs, const float* h, int m)
{
    const float* x = &xs[0].re;
    __m128 acc = _mm_setzero_ps();
    int k = 0;
    for (; k + 2 <= m; k += 2) {
        __m128 hh = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + k)));
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(x + 2 * k), _mm_unpacklo_ps(hh, hh)));
    }
    if (k < m) {
        __m128 xv = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 2 * k)));
        acc = _mm_add_ps(acc, _mm_mul_ps(xv, _mm_set1_ps(h[k])));
    }
    __m128 sum = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
    sigmd_cf32 out;
    _mm_storel_pi(reinterpret_cast<__m64*>(&out), sum);
    return out;
}

}  // namespace

int sigmd_detail::resampler_generic_sse2(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n, int* produced)
{
    return resampler_generic_loop<polyphase_output_sse2>(r, out, x, n, produced);
}

int sigmd_detail::resampler_unrolled_sse2(resampler* r, sigmd_cf32* out, const sigmd_cf32* x, int n,
                                          int* produced)
{
    switch (r->m) {
    case 8:
        return unrolled<8>(r, out, x, n, produced);
    case 16:
        return unrolled<16>(r, out, x, n, produced);
    case 24:
        return unrolled<24>(r, out, x, n, produced);
    default:
        return unrolled<32>(r, out, x, n, produced);
    }
}

#endif
