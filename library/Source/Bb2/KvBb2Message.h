// One request of the new-generation driver: little-endian bytes, the area's command byte
// first. Up to 64 bytes live inline and zero-filled, so a short message costs no allocation
// and a driver that reads a fixed record over it reads zeros, not stray memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KvapiResult.h"
#include "Xp/Wire/Bb2Requests.h"

namespace Kvapi {

class IXpDriver;

class KvBb2Message
{
public:
    static constexpr size_t InlineSize = 64;

    KvBb2Message() = default;
    KvBb2Message(const KvBb2Message&) = delete;
    KvBb2Message& operator=(const KvBb2Message&) = delete;

    KvBb2Message& U8(uint8_t v) { return Put(v, 1); }
    /// A command or sub-command byte.
    template <class E>
    KvBb2Message& Cmd(E command) { return Put(uint8_t(command), 1); }
    KvBb2Message& I16(int16_t v) { return Put(uint16_t(v), 2); }
    KvBb2Message& I32(int32_t v) { return Put(uint32_t(v), 4); }
    KvBb2Message& I64(int64_t v) { return Put(uint64_t(v), 8); }
    KvBb2Message& Bytes(const void* data, size_t count);
    /// Room for count more bytes, which the caller fills (a record of fixed layout).
    uint8_t* Append(size_t count) { return Grow(count); }
    /// Drops what lies beyond size, such as appended room left unused.
    void Truncate(size_t size) { m_size = size < m_size ? size : m_size; }

    uint8_t* Data() { return m_data; }
    size_t Size() const { return m_size; }

private:
    KvBb2Message& Put(uint64_t v, int bytes)
    {
        uint8_t* p = Grow(size_t(bytes));
        for (int i = 0; i < bytes; ++i)
            p[i] = uint8_t(v >> (8 * i));
        return *this;
    }
    /// Inline while the message is short; on the heap it grows geometrically.
    uint8_t* Grow(size_t count)
    {
        const size_t at = m_size;
        m_size += count;
        if (m_size > m_room)
            MoveToHeap(m_size);
        return m_data + at;
    }
    void MoveToHeap(size_t size);

    uint8_t m_inline[InlineSize] = {};
    std::unique_ptr<uint8_t[]> m_heap;  ///< null while the message fits inline
    uint8_t* m_data = m_inline;         ///< the inline bytes or the heap's
    size_t m_room = InlineSize;
    size_t m_size = 0;
};

/// One request with an optional reply of exactly replySize bytes.
KVAPI_RESULT KvBb2Send(IXpDriver& driver, uint32_t code, KvBb2Message& message,
                       void* reply = nullptr, uint32_t replySize = 0);

inline void KvBb2PutI32(uint8_t* p, int32_t v)
{
    const auto u = uint32_t(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

inline uint32_t KvBb2GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t KvBb2GetI32(const uint8_t* p)
{
    return int32_t(KvBb2GetU32(p));
}
inline int16_t KvBb2GetI16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | p[1] << 8));
}
inline int64_t KvBb2GetI64(const uint8_t* p)
{
    return int64_t(uint64_t(KvBb2GetU32(p)) | uint64_t(KvBb2GetU32(p + 4)) << 32);
}

} // namespace Kvapi
