// The library's own device families, network devices included: bound here, above every
// family, so that the dispatcher below them can name the whole list.
#include "Device/DeviceScanDispatch.h"

#include "Bb2/KvBb2Device.h"
#include "Device/KvaDevice.h"
#include "Device/KvuDevice.h"
#include "Device/NicDevice.h"
#include "Device/PcieDevice.h"
#include "Network/KveDevice.h"

namespace Kvapi {

const DeviceFamilies& DeviceFamilies::Library()
{
    static const DeviceFamilies families{&KvaDevice::Create, &KvuDevice::Create,
                                         &PcieDevice::Create, &CreateBb2Devices,
                                         &NicDevice::Create,  &KveDevice::CreateAll};
    return families;
}

} // namespace Kvapi
