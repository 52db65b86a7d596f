/*
 * Ties the advanced-demodulator logic of the base class to one counted Device reference and one
 * I/Q receive channel. Attach stores the reference and then runs the base's attach sequence; the
 * overrides forward to the device and, for receiver limits, to the service client. OpenSamplePath
 * creates the channel that feeds the software demodulator, and CloseSamplePath closes and frees
 * it.
 */
#include "Demod/AdvDemod_Bb2.h"

#include "Channel/Sdr/IqDemodRxChannel.h"
#include "Demod/SoftDemodulation.h"
#include "Device/Core/Device.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Hal/IDemodSvcClient.h"

namespace Kvapi {

namespace {

constexpr int kAdvTraitsType = 5376;
constexpr int kAdvAttrUpperMHz = 6;
constexpr int kAdvAttrLowerMHz = 7;

KvBb2TraitValue AdvRanges(int port, const char* name, std::vector<KvBb2Range> ranges)
{
    KvBb2TraitValue t;
    t.m_Namespace = port;
    t.m_Name = name;
    t.m_Kind = BB2_TRAIT_RANGES;
    t.m_Ranges = std::move(ranges);
    return t;
}

} // namespace

AdvDemod_Bb2::AdvDemod_Bb2() = default;

AdvDemod_Bb2::~AdvDemod_Bb2()
{
    // Must run here and not in the base destructor, where virtual calls would no longer reach this
    // class's ReleaseDevice and CloseSamplePath.
    Teardown();
}

KVAPI_RESULT AdvDemod_Bb2::Attach(Device* device, int port, bool exclusive)
{
    if (m_Device != nullptr || HoldsClient())
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The reference is counted and stored before the sequence starts, since the device overrides
    // work through m_Device.
    device->AddRef();
    m_Device = device;
    return AttachSequence(port, exclusive);
}

KVAPI_RESULT AdvDemod_Bb2::ProbePort(Device* device, int port)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    return CreateChannelAf(device, port);
}

void AdvDemod_Bb2::ReleaseDevice()
{
    if (m_Device != nullptr)
        m_Device->Release();
    m_Device = nullptr;
}

int64_t AdvDemod_Bb2::DeviceSerial() const
{
    return m_Device->Serial();
}

int AdvDemod_Bb2::DeviceType() const
{
    return m_Device->TypeNumber();
}

int AdvDemod_Bb2::DeviceCategory() const
{
    return m_Device->Category();
}

KvCaps AdvDemod_Bb2::PortCaps()
{
    // Ports count from 1 here and from 0 in GetPortCaps: port 1 asks for index 0. Without a device
    // the result is a default KvCaps.
    return m_Device != nullptr ? m_Device->GetPortCaps(Port() - 1) : KvCaps();
}

KVAPI_RESULT AdvDemod_Bb2::DeviceIoConfig(IoConfigRecord& record)
{
    return m_Device->GetIoConfig(record.m_Port - 1, record.m_Group, &record.m_Value, &record.m_SubValue,
                                 &record.m_ParXtra0, &record.m_ParXtra1);
}

KVAPI_RESULT AdvDemod_Bb2::DeviceSetIoConfig(const std::vector<IoConfigRecord>& records)
{
    return m_Device->SetIoConfig(records.data(), int(records.size()));
}

KVAPI_RESULT AdvDemod_Bb2::DeviceLed(int state)
{
    return m_Device->LedControl(state);
}

KVAPI_RESULT AdvDemod_Bb2::SubscribeDevice(KvEventCallback callback, void* context, void** handle)
{
    return KvEventWatcherRegistry::Instance().Subscribe(KV_EVENTS_DEVICE, m_Device, nullptr, callback, 4, context,
                                                         handle);
}

KVAPI_RESULT AdvDemod_Bb2::MakeTraits(std::unique_ptr<Bb2SdrRxUtils>& traits)
{
    // Success does not mean that traits were made: for another device type the pointer is left as
    // it came in.
    if (m_Device->TypeNumber() != kAdvTraitsType)
        return KVAPI_OK;
    int32_t lower = 0, upper = 0;
    if (const KVAPI_RESULT r = Client()->GetAttribute(kAdvAttrLowerMHz, &lower); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = Client()->GetAttribute(kAdvAttrUpperMHz, &upper); r != KVAPI_OK)
        return r;
    SdrRxTraits t;
    // Widened before scaling from MHz to Hz, because 2150 MHz is 2150000000 Hz and no longer fits
    // a signed 32-bit value.
    t.m_RfFreq = AdvRanges(Port(), "RX_RFFREQ", {{int64_t(lower) * 1000000, int64_t(upper) * 1000000}});
    t.m_Bandwidth = AdvRanges(Port(), "RX_BANDWIDTH",
                              {{1700000, 1700000}, {5000000, 5000000}, {6000000, 6000000},
                               {7000000, 7000000}, {8000000, 8000000}});
    t.m_SampleRate = AdvRanges(Port(), "RX_SAMPLRATE", {{156250, 40000000}});
    traits = std::make_unique<Bb2SdrRxUtils>(t);
    return KVAPI_OK;
}

KVAPI_RESULT AdvDemod_Bb2::OpenSamplePath(SoftDemodulation& demod)
{
    m_Rx = std::make_unique<IqDemodRxChannel>();
    if (const KVAPI_RESULT r = m_Rx->Open(m_Device, Port(), true, kDmaBufferSize); r != KVAPI_OK)
        return r;
    // The demodulator gets a plain pointer while m_Rx keeps ownership, so it must stop using the
    // path before CloseSamplePath frees it.
    demod.SetRxDataPath(m_Rx.get());
    return KVAPI_OK;
}

void AdvDemod_Bb2::CloseSamplePath()
{
    if (m_Rx != nullptr)
        m_Rx->Close();
    m_Rx.reset();
}

} // namespace Kvapi
