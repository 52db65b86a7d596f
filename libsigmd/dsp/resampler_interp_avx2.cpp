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
//
// Eight outputs from their window starts and tap-table offsets (in bytes) and their
// weights; pair j (outputs 2j, 2j + 1) sits in the halves of one accumulator, so the
// four chains of adds run side by side (one chain alone waits on the adder's latency).
// Each half holds its window sample k duplicated.
__attribute__((always_inline)) inline void output_group(const interp_filter* f, int m, const sigmd_cf32* x,
                                                        const int* base, const int* taps, __m256 weight,
                                                        sigmd_cf32* out)
{
    constexpr int P = 4;
    const float(*t[P])[8];
    const double* wa[P];
    const double* wb[P];
#pragma GCC unroll 4
    for (int j = 0; j < P; ++j) {
        t[j] = reinterpret_cast<const float(*)[8]>(reinterpret_cast<const char*>(f->wide_taps) + taps[2 * j]);
        wa[j] = reinterpret_cast<const double*>(x + base[2 * j]);
        wb[j] = reinterpret_cast<const double*>(x + base[2 * j + 1]);
    }
    // Samples k and k + 1 of both windows in one load each (m is even), then each
    // duplicated into its half.
    auto samples = [&](int j, int k) {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(wa[j] + k)), _mm_loadu_pd(wb[j] + k), 1);
    };
    auto tap = [&](__m256d w, int odd, const float* h) {
        return _mm256_mul_ps(_mm256_castpd_ps(odd ? _mm256_permute_pd(w, 0xF) : _mm256_permute_pd(w, 0x0)),
                             _mm256_loadu_ps(h));
    };
    __m256 acc[P];
#pragma GCC unroll 4
    for (int j = 0; j < P; ++j) {
        const __m256d w = samples(j, 0);
        acc[j] = _mm256_add_ps(tap(w, 0, t[j][0]), tap(w, 1, t[j][1]));
    }
    for (int k = 2; k < m; k += 2)
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j) {
            const __m256d w = samples(j, k);
            acc[j] = _mm256_add_ps(_mm256_add_ps(acc[j], tap(w, 0, t[j][k])), tap(w, 1, t[j][k + 1]));
        }
    // Two pairs at a time: row p's sums of outputs 2j, 2j + 2 | 2j + 1, 2j + 3, and row
    // p + 1's likewise, blended as the plain kernel does, then put in output order.
#pragma GCC unroll 2
    for (int j = 0; j < P; j += 2) {
        const __m256d a = _mm256_castps_pd(acc[j]), b = _mm256_castps_pd(acc[j + 1]);
        const __m256 lo = _mm256_castpd_ps(_mm256_unpacklo_pd(a, b));
        const __m256 hi = _mm256_castpd_ps(_mm256_unpackhi_pd(a, b));
        const __m256i lanes = _mm256_setr_epi32(2 * j, 2 * j, 2 * j + 2, 2 * j + 2, 2 * j + 1, 2 * j + 1, 2 * j + 3,
                                                2 * j + 3);
        const __m256 fr = _mm256_permutevar8x32_ps(weight, lanes);
        const __m256 y = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_sub_ps(hi, lo), fr));
        _mm256_storeu_pd(reinterpret_cast<double*>(out + 2 * j),
                         _mm256_permute4x64_pd(_mm256_castps_pd(y), _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

constexpr int kGroup = 8;  // outputs a step

// Output j of a group sits at pos + j step from the group's base (the running position
// the scalar loop keeps, carried into the base), so a group's window starts, rows and
// weights come from one vector step. A group is made only when all its outputs fit the
// input (last window inside it, next base not beyond it); the rest go to the SSE3 loop.
template <int M>
int interp_avx2(interp_filter* f, sigmd_cf32* out, const sigmd_cf32* x, int n, int step, int* produced)
{
    const int m = M > 0 ? M : f->m;
    const auto st = static_cast<uint32_t>(step);
    const interp_kernel tail = sigmd_detail::interp_kernel_sse3(m);
    // pos + 8 step must not wrap: positions are below 2^24
    if (st >= (0xFFFFFFFFu - 0xFFFFFFu) / kGroup)
        return tail(f, out, x, n, step, produced);
    int b = 0, made = 0;
    uint32_t pos = static_cast<uint32_t>(f->position);
    const __m256i offsets = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(st)));
    const __m256i row_mask = _mm256_set1_epi32(15), weight_mask = _mm256_set1_epi32(0xFFFFF);
    const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(sizeof(float[8])) * m);
    alignas(32) int base[kGroup], taps[kGroup];
    for (;;) {
        const uint32_t last = pos + 7 * st, next = pos + kGroup * st;
        if (b + static_cast<int>(last >> 24) > n - m || b + static_cast<int>(next >> 24) > n)
            break;
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(pos)), offsets);
        _mm256_store_si256(reinterpret_cast<__m256i*>(base),
                           _mm256_add_epi32(_mm256_srli_epi32(at, 24), _mm256_set1_epi32(b)));
        // pair (p, q) of rows: table entry 16 p + ((q - p) & 15), in the even lanes
        const __m256i row = _mm256_and_si256(_mm256_srli_epi32(at, 20), row_mask);
        const __m256i gap = _mm256_and_si256(_mm256_sub_epi32(_mm256_srli_epi64(row, 32), row), row_mask);
        _mm256_store_si256(reinterpret_cast<__m256i*>(taps),
                           _mm256_mullo_epi32(_mm256_add_epi32(_mm256_slli_epi32(row, 4), gap), row_bytes));
        const __m256 weight = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(at, weight_mask)),
                                            _mm256_set1_ps(1.0f / 1048576.0f));
        output_group(f, m, x, base, taps, weight, out + made);
        made += kGroup;
        pos = next & 0xFFFFFF;
        b += static_cast<int>(next >> 24);
    }
    f->position = static_cast<int32_t>(pos);
    int rest = 0;
    const int used = tail(f, out + made, x + b, n - b, step, &rest);
    *produced = made + rest;
    return b + used;
}

}  // namespace

interp_kernel sigmd_detail::interp_kernel_avx2(int m)
{
    return m == 10 ? interp_avx2<10> : m == 24 ? interp_avx2<24> : interp_avx2<0>;
}

#endif
