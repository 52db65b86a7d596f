/*
 * Holds events between whoever posts them and whoever reads them, with one mutex guarding both the
 * list and the overflow count. A reader takes an event with Front and then removes it with Pop;
 * KvCidEventQueue owns one such queue and forwards to it.
 */
#include "Demod/CidEventQueue.h"

namespace Kvapi {

void CidEventQueue::Push(std::shared_ptr<KvCidEvent> event)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Events.size() <= size_t(kLimit)) {
        m_Events.push_back(std::move(event));
        return;
    }
    ++m_Overflows;
    // Replacing the back leaves the older entries alone, and further overflows renew the marker
    // with the running total: three pushes onto a first-time full queue of 129 leave 129 entries,
    // the last built with 3.
    m_Events.back() = std::make_shared<KvCidQueueOverFlow>(m_Overflows);
}

std::shared_ptr<KvCidEvent> CidEventQueue::Front() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Events.empty() ? nullptr : m_Events.front();
}

int CidEventQueue::Size() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return int(m_Events.size());
}

bool CidEventQueue::Empty() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Events.empty();
}

void CidEventQueue::Pop()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!m_Events.empty())
        m_Events.pop_front();
}

int CidEventQueue::OverflowCount() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Overflows;
}

KvCidEventQueue::KvCidEventQueue() : m_Queue(std::make_unique<CidEventQueue>()) {}
KvCidEventQueue::~KvCidEventQueue() = default;

std::shared_ptr<KvCidEvent> KvCidEventQueue::Front() const { return m_Queue->Front(); }
int KvCidEventQueue::Size() const { return m_Queue->Size(); }
bool KvCidEventQueue::Empty() const { return m_Queue->Empty(); }
void KvCidEventQueue::Pop() { m_Queue->Pop(); }

} // namespace Kvapi
