// One ioctl as a simulated node sees it, and the record the host keeps of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Xp/Wire/DriverStatus.h"

namespace KvSim {

class SimFile;

struct SimIoctl
{
    SimFile& m_file;
    unsigned long m_code;
    void* m_arg;
    /// Filled by the node's decoder: the bytes it reads, and where its reply goes.
    const uint8_t* m_inAt = nullptr;
    uint32_t m_inSize = 0;
    uint8_t* m_replyAt = nullptr;
    uint32_t m_replyRoom = 0;
    /// The library's descriptor the request came on (duplicates share one file).
    int m_fd = -1;
    /// Set by a node whose answer is not due yet, instead of answering (nothing written):
    /// the host waits until then without holding the node's lock, as a driver waits for
    /// its hardware, and asks the node again.
    std::chrono::steady_clock::time_point m_answerAt{};
};

struct SimRequest
{
    std::string m_path;
    int m_fd;
    unsigned long m_code;
    const void* m_arg;              ///< the buffer the library passed
    std::vector<uint8_t> m_in;      ///< what the node read from it
    std::vector<uint8_t> m_reply;   ///< the reply room after the call (empty without a reply)
    int m_result;                   ///< what the ioctl returned
    int m_errno;                    ///< errno when it returned -1
};

} // namespace KvSim
