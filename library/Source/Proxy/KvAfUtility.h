// Helper bound to a device's CORE for work on application functions.
#pragma once

#include <string>

#include "KvapiResult.h"

namespace Kvapi {

class KvPcieProxyCORE;

class KvAfUtility
{
public:
    /// The CORE is not owned.
    explicit KvAfUtility(KvPcieProxyCORE* core) : m_core(core) {}

    /// 0 when the driver is recent enough for the application function;
    /// KVAPI_E_NOT_SUPPORTED for an id without a minimum.
    KVAPI_RESULT CheckAfDriverVersion(int afId);
    /// A text property with the default qualifiers.
    KVAPI_RESULT GetStringProperty(const std::string& name, int portIndex, std::string* text);

    KvPcieProxyCORE* GetCore() const { return m_core; }

private:
    KvPcieProxyCORE* m_core;
};

} // namespace Kvapi
