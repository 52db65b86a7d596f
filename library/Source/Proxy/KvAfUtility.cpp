/*
 * Answers version and property questions through the bound CORE, returning KVAPI_E_DEV_DRIVER when
 * there is none.
 */
#include "Proxy/KvAfUtility.h"

#include "Proxy/KvPcieProxyCORE.h"
#include "Proxy/KvProxyCORE_PROPS.h"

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
    // Codes below 0x1000 count as success and become KVAPI_OK; 0x1000 and above reach the caller
    // unchanged.
    return r < 0x1000 ? KVAPI_OK : r;
}

} // namespace Kvapi
