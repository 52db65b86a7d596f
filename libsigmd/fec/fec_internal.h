// Word loads shared by the FEC kernels; not part of the public interface.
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
