// What the tool knows of one device: the scan's descriptor and the firmware facts read
// through a temporary device object.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvFirmwareReleaseInfo.h"

namespace Lanthor {

struct DeviceInfo
{
    Kvapi::DeviceDescriptor descriptor{};
    /// The release record holds data for this device.
    bool firmwareInfoValid = false;
    Kvapi::KvFirmwareReleaseInfo firmwareRelease;
    /// 0 up to date, 1 beta, 2 old, 3 new, 4 tainted, 5 obsolete; -1 when unknown.
    int32_t firmwareStatus = -1;
};

} // namespace Lanthor
