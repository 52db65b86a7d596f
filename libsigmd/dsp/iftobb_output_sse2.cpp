/*
 * Multiplies complex samples by a constant, by a second array or by a rotating phasor, two at a
 * time, and stores or accumulates the products. All three kernels multiply through cmul2, and
 * callers reach them through the table returned at the end. The two cmac kernels pass an odd last
 * sample to the plain table.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include <cstdint>

#include "dsp/iftobb.h"

namespace {

// Two complex values per register. x * c with the plain kernels' operations:
// re = x.re c.re - x.im c.im, im = x.im c.re + x.re c.im.
inline __m128 cmul2(__m128 x, __m128 c)
{
    const __m128 cre = _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 cim = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 xs = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));  // (im, re) pairs
    const __m128 a = _mm_mul_ps(x, cre);
    // negated on the real lanes: a + (-b) is exactly a - b
    const __m128 sign = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
    const __m128 b = _mm_xor_ps(_mm_mul_ps(xs, cim), sign);
    // For x = 1+2i and c = 3+4i, a is (3, 6) and b is (-8, 4), giving -5+10i.
    return _mm_add_ps(a, b);
}

void cmac_const_sse2(sigmd_cf32* out, const sigmd_cf32* in, int n, float gr, float gi)
{
    const __m128 g = _mm_setr_ps(gr, gi, gr, gi);
    int i = 0;
    for (; i + 2 <= n; i += 2)
        _mm_storeu_ps(&out[i].re, _mm_add_ps(_mm_loadu_ps(&out[i].re), cmul2(_mm_loadu_ps(&in[i].re), g)));
    // At most one sample remains: n = 5 leaves i = 4 and a tail of 1.
    if (i < n)
        sigmd_detail::output_kernels_plain()->cmac_const(out + i, in + i, n - i, gr, gi);
}

void cmac_sse2(sigmd_cf32* out, const sigmd_cf32* in, const sigmd_cf32* c, int n)
{
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128 p = cmul2(_mm_loadu_ps(&in[i].re), _mm_loadu_ps(&c[i].re));
        _mm_storeu_ps(&out[i].re, _mm_add_ps(_mm_loadu_ps(&out[i].re), p));
    }
    if (i < n)
        sigmd_detail::output_kernels_plain()->cmac(out + i, in + i, c + i, n - i);
}

void phasor_run_sse2(phasor* p, sigmd_cf32* out, const sigmd_cf32* in, int n, int mac)
{
    __m128 q = _mm_loadu_ps(&p->pair[0].re);
    const __m128 r = _mm_setr_ps(p->rot2.re, p->rot2.im, p->rot2.re, p->rot2.im);
    for (int i = 0; i + 1 < n; i += 2) {
        // Without an input the phasors themselves are the output.
        __m128 v = in ? cmul2(_mm_loadu_ps(&in[i].re), q) : q;
        if (mac)
            v = _mm_add_ps(_mm_loadu_ps(&out[i].re), v);
        _mm_storeu_ps(&out[i].re, v);
        // Both lanes turn by rot2, because each skips the sample its neighbour handles.
        q = cmul2(q, r);
    }
    // Storing the advanced pair lets the next run continue the phase from here.
    _mm_storeu_ps(&p->pair[0].re, q);
}

}  // namespace

const sigmd_detail::output_kernels* sigmd_detail::output_kernels_sse2()
{
    static const output_kernels k = {cmac_const_sse2, cmac_sse2, phasor_run_sse2};
    return &k;
}

#endif
