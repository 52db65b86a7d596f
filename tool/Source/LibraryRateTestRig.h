// The rate test's rig over the device library's device object, transfer-rate gauge and
// DMA rate-test channels.
#pragma once

#include <memory>

#include "KvDevice.h"
#include "KvTransferRateGauger.h"
#include "RateTestRig.h"

namespace Lanthor {

class LibraryRateTestRig : public IRateTestRig
{
public:
    LibraryRateTestRig() = default;
    /// The gauge goes before the device, which detaches.
    ~LibraryRateTestRig() override;

    KVAPI_RESULT AttachToSerial(int64_t serial) override;
    const Kvapi::DeviceDescriptor& Descriptor() const override;
    Kvapi::KvCaps PortCaps(int port) const override;
    KVAPI_RESULT GaugeAttach(int port) override;
    KVAPI_RESULT GaugeStart() override;
    KVAPI_RESULT GaugeGetRate(int64_t* rate) override;
    KVAPI_RESULT GaugeStop() override;
    KVAPI_RESULT GetIoConfig(Kvapi::IoConfigRecord& record) override;
    KVAPI_RESULT SetIoConfig(const Kvapi::IoConfigRecord& record) override;
    std::unique_ptr<IRateLoad> CreateLoad() override;

private:
    Kvapi::KvDevice m_Device;
    std::unique_ptr<Kvapi::KvTransferRateGauger> m_Gauge;
};

} // namespace Lanthor
