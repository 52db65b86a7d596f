/*
 * Guards a DmaRateTestChannel_Bb2 that belongs to one port of a device. Attach validates the
 * request, builds the channel, remembers the port's function descriptor and takes the first
 * reference on m_Guard. The other operations go through Forward to the channel, and ClearFlags and
 * ControlDma also require that the caller asked for exclusive access. A second Attach is refused
 * until Detach has emptied m_Impl.
 */
#include "KvDmaRateTestChannel.h"

#include "Device/Core/Device.h"
#include "Device/Pcie/DmaRateTestChannel_Bb2.h"
#include "Device/Pcie/DmaTestDevice.h"
#include "Xp/Base/XpGuarded.h"

namespace Kvapi {

KvDmaRateTestChannel::KvDmaRateTestChannel() = default;

KvDmaRateTestChannel::~KvDmaRateTestChannel()
{
    XpGuardedDestroy(&m_Guard, m_Impl);
}

template <class F>
KVAPI_RESULT KvDmaRateTestChannel::Forward(F&& call)
{
    return XpGuardedCall(&m_Guard, [&] { return call(*m_Impl); });
}

KVAPI_RESULT KvDmaRateTestChannel::Attach(KvDevice* device, int port, int mode, bool exclusive)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    if (const KVAPI_RESULT r = CheckDmaTestDevice(device); r != KVAPI_OK)
        return r;
    // Mode 1 is accepted only together with exclusive access, and this is settled before the
    // firmware or the port is looked at.
    if (mode == 1 && !exclusive)
        return KVAPI_E_INVALID_ARG;
    Device* target = device->GetDevice();
    if (const KVAPI_RESULT r = target->CheckFirmwareStatus(); KvapiFailed(r))
        return r;
    if (port < 1 || port > target->PortCount())
        return KVAPI_E_NO_SUCH_PORT;

    // Callers count ports from 1 and the channel from 0, so port 3 becomes 2.
    auto impl = std::make_unique<DmaRateTestChannel_Bb2>(port - 1);
    const KVAPI_RESULT r = impl->Attach(target, mode == 1 && exclusive);
    if (r == KVAPI_OK) {
        const auto& functions = device->HwFuncs();
        // A port beyond the list gets an empty descriptor and does not fail the attach: with two
        // functions, port 2 takes the second and port 3 the empty one.
        m_Function = size_t(port) <= functions.size() ? functions[size_t(port - 1)] : HwFunctionDescriptor{};
        m_Impl = std::move(impl);
        XpTakeRefCount(&m_Guard);
    }
    // Set even when the channel refused to attach; the next Attach that gets this far overwrites
    // them. m_Exclusive keeps the caller's wish in other modes too, though the channel is told of
    // it only in mode 1.
    m_Mode = mode;
    m_Exclusive = exclusive;
    return r;
}

KVAPI_RESULT KvDmaRateTestChannel::Detach()
{
    return XpGuardedDetach(&m_Guard, m_Impl);
}

// Answers with a result code, so compare it with KVAPI_OK and do not use it as a truth value. It
// looks at m_Impl without entering the guard.
KVAPI_RESULT KvDmaRateTestChannel::IsAttached() const
{
    return m_Impl ? KVAPI_OK : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvDmaRateTestChannel::ClearFlags()
{
    // The exclusive test sits inside the guarded call, so the guard's own refusal comes before
    // KVAPI_E_EXCL_ACCESS_REQD.
    return Forward([this](DmaRateTestChannel_Bb2& c) {
        return m_Exclusive ? c.ClearFlags() : KVAPI_E_EXCL_ACCESS_REQD;
    });
}

KVAPI_RESULT KvDmaRateTestChannel::ControlDma()
{
    return Forward([this](DmaRateTestChannel_Bb2& c) {
        return m_Exclusive ? c.ControlDma() : KVAPI_E_EXCL_ACCESS_REQD;
    });
}

KVAPI_RESULT KvDmaRateTestChannel::GetFifoStatus(int& a, int& b, int& c, int& d)
{
    return Forward([&](DmaRateTestChannel_Bb2& ch) { return ch.GetFifoStatus(a, b, c, d); });
}

KVAPI_RESULT KvDmaRateTestChannel::GetFifoSize(int& size)
{
    return Forward([&](DmaRateTestChannel_Bb2& c) { return c.GetFifoSize(size); });
}

KVAPI_RESULT KvDmaRateTestChannel::GetEndpointWordA(int& value)
{
    return Forward([&](DmaRateTestChannel_Bb2& c) { return c.GetEndpointWordA(value); });
}

KVAPI_RESULT KvDmaRateTestChannel::GetEndpointWordB(int& value)
{
    return Forward([&](DmaRateTestChannel_Bb2& c) { return c.GetEndpointWordB(value); });
}

KVAPI_RESULT KvDmaRateTestChannel::GetEndpointValue64(uint64_t& value)
{
    return Forward([&](DmaRateTestChannel_Bb2& c) { return c.GetEndpointValue64(value); });
}

KVAPI_RESULT KvDmaRateTestChannel::GetDmaCounters(int64_t& a, int64_t& b, int64_t& c, int64_t& d)
{
    return Forward([&](DmaRateTestChannel_Bb2& ch) { return ch.GetDmaCounters(a, b, c, d); });
}

KVAPI_RESULT KvDmaRateTestChannel::SetTestRate(uint64_t rate)
{
    return Forward([&](DmaRateTestChannel_Bb2& c) { return c.SetTestRate(rate); });
}

KVAPI_RESULT KvDmaRateTestChannel::SetTestMode(int value)
{
    return Forward([&](DmaRateTestChannel_Bb2& c) { return c.SetTestMode(value); });
}

KVAPI_RESULT KvDmaRateTestChannel::Start()
{
    return Forward([](DmaRateTestChannel_Bb2& c) { return c.Start(); });
}

KVAPI_RESULT KvDmaRateTestChannel::Stop()
{
    return Forward([](DmaRateTestChannel_Bb2& c) { return c.Stop(); });
}

KVAPI_RESULT KvDmaRateTestChannel::TriggerEndpoint()
{
    return Forward([](DmaRateTestChannel_Bb2& c) { return c.TriggerEndpoint(); });
}

KVAPI_RESULT KvDmaRateTestChannel::EnterUse()
{
    return XpAddRef(&m_Guard);
}

KVAPI_RESULT KvDmaRateTestChannel::LeaveUse()
{
    return XpRelease(&m_Guard);
}

} // namespace Kvapi
