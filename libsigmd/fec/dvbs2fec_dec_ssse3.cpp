#if defined(__x86_64__) || defined(__i386__)

#include <tmmintrin.h>

#include <cstdint>

#include "fec/dvbs2fec_ops128.h"

namespace {

struct Ops : Ops128 {
    static V magnitude(V v) { return _mm_abs_epi8(v); }
    // c(d) looked up in a 16-entry byte table by min(d, 15).
    static V box(V a, V b)
    {
        const V table = _mm_setr_epi8(2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        const V d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        const V c = _mm_shuffle_epi8(table, _mm_min_epu8(d, _mm_set1_epi8(15)));
        return _mm_subs_epu8(_mm_min_epu8(a, b), c);
    }
    // psignb zeroes where s is 0: an odd low bit keeps s away from 0, sign intact
    static V with_sign(V mag, V s) { return _mm_sign_epi8(mag, _mm_or_si128(s, _mm_set1_epi8(1))); }
    static void sign_mask(uint8_t* out, const int8_t* slot)
    {
        const V reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        for (int b = 0; b < 23; ++b) {
            const unsigned bits =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_shuffle_epi8(load(slot + 16 * b), reverse)));
            out[2 * b] = static_cast<uint8_t>(bits);
            if (b < 22)
                out[2 * b + 1] = static_cast<uint8_t>(bits >> 8);
        }
    }
};

}  // namespace

#include "fec/dvbs2fec_simd.h"

namespace sigmd_ldpc {

void kernels_ssse3(kernel_set* k)
{
    fill_common(k, "ssse3");
    // Rows of these lengths (the normal-frame rates 1/2, 2/3, 3/5 and 3/4) are
    // kept in registers.
    k->check[7] = check_row<7>;
    k->check[10] = check_row<10>;
    k->check[11] = check_row<11>;
    k->check[14] = check_row<14>;
}

}  // namespace sigmd_ldpc

#endif
