// Stand-in until the classic card family is built: no classic driver answers, so the
// family reports no driver version and finds no device. Replace this file with the
// family's driver queries and factory.
#include "Device/KvaDevice.h"

#include "Common/DeviceScanMode.h"

namespace Kvapi {

KVAPI_RESULT KvaDevice::GetDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT KvaDevice::GetNwDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT KvaDevice::Create(int mode, int, int, int* count, DeviceDescriptor*, Device**, int,
                               int, int, int, int* typeCounter, int64_t, bool)
{
    if (count != nullptr)
        *count = 0;
    if (typeCounter != nullptr)
        *typeCounter = 0;
    return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
}

} // namespace Kvapi
