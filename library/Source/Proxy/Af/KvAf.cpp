/*
 * Builds the block proxies of one application-function instance through KvAfUtility and passes
 * exclusive-access commands to them in creation order. The access objects in m_pals are made from
 * entries of m_proxies, so the destructor and Init both empty m_pals first.
 */
#include "Proxy/Af/KvAf.h"

#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Core/KvProxy.h"

namespace Kvapi {

KvAf::~KvAf()
{
    m_pals.Clear();
    m_proxies.DeleteAll();
}

KVAPI_RESULT KvAf::Init(int afId, const std::string& instanceName, KvPcieProxyCORE* core,
                        int portIndex)
{
    m_pals.Clear();
    m_proxies.DeleteAll();
    m_core = core;
    KvAfUtility utility(m_core);
    return utility.CreateAfProxies(afId, instanceName, portIndex, m_proxies);
}

KVAPI_RESULT KvAf::InitUnnamed(int afId, KvPcieProxyCORE* core, int portIndex)
{
    return Init(afId, std::string(), core, portIndex);
}

KVAPI_RESULT KvAf::ExclusiveAccess(int command)
{
    if (command < 1 || command > 4)
        return KVAPI_E_INVALID_ARG;
    constexpr int kRelease = 2;
    KVAPI_RESULT result = KVAPI_OK;
    int failed = -1;
    for (int i = 0; i < m_proxies.Size(); ++i) {
        // Only a release carries on after a failure, so that one failing block does not keep the
        // later ones held.
        if (result != KVAPI_OK && command != kRelease)
            break;
        KvProxy* proxy = m_proxies.GetProxy(i);
        if (proxy == nullptr)
            continue;
        const KVAPI_RESULT r = proxy->ExclusiveAccess(uint32_t(command));
        if (r == KVAPI_E_NOT_SUPPORTED)
            continue;  // a block without exclusive access
        if (r != KVAPI_OK && result == KVAPI_OK) {
            result = r;
            failed = i;
        }
    }
    // Undo a partial acquire; the failing block itself was never taken.
    if (result != KVAPI_OK && command == 1) {
        // If block 2 fails, blocks 0 and 1 are released and the caller still gets the error of
        // block 2; the results of these releases are dropped.
        for (int i = 0; i < failed; ++i)
            if (KvProxy* proxy = m_proxies.GetProxy(i))
                proxy->ExclusiveAccess(kRelease);
    }
    return result;
}

} // namespace Kvapi
