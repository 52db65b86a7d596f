// Scanning for devices and their hardware functions.
#pragma once

#include "DeviceDescriptor.h"
#include "HwFunctionDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Describes up to room devices and counts all of them; KVAPI_E_BUF_TOO_SMALL when they
/// did not all fit, KVAPI_E_INVALID_BUF (count untouched) for a null array with room.
/// With sort equal to 1 a successful scan is ordered by serial number.
KVAPI_RESULT KvapiDeviceScan(int room, int* count, DeviceDescriptor* descriptors,
                             bool networkDevices, int sort);
/// The same, optionally with local network adapters and without driver-version checks.
KVAPI_RESULT KvapiDeviceScanEx(int room, int* count, DeviceDescriptor* descriptors,
                               bool networkDevices, bool nics, bool waive, int sort);
KVAPI_RESULT KvapiDeviceScanEx(int room, int* count, DeviceDescriptor* descriptors,
                               bool networkDevices, bool nics, int sort);

/// The hardware functions (ports) of every device found; KVAPI_E_DEVICE when more
/// devices exist than the scan can hold, KVAPI_E_DRIVER_INCOMP when a device's driver
/// is too old (after every device was visited).
KVAPI_RESULT KvapiHwFuncScan(int room, int* count, HwFunctionDescriptor* functions,
                             bool networkDevices, bool nics, int sort);
KVAPI_RESULT KvapiHwFuncScan(int room, int* count, HwFunctionDescriptor* functions,
                             bool networkDevices, int sort);

} // namespace Kvapi
