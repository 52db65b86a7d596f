// The AVX forms: eight floats per step, aligned loads and stores, no fused multiply-add.
#include <immintrin.h>

#include "Demod/VecKernels.h"

namespace Kvapi {

namespace {

int AvxSteps(int n)
{
    return n <= 1 ? 0 : (n - 1 + 7) / 8;
}

float DotAvx(const float* a, int n, const float* b)
{
    __m256 acc = _mm256_setzero_ps();
    const int steps = AvxSteps(n);
    for (int s = 0; s < steps; ++s)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_load_ps(a + 8 * s), _mm256_load_ps(b + 8 * s)));
    alignas(32) float lane[8];
    _mm256_store_ps(lane, acc);
    float sum = 0;
    for (float l : lane)
        sum += l;
    return sum;
}

void MultiplyAvx(const float* a, int n, const float* b, float* out)
{
    const int steps = AvxSteps(n);
    for (int s = 0; s < steps; ++s)
        _mm256_store_ps(out + 8 * s, _mm256_mul_ps(_mm256_load_ps(a + 8 * s), _mm256_load_ps(b + 8 * s)));
}

void FindPeakAvx(const float* x, int n, int* index, float* peak)
{
    __m256 best = _mm256_setzero_ps();
    __m256 at = _mm256_setzero_ps();  // step starts as integer bits, which the masks move unchanged
    const int steps = n <= 0 ? 0 : (n + 7) / 8;
    for (int s = 0; s < steps; ++s, x += 16) {
        const __m256 v0 = _mm256_load_ps(x);      // re0 im0 re1 im1 | re2 im2 re3 im3
        const __m256 v1 = _mm256_load_ps(x + 8);  // re4 im4 re5 im5 | re6 im6 re7 im7
        // Real parts and imaginary parts of values 0..7, in value order per lane.
        const __m256 lo = _mm256_permute2f128_ps(v0, v1, 0x20);  // values 0 1 4 5
        const __m256 hi = _mm256_permute2f128_ps(v0, v1, 0x31);  // values 2 3 6 7
        const __m256 re = _mm256_shuffle_ps(lo, hi, 0x88);       // 0 1 2 3 | 4 5 6 7
        const __m256 im = _mm256_shuffle_ps(lo, hi, 0xDD);
        const __m256 m = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
        const __m256 gt = _mm256_cmp_ps(m, best, _CMP_GT_OQ);
        // Masks rather than blends: the compiler turns a blend on a comparison into branches.
        const __m256 step = _mm256_castsi256_ps(_mm256_set1_epi32(s * 8));
        best = _mm256_or_ps(_mm256_and_ps(gt, m), _mm256_andnot_ps(gt, best));
        at = _mm256_or_ps(_mm256_and_ps(gt, step), _mm256_andnot_ps(gt, at));
    }
    alignas(32) float b[8];
    alignas(32) int32_t a[8];
    _mm256_store_ps(b, best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), _mm256_castps_si256(at));
    int lane = 7;
    for (int j = 6; j >= 0; --j)
        if (b[j] > b[lane])
            lane = j;
    *index = a[lane] + lane;
    *peak = b[lane];
}

const VecDetail::VecKernelSet kVecAvx{DotAvx, MultiplyAvx, FindPeakAvx};

} // namespace

namespace VecDetail {

const VecKernelSet& AvxKernels()
{
    return kVecAvx;
}

} // namespace VecDetail

} // namespace Kvapi
