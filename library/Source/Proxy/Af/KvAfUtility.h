// Helper bound to a device's CORE for work on application functions.
#pragma once

#include <string>
#include <vector>

#include "KvapiResult.h"
#include "Proxy/Core/KvDriverVersionTables.h"

namespace Kvapi {

class KvPcieProxyCORE;
class KvProxyCollection;

class KvAfUtility
{
public:
    /// The CORE is not owned.
    explicit KvAfUtility(KvPcieProxyCORE* core) : m_core(core) {}
    virtual ~KvAfUtility() = default;

    /// 0 when the driver is recent enough for the application function;
    /// KVAPI_E_NOT_SUPPORTED for an id without a minimum.
    KVAPI_RESULT CheckAfDriverVersion(int afId);
    /// A text property with the default qualifiers.
    KVAPI_RESULT GetStringProperty(const std::string& name, int portIndex, std::string* text);

    /// Fills proxies with the blocks of the named instance of the application function on
    /// the port. Instance names compare byte for byte; the walk over the instances ends at
    /// the first instance property that cannot be read, whose failure is returned.
    KVAPI_RESULT CreateAfProxies(int afId, const std::string& instanceName, int portIndex,
                                 KvProxyCollection& proxies);
    /// The names of the application function's instances on the port, in their order.
    KVAPI_RESULT GetAfInstanceNames(int afId, int portIndex, std::vector<std::string>* names);
    /// The table row and the name of an id; KVAPI_E_NOT_SUPPORTED for an id the table lacks.
    KVAPI_RESULT GetAfInfo(int afId, AfTableRow* row);
    KVAPI_RESULT GetAfName(int afId, std::string* name);

    KvPcieProxyCORE* GetCore() const { return m_core; }

private:
    /// The property that announces instance n of an application function.
    static std::string InstanceProperty(const char* afName, int n);

    KvPcieProxyCORE* m_core;
};

} // namespace Kvapi
