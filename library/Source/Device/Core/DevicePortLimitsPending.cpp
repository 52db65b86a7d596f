// Stand-ins until the channel families give these their bodies: every limit and probe
// answers KVAPI_E_NOT_IMPLEMENTED and writes nothing. Replace with the channels' own.
// The parameter-aware modulator limits need the modulation parameters, a role above.
#include "Device/Core/DevicePortLimits.h"

namespace Kvapi {

KVAPI_RESULT QueryDemodSvcForPort(Device*, int, int, int*)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT GetPhaseNoiseSampleRateLimits(IKvHal*, int, int, int*)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT GetModSampleRateLimitsForPars(Device*, int, int, const KvModPars*, int*)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT GetModFreqLimitsForPars(Device*, int, int, const KvModPars*, int*)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT DemodInpIsSupportedOnPort(Device*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
