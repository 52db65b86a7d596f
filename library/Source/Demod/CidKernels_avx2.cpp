/*
 * Computes the kernels eight floats at a time and hands them out as one table; a build without
 * __AVX2__ returns the portable table under the same name. Each kernel runs whole vectors first,
 * then handles the n mod 8 rest by scalar code, NaN padding or masked loads. Caller memory is read
 * and written with unaligned access, so it needs no special alignment. The sums keep the portable
 * grouping, because floating-point addition is not associative and another order could change the
 * last bits.
 */
#include "Demod/CidKernels.h"

#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace Kvapi {

#if defined(__AVX2__)
namespace {

void CidWindowAvx2(const float* window, const float* code, float* out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(window + i), _mm256_loadu_ps(code + i)));
    // One multiplication per value and no sum, so the scalar rest rounds just as the vectors do.
    for (; i < n; ++i)
        out[i] = window[i] * code[i];
}

void CidPeakAvx2(const float* spectrum, int n, float* magnitude, int32_t* bin)
{
    float best = -1.0f;
    int32_t at = 0;
    int k = 0;
    if (n > 0) {
        // Each lane keeps its own best and the bin it came from: lane 0 sees bins 0, 8, 16 and so
        // on. The strict comparison below keeps the earliest bin within a lane.
        __m256 bestV = _mm256_set1_ps(-1.0f);
        __m256i atV = _mm256_setzero_si256();
        __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i eight = _mm256_set1_epi32(8);
        // Each 8 values: re0 im0 .. re3 im3 | re4 im4 .. re7 im7.
        for (; k + 8 <= n; k += 8) {
            const __m256 a = _mm256_loadu_ps(spectrum + 2 * k);
            const __m256 b = _mm256_loadu_ps(spectrum + 2 * k + 8);
            const __m256 a2 = _mm256_mul_ps(a, a);
            const __m256 b2 = _mm256_mul_ps(b, b);
            // hadd pairs: lanes (a0 a1 b0 b1 | a2 a3 b2 b3) in bins 0 1 4 5 | 2 3 6 7.
            const __m256 h = _mm256_hadd_ps(a2, b2);
            // hadd works within 128-bit halves, so the bins must be put back in order 0 to 7 to
            // line up with idx.
            const __m256 p = _mm256_permutevar8x32_ps(h, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
            const __m256 gt = _mm256_cmp_ps(p, bestV, _CMP_GT_OQ);
            bestV = _mm256_blendv_ps(bestV, p, gt);
            // The casts only reinterpret bits, so the integer bin numbers pass through the float
            // blend unchanged.
            atV = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(atV), _mm256_castsi256_ps(idx), gt));
            idx = _mm256_add_epi32(idx, eight);
        }
        // With n = 10 the loop ends at k = 8 and idx already holds 8 to 15; pad takes 4 real
        // floats and 12 NaN. Loading straight from spectrum would read past its end.
        if (k < n) {
            // The last bins padded with NaN, which never compares greater.
            alignas(32) float pad[16];
            for (int j = 0; j < 16; ++j)
                pad[j] = 2 * k + j < 2 * n ? spectrum[2 * k + j] : std::nanf("");
            const __m256 a = _mm256_load_ps(pad);
            const __m256 b = _mm256_load_ps(pad + 8);
            const __m256 h = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
            const __m256 p = _mm256_permutevar8x32_ps(h, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
            const __m256 gt = _mm256_cmp_ps(p, bestV, _CMP_GT_OQ);
            bestV = _mm256_blendv_ps(bestV, p, gt);
            atV = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(atV), _mm256_castsi256_ps(idx), gt));
        }
        alignas(32) float bv[8];
        alignas(32) int32_t bi[8];
        _mm256_store_ps(bv, bestV);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bi), atV);
        // Lanes are not visited in bin order, so ties need the bin test. With equal peaks at bins
        // 3 and 8, lane 0 offers bin 8 first, then lane 3 replaces it with bin 3, as the portable
        // form would give.
        for (int l = 0; l < 8; ++l)
            if (bv[l] > best || (bv[l] == best && bi[l] < at)) {
                best = bv[l];
                at = bi[l];
            }
    }
    *magnitude = n > 0 ? std::sqrt(best) : 0.0f;
    *bin = at;
}

void CidLanesAvx2(const float* a, const float* b, int n, float lanes[8])
{
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        acc[0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc[0]);
        acc[1] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc[1]);
        acc[2] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc[2]);
        acc[3] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc[3]);
    }
    // At most three whole groups are left, and i is a multiple of 32 here, so counting g from 0
    // matches (i / 8) % 4. With n = 60 the groups at 32, 40 and 48 go to sums 0, 1 and 2.
    for (int g = 0; i + 8 <= n; i += 8, ++g)
        acc[g] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc[g]);
    // With n - i = 3 the mask passes lanes 0 to 2. A masked load does not touch memory behind the
    // other lanes, so the arrays may end right at n.
    if (i < n) {
        // Masked-off lanes load as 0: the same sums as padding with zeros.
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        // For n = 60 the last 4 values start at 56, which is group 7 and so sum 3.
        const int g = (i / 8) % 4;
        acc[g] = _mm256_fmadd_ps(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask), acc[g]);
    }
    // The join order is part of the result: adding the four sums one after another could round
    // differently.
    _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
}

void CidLanesPairAvx2(const float* a, const float* b, const float* c, int n, float lanesB[8], float lanesC[8])
{
    // The lane kernel's groups and order for both, a loaded once.
    __m256 accB[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 accC[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i = 0;
    for (; i + 32 <= n; i += 32)
        for (int g = 0; g < 4; ++g) {
            // Shared by both products; accB and accC never mix, so each result equals a separate
            // call of the lane kernel.
            const __m256 x = _mm256_loadu_ps(a + i + 8 * g);
            accB[g] = _mm256_fmadd_ps(x, _mm256_loadu_ps(b + i + 8 * g), accB[g]);
            accC[g] = _mm256_fmadd_ps(x, _mm256_loadu_ps(c + i + 8 * g), accC[g]);
        }
    for (int g = 0; i + 8 <= n; i += 8, ++g) {
        const __m256 x = _mm256_loadu_ps(a + i);
        accB[g] = _mm256_fmadd_ps(x, _mm256_loadu_ps(b + i), accB[g]);
        accC[g] = _mm256_fmadd_ps(x, _mm256_loadu_ps(c + i), accC[g]);
    }
    if (i < n) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const int g = (i / 8) % 4;
        const __m256 x = _mm256_maskload_ps(a + i, mask);
        accB[g] = _mm256_fmadd_ps(x, _mm256_maskload_ps(b + i, mask), accB[g]);
        accC[g] = _mm256_fmadd_ps(x, _mm256_maskload_ps(c + i, mask), accC[g]);
    }
    _mm256_storeu_ps(lanesB, _mm256_add_ps(_mm256_add_ps(accB[0], accB[1]), _mm256_add_ps(accB[2], accB[3])));
    _mm256_storeu_ps(lanesC, _mm256_add_ps(_mm256_add_ps(accC[0], accC[1]), _mm256_add_ps(accC[2], accC[3])));
}

} // namespace

// The table does not check the processor; CidBestKernels asks for it only after the CPU query
// reports AVX2.
CidKernels CidAvx2Kernels()
{
    return {&CidWindowAvx2, &CidPeakAvx2, &CidLanesAvx2, &CidLanesPairAvx2};
}
#else
CidKernels CidAvx2Kernels()
{
    return CidPortableKernels();
}
#endif

} // namespace Kvapi
