/*
 * Finds application-function instances by walking numbered text properties of the device's CORE.
 * The table row of an id supplies the base of the property name, and the text of each property is
 * the name of that instance. CreateAfProxies stops at the wanted name and hands the matching
 * property to KvProxyFactory, while GetAfInstanceNames collects names until a property is not
 * found.
 */
#include "Proxy/Af/KvAfUtility.h"

#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Af/KvProxyCollection.h"
#include "Proxy/KvProxyFactory.h"

namespace Kvapi {

KVAPI_RESULT KvAfUtility::CheckAfDriverVersion(int afId)
{
    const AfTableRow* row = FindAfRow(afId);
    if (row == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_core == nullptr)
        return KVAPI_E_DEV_DRIVER;
    return m_core->CheckDriverVersion(row->m_minimum);
}

KVAPI_RESULT KvAfUtility::GetStringProperty(const std::string& name, int portIndex, std::string* text)
{
    if (m_core == nullptr || m_core->GetProps() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const KVAPI_RESULT r = m_core->GetProps()->GetStringProperty(name, portIndex, text);
    // Codes below 0x1000 count as success and are folded into KVAPI_OK, so callers can compare
    // with that alone.
    return r < 0x1000 ? KVAPI_OK : r;
}

std::string KvAfUtility::InstanceProperty(const char* afName, int n)
{
    // A row named X with n = 2 gives X#2; both walks start at 1.
    return std::string(afName) + "#" + std::to_string(n);
}

KVAPI_RESULT KvAfUtility::CreateAfProxies(int afId, const std::string& instanceName, int portIndex,
                                          KvProxyCollection& proxies)
{
    proxies.Clear();
    if (auto r = CheckAfDriverVersion(afId); r >= 0x1000)
        return r;
    // The loop reads row without a null test and depends on the check above returning for an
    // unknown id.
    const AfTableRow* row = FindAfRow(afId);
    for (int n = 1;; ++n) {
        const std::string property = InstanceProperty(row->m_afName, n);
        std::string name;
        if (auto r = GetStringProperty(property, portIndex, &name); r != KVAPI_OK)
            return r;
        if (name == instanceName) {
            KvProxyFactory factory(m_core);
            // The factory receives the numbered property, not the instance name.
            return factory.CreateProxies(property, portIndex, proxies);
        }
    }
}

KVAPI_RESULT KvAfUtility::GetAfInstanceNames(int afId, int portIndex, std::vector<std::string>* names)
{
    if (names == nullptr)
        return KVAPI_E_INVALID_ARG;
    names->clear();
    const AfTableRow* row = FindAfRow(afId);
    if (row == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    for (int n = 1;; ++n) {
        std::string name;
        const KVAPI_RESULT r = GetStringProperty(InstanceProperty(row->m_afName, n), portIndex, &name);
        // A property that is not found marks the end of the list, so having no instances is
        // KVAPI_OK with an empty vector. Another failure is returned with the names read so far
        // left in place.
        if (r == KVAPI_E_NOT_FOUND)
            return KVAPI_OK;
        if (r != KVAPI_OK)
            return r;
        names->push_back(std::move(name));
    }
}

KVAPI_RESULT KvAfUtility::GetAfInfo(int afId, AfTableRow* row)
{
    if (row == nullptr)
        return KVAPI_E_INVALID_ARG;
    const AfTableRow* found = FindAfRow(afId);
    if (found == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    *row = *found;
    return KVAPI_OK;
}

KVAPI_RESULT KvAfUtility::GetAfName(int afId, std::string* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    const AfTableRow* found = FindAfRow(afId);
    if (found == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    *name = found->m_afName;
    return KVAPI_OK;
}

} // namespace Kvapi
