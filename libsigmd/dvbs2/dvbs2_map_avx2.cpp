/*
 * Maps symbols to complex points in groups of eight for 3, 4 or 5 bits a symbol. Each group takes
 * one byte of bits from every interleaver column, joins them with the scrambling values into eight
 * table indexes and gathers the points. The count returned is a multiple of eight, so up to seven
 * last symbols stay with the caller.
 */
#include <immintrin.h>

#include <cstring>

#include "dvbs2/dvbs2_mod_internal.h"

template <int B>
int dvbs2_map_groups_avx2(sigmd_cf32* out, int count, const uint8_t* const* columns, const int* shift,
                          const sigmd_cf32* table, const uint8_t* scrambling, const uint64_t* spread)
{
    const auto* base = reinterpret_cast<const long long*>(table);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t labels = 0;
        for (int c = 0; c < B; ++c) {
            const uint8_t* q = columns[c] + (i >> 3);
            // Reading two bytes lets eight bits start at a shift of 0 to 7, so q[1] must be
            // readable even at shift 0.
            const auto bits = static_cast<uint8_t>(((q[0] << 8 | q[1]) << shift[c]) >> 8);
            labels |= spread[bits] << (B - 1 - c);
        }
        uint64_t scr;
        std::memcpy(&scr, scrambling + i, sizeof scr);
        // scrambling values are below 4, so each byte's index stays in its byte
        const uint64_t bytes = scr << B | labels;
        // With B = 3, scrambling 2 and label 5 the index is 21.
        const __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&bytes)));
        const __m256i lo = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(index), 8);
        const __m256i hi = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(index, 1), 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), hi);
    }
    return i;
}

template int dvbs2_map_groups_avx2<3>(sigmd_cf32*, int, const uint8_t* const*, const int*, const sigmd_cf32*,
                                      const uint8_t*, const uint64_t*);
template int dvbs2_map_groups_avx2<4>(sigmd_cf32*, int, const uint8_t* const*, const int*, const sigmd_cf32*,
                                      const uint8_t*, const uint64_t*);
template int dvbs2_map_groups_avx2<5>(sigmd_cf32*, int, const uint8_t* const*, const int*, const sigmd_cf32*,
                                      const uint8_t*, const uint64_t*);
