// The library's own device families, network devices included: bound here, above every
// family, so that the dispatcher below them can name the whole list.
#include "Device/Core/DeviceScanDispatch.h"

#include "Bb2/KvBb2Device.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Device/Nic/NicDevice.h"
#include "Device/Pcie/PcieDevice.h"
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
