/*
 * Two kinds of scan share one dispatcher. The device scans pass the caller's array straight to it
 * and optionally sort the result. The port scan first collects devices in a list of its own, then
 * attaches to each by serial number, appends its port descriptors to the caller's array and
 * detaches again. A device that cannot be attached or queried is left out without ending the scan.
 */
#include "KvapiDeviceScan.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "KvDeviceInt.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Device/Nic/NicDevice.h"
#include "Network/KveDevice.h"
#include "Device/Core/DeviceScanDispatch.h"

namespace Kvapi {

namespace {

void SortBySerial(DeviceDescriptor* descriptors, int count)
{
    if (descriptors != nullptr && count > 1)
        std::sort(descriptors, descriptors + count, DeviceDescriptorLess);
}

KVAPI_RESULT Scan(int room, int* count, DeviceDescriptor* descriptors, bool networkDevices,
                  bool nics, bool waive, int sort)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A null array is accepted only with room 0, which makes the call a pure count.
    if (room < 0 || (descriptors == nullptr && room != 0))
        return KVAPI_E_INVALID_BUF;
    const KVAPI_RESULT r = DeviceScanDispatch(SCAN_DESCRIBE, false, room, count, descriptors,
                                              nullptr, nullptr, -1, -1, -1, 0, -1, nullptr, waive,
                                              networkDevices, nics, 0);
    // Only a plain KVAPI_OK is sorted, so a list cut short for lack of room stays in scan order.
    if (r == KVAPI_OK && sort == 1)
        SortBySerial(descriptors, std::min(*count, room));
    return r;
}

} // namespace

KVAPI_RESULT KvapiDeviceScan(int room, int* count, DeviceDescriptor* descriptors,
                             bool networkDevices, int sort)
{
    return Scan(room, count, descriptors, networkDevices, false, false, sort);
}

KVAPI_RESULT KvapiDeviceScanEx(int room, int* count, DeviceDescriptor* descriptors,
                               bool networkDevices, bool nics, bool waive, int sort)
{
    return Scan(room, count, descriptors, networkDevices, nics, waive, sort);
}

KVAPI_RESULT KvapiDeviceScanEx(int room, int* count, DeviceDescriptor* descriptors,
                               bool networkDevices, bool nics, int sort)
{
    return Scan(room, count, descriptors, networkDevices, nics, false, sort);
}

KVAPI_RESULT KvapiHwFuncScan(int room, int* count, HwFunctionDescriptor* functions,
                             bool networkDevices, bool nics, int sort)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (room < 0 || (functions == nullptr && room != 0))
        return KVAPI_E_INVALID_BUF;

    // Room for as many devices as the largest family can report, plus one.
    int size = KvaDevice::MaxNodeCount();
    for (int limit : {KvuDevice::MaxNodeCount(), KveDevice::MaxDeviceCount(),
                      NicDevice::MaxNodeCount()})
        if (limit > size)
            size = limit + 1;
    std::vector<DeviceDescriptor> devices(size_t(size), DeviceDescriptor{});
    int numDevices = 0;
    const KVAPI_RESULT scanned =
        DeviceScanDispatch(SCAN_DESCRIBE, false, size, &numDevices, devices.data(), nullptr,
                           nullptr, -1, -1, -1, 0, -1, nullptr, false, networkDevices, nics, 0);
    // Results up to 4095 let the scan go on. The list that overflowed here is the local one, so
    // the code for a small buffer, which would blame the caller's array, is replaced. The caller's
    // count is still untouched on this return.
    if (scanned > 4095)
        return scanned == KVAPI_E_BUF_TOO_SMALL ? KVAPI_E_DEVICE : scanned;
    numDevices = std::min(numDevices, size);
    // Sorting the devices before the loop puts the ports in serial-number order, device by device.
    if (sort == 1)
        SortBySerial(devices.data(), numDevices);

    *count = 0;
    KVAPI_RESULT result = KVAPI_OK;
    int left = room;
    for (int i = 0; i < numDevices; i++) {
        KvDeviceInt device;
        const KVAPI_RESULT attached = device.AttachToSerialInt(devices[size_t(i)].m_Serial, false);
        if (attached > 4095) {
            if (attached == KVAPI_E_DRIVER_INCOMP)
                result = KVAPI_E_DRIVER_INCOMP;
            continue;
        }
        int n = 0;
        // Once the room is used up, a null array with room 0 is passed, so later devices are still
        // counted.
        const KVAPI_RESULT r =
            device.GetHwFuncDescs(left, &n, left > 0 ? functions + *count : nullptr);
        device.Detach();
        if (r != KVAPI_OK && r != KVAPI_E_BUF_TOO_SMALL)
            continue;
        *count += n;
        // With room 4 and devices reporting 3 and 2 ports, left goes 4, 1, 0 while the count
        // reaches 5.
        left = std::max(0, left - n);
        // An outdated driver outranks a full array, whichever comes first.
        if (r == KVAPI_E_BUF_TOO_SMALL && result == KVAPI_OK)
            result = KVAPI_E_BUF_TOO_SMALL;
    }
    return result;
}

KVAPI_RESULT KvapiHwFuncScan(int room, int* count, HwFunctionDescriptor* functions,
                             bool networkDevices, int sort)
{
    return KvapiHwFuncScan(room, count, functions, networkDevices, false, sort);
}

} // namespace Kvapi
