// Helpers shared by the FEC units of libsigmd; not part of the public interface.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

static_assert(std::endian::native == std::endian::little, "the FEC kernels load words little-endian");

namespace sigmd_fec {

/// Stops the process: an internal invariant of a codec does not hold.
[[noreturn]] void assert_fail(const char* expr, const char* file, const char* func);

/// 64-byte-aligned block, or null; released with aligned_free.
void* aligned_alloc(size_t size);
/// The same, zero-filled.
void* aligned_zalloc(size_t size);
void aligned_free(void* p);

/// Copies n bits (MSB first) from src at bit src_pos to dst at bit dst_pos;
/// destination bits outside the range are kept.
void bit_copy(uint8_t* dst, const uint8_t* src, int dst_pos, int src_pos, int n);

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

#define SIGMD_FEC_ASSERT(expr) \
    ((expr) ? (void)0 : ::sigmd_fec::assert_fail(#expr, __FILE__, __func__))
