// The access objects of one application function, by the key of their block. The
// collection owns them.
#pragma once

#include <map>
#include <memory>

#include "KvapiResult.h"
#include "Proxy/Core/KvProxyKey.h"

namespace Kvapi {

class IXpCritSec;
class KvPal;

class KvPalCollection
{
public:
    KvPalCollection();
    /// Deletes every access object.
    virtual ~KvPalCollection();
    KvPalCollection(const KvPalCollection&) = delete;
    KvPalCollection& operator=(const KvPalCollection&) = delete;

    /// Null when the key is absent.
    KvPal* FindPal(const KvProxyKey& key);
    /// Stores the object under the key, replacing (not deleting) one stored before.
    /// Returns the result of the final unlock.
    KVAPI_RESULT AddPal(const KvProxyKey& key, KvPal* pal);
    /// Deletes the object stored under the key, if any.
    KVAPI_RESULT RemovePal(const KvProxyKey& key);
    /// Deletes every object in key order.
    KVAPI_RESULT Clear();

private:
    std::map<KvProxyKey, KvPal*> m_entries;
    std::unique_ptr<IXpCritSec> m_lock;  // recursive; held for each single operation
};

} // namespace Kvapi
