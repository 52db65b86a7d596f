// Makes one proxy object per function block that a device announces in its properties.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"
#include "Proxy/Core/KvProxyKey.h"

namespace Kvapi {

class IXpDriver;
class KvPcieProxyCORE;
class KvProxy;
class KvProxyCollection;

class KvProxyFactory
{
public:
    /// The CORE is not owned; its property reads describe the blocks.
    explicit KvProxyFactory(KvPcieProxyCORE* core) : m_core(core) {}
    virtual ~KvProxyFactory() = default;

    /// Every supported block of one application-function instance, in the order of its
    /// properties; blocks that cannot be made are skipped.
    KVAPI_RESULT CreateProxies(const std::string& instanceProperty, int portIndex,
                               KvProxyCollection& proxies);
    /// One block; on success the new proxy belongs to the caller.
    KVAPI_RESULT CreateProxy(const std::string& fbKey, int portIndex, KvProxyKey& key,
                             KvProxy** proxy);
    /// The key of block m of an instance (property prefix followed by m).
    KVAPI_RESULT GetFbKey(const std::string& prefix, int m, int portIndex, std::string& key);
    KVAPI_RESULT GetFbName(const std::string& fbKey, int portIndex, std::string& name);
    /// KVAPI_E_NOT_SUPPORTED for any block the library has no proxy for.
    KVAPI_RESULT GetProxyType(const std::string& fbKey, int portIndex, KvProxyType& type);
    KVAPI_RESULT GetFbId(const std::string& fbKey, int portIndex, uint32_t& id);

    /// The driver's building-block and driver-function codes; type is None unless found.
    static KVAPI_RESULT BcCodeToProxyType(int code, KvProxyType& type);
    static KVAPI_RESULT DfCodeToProxyType(int code, KvProxyType& type);

    /// A proxy of the type's class; null for a type made elsewhere (the CORE's) or none.
    static KvProxy* NewProxy(KvProxyType type, IXpDriver* driver, const std::string& fbName,
                             int32_t portIndex, uint32_t fbId);

private:
    KvPcieProxyCORE* m_core;
};

} // namespace Kvapi
