/*
 * Stores proxies and their keys in two parallel vectors, with a map from key to position for
 * lookup. Add extends the vectors together, which lets one index serve both.
 */
#include "Proxy/Af/KvProxyCollection.h"

#include <unordered_set>

#include "Proxy/Core/KvProxy.h"

namespace Kvapi {

void KvProxyCollection::Add(const KvProxyKey& key, KvProxy* proxy)
{
    m_proxies.push_back(proxy);
    m_keys.push_back(key);
    // A repeated key moves the lookup to the newest entry: added at positions 0 and 3, it is found
    // at 3, while GetProxy(0) still returns the older proxy.
    m_index[key] = Size() - 1;
}

void KvProxyCollection::AddAll(const KvProxyCollection& other)
{
    // Copy first: other may be this collection.
    const std::vector<KvProxy*> proxies = other.m_proxies;
    const std::vector<KvProxyKey> keys = other.m_keys;
    for (size_t i = 0; i < proxies.size(); ++i)
        Add(keys[i], proxies[i]);
}

KvProxy* KvProxyCollection::GetProxy(int i) const
{
    return InRange(i) ? m_proxies[i] : nullptr;
}

KvProxyType KvProxyCollection::GetKeyType(int i) const
{
    return InRange(i) ? m_keys[i].m_type : KvProxyType::None;
}

const std::string& KvProxyCollection::GetKeyName(int i) const
{
    // Static because the function returns a reference.
    static const std::string empty;
    return InRange(i) ? m_keys[i].m_name : empty;
}

int KvProxyCollection::IndexOf(const KvProxyKey& key) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() ? -1 : it->second;
}

KvProxy* KvProxyCollection::FindProxy(const KvProxyKey& key) const
{
    const int i = IndexOf(key);
    return i < 0 ? nullptr : m_proxies[i];
}

void KvProxyCollection::Clear()
{
    m_index.clear();
    m_proxies.clear();
    m_keys.clear();
}

void KvProxyCollection::DeleteAll()
{
    // A proxy added twice (AddAll of shared entries) is deleted once.
    std::unordered_set<KvProxy*> deleted;
    // The set covers this collection only. Another collection sharing these proxies is left with
    // dangling pointers and must be emptied with Clear, not DeleteAll.
    for (KvProxy* p : m_proxies)
        if (p != nullptr && deleted.insert(p).second)
            delete p;
    Clear();
}

} // namespace Kvapi
