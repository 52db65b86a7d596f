/*
 * Adapts the device library's device, gauge and DMA test channel to the interfaces of the rate
 * test, mostly by passing calls straight on. The gauge and every load work on the one device held
 * by the rig, so AttachToSerial comes first. GaugeAttach creates the gauge; until then the other
 * gauge calls return an error code.
 */
#include "LibraryRateTestRig.h"

#include "KvDmaRateTestChannel.h"

namespace Lanthor {

namespace {

// Keeps a reference to the rig's device, so a load must not outlive the rig that created it.
class LibraryRateLoad : public IRateLoad
{
public:
    explicit LibraryRateLoad(Kvapi::KvDevice& device) : m_Device(device) {}

    KVAPI_RESULT Attach(int port) override { return m_Channel.Attach(&m_Device, port, 1, true); }
    KVAPI_RESULT SetTestMode(int mode) override { return m_Channel.SetTestMode(mode); }
    KVAPI_RESULT SetTestRate(int64_t rate) override { return m_Channel.SetTestRate(uint64_t(rate)); }
    KVAPI_RESULT Start() override { return m_Channel.Start(); }
    KVAPI_RESULT Stop() override { return m_Channel.Stop(); }

private:
    Kvapi::KvDevice& m_Device;
    Kvapi::KvDmaRateTestChannel m_Channel;
};

} // namespace

LibraryRateTestRig::~LibraryRateTestRig()
{
    // Done explicitly, so the gauge goes first even if the members are rearranged.
    m_Gauge.reset();
}

KVAPI_RESULT LibraryRateTestRig::AttachToSerial(int64_t serial)
{
    return m_Device.AttachToSerial(serial);
}

const Kvapi::DeviceDescriptor& LibraryRateTestRig::Descriptor() const
{
    return m_Device.Descriptor();
}

Kvapi::KvCaps LibraryRateTestRig::PortCaps(int port) const
{
    const auto& functions = m_Device.HwFuncs();
    // Ports count from 1, the vector from 0: with two functions port 2 reads index 1, while ports
    // 0 and 3 get default capabilities.
    if (port < 1 || size_t(port) > functions.size())
        return Kvapi::KvCaps();
    return functions[size_t(port - 1)].m_Caps;
}

KVAPI_RESULT LibraryRateTestRig::GaugeAttach(int port)
{
    // A repeated attach replaces the previous gauge, even if attaching the new one then fails.
    m_Gauge = std::make_unique<Kvapi::KvTransferRateGauger>();
    return m_Gauge->Attach(&m_Device, port);
}

KVAPI_RESULT LibraryRateTestRig::GaugeStart()
{
    return m_Gauge ? m_Gauge->Start() : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT LibraryRateTestRig::GaugeGetRate(int64_t* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Gauge ? m_Gauge->GetRate(*rate) : KVAPI_E_NOT_STARTED;
}

KVAPI_RESULT LibraryRateTestRig::GaugeStop()
{
    return m_Gauge ? m_Gauge->Stop() : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT LibraryRateTestRig::GetIoConfig(Kvapi::IoConfigRecord& record)
{
    return m_Device.GetIoConfig(record);
}

KVAPI_RESULT LibraryRateTestRig::SetIoConfig(const Kvapi::IoConfigRecord& record)
{
    return m_Device.SetIoConfig(&record, 1);
}

std::unique_ptr<IRateLoad> LibraryRateTestRig::CreateLoad()
{
    // Each load has a channel of its own and belongs to the caller.
    return std::make_unique<LibraryRateLoad>(m_Device);
}

} // namespace Lanthor
