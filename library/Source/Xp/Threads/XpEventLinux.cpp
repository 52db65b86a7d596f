/*
 * Implements a waitable event as a flag guarded by a mutex, with a condition variable to wake
 * sleepers. Set and Reset change the flag under the lock, while Wait and WaitTimeout sleep until
 * Consume reports the signal taken. Create must succeed first; until then the other operations
 * return KVAPI_E_NOT_INITIALIZED and Close does nothing. After Close, Create may be called again
 * with either reset mode.
 */
#include "Xp/Threads/XpEventLinux.h"

#include <cerrno>
#include <ctime>

#include "Xp/Xp.h"

namespace Kvapi {

std::unique_ptr<IXpEvent> Xp::CreateEvent()
{
    return std::make_unique<XpEventLinux>();
}

KVAPI_RESULT XpEventLinux::Create(bool manualReset)
{
    if (m_created)
        return KVAPI_E_IN_USE;
    pthread_mutexattr_t lockAttr;
    pthread_condattr_t condAttr;
    if (pthread_mutexattr_init(&lockAttr) != 0)
        return KVAPI_E_OUT_OF_MEM;
    if (pthread_condattr_init(&condAttr) != 0) {
        pthread_mutexattr_destroy(&lockAttr);
        return KVAPI_E_OUT_OF_MEM;
    }
    KVAPI_RESULT result = KVAPI_OK;
    // Each step runs only if the one before it succeeded, so a failed condition variable has just
    // the mutex to undo. The clock chosen here must match the one WaitTimeout reads, or its
    // deadlines would be meaningless.
    if (pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC) != 0) {
        result = KVAPI_E_INTERNAL;
    } else if (const int rc = pthread_mutex_init(&m_lock, &lockAttr); rc != 0) {
        result = rc == ENOMEM ? KVAPI_E_OUT_OF_MEM
            : rc == EPERM     ? KVAPI_E_NO_PERMISSION
                              : KVAPI_E_INTERNAL;
    } else if (const int rc2 = pthread_cond_init(&m_cond, &condAttr); rc2 != 0) {
        pthread_mutex_destroy(&m_lock);
        result = rc2 == ENOMEM ? KVAPI_E_OUT_OF_MEM : KVAPI_E_INTERNAL;
    }
    pthread_condattr_destroy(&condAttr);
    pthread_mutexattr_destroy(&lockAttr);
    if (result != KVAPI_OK)
        return result;
    m_signalled = false;
    m_manualReset = manualReset;
    m_created = true;
    return KVAPI_OK;
}

KVAPI_RESULT XpEventLinux::TakeLock()
{
    const int rc = pthread_mutex_lock(&m_lock);
    return rc == 0 ? KVAPI_OK : rc == EDEADLK ? KVAPI_E_LOCKED : KVAPI_E_INTERNAL;
}

KVAPI_RESULT XpEventLinux::ReleaseLock()
{
    return pthread_mutex_unlock(&m_lock) == 0 ? KVAPI_OK : KVAPI_E_INTERNAL;
}

bool XpEventLinux::Consume()
{
    if (!m_signalled)
        return false;
    if (!m_manualReset)
        m_signalled = false;
    return true;
}

KVAPI_RESULT XpEventLinux::Set()
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = TakeLock(); r != KVAPI_OK)
        return r;
    m_signalled = true;
    // Wakes every waiter in both modes: with manual reset all can pass until Reset, with automatic
    // reset the first to reach Consume clears the flag and the rest sleep again.
    pthread_cond_broadcast(&m_cond);
    return ReleaseLock();
}

KVAPI_RESULT XpEventLinux::Reset()
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = TakeLock(); r != KVAPI_OK)
        return r;
    m_signalled = false;
    return ReleaseLock();
}

KVAPI_RESULT XpEventLinux::Wait()
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = TakeLock(); r != KVAPI_OK)
        return r;
    while (!Consume())
        pthread_cond_wait(&m_cond, &m_lock);
    return ReleaseLock();
}

KVAPI_RESULT XpEventLinux::WaitTimeout(uint32_t ms)
{
    if (!m_created)
        return KVAPI_E_NOT_INITIALIZED;
    // The deadline is absolute, so repeated wake-ups do not extend the wait. With ms = 2500 and
    // 700000000 ns on the clock, the sum of 1200000000 ns carries, giving 3 s more and 200000000
    // ns.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    if (auto r = TakeLock(); r != KVAPI_OK)
        return r;
    // A wake-up that finds the signal taken by another waiter, or a spurious one,
    // goes back to waiting: only the deadline ends the wait without the event.
    bool consumed = Consume();
    while (!consumed) {
        const int rc = pthread_cond_timedwait(&m_cond, &m_lock, &deadline);
        if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) {
            ReleaseLock();
            return KVAPI_E_INTERNAL;
        }
        // Checked even after a timeout, so a Set that got in before the lock was retaken still
        // counts as success.
        consumed = Consume();
        if (rc == ETIMEDOUT)
            break;
    }
    if (auto r = ReleaseLock(); r != KVAPI_OK)
        return r;
    return consumed ? KVAPI_OK : KVAPI_E_TIMEOUT;
}

void XpEventLinux::Close()
{
    if (!m_created)
        return;
    // No thread may still be waiting or holding the lock when these are destroyed.
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_lock);
    m_created = false;
}

} // namespace Kvapi
