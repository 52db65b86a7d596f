// What the sustainable DMA rate test needs of the device library: the device under test,
// the transfer-rate gauge on the measured port and DMA load channels on the other ports.
#pragma once

#include <cstdint>
#include <memory>

#include "IoConfigRecord.h"
#include "DeviceDescriptor.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Lanthor {

/// A DMA load on one port (1-based).
class IRateLoad
{
public:
    virtual ~IRateLoad() = default;
    virtual KVAPI_RESULT Attach(int port) = 0;
    virtual KVAPI_RESULT SetTestMode(int mode) = 0;
    /// Bit/s.
    virtual KVAPI_RESULT SetTestRate(int64_t rate) = 0;
    virtual KVAPI_RESULT Start() = 0;
    virtual KVAPI_RESULT Stop() = 0;
};

class IRateTestRig
{
public:
    virtual ~IRateTestRig() = default;

    /// Anything but KVAPI_OK cancels the test.
    virtual KVAPI_RESULT AttachToSerial(int64_t serial) = 0;
    /// The attached device's descriptor.
    virtual const Kvapi::DeviceDescriptor& Descriptor() const = 0;
    /// The capabilities of a port (1-based); empty for a port the device does not have.
    virtual Kvapi::KvCaps PortCaps(int port) const = 0;

    virtual KVAPI_RESULT GaugeAttach(int port) = 0;
    virtual KVAPI_RESULT GaugeStart() = 0;
    /// The sustained rate in bit/s measured so far.
    virtual KVAPI_RESULT GaugeGetRate(int64_t* rate) = 0;
    virtual KVAPI_RESULT GaugeStop() = 0;

    /// Port and group from the record; the rest is filled.
    virtual KVAPI_RESULT GetIoConfig(Kvapi::IoConfigRecord& record) = 0;
    virtual KVAPI_RESULT SetIoConfig(const Kvapi::IoConfigRecord& record) = 0;

    /// A new, detached load channel on the attached device.
    virtual std::unique_ptr<IRateLoad> CreateLoad() = 0;
};

} // namespace Lanthor
