/*
 * Builds the layered decoder's kernels on baseline SSE2 and registers them in a kernel_set. Ops
 * takes its basic operations from Ops128 and composes magnitude, correction and sign transfer from
 * compares and masks. Hard decisions pass through a bit-reversal table, since SSE2 has no byte
 * shuffle.
 */
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include <cstdint>

#include "fec/dvbs2fec_ops128.h"

namespace {

// Bit reversal of a byte: movemask puts lane 0 in bit 0, hard decisions want it first.
constexpr uint8_t reversed(unsigned v)
{
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((v >> i) & 1u) << (7 - i);
    return static_cast<uint8_t>(r);
}

struct ReverseTable {
    uint8_t t[256];
    constexpr ReverseTable() : t()
    {
        for (unsigned v = 0; v < 256; ++v)
            t[v] = reversed(v);
    }
};
constexpr ReverseTable kReverse;

struct Ops : Ops128 {
    static V magnitude(V v)
    {
        // neg is -1 or 0 per lane, so xor and subtract negate only negative lanes: -5 becomes 4,
        // then 5.
        const V neg = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
        return _mm_sub_epi8(_mm_xor_si128(v, neg), neg);
    }
    // c(d): 2 for d = 0, 1 for d < 5, from two compares.
    static V box(V a, V b)
    {
        const V d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        const V one = _mm_set1_epi8(1);
        const V is0 = _mm_and_si128(_mm_cmpeq_epi8(d, _mm_setzero_si128()), one);
        // SSE2 lacks an unsigned byte compare, so min(d, 4) == d tests d <= 4; at d = 0 both masks
        // add up to 2.
        const V below5 = _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d), one);
        return _mm_subs_epu8(_mm_min_epu8(a, b), _mm_add_epi8(is0, below5));
    }
    static V with_sign(V mag, V s)
    {
        const V neg = _mm_cmpgt_epi8(_mm_setzero_si128(), s);
        return _mm_sub_epi8(_mm_xor_si128(mag, neg), neg);
    }
    static void sign_mask(uint8_t* out, const int8_t* slot)
    {
        for (int b = 0; b < 23; ++b) {
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(load(slot + 16 * b)));
            out[2 * b] = kReverse.t[bits & 0xFF];
            // Block 22 covers lanes 352..367, of which only the first eight belong to the 360 bits
            // and fill byte 44.
            if (b < 22)
                out[2 * b + 1] = kReverse.t[bits >> 8];
        }
    }
};

}  // namespace

#include "fec/dvbs2fec_simd.h"

namespace sigmd_ldpc {

void kernels_sse2(kernel_set* k)
{
    fill_common(k, "sse2");
}

}  // namespace sigmd_ldpc

#endif
