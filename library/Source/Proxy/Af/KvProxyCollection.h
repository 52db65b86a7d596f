// The proxies of one application-function instance in the order they were made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Proxy/Core/KvProxyKey.h"

namespace Kvapi {

class KvProxy;

/// Holds proxy pointers without owning them: only DeleteAll deletes.
class KvProxyCollection
{
public:
    KvProxyCollection() = default;
    virtual ~KvProxyCollection() = default;

    /// Appends; an equal key found later answers this proxy.
    void Add(const KvProxyKey& key, KvProxy* proxy);
    /// Adds every entry of other in its order; the proxies are shared, not copied.
    void AddAll(const KvProxyCollection& other);
    int Size() const { return static_cast<int>(m_proxies.size()); }
    /// Null, 0 or the empty name for a position out of range.
    KvProxy* GetProxy(int i) const;
    KvProxyType GetKeyType(int i) const;
    const std::string& GetKeyName(int i) const;
    /// -1 / null when the key is absent.
    int IndexOf(const KvProxyKey& key) const;
    KvProxy* FindProxy(const KvProxyKey& key) const;
    /// Empties the collection and deletes nothing.
    void Clear();
    /// Deletes every proxy in order, then empties the collection.
    void DeleteAll();

private:
    bool InRange(int i) const { return i >= 0 && i < Size(); }

    std::map<KvProxyKey, int> m_index;
    std::vector<KvProxy*> m_proxies;
    std::vector<KvProxyKey> m_keys;
};

} // namespace Kvapi
