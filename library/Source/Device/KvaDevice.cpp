#include "Device/KvaDevice.h"

#include "Device/Device.h"
#include "Device/IKvaHal.h"
#include "Proxy/KvAf.h"

namespace Kvapi {

namespace {
constexpr int AF_IQMODCHAN = 15;
constexpr int kProbeCommand = 3;
} // namespace

KVAPI_RESULT KvaDevice::CheckDriverVersion(int major, int minor, int bugfix)
{
    const bool old = major < 4 || (major == 4 && minor < 20) ||
                     (major == 4 && minor == 20 && bugfix <= 0);
    return old ? KVAPI_E_DRIVER_INCOMP : KVAPI_OK;
}

KVAPI_RESULT KvaDevice::ApplyModPortFunction(Device* device, int port)
{
    if (device == nullptr || !device->HasCoreProxy())
        return KVAPI_E_NOT_IMPLEMENTED;
    KvAf af;
    if (const KVAPI_RESULT r = af.InitUnnamed(AF_IQMODCHAN, device->GetCoreProxy(), port);
        KvapiFailed(r))
        return r;
    return af.ExclusiveAccess(kProbeCommand);
}

} // namespace Kvapi
