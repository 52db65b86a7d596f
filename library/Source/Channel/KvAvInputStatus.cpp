/*
 * Reports the audio and video status of one SDI or HDMI input port by handing calls to an
 * implementation picked at attach time. Attach must succeed first, and until then the queries
 * return KVAPI_E_NOT_ATTACHED. EnterUse and LeaveUse count calls on the same guard that Detach and
 * the destructor go through.
 */
#include "KvAvInputStatus.h"

#include <algorithm>

#include "Channel/Base/ChannelClassChoice.h"
#include "Channel/Base/PublicChannelChecks.h"
#include "Channel/Sdi/AvInputStatus.h"
#include "Device/Core/Device.h"
#include "IoConfigRecord.h"
#include "KvDevice.h"
#include "Xp/Base/XpGuarded.h"

namespace Kvapi {

KvAvInputStatus::KvAvInputStatus() = default;

KvAvInputStatus::~KvAvInputStatus()
{
    XpGuardedDestroy(&m_Guard, m_Impl);
}

KVAPI_RESULT KvAvInputStatus::Attach(KvDevice* device, int port)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    Device* classic = nullptr;
    KvCaps caps;
    if (const KVAPI_RESULT r = CheckClassicPort(device, port, &classic, &caps); r != KVAPI_OK)
        return r;
    // Two conditions must hold together: an input capability and a port kind. A port with
    // CAP_INPUT and CAP_HDMI passes, one with CAP_INPUT alone does not.
    if ((!caps.Has(CAP_INPUT) && !caps.Has(CAP_INTINPUT)) ||
        (!caps.Has(CAP_MATRIX2) && !caps.Has(CAP_SDIRX) && !caps.Has(CAP_HDMI)))
        return KVAPI_E_NOT_SUPPORTED;
    std::unique_ptr<AvInputStatus> impl = CreateAvInputStatus(classic->HasCoreProxy(), port - 1);
    const KVAPI_RESULT r = impl->Attach(classic);
    if (KvapiFailed(r))
        return r;
    // The implementation is stored after its own attach has succeeded, so a failure leaves this
    // object unattached and free to try again.
    m_Impl = std::move(impl);
    m_Function = PortFunction(*device, port);
    XpTakeRefCount(&m_Guard);
    return r;
}

KVAPI_RESULT KvAvInputStatus::Detach()
{
    return XpGuardedDetach(&m_Guard, m_Impl);
}

KVAPI_RESULT KvAvInputStatus::GetStatus(KvAvInputStatusRecord& record)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // The record gets these ten defaults before the device is asked, so they are what the caller
    // sees if a later step fails.
    const int32_t preset[10] = {-1, 0, -1, -1, 0, 0, 0, -1, 0, -1};
    std::copy(std::begin(preset), std::end(preset), record.m_Values);
    bool downscale = false;
    // Ports without the scaling capability are not asked for the setting, and downscale stays
    // false.
    if (m_Function.m_Caps.Has(CAP_SCALE_12GTO3G)) {
        int value = -1, subValue = -1;
        if (const KVAPI_RESULT r = m_Impl->GetIoConfig(IOCONFIG_IODOWNSCALE, value, subValue);
            KvapiFailed(r))
            return r;
        downscale = value == IOCONFIG_SCALE_12GTO3G;
    }
    return m_Impl->GetVidStdInfo(record, downscale);
}

KVAPI_RESULT KvAvInputStatus::GetDetailStatus(std::vector<int32_t>& values)
{
    return m_Impl ? m_Impl->GetAvList(values) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvInputStatus::GetStatusRecords(std::vector<KvAudioMetadata>& records)
{
    return m_Impl ? m_Impl->GetAudioMetadata(records) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvInputStatus::EnterUse()
{
    return XpAddRef(&m_Guard);
}

KVAPI_RESULT KvAvInputStatus::LeaveUse()
{
    return XpRelease(&m_Guard);
}

} // namespace Kvapi
