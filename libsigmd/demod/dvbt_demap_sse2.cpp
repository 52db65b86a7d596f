#include <emmintrin.h>

#include "demod/dvbt_demap.h"

namespace {

const __m128 kSign = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));

inline __m128 fabs4(__m128 v)
{
    return _mm_andnot_ps(kSign, v);
}

// +-1 with the sign of v
inline __m128 sign4(__m128 v)
{
    // A negative zero gives -1 here, just as signbit does in the scalar code.
    return _mm_or_ps(_mm_and_ps(v, kSign), _mm_set1_ps(1.0f));
}

// Four soft values to bytes: bounded, rounded to nearest, limited to -6..+6.
inline void store4(int8_t* out, __m128 x)
{
    // The operand order matters: _mm_min_ps returns its second operand when one is NaN, so the
    // constant must stand second.
    x = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(1000.0f)), _mm_set1_ps(-1000.0f));
    __m128i v = _mm_packs_epi32(_mm_cvtps_epi32(x), _mm_setzero_si128());
    // The limit is applied at 16 bits because SSE2 has signed min and max for that width but not
    // for bytes or 32-bit integers.
    v = _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(6)), _mm_set1_epi16(-6));
    v = _mm_packs_epi16(v, v);
    const int word = _mm_cvtsi128_si32(v);
    // Writes exactly four bytes at an address of any alignment, so the neighbouring cells of the
    // plane stay untouched.
    __builtin_memcpy(out, &word, 4);
}

}  // namespace

namespace sigmd_detail {

void dvbt_demap_sse2(const dvbt_demap_job& job)
{
    // Must equal kA16 and kA64 of the scalar code, or the tail cells would differ from the vector
    // ones. QPSK does not use it.
    const float a = job.constellation == 1 ? 0.31622776f : 0.15430336f;
    const __m128 va = _mm_set1_ps(a), v2a = _mm_set1_ps(2 * a), v4a = _mm_set1_ps(4 * a);
    const __m128 weight = _mm_set1_ps(job.weight), one = _mm_set1_ps(1.0f);
    const int p = job.plane;
    int i = 0;
    // With n = 10 the steps start at 0 and 4, and the tail takes cells 8 and 9.
    for (; i + 4 <= job.n; i += 4) {
        const uint16_t* ix = job.index + i;
        const sigmd_cf32 x0 = job.cells[ix[0]], x1 = job.cells[ix[1]], x2 = job.cells[ix[2]], x3 = job.cells[ix[3]];
        const sigmd_cf32 h0 = job.chan[ix[0]], h1 = job.chan[ix[1]], h2 = job.chan[ix[2]], h3 = job.chan[ix[3]];
        const __m128 xr = _mm_setr_ps(x0.re, x1.re, x2.re, x3.re), xi = _mm_setr_ps(x0.im, x1.im, x2.im, x3.im);
        const __m128 hr = _mm_setr_ps(h0.re, h1.re, h2.re, h3.re), hi = _mm_setr_ps(h0.im, h1.im, h2.im, h3.im);
        const __m128 hh = _mm_add_ps(_mm_mul_ps(hr, hr), _mm_mul_ps(hi, hi));
        const __m128 r = _mm_div_ps(one, hh);
        const __m128 vi = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(xr, hr), _mm_mul_ps(xi, hi)), r);
        const __m128 vq = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(xi, hr), _mm_mul_ps(xr, hi)), r);
        // The low halves interleave to I0 Q0 I1 Q1, two whole cells, and the high halves give the
        // next two; this relies on re and im being adjacent floats.
        _mm_storeu_ps(&job.eq[i].re, _mm_unpacklo_ps(vi, vq));
        _mm_storeu_ps(&job.eq[i + 2].re, _mm_unpackhi_ps(vi, vq));
        const __m128 w = _mm_mul_ps(hh, weight);
        const __m128 u[2] = {vi, vq};
        int8_t* out = job.soft + i;
        for (int q = 0; q < 2; ++q) {
            const __m128 v = u[q], av = fabs4(v);
            switch (job.constellation) {
            case 0:
                store4(out + q * p, _mm_mul_ps(_mm_mul_ps(w, _mm_set1_ps(2.828427f)), v));
                break;
            case 1: {
                // t may come out negative, which does no harm as only its square is used.
                const __m128 t = _mm_sub_ps(fabs4(_mm_sub_ps(av, v2a)), va);
                const __m128 s = _mm_add_ps(av, va);
                store4(out + q * p,
                       _mm_mul_ps(_mm_mul_ps(sign4(v), w), _mm_sub_ps(_mm_mul_ps(s, s), _mm_mul_ps(t, t))));
                store4(out + (2 + q) * p, _mm_mul_ps(_mm_mul_ps(w, v4a), _mm_sub_ps(av, v2a)));
                break;
            }
            default: {
                const __m128 t = fabs4(_mm_sub_ps(av, v4a));
                const __m128 d = _mm_sub_ps(fabs4(_mm_sub_ps(t, v2a)), va);
                const __m128 s = _mm_add_ps(av, va), st = _mm_add_ps(t, va), dd = _mm_mul_ps(d, d);
                store4(out + q * p, _mm_mul_ps(_mm_mul_ps(sign4(v), w), _mm_sub_ps(_mm_mul_ps(s, s), dd)));
                store4(out + (2 + q) * p,
                       _mm_mul_ps(_mm_mul_ps(sign4(_mm_sub_ps(av, v4a)), w), _mm_sub_ps(_mm_mul_ps(st, st), dd)));
                store4(out + (4 + q) * p, _mm_mul_ps(_mm_mul_ps(w, v4a), _mm_sub_ps(t, v2a)));
                break;
            }
            }
        }
    }
    dvbt_demap_tail(job, i);
}

}  // namespace sigmd_detail
