// The BCH remainder by carry-less multiplication: 128 bits per step, each step
// folding the top half of a 256-bit state back with x^256 and x^320 modulo the
// generator, so that the dependency chain is one multiplication and two XORs.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "fec/fec_internal.h"

namespace sigmd_fec {

namespace {

// 16 bytes, first byte most significant: bit j the coefficient of x^j.
inline __m128i load_block(const uint8_t* p)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

}  // namespace

void bch_fold_clmul(const uint64_t* k, const uint8_t* bytes, size_t count, uint64_t* s)
{
    const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
    const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 2));
    const __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4));
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    // A short first block is padded with leading zeros, which leave the value alone.
    const size_t head = count % 16;
    if (head) {
        alignas(16) uint8_t first[16] = {};
        for (size_t i = 0; i < head; ++i)
            first[16 - head + i] = bytes[i];
        lo = load_block(first);
    }
    for (size_t at = head; at < count; at += 16) {
        // s x^128 + v: the state's words 2 and 3 (x^128 and x^192) become
        // s2 x^256 + s3 x^320, three words each.
        const __m128i p0 = _mm_xor_si128(_mm_clmulepi64_si128(hi, k0, 0x00), _mm_clmulepi64_si128(hi, k0, 0x11));
        const __m128i p1 = _mm_xor_si128(_mm_clmulepi64_si128(hi, k1, 0x00), _mm_clmulepi64_si128(hi, k1, 0x11));
        const __m128i p2 = _mm_xor_si128(_mm_clmulepi64_si128(hi, k2, 0x00), _mm_clmulepi64_si128(hi, k2, 0x11));
        hi = _mm_xor_si128(_mm_xor_si128(lo, p2), _mm_srli_si128(p1, 8));
        lo = _mm_xor_si128(_mm_xor_si128(load_block(bytes + at), p0), _mm_slli_si128(p1, 8));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 2), hi);
}

}  // namespace sigmd_fec

#endif
