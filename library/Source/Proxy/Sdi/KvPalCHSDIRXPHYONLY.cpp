/*
 * Forwards the calls to the proxy, adding a default owner name cut to the permitted length and an
 * idle step before the rate is set. It keeps no ring, so closing has no local state to reset.
 */
#include "Proxy/Sdi/KvPalCHSDIRXPHYONLY.h"

#include "Proxy/Sdi/KvPalCHSDIRX.h"

namespace Kvapi {

KVAPI_RESULT KvPalCHSDIRXPHYONLY::Open(bool flag, std::string& owner)
{
    KvPalCHSDIRX::FillOwner(owner);
    return m_proxy->Open(flag, owner.substr(0, KvProxyCHSDIRXPHYONLY::MaxOwnerLength));
}

KVAPI_RESULT KvPalCHSDIRXPHYONLY::Configure(int rateCode)
{
    // The proxy checks the rate code only after this step, so an invalid code still leaves the
    // receiver idle.
    if (auto r = m_proxy->SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
        return r;
    return m_proxy->SetConfig(rateCode);
}

KVAPI_RESULT KvPalCHSDIRXPHYONLY::Close()
{
    return m_proxy->Close();
}

KVAPI_RESULT KvPalCHSDIRXPHYONLY::GetOperationalMode(int* mode)
{
    return m_proxy->GetOperationalMode(mode);
}

KVAPI_RESULT KvPalCHSDIRXPHYONLY::SetOperationalMode(int mode)
{
    return m_proxy->SetOperationalMode(mode);
}

KVAPI_RESULT KvPalCHSDIRXPHYONLY::GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust)
{
    return KvReadRxVidStdInfo(*m_proxy, info, singleLinkAdjust);
}

} // namespace Kvapi
