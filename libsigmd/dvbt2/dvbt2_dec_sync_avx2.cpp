// AVX2 frequency correction: the portable kernel's oscillators, four doubles per
// register, with the same products and sums in the same order.
// g++ would fuse products and sums into FMA once -mfma is on; the portable kernels
// round twice.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dvbt2/dvbt2_dec_internal.h"

void freq_correct_avx2(sigmd_cf32* x, int n, double f, double ph, bool alternate)
{
    constexpr int kLanes = T2_FREQ_LANES, kExact = T2_FREQ_EXACT;
    static_assert(kLanes == 8, "two registers of four oscillators each");
    const double w = 2 * M_PI * f;
    const __m256d sc = _mm256_set1_pd(std::cos(kLanes * w)), ss = _mm256_set1_pd(std::sin(kLanes * w));
    double c[kLanes], s[kLanes];
    for (int at = 0; at < n; at += kExact) {
        freq_osc_set(c, s, w, ph, at, alternate);
        // the oscillators in the order the de-interleaved samples come: 0 1 4 5, 2 3 6 7
        __m256d vc[2], vs[2];
        for (int h = 0; h < 2; ++h) {
            vc[h] = _mm256_setr_pd(c[2 * h], c[2 * h + 1], c[2 * h + 4], c[2 * h + 5]);
            vs[h] = _mm256_setr_pd(s[2 * h], s[2 * h + 1], s[2 * h + 4], s[2 * h + 5]);
        }
        const int end = std::min(n, at + kExact);
        // the samples short of a full step go through the same step on a copy (which
        // also keeps the compiler from fusing a scalar tail's products)
        sigmd_cf32 tail[kLanes] = {};
        for (int i = at; i < end; i += kLanes) {
            const int count = std::min(kLanes, end - i);
            float* y = count == kLanes ? &x[i].re : &tail[0].re;
            if (count < kLanes)
                std::memcpy(tail, x + i, sizeof(sigmd_cf32) * static_cast<size_t>(count));
            const __m256 a = _mm256_loadu_ps(y), b = _mm256_loadu_ps(y + 8);  // samples 0-3, 4-7
            const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // 0 1 4 5 | 2 3 6 7
            const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            __m128 out_re[2], out_im[2];
            for (int h = 0; h < 2; ++h) {
                const __m256d dre = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(re, 1) : _mm256_castps256_ps128(re));
                const __m256d dim = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(im, 1) : _mm256_castps256_ps128(im));
                out_re[h] = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(dre, vc[h]), _mm256_mul_pd(dim, vs[h])));
                out_im[h] = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(dre, vs[h]), _mm256_mul_pd(dim, vc[h])));
                const __m256d nc = _mm256_sub_pd(_mm256_mul_pd(vc[h], sc), _mm256_mul_pd(vs[h], ss));
                vs[h] = _mm256_add_pd(_mm256_mul_pd(vc[h], ss), _mm256_mul_pd(vs[h], sc));
                vc[h] = nc;
            }
            const __m256 ore = _mm256_insertf128_ps(_mm256_castps128_ps256(out_re[0]), out_re[1], 1);
            const __m256 oim = _mm256_insertf128_ps(_mm256_castps128_ps256(out_im[0]), out_im[1], 1);
            _mm256_storeu_ps(y, _mm256_unpacklo_ps(ore, oim));      // 0 1 | 2 3
            _mm256_storeu_ps(y + 8, _mm256_unpackhi_ps(ore, oim));  // 4 5 | 6 7
            if (count < kLanes)
                std::memcpy(x + i, tail, sizeof(sigmd_cf32) * static_cast<size_t>(count));
        }
    }
}
