// The library's internal face of a device: attaching with relaxed rules and the firmware
// release information of PCIe cards of the new driver.
#pragma once

#include "KvDevice.h"
#include "KvFirmwareReleaseInfo.h"

namespace Kvapi {

class KvDeviceInt : public KvDevice
{
public:
    /// As AttachToSerial, but network devices are searched for serial numbers 8100000000
    /// to 8299999999 and -1, local network adapters from 2^62 up, and skipDriverCheck
    /// accepts a driver older than its family's minimum.
    KVAPI_RESULT AttachToSerialInt(int64_t serial, bool skipDriverCheck);

    /// KVAPI_E_NOT_ATTACHED when detached; KVAPI_E_NOT_SUPPORTED for a device that is not
    /// a PCIe card of the new driver; any success of the query is KVAPI_OK.
    KVAPI_RESULT GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool reread);
};

} // namespace Kvapi
