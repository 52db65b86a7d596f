// Word loads and the BCH remainder fold shared by the FEC kernels; not part of the public interface.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the FEC kernels load words little-endian");

namespace sigmd_fec {

inline uint32_t load_le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

} // namespace sigmd_fec

namespace sigmd_fec {

/// Folds count bytes (most significant bit first, the first bit the highest power)
/// into s[0..3], a polynomial of degree below 256 (bit j of s[j / 64] is the
/// coefficient of x^j) congruent to them modulo a generator of degree 192 at most.
/// k: x^256 and x^320 modulo the generator, interleaved word by word (x^256's word
/// 0, x^320's word 0, x^256's word 1, ...). Needs PCLMULQDQ and SSSE3.
void bch_fold_clmul(const uint64_t* k, const uint8_t* bytes, size_t count, uint64_t* s);

} // namespace sigmd_fec
