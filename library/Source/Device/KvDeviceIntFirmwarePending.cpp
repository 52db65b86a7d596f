// Firmware variants and reboot of the internal device extension: not built yet.
#include "KvDeviceInt.h"

namespace Kvapi {

KVAPI_RESULT KvDeviceInt::RebootFirmware()
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT KvDeviceInt::SelectFirmwareVariant(int, bool, bool)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
