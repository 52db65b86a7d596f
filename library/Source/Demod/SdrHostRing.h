// The host ring between the SDR burst unpacker, which writes 16-bit I/Q pairs into it, and
// the reader, which takes bytes out. Each side moves only its own pointer.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kvapi {

struct SdrHostRing
{
    /// One slot of four bytes stays free so that a full ring and an empty one differ.
    static constexpr int Reserve = 4;

    uint8_t* m_Base = nullptr;
    uint8_t* m_End = nullptr;
    int m_Size = 0;
    std::atomic<uint8_t*> m_Read{nullptr};
    std::atomic<uint8_t*> m_Write{nullptr};

    /// Empty, over size bytes at base (not owned).
    void Reset(uint8_t* base, int size)
    {
        m_Base = base;
        m_End = base + (size > 0 ? size : 0);
        m_Size = size > 0 ? size : 0;
        m_Read.store(base, std::memory_order_relaxed);
        m_Write.store(base, std::memory_order_release);
    }

    int Used() const
    {
        if (m_Size <= 0)
            return 0;
        const auto w = m_Write.load(std::memory_order_acquire) - m_Base;
        const auto r = m_Read.load(std::memory_order_acquire) - m_Base;
        return int((w - r + m_Size) % m_Size);
    }

    int Free() const
    {
        const int free = m_Size - Reserve - Used();
        return free > 0 ? free : 0;
    }
};

} // namespace Kvapi
