// Holds a lock for the length of a scope.
#pragma once

namespace Kvapi {

class IXpCritSec;

class CritSecAutoLock
{
public:
    /// The lock is not owned; null locks nothing.
    explicit CritSecAutoLock(IXpCritSec* lock);
    virtual ~CritSecAutoLock();
    CritSecAutoLock(const CritSecAutoLock&) = delete;
    CritSecAutoLock& operator=(const CritSecAutoLock&) = delete;

private:
    IXpCritSec* m_lock;
    bool m_locked;
};

} // namespace Kvapi
