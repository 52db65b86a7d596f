// Forward cursors over a line of packed 10-bit symbols: a little-endian bit stream with
// symbol k at bits 10k to 10k+9, so four symbols fill five bytes. Both touch only the
// bytes that hold bits of the symbol at hand, so they serve the last symbols of a line.
#pragma once

#include <cstdint>

namespace Kvapi {

// Always inlined: SIMD sources include this too, and an out-of-line copy built with their
// instruction set must not end up serving portable code.
#define KV_PACKED10_INLINE [[gnu::always_inline]] inline

struct Packed10Reader
{
    const uint8_t* m_Ptr = nullptr;
    int32_t m_Phase = 0;  ///< 0..3: symbol position inside the five-byte group

    /// The symbol at the cursor; moves on by one. 0, and no move, for a phase outside 0..3.
    KV_PACKED10_INLINE uint32_t Next()
    {
        if (m_Phase < 0 || m_Phase > 3)
            return 0;
        const uint32_t unit = m_Ptr[0] | uint32_t(m_Ptr[1]) << 8;
        const uint32_t value = (unit >> (2 * m_Phase)) & 0x3FF;
        m_Ptr += m_Phase == 3 ? 2 : 1;
        m_Phase = (m_Phase + 1) & 3;
        return value;
    }
};

struct Packed10Writer
{
    uint8_t* m_Ptr = nullptr;
    int32_t m_Phase = 0;  ///< 0..3: symbol position inside the five-byte group

    /// Appends a symbol below 1024 (not masked): the byte it continues gets it ORed in,
    /// the byte it ends in is stored whole (its bits above the symbol become 0). A phase
    /// outside 0..3 writes nothing.
    KV_PACKED10_INLINE Packed10Writer& Put(uint32_t value)
    {
        switch (m_Phase) {
        case 0:
            m_Ptr[0] = uint8_t(value);
            m_Ptr[1] = uint8_t(value >> 8);
            m_Ptr += 1;
            break;
        case 1:
            m_Ptr[0] = uint8_t(m_Ptr[0] | value << 2);
            m_Ptr[1] = uint8_t(value >> 6);
            m_Ptr += 1;
            break;
        case 2:
            m_Ptr[0] = uint8_t(m_Ptr[0] | value << 4);
            m_Ptr[1] = uint8_t(value >> 4);
            m_Ptr += 1;
            break;
        case 3:
            m_Ptr[0] = uint8_t(m_Ptr[0] | value << 6);
            m_Ptr[1] = uint8_t(value >> 2);
            m_Ptr += 2;
            break;
        default:
            return *this;
        }
        m_Phase = (m_Phase + 1) & 3;
        return *this;
    }
};

} // namespace Kvapi
