// The library's own device families, network devices included: listed here, above every
// family, and put in place for the dispatcher below them before main runs.
#include "Device/Core/DeviceScanDispatch.h"

#include "Bb2/KvBb2Device.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Device/Nic/NicDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "Network/KveDevice.h"

namespace Kvapi {

namespace {

const DeviceFamilies& LibraryDeviceFamilies()
{
    static const DeviceFamilies families{&KvaDevice::Create, &KvuDevice::Create,
                                         &PcieDevice::Create, &CreateBb2Devices,
                                         &NicDevice::Create,  &KveDevice::CreateAll};
    return families;
}

const ScopedDeviceFamilies g_LibraryFamiliesInPlace(LibraryDeviceFamilies());

} // namespace

} // namespace Kvapi

// The link step asks for this name (library/CMakeLists.txt), so every program that links
// the library keeps this object, and with it the families in place.
extern "C" {
extern const char kvapi_device_families_in_place[];
const char kvapi_device_families_in_place[] = "device families";
}
