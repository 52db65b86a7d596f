/*
 * Wraps a recursive POSIX mutex and tracks its owner and nesting depth alongside. Lock records the
 * owner at the first level, and Unlock checks it before touching the mutex, so each successful
 * Lock needs one Unlock from the same thread. Create must come first, and after Close it may be
 * called again.
 */
#include "Xp/Threads/XpRecursiveLockLinux.h"

#include <cerrno>

namespace Kvapi {

KVAPI_RESULT XpRecursiveLockLinux::Create()
{
    if (m_created)
        return KVAPI_E_IN_USE;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return KVAPI_E_OUT_OF_MEM;
    KVAPI_RESULT result = KVAPI_OK;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        result = KVAPI_E_INTERNAL;
    } else if (const int rc = pthread_mutex_init(&m_mutex, &attr); rc != 0) {
        result = rc == ENOMEM ? KVAPI_E_OUT_OF_MEM
            : rc == EPERM     ? KVAPI_E_NO_PERMISSION
                              : KVAPI_E_INTERNAL;
    }
    pthread_mutexattr_destroy(&attr);
    if (result != KVAPI_OK)
        return result;
    m_owner.store(0, std::memory_order_relaxed);
    m_depth = 0;
    m_created = true;
    return KVAPI_OK;
}

KVAPI_RESULT XpRecursiveLockLinux::Lock()
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (const int rc = pthread_mutex_lock(&m_mutex); rc != 0)
        return rc == EDEADLK ? KVAPI_E_LOCKED : KVAPI_E_INTERNAL;
    if (m_depth++ == 0)
        m_owner.store(pthread_self(), std::memory_order_relaxed);
    return KVAPI_OK;
}

KVAPI_RESULT XpRecursiveLockLinux::Unlock()
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    // Another thread never finds its own id here, so relaxed order is enough.
    if (!pthread_equal(m_owner.load(std::memory_order_relaxed), pthread_self()))
        return KVAPI_E_NOT_LOCKED;
    // The bookkeeping changes while the mutex is still held, because another thread may take it
    // right after the release. After two Locks the depth goes from 2 to 1 and the owner stays; the
    // next Unlock reaches 0 and clears it.
    if (--m_depth == 0)
        m_owner.store(0, std::memory_order_relaxed);
    if (const int rc = pthread_mutex_unlock(&m_mutex); rc != 0) {
        // The release failed, so depth and owner return to their earlier values.
        if (m_depth++ == 0)
            m_owner.store(pthread_self(), std::memory_order_relaxed);
        return rc == EPERM ? KVAPI_E_NOT_LOCKED : KVAPI_E_INTERNAL;
    }
    return KVAPI_OK;
}

void XpRecursiveLockLinux::Close()
{
    if (!m_created)
        return;
    pthread_mutex_destroy(&m_mutex);
    m_created = false;
}

} // namespace Kvapi
