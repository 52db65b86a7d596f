/*
 * Takes a lock at construction and releases it at destruction, but only if taking it succeeded.
 */
#include "Proxy/Core/CritSecAutoLock.h"

#include "Xp/Threads/IXpCritSec.h"

namespace Kvapi {

CritSecAutoLock::CritSecAutoLock(IXpCritSec* lock)
    : m_lock(lock)
    , m_locked(false)
{
    if (m_lock != nullptr)
        m_locked = m_lock->Lock() == KVAPI_OK;
}

CritSecAutoLock::~CritSecAutoLock()
{
    if (m_locked)
        m_lock->Unlock();
}

} // namespace Kvapi
