// Collects one DeviceInfo per device: a two-step device scan (count, then descriptors)
// and, per device, the firmware facts read through a temporary device object.
#pragma once

#include <functional>
#include <vector>

#include "DeviceInfo.h"
#include "KvapiResult.h"

namespace Lanthor {

/// The library calls the gathering makes; tests put their own in.
struct DeviceSource
{
    /// A device scan: room descriptors, the count of all devices out.
    std::function<KVAPI_RESULT(int room, int* count, Kvapi::DeviceDescriptor* descriptors)> scan;
    /// Fills the firmware facts of info from the device with info->descriptor's serial.
    std::function<void(DeviceInfo* info)> readFirmware;

    /// The device library with network devices included, in family order.
    static DeviceSource Library();
};

/// Times the descriptor scan is repeated when devices keep arriving in between.
inline constexpr int kMaxDescriptorScans = 4;

/// One record per device in scan order. Devices that appear between the count and the
/// descriptor scan are described by repeating the scan with the larger count (a bounded
/// number of times), so every record comes from a descriptor the scan wrote.
std::vector<DeviceInfo> GatherDevices(const DeviceSource& source);

/// The firmware facts through the library's device object: the release record, else the
/// last firmware version; then the firmware status.
void ReadFirmwareFacts(DeviceInfo* info);

} // namespace Lanthor
