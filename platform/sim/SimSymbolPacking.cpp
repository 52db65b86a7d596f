#include "sim/SimSymbolPacking.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define KV_SIM_SYM_SSE2 1
#if defined(__GNUC__)
#include <immintrin.h>
#define KV_SIM_SYM_AVX2 1
#endif
#endif

namespace KvSim {

namespace {
#if defined(KV_SIM_SYM_AVX2)
bool SimSymHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// 10-bit symbols, least significant bit first, from a byte boundary: sixteen at a time
// into twenty bytes while eight more follow (the stores reach six bytes beyond the twenty,
// which the next symbols write again). Returns the symbols packed.
__attribute__((target("avx2"))) size_t SimSymPack10Avx2(const uint16_t* s, size_t n, uint8_t*& out)
{
    const __m256i mask = _mm256_set1_epi16(0x3FF);
    const __m256i weights = _mm256_set1_epi32(int32_t(1 << 26 | 1));  // (1, 1 << 10) pairs
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i high = _mm256_set1_epi64x(0xFFFFF00000);
    // bytes 0-4 and 8-12 of each 128-bit lane to its bytes 0-9
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4,
                                            8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
    uint8_t* o = out;
    size_t i = 0;
    for (; i + 24 <= n; i += 16, o += 20) {
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), mask);
        const __m256i y = _mm256_madd_epi16(x, weights);
        const __m256i g = _mm256_or_si256(_mm256_and_si256(y, low), _mm256_and_si256(_mm256_srli_epi64(y, 12), high));
        const __m256i b = _mm256_shuffle_epi8(g, gather);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 10), _mm256_extracti128_si256(b, 1));
    }
    out = o;
    return i;
}
#endif

#if defined(KV_SIM_SYM_SSE2)
// Eight 10-bit symbols (least significant bit first) from each ten bytes, a group at a time:
// each symbol's two bytes into a 16-bit lane, shifted up to the lane's top and back down.
// Reads 16 bytes per group.
__attribute__((target("ssse3"))) void SimSymUnpack10Ssse3(const uint8_t* b, size_t groups, uint16_t* s)
{
    const __m128i pairs = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m128i up = _mm_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1);
    for (size_t g = 0; g < groups; ++g, b += 10, s += 8) {
        const __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), pairs);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_srli_epi16(_mm_mullo_epi16(x, up), 6));
    }
}

bool SimSymHasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

#if defined(KV_SIM_SYM_AVX2)
// The first of s[from..] whose low ten bits are 0x3FF, sixteen at a time while sixteen more
// follow: the match, or where the rest begins.
__attribute__((target("avx2"))) size_t SimSymFind3ffAvx2(const uint16_t* s, size_t i, size_t n)
{
    const __m256i mask = _mm256_set1_epi16(0x3FF);
    for (; i + 16 <= n; i += 16) {
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), mask);
        const unsigned hits = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(x, mask)));
        if (hits != 0)
            return i + size_t(std::countr_zero(hits)) / 2;
    }
    return i;
}

// The same sixteen symbols at a time, from the twenty bytes of two groups of eight (one per
// 128-bit lane). Reads 26 bytes per step.
__attribute__((target("avx2"))) void SimSymUnpack10Avx2(const uint8_t* b, size_t steps, uint16_t* s)
{
    const __m256i pairs = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, 0, 1, 1, 2, 2, 3, 3, 4,
                                           5, 6, 6, 7, 7, 8, 8, 9);
    const __m256i up = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    for (size_t g = 0; g < steps; ++g, b += 20, s += 16) {
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 10)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s),
                            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(x, pairs), up), 6));
    }
}
#endif

uint16_t SimSymGet16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void SimSymPut16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// Unpacked symbols in pieces of this many, on the stack.
constexpr size_t kSimSymPiece = 1024;

} // namespace

size_t SimSymbolBytes(uint32_t unit, size_t symbols)
{
    switch (unit) {
    case 0: return symbols;
    case 2: return 2 * symbols;
    default: return (10 * symbols + 7) / 8;
    }
}

size_t SimSymbolsIn(uint32_t unit, size_t bytes)
{
    switch (unit) {
    case 0: return bytes;
    case 2: return bytes / 2;
    default: return 8 * bytes / 10;
    }
}

void SimSymbolPacker::Put(const uint16_t* s, size_t n)
{
    switch (m_unit) {
    case 0:
        for (size_t i = 0; i < n; ++i)
            m_out[i] = uint8_t(s[i] >> 2);
        m_out += n;
        return;
    case 2: {
        size_t i = 0;
#if defined(KV_SIM_SYM_SSE2)
        const __m128i mask = _mm_set1_epi16(0x3FF);
        for (; i + 8 <= n; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(m_out + 2 * i),
                             _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), mask));
#endif
        for (; i < n; ++i)
            SimSymPut16(m_out + 2 * i, uint16_t(s[i] & 0x3FF));
        m_out += 2 * n;
        return;
    }
    default:
        break;
    }
    // Locals, so that the stores through out do not make the compiler reload the members.
    uint8_t* out = m_out;
    uint64_t acc = m_acc;
    int bits = m_bits;
    size_t i = 0;
    // Whole groups of four symbols (five bytes) while on a byte boundary.
    if (bits == 0) {
        if (m_unit == 1) {
            // Least significant bit first. While four more symbols follow, a group goes
            // as one 8-byte store (its last three bytes are written again by the next).
#if defined(KV_SIM_SYM_AVX2)
            if (SimSymHasAvx2())
                i = SimSymPack10Avx2(s, n, out);
#endif
#if defined(KV_SIM_SYM_SSE2)
            // Eight symbols at a time: pairs joined by a multiply-add, then two 40-bit
            // groups of one 64-bit lane each, stored 5 bytes apart.
            {
                const __m128i mask = _mm_set1_epi16(0x3FF);
                const __m128i weights = _mm_set_epi16(1 << 10, 1, 1 << 10, 1, 1 << 10, 1, 1 << 10, 1);
                const __m128i low = _mm_set1_epi64x(0xFFFFFFFF);
                const __m128i high = _mm_set1_epi64x(0xFFFFF00000);
                for (; i + 12 <= n; i += 8, out += 10) {
                    const __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), mask);
                    const __m128i y = _mm_madd_epi16(x, weights);
                    const __m128i g = _mm_or_si128(_mm_and_si128(y, low), _mm_and_si128(_mm_srli_epi64(y, 12), high));
                    const uint64_t g0 = uint64_t(_mm_cvtsi128_si64(g));
                    const uint64_t g1 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(g, g)));
                    std::memcpy(out, &g0, 8);
                    std::memcpy(out + 5, &g1, 8);
                }
            }
#endif
            if constexpr (std::endian::native == std::endian::little)
                for (; i + 8 <= n; i += 4, out += 5) {
                    const uint64_t v = uint64_t(s[i] & 0x3FF) | uint64_t(s[i + 1] & 0x3FF) << 10 |
                                       uint64_t(s[i + 2] & 0x3FF) << 20 | uint64_t(s[i + 3] & 0x3FF) << 30;
                    std::memcpy(out, &v, 8);
                }
            for (; i + 4 <= n; i += 4, out += 5) {
                const uint64_t v = uint64_t(s[i] & 0x3FF) | uint64_t(s[i + 1] & 0x3FF) << 10 |
                                   uint64_t(s[i + 2] & 0x3FF) << 20 | uint64_t(s[i + 3] & 0x3FF) << 30;
                out[0] = uint8_t(v);
                out[1] = uint8_t(v >> 8);
                out[2] = uint8_t(v >> 16);
                out[3] = uint8_t(v >> 24);
                out[4] = uint8_t(v >> 32);
            }
        } else {
            // Network order: most significant bit first.
            for (; i + 4 <= n; i += 4, out += 5) {
                const uint64_t v = uint64_t(s[i] & 0x3FF) << 30 | uint64_t(s[i + 1] & 0x3FF) << 20 |
                                   uint64_t(s[i + 2] & 0x3FF) << 10 | uint64_t(s[i + 3] & 0x3FF);
                out[0] = uint8_t(v >> 32);
                out[1] = uint8_t(v >> 24);
                out[2] = uint8_t(v >> 16);
                out[3] = uint8_t(v >> 8);
                out[4] = uint8_t(v);
            }
        }
    }
    for (; i < n; ++i) {
        const uint64_t v = s[i] & 0x3FF;
        if (m_unit == 1) {
            acc |= v << bits;
            for (bits += 10; bits >= 8; bits -= 8, acc >>= 8)
                *out++ = uint8_t(acc);
        } else {
            acc = acc << 10 | v;
            for (bits += 10; bits >= 8; bits -= 8)
                *out++ = uint8_t(acc >> (bits - 8));
        }
    }
    m_out = out;
    m_acc = acc;
    m_bits = bits;
}

void SimSymbolPacker::PutFrom10(const uint8_t* stream, size_t first, size_t n)
{
    size_t i = 0;
    if (m_unit == 1 && m_bits == 0 && first % 4 == 0) {
        // The store's own format: whole groups as bytes.
        i = n / 4 * 4;
        std::memcpy(m_out, stream + first / 4 * 5, i / 4 * 5);
        m_out += i / 4 * 5;
    } else if (m_unit == 2 && reinterpret_cast<uintptr_t>(m_out) % alignof(uint16_t) == 0) {
        SimUnpackSymbols(stream, first, n, 1, reinterpret_cast<uint16_t*>(m_out));
        m_out += 2 * n;
        return;
    }
    uint16_t piece[kSimSymPiece];
    while (i < n) {
        const size_t k = std::min(kSimSymPiece, n - i);
        SimUnpackSymbols(stream, first + i, k, 1, piece);
        Put(piece, k);
        i += k;
    }
}

uint8_t* SimSymbolPacker::Finish()
{
    if (m_bits > 0)
        *m_out++ = uint8_t(m_unit == 1 ? m_acc : m_acc << (8 - m_bits));
    m_bits = 0;
    m_acc = 0;
    return m_out;
}

void SimUnpackSymbols(const uint8_t* in, size_t first, size_t n, uint32_t unit, uint16_t* s)
{
    switch (unit) {
    case 0:
        for (size_t i = 0; i < n; ++i)
            s[i] = uint16_t(in[first + i] << 2);
        return;
    case 2: {
        size_t i = 0;
#if defined(KV_SIM_SYM_SSE2)
        const __m128i mask = _mm_set1_epi16(0x3FF);
        for (; i + 8 <= n; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i),
                             _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * (first + i))), mask));
#endif
        for (; i < n; ++i)
            s[i] = uint16_t(SimSymGet16(in + 2 * (first + i)) & 0x3FF);
        return;
    }
    default:
        break;
    }
    size_t i = 0;
    if (first % 4 == 0) {
        // Four symbols from each five bytes.
        const uint8_t* b = in + first / 4 * 5;
        if (unit == 1) {
#if defined(KV_SIM_SYM_AVX2)
            // Sixteen at a time while the loads stay within the symbols' bytes.
            if (n >= 24 && SimSymHasAvx2()) {
                const size_t steps = (n - 8) / 16;
                SimSymUnpack10Avx2(b, steps, s);
                i = 16 * steps;
                b += 20 * steps;
            }
#endif
#if defined(KV_SIM_SYM_SSE2)
            // Groups of eight while the 16-byte loads stay within the symbols' bytes.
            if (n - i >= 16 && SimSymHasSsse3()) {
                const size_t groups = (n - i - 8) / 8;
                SimSymUnpack10Ssse3(b, groups, s + i);
                i += 8 * groups;
                b += 10 * groups;
            }
#endif
            // While four more symbols follow, the group's bytes come as one 8-byte load.
            if constexpr (std::endian::native == std::endian::little)
                for (; i + 8 <= n; i += 4, b += 5) {
                    uint64_t v;
                    std::memcpy(&v, b, 8);
                    s[i] = uint16_t(v & 0x3FF);
                    s[i + 1] = uint16_t((v >> 10) & 0x3FF);
                    s[i + 2] = uint16_t((v >> 20) & 0x3FF);
                    s[i + 3] = uint16_t((v >> 30) & 0x3FF);
                }
            for (; i + 4 <= n; i += 4, b += 5) {
                const uint64_t v = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 |
                                   uint64_t(b[3]) << 24 | uint64_t(b[4]) << 32;
                s[i] = uint16_t(v & 0x3FF);
                s[i + 1] = uint16_t((v >> 10) & 0x3FF);
                s[i + 2] = uint16_t((v >> 20) & 0x3FF);
                s[i + 3] = uint16_t((v >> 30) & 0x3FF);
            }
        } else {
            for (; i + 4 <= n; i += 4, b += 5) {
                const uint64_t v = uint64_t(b[0]) << 32 | uint64_t(b[1]) << 24 | uint64_t(b[2]) << 16 |
                                   uint64_t(b[3]) << 8 | uint64_t(b[4]);
                s[i] = uint16_t((v >> 30) & 0x3FF);
                s[i + 1] = uint16_t((v >> 20) & 0x3FF);
                s[i + 2] = uint16_t((v >> 10) & 0x3FF);
                s[i + 3] = uint16_t(v & 0x3FF);
            }
        }
    }
    // A 10-bit symbol always spans two bytes.
    for (; i < n; ++i) {
        const size_t at = 10 * (first + i);
        const uint8_t* b = in + at / 8;
        const unsigned shift = unsigned(at % 8);
        s[i] = unit == 1 ? uint16_t(((unsigned(b[0]) | unsigned(b[1]) << 8) >> shift) & 0x3FF)
                         : uint16_t(((unsigned(b[0]) << 8 | unsigned(b[1])) >> (6 - shift)) & 0x3FF);
    }
}

size_t SimFind3ff(const uint16_t* s, size_t from, size_t n)
{
    size_t i = from;
#if defined(KV_SIM_SYM_AVX2)
    // The match, or the first of the last few: the loops below go on from there.
    if (SimSymHasAvx2())
        i = SimSymFind3ffAvx2(s, i, n);
#endif
#if defined(KV_SIM_SYM_SSE2)
    const __m128i mask = _mm_set1_epi16(0x3FF);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), mask);
        const unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(x, mask)));
        if (hits != 0)
            return i + size_t(std::countr_zero(hits)) / 2;
    }
#endif
    for (; i < n; ++i)
        if ((s[i] & 0x3FF) == 0x3FF)
            return i;
    return n;
}

uint16_t SimGet10(const uint8_t* stream, size_t i)
{
    // A symbol always spans two bytes.
    const size_t at = 10 * i;
    const uint8_t* b = stream + at / 8;
    return uint16_t(((unsigned(b[0]) | unsigned(b[1]) << 8) >> (at % 8)) & 0x3FF);
}

void SimSet10(uint8_t* stream, size_t i, uint16_t v)
{
    const size_t at = 10 * i;
    uint8_t* b = stream + at / 8;
    const unsigned shift = unsigned(at % 8);
    const unsigned w = ((unsigned(b[0]) | unsigned(b[1]) << 8) & ~(0x3FFu << shift)) | (unsigned(v) & 0x3FF) << shift;
    b[0] = uint8_t(w);
    b[1] = uint8_t(w >> 8);
}

void SimStore10(uint8_t* stream, size_t first, const uint16_t* s, size_t n)
{
    size_t i = 0;
    for (; i < n && (first + i) % 4 != 0; ++i)
        SimSet10(stream, first + i, s[i]);
    // Whole groups end on a byte boundary: the packer writes no byte outside them.
    const size_t whole = (n - i) / 4 * 4;
    if (whole != 0) {
        SimSymbolPacker packer(1, stream + (first + i) / 4 * 5);
        packer.Put(s + i, whole);
        i += whole;
    }
    for (; i < n; ++i)
        SimSet10(stream, first + i, s[i]);
}

void SimStore10FromHost(uint8_t* stream, size_t first, const uint8_t* host, size_t hostFirst, size_t n,
                        uint32_t unit)
{
    size_t i = 0;
    if (unit == 1 && first % 4 == 0 && hostFirst % 4 == 0) {
        // The store's own format: whole groups as bytes.
        i = n / 4 * 4;
        std::memcpy(stream + first / 4 * 5, host + hostFirst / 4 * 5, i / 4 * 5);
    } else if (unit == 2 && reinterpret_cast<uintptr_t>(host) % alignof(uint16_t) == 0) {
        SimStore10(stream, first, reinterpret_cast<const uint16_t*>(host) + hostFirst, n);
        return;
    }
    uint16_t piece[kSimSymPiece];
    while (i < n) {
        const size_t k = std::min(kSimSymPiece, n - i);
        SimUnpackSymbols(host, hostFirst + i, k, unit, piece);
        SimStore10(stream, first + i, piece, k);
        i += k;
    }
}

} // namespace KvSim
