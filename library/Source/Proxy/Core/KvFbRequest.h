// The bytes of one function-block request: the 16-byte header {FB id, port index,
// command, reserved} and the command's arguments, in host byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "Xp/Wire/Headers.h"

namespace Kvapi {

class KvFbRequest
{
public:
    static constexpr uint32_t HeaderSize = KvWire::FbHeaderBytes;
    /// Requests up to this size need no allocation.
    static constexpr uint32_t InlineSize = 128;

    /// size counts the header; bytes after the header start at 0. The reserved word is -1.
    KvFbRequest(uint32_t fbId, int32_t portIndex, int32_t command, uint32_t size);
    KvFbRequest(const KvFbRequest&) = delete;
    KvFbRequest& operator=(const KvFbRequest&) = delete;

    /// False when a large request could not be allocated.
    bool IsValid() const { return m_data != nullptr; }
    /// True once a write did not fit: it wrote nothing, and the request must not be sent.
    bool Overflowed() const { return m_overflow; }
    uint8_t* Data() { return m_data; }
    uint32_t Size() const { return m_size; }

    template <class T>
    void Put(uint32_t offset, T value)
    {
        if (Fits(offset, sizeof value))
            std::memcpy(m_data + offset, &value, sizeof value);
    }
    void PutBytes(uint32_t offset, const void* bytes, uint32_t count)
    {
        if (Fits(offset, count) && count != 0)
            std::memcpy(m_data + offset, bytes, count);
    }

private:
    bool Fits(uint32_t offset, uint64_t count)
    {
        if (m_data != nullptr && uint64_t(offset) + count <= m_size)
            return true;
        m_overflow = true;
        return false;
    }

    alignas(8) uint8_t m_inline[InlineSize];
    std::unique_ptr<uint8_t[]> m_heap;
    uint8_t* m_data = nullptr;
    uint32_t m_size;
    bool m_overflow = false;
};

/// Reads a field of a reply in host byte order.
template <class T>
T KvFbGet(const uint8_t* reply, uint32_t offset)
{
    T value;
    std::memcpy(&value, reply + offset, sizeof value);
    return value;
}

} // namespace Kvapi
