/*
 * Measures the transfer rate of one port through a TransferRateGaugerImpl kept behind m_Guard.
 * Attach checks the device and the port's capabilities, drops an earlier attachment and installs a
 * new gauge; Start, GetRate and Stop are then forwarded to it. Detach and the destructor stop the
 * gauge before giving it up.
 */
#include "KvTransferRateGauger.h"

#include "Device/Core/Device.h"
#include "Device/Pcie/DmaTestDevice.h"
#include "Device/Core/TransferRateGaugerImpl.h"
#include "KvCaps.h"
#include "Xp/Base/XpGuarded.h"

namespace Kvapi {

KvTransferRateGauger::KvTransferRateGauger() = default;

KvTransferRateGauger::~KvTransferRateGauger()
{
    // The test is needed because the call dereferences m_Impl, which is empty if nothing was
    // attached.
    if (m_Impl)
        XpGuardedCall(&m_Guard, [this] { return m_Impl->Stop(); });
    XpGuardedDestroy(&m_Guard, m_Impl);
}

template <class F>
KVAPI_RESULT KvTransferRateGauger::Forward(F&& call)
{
    return XpGuardedCall(&m_Guard, [&] { return call(*m_Impl); });
}

KVAPI_RESULT KvTransferRateGauger::Attach(KvDevice* device, int port)
{
    if (const KVAPI_RESULT r = CheckDmaTestDevice(device); r != KVAPI_OK)
        return r;
    Device* target = device->GetDevice();
    if (const KVAPI_RESULT r = target->CheckFirmwareStatus(); KvapiFailed(r))
        return r;
    if (port < 1 || port > target->PortCount())
        return KVAPI_E_NO_SUCH_PORT;
    const KvCaps caps = target->GetPortCaps(port - 1);
    if (!caps.Has(CAP_INPUT) && !caps.Has(CAP_OUTPUT))
        return KVAPI_E_NOT_SUPPORTED;
    // The port needs input or output as well as the DMA test mode, and the device a core proxy.
    if (!caps.Has(CAP_DMATESTMODE) || !target->HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;

    // Done only after the checks, so a refused request leaves the earlier attachment in place. If
    // Init fails later, that attachment is already gone.
    Detach();
    if (m_Impl)
        return KVAPI_E_TIMEOUT;  // calls of the earlier attach are still in flight
    auto impl = std::make_unique<TransferRateGaugerImpl>(target, port - 1);
    const KVAPI_RESULT r = impl->Init(true);
    if (r == KVAPI_OK) {
        m_Impl = std::move(impl);
        XpTakeRefCount(&m_Guard);
    }
    return r;
}

KVAPI_RESULT KvTransferRateGauger::Start()
{
    return Forward([](TransferRateGaugerImpl& g) { return g.Start(); });
}

KVAPI_RESULT KvTransferRateGauger::GetRate(int64_t& rate)
{
    return Forward([&](TransferRateGaugerImpl& g) { return g.GetRate(rate); });
}

KVAPI_RESULT KvTransferRateGauger::Stop()
{
    return Forward([](TransferRateGaugerImpl& g) { return g.Stop(); });
}

void KvTransferRateGauger::Detach()
{
    if (m_Impl)
        Stop();
    XpGuardedDetach(&m_Guard, m_Impl);
}

KVAPI_RESULT KvTransferRateGauger::EnterUse()
{
    return XpAddRef(&m_Guard);
}

KVAPI_RESULT KvTransferRateGauger::LeaveUse()
{
    return XpRelease(&m_Guard);
}

} // namespace Kvapi
