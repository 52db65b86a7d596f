/*
 * Supplies the FFT kernel templates of dsp/fft_kernels.h with an SSE2 register type, on x86 builds
 * only. VSse2 keeps real and imaginary parts interleaved and provides the arithmetic, complex
 * products and shuffles; fft_kernel_sse2 instantiates the templated lookup with it.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#define SIGMD_FFTK_ISA isa_sse2
#include "dsp/fft_kernels.h"

namespace sigmd_detail {

namespace {

// Two complex values per register.
struct VSse2 {
    static constexpr int W = 2;
    using T = __m128;
    static inline T load(const float* p) { return _mm_loadu_ps(p); }
    static inline void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static inline T add(T a, T b) { return _mm_add_ps(a, b); }
    static inline T sub(T a, T b) { return _mm_sub_ps(a, b); }
    static inline T scale(T a, float c) { return _mm_mul_ps(a, _mm_set1_ps(c)); }
    // Rounds twice, after the product and after the sum, since SSE2 has no fused multiply-add.
    static inline T fmadd(T a, float c, T acc) { return _mm_add_ps(acc, _mm_mul_ps(a, _mm_set1_ps(c))); }
    static inline T swap(T a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
    // swap turns (re, im) into (im, re); flipping the sign of the even lanes then gives (-im, re),
    // the value times j. mul_mj flips the odd lanes instead.
    static inline T mul_j(T a) { return _mm_xor_ps(swap(a), _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN))); }
    static inline T mul_mj(T a) { return _mm_xor_ps(swap(a), _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0))); }
    // For a factor c + js, tre must hold (c, c) and tim (-s, s), which makes the sum (ac - bs, bc
    // + as). cmulc subtracts the same product and so multiplies by the conjugate. Both tables must
    // be 16-byte aligned, unlike the data read by load.
    static inline T cmul(T x, const float* tre, const float* tim)
    {
        return _mm_add_ps(_mm_mul_ps(x, _mm_load_ps(tre)), _mm_mul_ps(swap(x), _mm_load_ps(tim)));
    }
    static inline T cmulc(T x, const float* tre, const float* tim)
    {
        return _mm_sub_ps(_mm_mul_ps(x, _mm_load_ps(tre)), _mm_mul_ps(swap(x), _mm_load_ps(tim)));
    }
    // Takes two adjacent groups of R values so that x[k] holds element k of both. R must be even,
    // as each pass handles k and k + 1.
    template <int R>
    static inline void load_groups(const float* p, T* x)
    {
        SIGMD_UNROLL
        for (int k = 0; k < R; k += 2) {
            T a = load(p + 2 * k), b = load(p + 2 * R + 2 * k);
            x[k] = _mm_movelh_ps(a, b);
            x[k + 1] = _mm_movehl_ps(b, a);
        }
    }
    template <int R>
    static inline void store_groups(float* p, const T* x)
    {
        SIGMD_UNROLL
        for (int k = 0; k < R; k += 2) {
            store(p + 2 * k, _mm_movelh_ps(x[k], x[k + 1]));
            store(p + 2 * R + 2 * k, _mm_movehl_ps(x[k + 1], x[k]));
        }
    }
    // Each complex value moves as one double.
    static inline void transpose(T* v)
    {
        const __m128d a = _mm_castps_pd(v[0]), b = _mm_castps_pd(v[1]);
        v[0] = _mm_castpd_ps(_mm_unpacklo_pd(a, b));
        v[1] = _mm_castpd_ps(_mm_unpackhi_pd(a, b));
    }
    static inline T column(const float* const* p, int e)
    {
        const __m128d lo = _mm_load_sd(reinterpret_cast<const double*>(p[0] + 2 * e));
        return _mm_castpd_ps(_mm_loadh_pd(lo, reinterpret_cast<const double*>(p[1] + 2 * e)));
    }
    static inline void columns2(const float* const* p, int e, T& a, T& b)
    {
        const __m128d x = _mm_castps_pd(load(p[0] + 2 * e)), y = _mm_castps_pd(load(p[1] + 2 * e));
        a = _mm_castpd_ps(_mm_unpacklo_pd(x, y));
        b = _mm_castpd_ps(_mm_unpackhi_pd(x, y));
    }
};

}  // namespace

fft_kernel fft_kernel_sse2(FftRole role, int radix, int column)
{
    return fftk::lookup<VSse2, fftk::VPlain>(role, radix, column);
}

}  // namespace sigmd_detail

#endif
