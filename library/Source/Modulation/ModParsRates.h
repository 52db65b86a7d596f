// Rates of a modulation described only by its type, extra parameters and record: the
// computations behind the library's public rate functions.
#pragma once

#include "KvFraction.h"
#include "KvModRecords.h"
#include "KvapiResult.h"

namespace Kvapi {

/// TS rate of stream 0 for a symbol rate (negative: none given).
KVAPI_RESULT ModPars2TsRateFrac(KvFraction* tsRate, int modType, int parXtra0, int parXtra1, int parXtra2,
                                const void* xtraPars, int symRate);
KVAPI_RESULT ModPars2TsRateFracNoXtra(KvFraction* tsRate, int modType, int parXtra0, int parXtra1, int parXtra2,
                                      int symRate);
/// ModPars2TsRateFrac rounded, and as a 31-bit numerator/denominator pair.
KVAPI_RESULT ModPars2TsRateInt(int* tsRate, int* tsRateNum, int* tsRateDen, int modType, int parXtra0,
                               int parXtra1, int parXtra2, const void* xtraPars, int symRate);
/// Symbol rate needed for a TS rate; a zero-denominator rate is KVAPI_E_INVALID_ARG.
KVAPI_RESULT ModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1, int parXtra2,
                             const void* xtraPars, KvFraction tsRate);
KVAPI_RESULT ModPars2SymRateNoXtra(int* symRate, int modType, int parXtra0, int parXtra1, int parXtra2,
                                   KvFraction tsRate);
/// Channel bandwidth and output sample rate in Hz; no library rate gives a sample rate of 0.
KVAPI_RESULT ModPars2BandwidthSampleRate(int* bandwidth, int* sampleRate, int modType, int parXtra0,
                                         int parXtra1, int parXtra2, const void* xtraPars, int symRate);
/// TS rate of one stream or PLP of a parameter set.
KVAPI_RESULT ModPars2TsRate_DvbC2(KvFraction* tsRate, const KvDvbC2Pars* pars, int stream);
KVAPI_RESULT ModPars2TsRate_DvbS2Mis(KvFraction* tsRate, const KvDvbS2MisPars* pars, int stream);
KVAPI_RESULT ModPars2TsRate_DvbT(KvFraction* tsRate, const KvDvbTPars* pars, int stream);
KVAPI_RESULT ModPars2TsRate_DvbT2(KvFraction* tsRate, const KvDvbT2Pars* pars, int plp);
KVAPI_RESULT ModPars2TsRate_IsdbTmm(KvFraction* tsRate, const KvIsdbTmmPars* pars, int stream);

} // namespace Kvapi
