// One function-block request as a block model sees it: the 16-byte header, the
// arguments after it and the reply room, each access checked against its bounds.
#pragma once

#include <cstdint>
#include <cstring>

#include "sim/SimIoctl.h"

namespace KvSim {

class SimFile;

struct SimFbCall
{
    SimFile& m_file;
    uint8_t m_nr;
    uint32_t m_fbId;
    int32_t m_port;
    int32_t m_command;
    int32_t m_reserved;
    const uint8_t* m_request;  ///< from the FB id on
    uint32_t m_requestSize;    ///< header and arguments
    uint8_t* m_reply;
    uint32_t m_replySize;      ///< the reply length the library asked for
    /// Where a block that cannot answer yet puts the time to ask it again (see SimIoctl).
    std::chrono::steady_clock::time_point* m_answerAt = nullptr;

    /// The request must hold at least this many bytes from the FB id on.
    bool HasRequest(uint32_t size) const { return m_requestSize >= size; }
    /// The reply room must hold at least this many bytes.
    bool HasReply(uint32_t size) const { return m_reply != nullptr && m_replySize >= size; }

    /// A field at a request offset (from the FB id on); 0 beyond the request.
    template <class T>
    T Get(uint32_t offset) const
    {
        T value{};
        if (uint64_t(offset) + sizeof value <= m_requestSize)
            std::memcpy(&value, m_request + offset, sizeof value);
        return value;
    }
    /// Writes a reply field; nothing beyond the reply room.
    template <class T>
    void Put(uint32_t offset, T value)
    {
        if (m_reply != nullptr && uint64_t(offset) + sizeof value <= m_replySize)
            std::memcpy(m_reply + offset, &value, sizeof value);
    }
    void PutBytes(uint32_t offset, const void* bytes, uint32_t count)
    {
        if (m_reply != nullptr && uint64_t(offset) + count <= m_replySize && count != 0)
            std::memcpy(m_reply + offset, bytes, count);
    }
    /// Zeroes the reply room the driver fills.
    void ClearReply(uint32_t size)
    {
        if (m_reply != nullptr)
            std::memset(m_reply, 0, size < m_replySize ? size : m_replySize);
    }
};

} // namespace KvSim
