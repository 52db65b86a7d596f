/*
 * Wraps one RxTestUsb on a Bb2 device, which exists from a successful Attach until Detach. The
 * rate, control, read, FIFO and flag calls pass through Ready first, so they return an error code
 * when m_Impl is null or not initialised. Otherwise they return what m_Impl answers.
 */
#include "KvChannelCodes.h"
#include "KvRxTestUsb.h"

#include "Bb2/KvBb2Device.h"
#include "Demod/RxTestUsb.h"
#include "KvDevice.h"

namespace Kvapi {

KvRxTestUsb::KvRxTestUsb() = default;

KvRxTestUsb::~KvRxTestUsb()
{
    Detach();
}

KVAPI_RESULT KvRxTestUsb::Ready() const
{
    if (m_Impl == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Impl->IsInitialised() ? KVAPI_OK : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvRxTestUsb::Attach(KvDevice& device, int port, const std::string& functionName)
{
    if (!device.IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Impl != nullptr)
        return KVAPI_E_ATTACHED;
    if (!device.IsBb2Device())
        return KVAPI_E_NOT_SUPPORTED;
    // Kept local until Init succeeds, so a failed Attach leaves the object detached and it can be
    // tried again.
    auto impl = std::make_unique<RxTestUsb>();
    if (auto r = impl->Init(device.GetBb2Device(), port, functionName, RxTestUsb::DefaultBufferSize);
        r != KVAPI_OK)
        return r;
    m_Impl = std::move(impl);
    return KVAPI_OK;
}

KVAPI_RESULT KvRxTestUsb::Detach()
{
    if (m_Impl == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Exit runs only on an initialised object, but the object is freed whatever the result.
    const KVAPI_RESULT r = m_Impl->IsInitialised() ? m_Impl->Exit() : KVAPI_E_NOT_INITIALIZED;
    m_Impl.reset();
    return r;
}

KVAPI_RESULT KvRxTestUsb::SetRate(int64_t rate)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->SetRate(rate);
}

KVAPI_RESULT KvRxTestUsb::SetRxControl(int rxControl)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->SetRxControl(rxControl);
}

KVAPI_RESULT KvRxTestUsb::Read(char* buffer, int length)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->Read(buffer, length);
}

KVAPI_RESULT KvRxTestUsb::GetFifoLoad(int& load)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->GetFifoLoad(load);
}

KVAPI_RESULT KvRxTestUsb::GetBufferSize(int& size)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->GetBufferSize(size);
}

KVAPI_RESULT KvRxTestUsb::GetFlags(int& flags, int& latched)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->GetFlags(flags, latched);
}

KVAPI_RESULT KvRxTestUsb::ClearFlags(int flags)
{
    if (auto r = Ready(); r != KVAPI_OK)
        return r;
    return m_Impl->ClearFlags(flags);
}

// The mode is checked first, so a wrong one is reported even when detached. Reception is idled
// before the flags are cleared.
KVAPI_RESULT KvRxTestUsb::Reset(int mode)
{
    if (mode != 0 && mode != 1)
        return KVAPI_E_INVALID_MODE;
    if (auto r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    // Mode 1 clears bits 1 and 2 (mask 6), mode 0 only bit 1 (mask 2).
    return ClearFlags(mode == 1 ? 6 : 2);
}

// Returns no error code, so a detached object simply answers false.
bool KvRxTestUsb::IsStreamFlagged()
{
    return m_Impl != nullptr && m_Impl->IsStreamFlagged();
}

} // namespace Kvapi
