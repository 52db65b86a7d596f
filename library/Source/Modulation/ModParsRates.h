// Rates of modulation parameters: the services the library's public rate functions
// forward to.
#pragma once

#include "KvFraction.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvDvbC2Pars;
class KvDvbS2MisPars;
class KvDvbTPars;
class KvDvbT2Pars;
class KvIsdbTmmPars;

/// TS rate for a symbol rate, as an integer and as a numerator/denominator pair.
KVAPI_RESULT ModPars2TsRateInt(int* tsRate, int* tsRateNum, int* tsRateDen, int modType,
                               int parXtra0, int parXtra1, int parXtra2, const void* xtraPars,
                               int symRate);
/// Symbol rate needed for a TS rate.
KVAPI_RESULT ModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1, int parXtra2,
                             const void* xtraPars, KvFraction tsRate);
/// TS rate of stream 0 for a symbol rate.
KVAPI_RESULT ModPars2TsRateFrac(KvFraction* tsRate, int modType, int parXtra0, int parXtra1,
                                int parXtra2, const void* xtraPars, int symRate);
/// TS rate of one stream or PLP of a parameter set.
KVAPI_RESULT ModPars2TsRate_DvbC2(KvFraction* tsRate, const KvDvbC2Pars* pars, int stream);
KVAPI_RESULT ModPars2TsRate_DvbS2Mis(KvFraction* tsRate, const KvDvbS2MisPars* pars, int stream);
KVAPI_RESULT ModPars2TsRate_DvbT(KvFraction* tsRate, const KvDvbTPars* pars, int stream);
KVAPI_RESULT ModPars2TsRate_DvbT2(KvFraction* tsRate, const KvDvbT2Pars* pars, int plp);
KVAPI_RESULT ModPars2TsRate_IsdbTmm(KvFraction* tsRate, const KvIsdbTmmPars* pars, int stream);

} // namespace Kvapi
