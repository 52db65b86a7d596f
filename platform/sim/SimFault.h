// A scripted failure of the ioctls that reach simulated nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace KvSim {

struct SimFault
{
    std::string m_path{};    ///< empty: any node
    uint32_t m_code = 0;     ///< 0: any request code
    int m_errno = 0;         ///< fail the call with -1 and this errno
    int32_t m_status = 0;    ///< or return this driver status negated
    int m_delayMs = 0;       ///< answer late (a slow or hanging driver)
    /// Rewrites the reply room after the node answered (a driver that lies).
    std::function<void(uint8_t* reply, size_t size)> m_mutateReply{};
    int m_times = 1;         ///< -1: every matching call
};

} // namespace KvSim
