// The carrier-ID receiver's bounded event queue. Producers never block: when it holds
// more than the limit, the newest entry is replaced by an overflow marker.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "KvCidEvents.h"

namespace Kvapi {

class CidEventQueue
{
public:
    static constexpr int kLimit = 128;

    /// Appended while at most kLimit events are held (so up to kLimit + 1 in all); else
    /// the newest entry becomes a KvCidQueueOverFlow and the event is dropped.
    void Push(std::shared_ptr<KvCidEvent> event);
    /// The oldest event; null when empty.
    std::shared_ptr<KvCidEvent> Front() const;
    int Size() const;
    bool Empty() const;
    /// Drops the oldest event; nothing when empty.
    void Pop();
    int OverflowCount() const;

private:
    mutable std::mutex m_Lock;
    int m_Overflows = 0;
    std::deque<std::shared_ptr<KvCidEvent>> m_Events;
};

} // namespace Kvapi
