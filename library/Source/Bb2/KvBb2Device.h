// A new-generation device ("/dev/KvBb2<N>"), the scan of the new-generation family and the
// check of the new-generation driver version.
#pragma once

#include <cstdint>
#include <vector>

#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Four signed words major, minor, bugfix, build.
struct Bb2DriverVersion
{
    int32_t m_Major = -1;
    int32_t m_Minor = -1;
    int32_t m_Bugfix = -1;
    int32_t m_Build = -1;
};

class KvBb2Device
{
public:
    virtual ~KvBb2Device() = default;
    const DeviceDescriptor& Descriptor() const { return m_Descriptor; }

protected:
    DeviceDescriptor m_Descriptor{};
};

/// Fills the version from the first new-generation node that answers; KVAPI_E_NO_DEVICE
/// when none does.
KVAPI_RESULT OpenFirstBb2Device(Bb2DriverVersion* version);

/// KVAPI_E_DRIVER_INCOMP when the version is below the process-wide minimum (0.0.0.0),
/// compared major first.
KVAPI_RESULT CheckBb2DriverVersion(const Bb2DriverVersion& version);

/// The family's part of a device scan. The list is emptied, then one descriptor is
/// appended per device found; modes 1 and 3 also store the matching device in *device
/// (deleting what it held). Mode 2 never matches, mode 4 answers KVAPI_E_NO_SUCH_DEVICE.
KVAPI_RESULT CreateBb2Devices(int mode, int internalCaller, std::vector<DeviceDescriptor>* list,
                              KvBb2Device** device, int pciBus, int pciSlot, int typeNumber,
                              int index, int* matched, int64_t serial, bool waive);

} // namespace Kvapi
