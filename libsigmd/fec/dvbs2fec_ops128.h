// The 128-bit operations the SSE2 and SSSE3 operation sets share; each of those
// files includes this after its own intrinsics header and adds the rest.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace {

struct Ops128 {
    using V = __m128i;
    static constexpr int W = 16;
    static constexpr int Ways = 2;

    static V load(const int8_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
    static V loadu(const int8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void store(int8_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
    static V zero() { return _mm_setzero_si128(); }
    static V splat(int8_t v) { return _mm_set1_epi8(v); }
    static V subs(V a, V b) { return _mm_subs_epi8(a, b); }
    static V adds(V a, V b) { return _mm_adds_epi8(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    static V min_u(V a, V b) { return _mm_min_epu8(a, b); }
};

}  // namespace
