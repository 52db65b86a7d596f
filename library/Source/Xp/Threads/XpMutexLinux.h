/*
 * Adapts the shared recursive lock to the mutex interface; results pass through unchanged, and
 * destroying the object closes the lock.
 */
#pragma once

#include "Xp/Threads/IXpMutex.h"
#include "Xp/Threads/XpRecursiveLockLinux.h"

namespace Kvapi {

class XpMutexLinux : public IXpMutex
{
public:
    KVAPI_RESULT Create() override { return m_lock.Create(); }
    KVAPI_RESULT Lock() override { return m_lock.Lock(); }
    KVAPI_RESULT Unlock() override { return m_lock.Unlock(); }
    void Close() override { m_lock.Close(); }

private:
    XpRecursiveLockLinux m_lock;
};

} // namespace Kvapi
