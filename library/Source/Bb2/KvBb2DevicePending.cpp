// Stand-in until the new-generation device model is built: no new-generation driver
// answers and the family finds no device. Replace this file with the driver query and
// the family's scan.
#include "Bb2/KvBb2Device.h"

#include "Common/DeviceScanMode.h"

namespace Kvapi {

KVAPI_RESULT OpenFirstBb2Device(Bb2DriverVersion*)
{
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT CreateBb2Devices(int mode, int, std::vector<DeviceDescriptor>* list,
                              KvBb2Device**, int, int, int, int, int* matched, int64_t, bool)
{
    if (list != nullptr)
        list->clear();
    if (matched != nullptr)
        *matched = 0;
    return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
}

} // namespace Kvapi
