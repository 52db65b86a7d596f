// Stand-in until local network adapters are presented as devices: the family finds no
// adapter. Replace this file with the family's factory.
#include "Device/NicDevice.h"

#include "Common/DeviceScanMode.h"

namespace Kvapi {

KVAPI_RESULT NicDevice::Create(int mode, int, int, int* count, DeviceDescriptor*, Device**, int,
                               int, int64_t, const uint8_t*)
{
    if (count != nullptr)
        *count = 0;
    return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
}

} // namespace Kvapi
