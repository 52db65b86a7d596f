/*
 * Connects the advanced demodulator base to one SDR receiver port. Attach clones the caller's
 * device, keeps the clone and leaves the rest to the base's AttachSequence; the overrides then
 * answer the base's device questions from that clone. OpenSamplePath creates the firmware
 * interface and lends it to the software demodulator, and CloseSamplePath shuts it down again.
 * Apart from PortCaps, the device overrides use the clone unchecked, so they need a successful
 * Attach first.
 */
#include "Demod/Bb2AdvSdrRx.h"

#include "Bb2/KvBb2Device.h"
#include "Demod/Bb2SdrRxChannel.h"
#include "Demod/SdrRxFwItf.h"
#include "Demod/SoftDemodulation.h"
#include "Device/Core/KvEventWatcherRegistry.h"

namespace Kvapi {

Bb2AdvSdrRx::Bb2AdvSdrRx() = default;

Bb2AdvSdrRx::~Bb2AdvSdrRx()
{
    // Must run while this class is still whole: once the base destructor starts, virtual calls no
    // longer reach the overrides here.
    Teardown();
}

KVAPI_RESULT Bb2AdvSdrRx::Attach(KvBb2Device* device, int port, bool exclusive)
{
    if (m_Device != nullptr || HoldsClient())
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<IDevice2> copy;
    if (const KVAPI_RESULT r = device->Clone(copy, false); r != KVAPI_OK)
        return r;
    // copy still owns the clone at this point, so a failed cast frees it on return; release comes
    // only once m_Device has taken over.
    m_Device.reset(dynamic_cast<KvBb2Device*>(copy.get()));
    if (m_Device == nullptr)
        return KVAPI_E_DEVICE;
    copy.release();
    return AttachSequence(port, exclusive);
}

KVAPI_RESULT Bb2AdvSdrRx::ProbePort(KvBb2Device* device, int port)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    return SdrRxFwItf::ControlIqDemodRx(device, SdrPortInstance(device->GetDescription(), port));
}

int64_t Bb2AdvSdrRx::DeviceSerial() const
{
    return m_Device->GetSerial();
}

int Bb2AdvSdrRx::DeviceType() const
{
    return m_Device->GetTypeNumber();
}

int Bb2AdvSdrRx::DeviceCategory() const
{
    return m_Device->Category();
}

KvCaps Bb2AdvSdrRx::PortCaps()
{
    // Ports count from 1 and the capability index from 0, so port 1 asks for index 0.
    return m_Device != nullptr ? m_Device->GetPortCaps(Port() - 1) : KvCaps();
}

KVAPI_RESULT Bb2AdvSdrRx::DeviceIoConfig(IoConfigRecord& record)
{
    return m_Device->GetIoConfig(record);
}

KVAPI_RESULT Bb2AdvSdrRx::DeviceSetIoConfig(const std::vector<IoConfigRecord>& records)
{
    return m_Device->SetIoConfig(records);
}

KVAPI_RESULT Bb2AdvSdrRx::DeviceLed(int state)
{
    return m_Device->SetLed(state);
}

KVAPI_RESULT Bb2AdvSdrRx::SubscribeDevice(KvEventCallback callback, void* context, void** handle)
{
    return KvEventWatcherRegistry::Instance().Subscribe(KV_EVENTS_DEVICE, nullptr, m_Device.get(), callback, 4,
                                                         context, handle);
}

KVAPI_RESULT Bb2AdvSdrRx::MakeTraits(std::unique_ptr<Bb2SdrRxUtils>& traits)
{
    SdrRxTraits triple;
    if (const KVAPI_RESULT r = ReadSdrRxTraits(m_Device->GetDescription(), Port(), &triple); r != KVAPI_OK)
        return r;
    traits = std::make_unique<Bb2SdrRxUtils>(triple);
    return KVAPI_OK;
}

KVAPI_RESULT Bb2AdvSdrRx::OpenSamplePath(SoftDemodulation& demod)
{
    m_Fw = std::make_unique<SdrRxFwItf>();
    const int instance = SdrPortInstance(m_Device->GetDescription(), Port());
    if (const KVAPI_RESULT r = m_Fw->Init(m_Device.get(), instance, true, kStreamBufferSize); r != KVAPI_OK)
        return r;
    // The demodulator gets a plain pointer while m_Fw keeps ownership, so it must stop using it
    // before CloseSamplePath.
    demod.SetSdrFw(m_Fw.get());
    return KVAPI_OK;
}

void Bb2AdvSdrRx::CloseSamplePath()
{
    if (m_Fw != nullptr)
        m_Fw->Exit();
    m_Fw.reset();
}

bool Bb2AdvSdrRx::PowerFlagFor(int value, bool current) const
{
    // 2 sets the flag, 1 clears it, and another value keeps the current state.
    if (value == 2)
        return true;
    if (value == 1)
        return false;
    return current;
}

} // namespace Kvapi
