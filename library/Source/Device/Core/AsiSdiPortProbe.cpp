// Whether a new-generation port can host an ASI/SDI channel: its channel function and its
// DMA function both exist and nobody else holds their blocks. Only checks; acquires nothing.
#include "Device/Core/Device.h"
#include "Device/Core/DevicePortLimits.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

namespace {

constexpr int kProbeAfAsiSdiRx = 2;
constexpr int kProbeAfAsiSdiTx = 3;
constexpr int kProbeAfDma = 7;
constexpr int kProbeCheckAccess = 3;

KVAPI_RESULT ProbeAsiSdiPort(Device* device, int port, int channelAf)
{
    if (device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    KvAf af;
    if (auto r = af.InitUnnamed(channelAf, device->GetCoreProxy(), port); r != KVAPI_OK)
        return r;
    if (auto r = af.ExclusiveAccess(kProbeCheckAccess); r != KVAPI_OK)
        return r;
    if (auto r = af.InitUnnamed(kProbeAfDma, device->GetCoreProxy(), port); r != KVAPI_OK)
        return r;
    return af.ExclusiveAccess(kProbeCheckAccess);
}

} // namespace

KVAPI_RESULT AsiSdiInpIsSupportedOnPort(Device* device, int port)
{
    return ProbeAsiSdiPort(device, port, kProbeAfAsiSdiRx);
}

KVAPI_RESULT AsiSdiOutpIsSupportedOnPort(Device* device, int port)
{
    return ProbeAsiSdiPort(device, port, kProbeAfAsiSdiTx);
}

} // namespace Kvapi
