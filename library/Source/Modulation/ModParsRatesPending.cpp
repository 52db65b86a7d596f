// Stand-ins until the modulation-parameter rate computations are built: every rate
// answers KVAPI_E_NOT_IMPLEMENTED and leaves its outputs alone. Replace this file with
// the real computations.
#include "Modulation/ModParsRates.h"

namespace Kvapi {

KVAPI_RESULT ModPars2TsRateInt(int*, int*, int*, int, int, int, int, const void*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2SymRate(int*, int, int, int, int, const void*, KvFraction)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2TsRateFrac(KvFraction*, int, int, int, int, const void*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2TsRate_DvbC2(KvFraction*, const KvDvbC2Pars*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2TsRate_DvbS2Mis(KvFraction*, const KvDvbS2MisPars*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2TsRate_DvbT(KvFraction*, const KvDvbTPars*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2TsRate_DvbT2(KvFraction*, const KvDvbT2Pars*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT ModPars2TsRate_IsdbTmm(KvFraction*, const KvIsdbTmmPars*, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
