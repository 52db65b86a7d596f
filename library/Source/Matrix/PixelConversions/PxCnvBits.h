// Scalar access to packed lines, shared by the portable kernels and the tails of the SIMD
// ones. Everything here has internal linkage: SIMD sources include it too, and a copy
// built with their instruction set must not serve portable code.
#pragma once

#include <cstdint>
#include <cstring>

#include "Proxy/Sdi/Packed10.h"

namespace Kvapi::PixelConversions::Bits {

/// 10-bit symbol k of a packed line; reads only the two bytes that hold it.
static inline uint32_t Get10(const uint8_t* line, int64_t k)
{
    const uint8_t* p = line + (k * 10 >> 3);
    const uint32_t unit = p[0] | uint32_t(p[1]) << 8;
    return (unit >> ((k & 3) * 2)) & 0x3FF;
}

/// Five bytes: four packed symbols.
static inline uint64_t Load40(const uint8_t* p)
{
    uint32_t lo;
    std::memcpy(&lo, p, 4);
    return lo | uint64_t(p[4]) << 32;
}

static inline void Store40(uint8_t* p, uint64_t v)
{
    const uint32_t lo = uint32_t(v);
    std::memcpy(p, &lo, 4);
    p[4] = uint8_t(v >> 32);
}

static inline uint64_t Pack4(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3)
{
    return s0 | s1 << 10 | s2 << 20 | s3 << 30;
}

static inline uint32_t Sym(uint64_t group, int i)
{
    return uint32_t(group >> (10 * i)) & 0x3FF;
}

static inline uint16_t Get16(const uint8_t* line, int64_t k)
{
    uint16_t v;
    std::memcpy(&v, line + 2 * k, 2);
    return v;
}

static inline void Put16(uint8_t* line, int64_t k, uint32_t v)
{
    const uint16_t u = uint16_t(v);
    std::memcpy(line + 2 * k, &u, 2);
}

static inline uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

static inline void Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

static inline Packed10Reader Reader10(const uint8_t* line, int64_t k)
{
    return Packed10Reader{line + (k * 10 >> 3), int32_t(k & 3)};
}

/// A writer that appends from symbol k on; when k continues a byte, the bits above symbol
/// k-1 in that byte are cleared first, so that ORing in gives the symbol.
static inline Packed10Writer Writer10(uint8_t* line, int64_t k)
{
    Packed10Writer w{line + (k * 10 >> 3), int32_t(k & 3)};
    if (w.m_Phase != 0)
        w.m_Ptr[0] = uint8_t(w.m_Ptr[0] & ((1u << (2 * w.m_Phase)) - 1));
    return w;
}

/// Bytes that hold n packed 10-bit symbols.
static inline int64_t Bytes10(int64_t n)
{
    return (n * 10 + 7) >> 3;
}

} // namespace Kvapi::PixelConversions::Bits
