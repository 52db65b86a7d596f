// One open of a simulated node. Every descriptor the library holds for it (the first one
// and its duplicates) is a duplicate of the file's own eventfd, so the library's poll sees
// the file readable exactly while it has pending answers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/SimSys.h"

namespace KvSim {

class SimNode;

class SimFile
{
public:
    SimFile(std::shared_ptr<SimNode> node, UniqueFd eventFd);

    SimNode& Node() const { return *m_node; }
    const std::shared_ptr<SimNode>& NodePtr() const { return m_node; }
    int EventFd() const { return m_eventFd.Get(); }

    /// Queues an answer and makes the file readable.
    void PushPending(std::vector<uint8_t> answer);
    /// Takes the oldest answer (false when none) and consumes one readiness count.
    bool PopPending(std::vector<uint8_t>* answer);
    size_t PendingCount() const;

private:
    std::shared_ptr<SimNode> m_node;
    UniqueFd m_eventFd;
    mutable std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_pending;
};

} // namespace KvSim
