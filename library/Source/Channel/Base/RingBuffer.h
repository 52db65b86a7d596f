// The byte ring between a receive worker and the reader: one producer moves the write
// position, one consumer the read position, both atomic; at most the size minus 4 bytes
// are held, so a full ring is never taken for an empty one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Kvapi {

class RingBuffer
{
public:
    /// Empty on allocation failure (Exists() false).
    explicit RingBuffer(size_t size) : m_Data(new (std::nothrow) uint8_t[size]), m_Size(m_Data ? size : 0) {}
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    bool Exists() const { return m_Data != nullptr; }
    size_t Size() const { return m_Size; }
    size_t Load() const
    {
        const size_t w = m_Write.load(std::memory_order_acquire);
        const size_t r = m_Read.load(std::memory_order_acquire);
        return w >= r ? w - r : w + m_Size - r;
    }
    size_t Free() const { return m_Size < 4 ? 0 : m_Size - 4 - Load(); }
    /// Stores what fits and drops the rest; the count stored.
    size_t Put(const uint8_t* data, size_t n)
    {
        n = std::min(n, Free());
        const size_t w = m_Write.load(std::memory_order_relaxed);
        const size_t first = std::min(n, m_Size - w);
        std::memcpy(m_Data.get() + w, data, first);
        std::memcpy(m_Data.get(), data + first, n - first);
        m_Write.store(m_Size == 0 ? 0 : (w + n) % m_Size, std::memory_order_release);
        return n;
    }
    /// Takes n bytes, which the caller knows are there.
    void Take(uint8_t* out, size_t n)
    {
        const size_t r = m_Read.load(std::memory_order_relaxed);
        const size_t first = std::min(n, m_Size - r);
        std::memcpy(out, m_Data.get() + r, first);
        std::memcpy(out + first, m_Data.get(), n - first);
        m_Read.store(m_Size == 0 ? 0 : (r + n) % m_Size, std::memory_order_release);
    }
    /// Both positions to the start; only while nobody reads or writes.
    void Clear()
    {
        m_Read.store(0);
        m_Write.store(0);
    }

private:
    std::unique_ptr<uint8_t[]> m_Data;
    size_t m_Size;
    std::atomic<size_t> m_Read{0};
    std::atomic<size_t> m_Write{0};
};

} // namespace Kvapi
