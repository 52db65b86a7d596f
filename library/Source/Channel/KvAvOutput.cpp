/*
 * Controls the audio and video side data of one HDMI output port and reads its status back. Attach
 * checks the port, creates the implementation and opens the guard; the setters and getters then
 * pass straight to that implementation, or return KVAPI_E_NOT_ATTACHED without one. EnterUse and
 * LeaveUse count on the guard that Detach and the destructor also use.
 */
#include "KvAvOutput.h"

#include "Channel/Base/ChannelClassChoice.h"
#include "Channel/Base/PublicChannelChecks.h"
#include "Channel/Sdi/AvOutput.h"
#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "Xp/Base/XpGuarded.h"

namespace Kvapi {

KvAvOutput::KvAvOutput() = default;

KvAvOutput::~KvAvOutput()
{
    XpGuardedDestroy(&m_Guard, m_Impl);
}

KVAPI_RESULT KvAvOutput::Attach(KvDevice* device, int port, bool exclusive)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    Device* classic = nullptr;
    KvCaps caps;
    if (const KVAPI_RESULT r = CheckClassicPort(device, port, &classic, &caps); r != KVAPI_OK)
        return r;
    // CAP_HDMI is required in either case, together with CAP_OUTPUT or CAP_MONITOR, so an output
    // port without HDMI is refused.
    if ((!caps.Has(CAP_OUTPUT) && !caps.Has(CAP_MONITOR)) || !caps.Has(CAP_HDMI))
        return KVAPI_E_NOT_SUPPORTED;
    // Public port numbers start at 1 and the implementation's at 0, so port 1 becomes index 0.
    std::unique_ptr<AvOutput> impl = CreateAvOutput(port - 1);
    const KVAPI_RESULT r = impl->Attach(classic, exclusive);
    if (KvapiFailed(r))
        return r;
    // Nothing is stored until the implementation has attached, which lets a failed Attach be
    // repeated on the same object.
    m_Impl = std::move(impl);
    m_Function = PortFunction(*device, port);
    XpTakeRefCount(&m_Guard);
    return r;
}

KVAPI_RESULT KvAvOutput::Detach()
{
    return XpGuardedDetach(&m_Guard, m_Impl);
}

KVAPI_RESULT KvAvOutput::SetControlA(uint8_t value)
{
    return m_Impl ? m_Impl->SetAvByte6(value) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::SetControlB(uint8_t value)
{
    return m_Impl ? m_Impl->SetAvByte7(value) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::SetControlC(uint8_t value)
{
    return m_Impl ? m_Impl->SetAvByte5(value) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::GetOutputStatus(HdmiStatusRecord& status)
{
    return m_Impl ? m_Impl->GetAvStatus(status) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::SetOutputValue(int32_t value)
{
    return m_Impl ? m_Impl->SetAvValue(value) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::SetOutputPair(int32_t a, int32_t b)
{
    return m_Impl ? m_Impl->SetAvPair(a, b) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::GetOutputPair(int32_t& a, int32_t& b)
{
    return m_Impl ? m_Impl->GetAvPair(a, b) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::SetOutputTriple(int32_t a, int32_t b)
{
    // The implementation takes three values, but this interface offers two and fixes the third at
    // 0.
    return m_Impl ? m_Impl->SetAvTriple(a, b, 0) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::GetOutputTriple(int32_t& a, int32_t& b)
{
    // Receives the third value, which the caller is not given.
    int32_t scratch = 0;
    return m_Impl ? m_Impl->GetAvTriple(a, b, scratch) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvAvOutput::EnterUse()
{
    return XpAddRef(&m_Guard);
}

KVAPI_RESULT KvAvOutput::LeaveUse()
{
    return XpRelease(&m_Guard);
}

} // namespace Kvapi
