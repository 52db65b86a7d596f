#include "Device/Hal/DemodSvcClient.h"

#include <tuple>

namespace Kvapi {

// Services up to 5.1.2 speak an older protocol; the build number does not count.
KVAPI_RESULT DemodSvcClient::CheckServiceVersion(int major, int minor, int revision, int)
{
    return std::tuple(major, minor, revision) > std::tuple(5, 1, 2) ? KVAPI_OK
                                                                     : KVAPI_E_SERVICE_INCOMP;
}

std::unique_ptr<IDemodSvcClient> NewDemodSvcClient()
{
    return std::make_unique<DemodSvcClient>();
}

} // namespace Kvapi
