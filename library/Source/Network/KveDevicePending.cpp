// Stand-in until network devices are discovered: the family finds no device. Replace
// this file with the enumeration and the family's factory.
#include "Network/KveDevice.h"

#include "Common/DeviceScanMode.h"

namespace Kvapi {

KVAPI_RESULT KveDevice::CreateAll(int mode, int, int, int* count, DeviceDescriptor*, Device**,
                                  int, int, int* matched, int64_t, const uint8_t*, uint8_t)
{
    if (count != nullptr)
        *count = 0;
    if (matched != nullptr)
        *matched = 0;
    return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
}

} // namespace Kvapi
