// One application-function instance of a device: the proxies of its blocks, the access
// objects made from them, and exclusive access over all its blocks.
#pragma once

#include <string>
#include <type_traits>

#include "KvapiResult.h"
#include "Proxy/Af/KvPalCollection.h"
#include "Proxy/Core/KvPalTransparent.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Af/KvProxyCollection.h"

namespace Kvapi {

class KvAf
{
public:
    KvAf() = default;
    /// Deletes the access objects, then the proxies; the CORE is not touched.
    virtual ~KvAf();
    KvAf(const KvAf&) = delete;
    KvAf& operator=(const KvAf&) = delete;

    /// (Re)initialises: whatever an earlier call made is deleted first, then the blocks of
    /// the named instance on the port (-1: device level) are made. The CORE is not owned.
    KVAPI_RESULT Init(int afId, const std::string& instanceName, KvPcieProxyCORE* core,
                      int portIndex);
    KVAPI_RESULT InitUnnamed(int afId, KvPcieProxyCORE* core, int portIndex);

    /// Exclusive access on every block (codes 1 to 4, 1 acquire, 2 release). A failed
    /// acquire releases again the blocks taken before the failing one; a release reaches
    /// every block and reports the first failure.
    KVAPI_RESULT ExclusiveAccess(int command);

    /// The access object of the block with this name, made on first request.
    /// T is an access class (KvPalCDMAC_Rx, KvPalBURSTFIFO_Tx, ...): the object itself.
    /// T is a proxy class: the proxy part of a private copy of the block's proxy.
    /// KVAPI_E_NOT_FOUND without such a block, KVAPI_E_INTERNAL when another kind of
    /// access object holds the key, or the driver-version gate's failure.
    template <class T>
    KVAPI_RESULT GetPal(const std::string& name, T** out);

    KvProxyCollection& Proxies() { return m_proxies; }
    KvPalCollection& Pals() { return m_pals; }
    KvPcieProxyCORE* GetCore() const { return m_core; }

private:
    KvProxyCollection m_proxies;  // owned proxies, in creation order
    KvPalCollection m_pals;       // made from m_proxies, so emptied first
    KvPcieProxyCORE* m_core = nullptr;
};

template <class T>
KVAPI_RESULT KvAf::GetPal(const std::string& name, T** out)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    *out = nullptr;
    constexpr bool accessClass = std::is_base_of_v<KvPal, T>;
    using P = std::conditional_t<accessClass, T, KvPalTransparent<T>>;
    using Proxy = typename P::Proxy;
    const KvProxyKey key{Proxy::Type, name};

    if (KvPal* pal = m_pals.FindPal(key); pal != nullptr) {
        if constexpr (accessClass) {
            *out = dynamic_cast<T*>(pal);
        } else {
            if (auto* transparent = dynamic_cast<KvPalTransparent<T>*>(pal))
                *out = transparent;
        }
        return *out != nullptr ? KVAPI_OK : KVAPI_E_INTERNAL;
    }

    KvProxy* proxy = m_proxies.FindProxy(key);
    if (proxy == nullptr)
        return KVAPI_E_NOT_FOUND;
    if constexpr (!accessClass) {
        if (dynamic_cast<T*>(proxy) == nullptr)
            return KVAPI_E_NOT_FOUND;
    }
    if (m_core == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (auto r = m_core->CheckProxyDriverVersion(static_cast<int>(Proxy::Type)); r != KVAPI_OK)
        return r;
    P* made = new P(*proxy);
    m_pals.AddPal(key, made);
    *out = made;
    return KVAPI_OK;
}

} // namespace Kvapi
