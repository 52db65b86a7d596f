// Vector building blocks of the SIMD kernels, for 128-bit registers (SSSE3, SSE4.1) and,
// in sources built with AVX2, for 256-bit registers whose two 128-bit halves each work on
// their own block: a kernel body written once over the register type T runs one block per
// step on SSSE3 and two on AVX2.
//
// Loads and stores move exactly the bytes of their block (10 bytes for eight packed
// symbols, 8 for eight bytes, 16 for eight words), so no block reaches past its line.
//
// Only sources built for SSSE3 or more include this file; everything in it has internal
// linkage, so that a copy built for one instruction set never serves another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace Kvapi::PixelConversions::Simd {
namespace {

using V1 = __m128i;

// Broadcast a 128-bit constant to every half of T.
template <class T> T Bc(V1 c);
template <> inline V1 Bc<V1>(V1 c) { return c; }

// Loads and stores; lane h (of 1 or 2) works at p + h * stride.
template <class T> T Load10(const uint8_t* p, ptrdiff_t stride);
template <class T> T Load8(const uint8_t* p, ptrdiff_t stride);
template <class T> T Load16(const uint8_t* p, ptrdiff_t stride);
template <class T> T Load15(const uint8_t* p, ptrdiff_t stride);

inline V1 Load10_1(const uint8_t* p)
{
    uint16_t w;
    std::memcpy(&w, p + 8, 2);
    return _mm_insert_epi16(_mm_loadl_epi64(reinterpret_cast<const V1*>(p)), w, 4);
}
// Bytes 0-7 and 7-14 of a 15-byte block: four V210 words' worth of packed symbols.
inline V1 Load15_1(const uint8_t* p)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const V1*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const V1*>(p + 7)));
}
inline void Store10_1(uint8_t* p, V1 v)
{
    _mm_storel_epi64(reinterpret_cast<V1*>(p), v);
    const uint16_t w = uint16_t(_mm_extract_epi16(v, 4));
    std::memcpy(p + 8, &w, 2);
}

template <> inline V1 Load10<V1>(const uint8_t* p, ptrdiff_t) { return Load10_1(p); }
template <> inline V1 Load8<V1>(const uint8_t* p, ptrdiff_t) { return _mm_loadl_epi64(reinterpret_cast<const V1*>(p)); }
template <> inline V1 Load16<V1>(const uint8_t* p, ptrdiff_t) { return _mm_loadu_si128(reinterpret_cast<const V1*>(p)); }
template <> inline V1 Load15<V1>(const uint8_t* p, ptrdiff_t) { return Load15_1(p); }

inline void Store10(uint8_t* p, ptrdiff_t, V1 v) { Store10_1(p, v); }
inline void Store8(uint8_t* p, ptrdiff_t, V1 v) { _mm_storel_epi64(reinterpret_cast<V1*>(p), v); }
inline void Store16(uint8_t* p, ptrdiff_t, V1 v) { _mm_storeu_si128(reinterpret_cast<V1*>(p), v); }

inline V1 Shuf(V1 v, V1 m) { return _mm_shuffle_epi8(v, m); }
inline V1 And(V1 a, V1 b) { return _mm_and_si128(a, b); }
inline V1 Or(V1 a, V1 b) { return _mm_or_si128(a, b); }
inline V1 Add16(V1 a, V1 b) { return _mm_add_epi16(a, b); }
inline V1 Mullo16(V1 a, V1 b) { return _mm_mullo_epi16(a, b); }
inline V1 Mulhi16(V1 a, V1 b) { return _mm_mulhi_epi16(a, b); }
inline V1 Mulhu16(V1 a, V1 b) { return _mm_mulhi_epu16(a, b); }
template <int N> V1 Srli16(V1 a) { return _mm_srli_epi16(a, N); }
template <int N> V1 Srai16(V1 a) { return _mm_srai_epi16(a, N); }
template <int N> V1 Slli16(V1 a) { return _mm_slli_epi16(a, N); }
template <int N> V1 Srli32(V1 a) { return _mm_srli_epi32(a, N); }
inline V1 Packs32(V1 a, V1 b) { return _mm_packs_epi32(a, b); }
inline V1 Packus16(V1 a, V1 b) { return _mm_packus_epi16(a, b); }
inline V1 Unlo16(V1 a, V1 b) { return _mm_unpacklo_epi16(a, b); }
inline V1 Unhi16(V1 a, V1 b) { return _mm_unpackhi_epi16(a, b); }
inline V1 Unlo8(V1 a, V1 b) { return _mm_unpacklo_epi8(a, b); }
inline V1 Hadd16(V1 a, V1 b) { return _mm_hadd_epi16(a, b); }
inline V1 Max16(V1 a, V1 b) { return _mm_max_epi16(a, b); }
inline V1 Min16(V1 a, V1 b) { return _mm_min_epi16(a, b); }
inline V1 Zero(V1) { return _mm_setzero_si128(); }
inline V1 Unlo64(V1 a, V1 b) { return _mm_unpacklo_epi64(a, b); }
inline V1 AndNot(V1 a, V1 b) { return _mm_andnot_si128(a, b); }
inline V1 Madd16(V1 a, V1 b) { return _mm_madd_epi16(a, b); }
template <int N> V1 Slli32(V1 a) { return _mm_slli_epi32(a, N); }
template <int N> V1 Srli64(V1 a) { return _mm_srli_epi64(a, N); }
template <int N> V1 Slli64(V1 a) { return _mm_slli_epi64(a, N); }
inline V1 Srli128Bytes8(V1 a) { return _mm_srli_si128(a, 8); }
inline V1 Unhi64(V1 a, V1 b) { return _mm_unpackhi_epi64(a, b); }

#ifdef __AVX2__
using V2 = __m256i;

template <> inline V2 Bc<V2>(V1 c) { return _mm256_broadcastsi128_si256(c); }
inline V2 Join(V1 lo, V1 hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }
template <> inline V2 Load10<V2>(const uint8_t* p, ptrdiff_t s) { return Join(Load10_1(p), Load10_1(p + s)); }
template <> inline V2 Load8<V2>(const uint8_t* p, ptrdiff_t s)
{
    return Join(_mm_loadl_epi64(reinterpret_cast<const V1*>(p)), _mm_loadl_epi64(reinterpret_cast<const V1*>(p + s)));
}
template <> inline V2 Load16<V2>(const uint8_t* p, ptrdiff_t s)
{
    return Join(_mm_loadu_si128(reinterpret_cast<const V1*>(p)), _mm_loadu_si128(reinterpret_cast<const V1*>(p + s)));
}
template <> inline V2 Load15<V2>(const uint8_t* p, ptrdiff_t s) { return Join(Load15_1(p), Load15_1(p + s)); }

inline void Store10(uint8_t* p, ptrdiff_t s, V2 v)
{
    Store10_1(p, _mm256_castsi256_si128(v));
    Store10_1(p + s, _mm256_extracti128_si256(v, 1));
}
inline void Store8(uint8_t* p, ptrdiff_t s, V2 v)
{
    _mm_storel_epi64(reinterpret_cast<V1*>(p), _mm256_castsi256_si128(v));
    _mm_storel_epi64(reinterpret_cast<V1*>(p + s), _mm256_extracti128_si256(v, 1));
}
inline void Store16(uint8_t* p, ptrdiff_t s, V2 v)
{
    if (s == 16) {
        _mm256_storeu_si256(reinterpret_cast<V2*>(p), v);
        return;
    }
    _mm_storeu_si128(reinterpret_cast<V1*>(p), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<V1*>(p + s), _mm256_extracti128_si256(v, 1));
}

inline V2 Shuf(V2 v, V2 m) { return _mm256_shuffle_epi8(v, m); }
inline V2 And(V2 a, V2 b) { return _mm256_and_si256(a, b); }
inline V2 Or(V2 a, V2 b) { return _mm256_or_si256(a, b); }
inline V2 Add16(V2 a, V2 b) { return _mm256_add_epi16(a, b); }
inline V2 Mullo16(V2 a, V2 b) { return _mm256_mullo_epi16(a, b); }
inline V2 Mulhi16(V2 a, V2 b) { return _mm256_mulhi_epi16(a, b); }
inline V2 Mulhu16(V2 a, V2 b) { return _mm256_mulhi_epu16(a, b); }
template <int N> V2 Srli16(V2 a) { return _mm256_srli_epi16(a, N); }
template <int N> V2 Srai16(V2 a) { return _mm256_srai_epi16(a, N); }
template <int N> V2 Slli16(V2 a) { return _mm256_slli_epi16(a, N); }
template <int N> V2 Srli32(V2 a) { return _mm256_srli_epi32(a, N); }
inline V2 Packs32(V2 a, V2 b) { return _mm256_packs_epi32(a, b); }
inline V2 Packus16(V2 a, V2 b) { return _mm256_packus_epi16(a, b); }
inline V2 Unlo16(V2 a, V2 b) { return _mm256_unpacklo_epi16(a, b); }
inline V2 Unhi16(V2 a, V2 b) { return _mm256_unpackhi_epi16(a, b); }
inline V2 Unlo8(V2 a, V2 b) { return _mm256_unpacklo_epi8(a, b); }
inline V2 Hadd16(V2 a, V2 b) { return _mm256_hadd_epi16(a, b); }
inline V2 Max16(V2 a, V2 b) { return _mm256_max_epi16(a, b); }
inline V2 Min16(V2 a, V2 b) { return _mm256_min_epi16(a, b); }
inline V2 Zero(V2) { return _mm256_setzero_si256(); }
inline V2 Unlo64(V2 a, V2 b) { return _mm256_unpacklo_epi64(a, b); }
inline V2 AndNot(V2 a, V2 b) { return _mm256_andnot_si256(a, b); }
inline V2 Madd16(V2 a, V2 b) { return _mm256_madd_epi16(a, b); }
template <int N> V2 Slli32(V2 a) { return _mm256_slli_epi32(a, N); }
template <int N> V2 Srli64(V2 a) { return _mm256_srli_epi64(a, N); }
template <int N> V2 Slli64(V2 a) { return _mm256_slli_epi64(a, N); }
inline V2 Srli128Bytes8(V2 a) { return _mm256_srli_si256(a, 8); }
inline V2 Unhi64(V2 a, V2 b) { return _mm256_unpackhi_epi64(a, b); }
#endif

/// Halves per register: 1 for 128 bits, 2 for 256 bits.
template <class T> constexpr int kHalves = sizeof(T) / 16;

template <class T> T Set16(int16_t v) { return Bc<T>(_mm_set1_epi16(v)); }

// Eight packed 10-bit symbols (bytes 0-9 of each half) into eight 16-bit lanes: gather the
// byte pair of each symbol, mask it, move it to bits 6-15 with a multiply, shift down.
template <class T> T Unpack10(T v)
{
    const T shuf = Bc<T>(_mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9));
    const T mask = Bc<T>(_mm_setr_epi16(0x03FF, 0x0FFC, 0x3FF0, int16_t(0xFFC0), 0x03FF, 0x0FFC,
                                        0x3FF0, int16_t(0xFFC0)));
    const T mul = Bc<T>(_mm_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1));
    return Srli16<6>(Mullo16(And(Shuf(v, shuf), mask), mul));
}

// Eight 16-bit lanes of values below 1024 into 10 packed bytes (six zero bytes above).
template <class T> T Pack10(T v)
{
    const T mul = Bc<T>(_mm_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64));
    const T a = Bc<T>(_mm_setr_epi8(0, 1, 4, 5, -1, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1));
    const T b = Bc<T>(_mm_setr_epi8(-1, 2, 3, 6, 7, -1, 10, 11, 14, 15, -1, -1, -1, -1, -1, -1));
    v = Mullo16(v, mul);
    return Or(Shuf(v, a), Shuf(v, b));
}

// Eight samples of a plane at 8, 10 or 16 bits, as 10-bit lanes (16-bit: bits 0-9 only).
template <class T, int Bits> T LoadSamples(const uint8_t* p, ptrdiff_t stride)
{
    if constexpr (Bits == 10)
        return Unpack10(Load10<T>(p, stride));
    else if constexpr (Bits == 8)
        return Slli16<2>(Unlo8(Load8<T>(p, stride), Zero(T{})));
    else
        return And(Load16<T>(p, stride), Set16<T>(0x3FF));
}

// Eight 10-bit lanes stored as samples at 8 (two low bits dropped), 10 or 16 bits.
template <class T, int Bits> void StoreSamples(uint8_t* p, ptrdiff_t stride, T v)
{
    if constexpr (Bits == 10)
        Store10(p, stride, Pack10(v));
    else if constexpr (Bits == 8)
        Store8(p, stride, Packus16(Srli16<2>(v), v));
    else
        Store16(p, stride, v);
}

/// Bytes that eight samples of the width take.
constexpr ptrdiff_t Bytes8(int bits)
{
    return bits == 10 ? 10 : bits;
}

// Even lanes and odd lanes of two registers, each as eight lanes (a's first).
template <class T> T EvenLanes(T a, T b)
{
    const T lo = Set16<T>(-1);
    const T m = Srli32<16>(lo);  // 0x0000FFFF per 32 bits
    return Packs32(And(a, m), And(b, m));
}
template <class T> T OddLanes(T a, T b)
{
    return Packs32(Srli32<16>(a), Srli32<16>(b));
}

// Lane selection from one or two registers: sel[j] = 8 * register + lane, or -1 for 0.
struct LaneSel
{
    V1 m[2];
};

inline LaneSel MakeSel(const int8_t (&sel)[8])
{
    alignas(16) int8_t bytes[2][16];
    std::memset(bytes, -1, sizeof bytes);
    for (int j = 0; j < 8; ++j) {
        if (sel[j] < 0)
            continue;
        const int r = sel[j] / 8, lane = sel[j] % 8;
        bytes[r][2 * j] = int8_t(2 * lane);
        bytes[r][2 * j + 1] = int8_t(2 * lane + 1);
    }
    LaneSel s;
    for (int r = 0; r < 2; ++r)
        s.m[r] = _mm_load_si128(reinterpret_cast<const V1*>(bytes[r]));
    return s;
}

template <class T> T Pick1(T a, const LaneSel& s)
{
    return Shuf(a, Bc<T>(s.m[0]));
}
template <class T> T Pick2(T a, T b, const LaneSel& s)
{
    return Or(Shuf(a, Bc<T>(s.m[0])), Shuf(b, Bc<T>(s.m[1])));
}

} // namespace
} // namespace Kvapi::PixelConversions::Simd
