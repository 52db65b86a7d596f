/*
 * Maps block keys to access objects under one critical section and deletes them on removal,
 * clearing or destruction.
 */
#include "Proxy/Af/KvPalCollection.h"

#include "Proxy/Core/KvPal.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

KvPalCollection::KvPalCollection()
    : m_lock(Xp::Instance().CreateCritSec())
{
    m_lock->Create();
}

KvPalCollection::~KvPalCollection()
{
    // Clear takes the lock, so it has to run before the lock is closed.
    Clear();
    m_lock->Close();
    m_lock.reset();
}

KvPal* KvPalCollection::FindPal(const KvProxyKey& key)
{
    m_lock->Lock();
    const auto it = m_entries.find(key);
    // The pointer is used after the unlock and stays valid only until RemovePal or Clear deletes
    // the object.
    KvPal* pal = it == m_entries.end() ? nullptr : it->second;
    m_lock->Unlock();
    return pal;
}

KVAPI_RESULT KvPalCollection::AddPal(const KvProxyKey& key, KvPal* pal)
{
    m_lock->Lock();
    // KvAf::GetPal looks the key up first, since a replaced object leaves the collection's
    // ownership.
    m_entries[key] = pal;
    return m_lock->Unlock();
}

KVAPI_RESULT KvPalCollection::RemovePal(const KvProxyKey& key)
{
    m_lock->Lock();
    if (const auto it = m_entries.find(key); it != m_entries.end()) {
        delete it->second;
        m_entries.erase(it);
    }
    return m_lock->Unlock();
}

KVAPI_RESULT KvPalCollection::Clear()
{
    m_lock->Lock();
    for (auto& [key, pal] : m_entries)
        delete pal;
    m_entries.clear();
    return m_lock->Unlock();
}

} // namespace Kvapi
