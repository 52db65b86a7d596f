/*
 * Claims and returns the stream-probe function for both probe channels. The exclusive flag records
 * whether access was obtained, which tells the close whether there is anything to give back.
 */
#include "Channel/Probe/StProbeAf.h"

#include "Channel/Probe/KvStProbeChannel_Bb2.h"
#include "Device/Core/Device.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

KVAPI_RESULT OpenStProbeAf(Device* device, int port, std::unique_ptr<KvAf>* af, bool* exclusive)
{
    *exclusive = false;
    if (device == nullptr || device->GetCoreProxy() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    *af = std::make_unique<KvAf>();
    KVAPI_RESULT r = (*af)->InitUnnamed(KvStProbeChannel_Bb2::kAfId, device->GetCoreProxy(), port);
    if (!KvapiFailed(r))
        r = (*af)->ExclusiveAccess(1);
    if (!KvapiFailed(r)) {
        *exclusive = true;
        return r;
    }
    af->reset();
    return r;
}

void CloseStProbeAf(std::unique_ptr<KvAf>* af, bool* exclusive)
{
    // Access must be returned while the function object still exists, so this precedes the reset.
    if (*exclusive && *af != nullptr)
        (*af)->ExclusiveAccess(2);
    *exclusive = false;
    af->reset();
}

} // namespace Kvapi
