// Stand-ins until the channel families give these their bodies: every limit and probe
// answers KVAPI_E_NOT_IMPLEMENTED and writes nothing. Replace with the channels' own.
#include "Device/Core/DevicePortLimits.h"

namespace Kvapi {

KVAPI_RESULT GetPhaseNoiseSampleRateLimits(IKvHal*, int, int, int*)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
