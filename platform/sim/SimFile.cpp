/*
 * Keeps a queue of answers and an eventfd count in step by changing both under one mutex, so that
 * readiness follows the queue.
 */
#include "sim/SimFile.h"

namespace KvSim {

SimFile::SimFile(std::shared_ptr<SimNode> node, UniqueFd eventFd)
    : m_node(std::move(node))
    , m_eventFd(std::move(eventFd))
{
}

void SimFile::PushPending(std::vector<uint8_t> answer)
{
    std::lock_guard lock(m_mutex);
    m_pending.push_back(std::move(answer));
    const uint64_t one = 1;
    SysWrite(m_eventFd.Get(), &one, sizeof one);
}

bool SimFile::PopPending(std::vector<uint8_t>* answer)
{
    std::lock_guard lock(m_mutex);
    // Leaving before the read matters: with no answer queued, the eventfd has no count to take.
    if (m_pending.empty())
        return false;
    *answer = std::move(m_pending.front());
    m_pending.pop_front();
    uint64_t count;
    SysRead(m_eventFd.Get(), &count, sizeof count);  // semaphore mode: takes one
    return true;
}

size_t SimFile::PendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

} // namespace KvSim
