/*
 * Ranks a driver version by major, then minor, then bugfix: 5.0.0 passes, 4.19.9 does not.
 */
#include "Device/KvaDevice.h"

#include "Device/IKvaHal.h"

namespace Kvapi {

KVAPI_RESULT KvaDevice::CheckDriverVersion(int major, int minor, int bugfix)
{
    const bool old = major < 4 || (major == 4 && minor < 20) ||
                     (major == 4 && minor == 20 && bugfix <= 0);
    return old ? KVAPI_E_DRIVER_INCOMP : KVAPI_OK;
}

} // namespace Kvapi
