#pragma once

#include <atomic>
#include <pthread.h>

#include "KvapiResult.h"

namespace Kvapi {

/// The recursive POSIX mutex behind both in-process lock classes.
class XpRecursiveLockLinux
{
public:
    XpRecursiveLockLinux() = default;
    ~XpRecursiveLockLinux() { Close(); }
    XpRecursiveLockLinux(const XpRecursiveLockLinux&) = delete;
    XpRecursiveLockLinux& operator=(const XpRecursiveLockLinux&) = delete;

    KVAPI_RESULT Create();
    KVAPI_RESULT Lock();
    KVAPI_RESULT Unlock();
    void Close();

private:
    bool m_created = false;
    pthread_mutex_t m_mutex;
    // The owner is kept here as well so that an unlock by another thread is refused
    // before it reaches the mutex. Only the owner writes its own id.
    std::atomic<pthread_t> m_owner{0};
    unsigned m_depth = 0;  // touched by the owner only
};

} // namespace Kvapi
