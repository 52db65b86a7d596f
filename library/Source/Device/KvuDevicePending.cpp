// Stand-in until the USB family is built: no USB driver answers, so the family reports no
// driver version and finds no device. Replace this file with the family's driver query
// and factory.
#include "Device/KvuDevice.h"

#include "Common/DeviceScanMode.h"

namespace Kvapi {

KVAPI_RESULT KvuDevice::GetDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT KvuDevice::Create(int mode, int, int, int* count, DeviceDescriptor*, Device**, int,
                               int, int* typeCounter, int64_t, bool)
{
    if (count != nullptr)
        *count = 0;
    if (typeCounter != nullptr)
        *typeCounter = 0;
    return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
}

} // namespace Kvapi
