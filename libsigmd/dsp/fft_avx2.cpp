/*
 * Supplies the x86 kernels that work on four complex values at once. VAvx2 gives the shared radix
 * templates their arithmetic and lane shuffles, and fft_kernel_avx2 hands out the finished
 * instantiations by role, radix and sign. In a kernel, data is loaded into registers (transposed
 * where one DFT's points lie side by side), run through the butterfly and twiddle products, and
 * stored back. Nothing here keeps state, and on other processors the file compiles to nothing.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define SIGMD_FFTK_ISA isa_avx2
#include "dsp/fft_kernels.h"

namespace sigmd_detail {

namespace {

// Four complex values per register, with FMA.
struct VAvx2 {
    // The DIT and DIF loops step j by this width, so their M must be a multiple of 4. An expanded
    // twiddle then takes 16 floats, a packed one 8.
    static constexpr int W = 4;
    using T = __m256;
    static inline T load(const float* p) { return _mm256_loadu_ps(p); }
    static inline void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    // The intrinsic takes the high half's address first, hence the swapped arguments.
    static inline T load_halves(const float* lo, const float* hi) { return _mm256_loadu2_m128(hi, lo); }
    static inline void store_halves(float* lo, float* hi, T v) { _mm256_storeu2_m128(hi, lo, v); }
    static inline T add(T a, T b) { return _mm256_add_ps(a, b); }
    static inline T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static inline T scale(T a, float c) { return _mm256_mul_ps(a, _mm256_set1_ps(c)); }
    static inline T fmadd(T a, float c, T acc) { return _mm256_fmadd_ps(a, _mm256_set1_ps(c), acc); }
    static inline T swap(T a) { return _mm256_permute_ps(a, 0xB1); }
    static inline T mul_j(T a)
    {
        // _mm256_set_epi32 lists lanes from the highest down, so the sign bit lands on the real
        // lanes: (3, 4) swaps to (4, 3) and becomes (-4, 3).
        const __m256 sign = _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
        return _mm256_xor_ps(swap(a), sign);
    }
    static inline T mul_mj(T a)
    {
        const __m256 sign = _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
        return _mm256_xor_ps(swap(a), sign);
    }
    static inline T cmul(T x, const float* tre, const float* tim)
    {
        // tim already holds -im, im, so one fused add serves both parts: (1, 2) times (3, 4) gives
        // 3 - 8 = -5 and 6 + 4 = 10. These loads are aligned, so twiddles must sit on 32-byte
        // boundaries, unlike the sample data.
        return _mm256_fmadd_ps(x, _mm256_load_ps(tre), _mm256_mul_ps(swap(x), _mm256_load_ps(tim)));
    }
    static inline T cmulc(T x, const float* tre, const float* tim)
    {
        return _mm256_fmsub_ps(x, _mm256_load_ps(tre), _mm256_mul_ps(swap(x), _mm256_load_ps(tim)));
    }
    // The same products from four packed complex twiddles (re, im pairs).
    static inline T cmul_packed(T x, const float* w)
    {
        const T v = _mm256_load_ps(w);
        // Packed twiddles carry no negated im; fmaddsub subtracts in the real lanes and adds in
        // the imaginary ones instead.
        return _mm256_fmaddsub_ps(x, _mm256_moveldup_ps(v), _mm256_mul_ps(swap(x), _mm256_movehdup_ps(v)));
    }
    static inline T cmulc_packed(T x, const float* w)
    {
        const T v = _mm256_load_ps(w);
        return _mm256_fmsubadd_ps(x, _mm256_moveldup_ps(v), _mm256_mul_ps(swap(x), _mm256_movehdup_ps(v)));
    }
    // 4 x 4 transpose of complex values (each complex moved as one double).
    static inline void transpose(T* v)
    {
        __m256d a = _mm256_castps_pd(v[0]), b = _mm256_castps_pd(v[1]);
        __m256d c = _mm256_castps_pd(v[2]), d = _mm256_castps_pd(v[3]);
        __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
        __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
        // 0x20 joins the low halves, giving columns 0 and 1; 0x31 joins the high halves, giving
        // columns 2 and 3.
        v[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
        v[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
        v[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
        v[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
    }
    // Pairs: lanes come out in group order 0, 2, 1, 3, and the same call undoes it.
    static inline void pair_swap(T& x0, T& x1)
    {
        __m256d a = _mm256_castps_pd(x0), b = _mm256_castps_pd(x1);
        x0 = _mm256_castpd_ps(_mm256_unpacklo_pd(a, b));
        x1 = _mm256_castpd_ps(_mm256_unpackhi_pd(a, b));
    }
    template <int R>
    static inline void load_groups(const float* p, T* x)
    {
        // Afterwards x[k] holds point k of four groups. The other branch works in 4 x 4 tiles, so
        // R must be a multiple of 4; radix 8 takes two tiles.
        if constexpr (R == 2) {
            x[0] = load(p);
            x[1] = load(p + 8);
            pair_swap(x[0], x[1]);
        } else {
            SIGMD_UNROLL
            for (int pb = 0; pb < R; pb += 4) {
                SIGMD_UNROLL
                for (int l = 0; l < 4; ++l)
                    x[pb + l] = load(p + 2 * (l * R + pb));
                transpose(x + pb);
            }
        }
    }
    template <int R>
    static inline void store_groups(float* p, const T* xin)
    {
        // The transposes work in place, so they run on a copy and leave the caller's vectors
        // unchanged.
        T x[R];
        SIGMD_UNROLL
        for (int k = 0; k < R; ++k)
            x[k] = xin[k];
        if constexpr (R == 2) {
            pair_swap(x[0], x[1]);
            store(p, x[0]);
            store(p + 8, x[1]);
        } else {
            SIGMD_UNROLL
            for (int pb = 0; pb < R; pb += 4) {
                transpose(x + pb);
                SIGMD_UNROLL
                for (int l = 0; l < 4; ++l)
                    store(p + 2 * (l * R + pb), x[pb + l]);
            }
        }
    }
    // Each complex value moves as one double; lanes 0 and 2 load together, as do 1 and 3.
    static inline T column(const float* const* p, int e)
    {
        // Reads exactly one complex value per row, so it can take the last column of a run, where
        // columns2 would read past it.
        auto at = [&](int l) { return reinterpret_cast<const double*>(p[l] + 2 * e); };
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(at(0)), at(1));
        const __m128d hi = _mm_loadh_pd(_mm_load_sd(at(2)), at(3));
        return _mm256_castpd_ps(_mm256_set_m128d(hi, lo));
    }
    static inline void columns2(const float* const* p, int e, T& a, T& b)
    {
        const __m256d x = _mm256_castps_pd(load_halves(p[0] + 2 * e, p[2] + 2 * e));
        const __m256d y = _mm256_castps_pd(load_halves(p[1] + 2 * e, p[3] + 2 * e));
        a = _mm256_castpd_ps(_mm256_unpacklo_pd(x, y));
        b = _mm256_castpd_ps(_mm256_unpackhi_pd(x, y));
    }
};

}  // namespace

// Does no processor check: the kernels returned may run only where AVX2 and FMA exist. VPlain
// handles what four lanes leave over, such as 2 of 6 first-stage groups. Null comes back, for
// example, for FFT_PERMUTE with radix 2, whose runs of 2 don't fill a vector.
fft_kernel fft_kernel_avx2(FftRole role, int radix, int column)
{
    return fftk::lookup<VAvx2, fftk::VPlain>(role, radix, column);
}

}  // namespace sigmd_detail

#endif
