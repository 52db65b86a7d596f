/*
 * Gives the layered decoder its 32-lane AVX2 byte arithmetic and registers the resulting kernels
 * in a kernel_set. Ops is defined before dvbs2fec_simd.h is included so that the shared code there
 * can name it. Hard decisions for 360 lanes are read as 12 aligned vectors, whose last 24 lanes
 * are padding.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

struct Ops {
    using V = __m256i;
    static constexpr int W = 32;
    static constexpr int Ways = 2;

    static V load(const int8_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
    static V loadu(const int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void store(int8_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
    static V zero() { return _mm256_setzero_si256(); }
    static V splat(int8_t v) { return _mm256_set1_epi8(v); }
    static V subs(V a, V b) { return _mm256_subs_epi8(a, b); }
    static V adds(V a, V b) { return _mm256_adds_epi8(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V min_u(V a, V b) { return _mm256_min_epu8(a, b); }
    // -128 becomes the byte 0x80, which is 128 only when read unsigned, hence the unsigned
    // minimum.
    static V magnitude(V v) { return _mm256_abs_epi8(v); }
    static V box(V a, V b)
    {
        const V table = _mm256_setr_epi8(2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        // One operand is at most 31 and the other at most 128: a - b fits a byte.
        const V d = _mm256_abs_epi8(_mm256_sub_epi8(a, b));
        // The index is capped because the shuffle uses only its low four bits here: d = 16 would
        // read entry 0 and subtract 2.
        const V c = _mm256_shuffle_epi8(table, _mm256_min_epu8(d, _mm256_set1_epi8(15)));
        // 7 and 9 give 7 - 1 = 6; saturation keeps two zeros at 0.
        return _mm256_subs_epu8(_mm256_min_epu8(a, b), c);
    }
    // psignb zeroes where s is 0: an odd low bit keeps s away from 0, sign intact
    static V with_sign(V mag, V s) { return _mm256_sign_epi8(mag, _mm256_or_si256(s, _mm256_set1_epi8(1))); }
    static void sign_mask(uint8_t* out, const int8_t* slot)
    {
        const V reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        for (int b = 0; b < 12; ++b) {
            const uint32_t bits =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(load(slot + 32 * b), reverse)));
            // The last vector contributes only lanes 352..359; a four-byte copy would overrun the
            // 45 output bytes.
            if (b < 11)
                std::memcpy(out + 4 * b, &bits, 4);
            else
                out[44] = static_cast<uint8_t>(bits);
        }
    }
};

}  // namespace

#include "fec/dvbs2fec_simd.h"

namespace sigmd_ldpc {

void kernels_avx2(kernel_set* k)
{
    fill_common(k, "avx2");
}

}  // namespace sigmd_ldpc

#endif
