// Ring buffers in host memory that a block reads or fills: their size from the block's
// page multiple and reserve, copies that wrap at the ring's end, and the arithmetic of
// the host's and the driver's offsets in them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KvapiResult.h"

namespace Kvapi {

inline constexpr int32_t KvRingPageSize = 4096;
/// Transfers are whole 32-bit words; a writer stays this far behind the reader.
inline constexpr int32_t KvRingGranule = 4;

/// The ring for at least size bytes (size > 0) in units of pageMultiple pages, and its
/// usable part, the ring less the reserve (in bits). The two sizes come from the driver:
/// KVAPI_E_DEV_DRIVER when no ring can have them, KVAPI_E_INVALID_ARG when the ring
/// would exceed 32 bits.
KVAPI_RESULT KvRingSizes(int size, int32_t pageMultiple, int32_t reserveBits, int32_t* bufferSize,
                         int32_t* fifoSize);

/// value modulo size, in 0..size-1 also for a negative value.
inline int32_t KvRingModulo(int64_t value, int32_t size)
{
    const int64_t m = value % size;
    return int32_t(m < 0 ? m + size : m);
}

/// count bytes (at most size) from the ring at offset, wrapping at its end.
inline void KvRingCopyOut(const uint8_t* ring, int32_t size, int32_t offset, uint8_t* dst, int32_t count)
{
    const int32_t first = std::min(count, size - offset);
    std::memcpy(dst, ring + offset, size_t(first));
    if (first < count)
        std::memcpy(dst + first, ring, size_t(count - first));
}

inline void KvRingCopyIn(uint8_t* ring, int32_t size, int32_t offset, const uint8_t* src, int32_t count)
{
    const int32_t first = std::min(count, size - offset);
    std::memcpy(ring + offset, src, size_t(first));
    if (first < count)
        std::memcpy(ring, src + first, size_t(count - first));
}

/// A transfer of count bytes between the caller's data and a ring that can take or give
/// available bytes: KVAPI_E_INVALID_SIZE unless count is a whole number of words within
/// available, KVAPI_E_INVALID_BUF for data not word aligned or missing. Nothing to move
/// needs no data.
inline KVAPI_RESULT KvRingCheckTransfer(const void* data, int count, int32_t available)
{
    if (count < 0 || count > available || count % KvRingGranule != 0)
        return KVAPI_E_INVALID_SIZE;
    if (reinterpret_cast<uintptr_t>(data) % KvRingGranule != 0)
        return KVAPI_E_INVALID_BUF;
    if (count != 0 && data == nullptr)
        return KVAPI_E_INVALID_BUF;
    return KVAPI_OK;
}

/// A ring as its access object keeps it: start, size and usable part. Offsets lie in
/// 0..Size()-1; the offset arithmetic holds only while the ring exists. Not owning.
class KvRingBuffer
{
public:
    bool Exists() const { return m_data != nullptr; }
    uint8_t* Data() const { return m_data; }
    int32_t Size() const { return m_size; }
    /// The usable bytes: the ring less the block's reserve.
    int32_t FifoSize() const { return m_fifoSize; }

    void Assign(uint8_t* data, int32_t size, int32_t fifoSize)
    {
        m_data = data;
        m_size = size;
        m_fifoSize = fifoSize;
    }
    void Clear() { Assign(nullptr, 0, 0); }

    /// An offset moved on by count (>= 0) bytes.
    int32_t Advance(int32_t offset, int32_t count) const { return KvRingModulo(int64_t(offset) + count, m_size); }
    /// The bytes from one offset on to another: unread from the read to the write offset,
    /// queued from the reader's to the writer's.
    int32_t Distance(int32_t from, int32_t to) const { return KvRingModulo(int64_t(to) - from, m_size); }
    /// What a writer at write may add before it comes within a granule of the reader at
    /// read, so that a full ring differs from an empty one.
    int32_t Room(int32_t write, int32_t read) const
    {
        return KvRingModulo(int64_t(read) - write - KvRingGranule, m_size);
    }
    /// The bytes from offset to the ring's end.
    int32_t ToEnd(int32_t offset) const { return m_size - offset; }

    /// The ring at offset, where available bytes may be read or written; count receives
    /// them and contiguous the part of them before the ring wraps (either may be null).
    uint8_t* Window(int32_t offset, int32_t available, int* count, int* contiguous) const
    {
        if (count != nullptr)
            *count = available;
        if (contiguous != nullptr)
            *contiguous = std::min(available, ToEnd(offset));
        return m_data + offset;
    }

    /// An offset the driver reports: it must lie inside the ring, or, without a ring, be
    /// an offset at all. KVAPI_E_DEV_DRIVER otherwise.
    KVAPI_RESULT CheckDriverOffset(uint32_t offset, int32_t* out) const
    {
        // Every computation with it addresses the ring.
        if (Exists() ? offset >= uint32_t(m_size) : offset > uint32_t(INT32_MAX))
            return KVAPI_E_DEV_DRIVER;
        *out = int32_t(offset);
        return KVAPI_OK;
    }

    /// count bytes (at most Size()) out of or into the ring at offset, wrapping at its end.
    void CopyOut(int32_t offset, void* dst, int32_t count) const
    {
        KvRingCopyOut(m_data, m_size, offset, static_cast<uint8_t*>(dst), count);
    }
    void CopyIn(int32_t offset, const void* src, int32_t count)
    {
        KvRingCopyIn(m_data, m_size, offset, static_cast<const uint8_t*>(src), count);
    }

private:
    uint8_t* m_data = nullptr;
    int32_t m_size = 0;
    int32_t m_fifoSize = 0;
};

} // namespace Kvapi
