// The bytes of one function-block request: the 16-byte header {FB id, port index,
// command, reserved} and the command's arguments, in host byte order.
#pragma once

#include <cassert>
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
    uint8_t* Data() { return m_data; }
    uint32_t Size() const { return m_size; }

    template <class T>
    void Put(uint32_t offset, T value)
    {
        assert(uint64_t(offset) + sizeof value <= m_size);
        std::memcpy(m_data + offset, &value, sizeof value);
    }
    void PutBytes(uint32_t offset, const void* bytes, uint32_t count)
    {
        assert(uint64_t(offset) + count <= m_size);
        if (count != 0)
            std::memcpy(m_data + offset, bytes, count);
    }

private:
    alignas(8) uint8_t m_inline[InlineSize];
    std::unique_ptr<uint8_t[]> m_heap;
    uint8_t* m_data = nullptr;
    uint32_t m_size;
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
