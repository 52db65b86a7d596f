// Small functions of the library's interface: transport-stream and symbol rates of
// modulation parameters, registration for global events, and the level offset of one
// network device's statistics. Fractions are numerator and denominator, 32-bit each.
#pragma once

#include <cstdint>

#include "KvapiEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvDvbC2Pars;
class KvDvbS2MisPars;
class KvDvbTPars;
class KvDvbT2Pars;
class KvIsdbTmmPars;

/// TS rate for a symbol rate, as an integer and as a fraction.
KVAPI_RESULT KvapiModPars2TsRate(int* tsRate, int* tsRateNum, int* tsRateDen, int modType,
                                 int parXtra0, int parXtra1, int parXtra2, const void* xtraPars,
                                 int symRate);
/// Symbol rate for an integer TS rate.
KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, int tsRate);
KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, const void* xtraPars, int tsRate);
/// Symbol rate for a TS rate given as a fraction; a zero denominator is refused.
KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, int tsRateNum, int tsRateDen);
KVAPI_RESULT KvapiModPars2SymRate(int* symRate, int modType, int parXtra0, int parXtra1,
                                  int parXtra2, const void* xtraPars, int tsRateNum, int tsRateDen);
/// TS rate rounded to an integer; written even when the computation fails.
KVAPI_RESULT KvapiModParsToTsRateInt(int* tsRate, int modType, int parXtra0, int parXtra1,
                                     int parXtra2, int symRate);
KVAPI_RESULT KvapiModParsToTsRateInt(int* tsRate, int modType, int parXtra0, int parXtra1,
                                     int parXtra2, const void* xtraPars, int symRate);
/// TS rate as a fraction of 31-bit precision; written even when the computation fails.
KVAPI_RESULT KvapiModParsToTsRateFrac(int* tsRateNum, int* tsRateDen, int modType, int parXtra0,
                                      int parXtra1, int parXtra2, int symRate);
KVAPI_RESULT KvapiModParsToTsRateFrac(int* tsRateNum, int* tsRateDen, int modType, int parXtra0,
                                      int parXtra1, int parXtra2, const void* xtraPars,
                                      int symRate);
/// TS rate of one stream of a parameter set, as an integer or as a fraction.
KVAPI_RESULT KvapiDvbC2ParsToTsRate(int* tsRate, const KvDvbC2Pars* pars, int stream);
KVAPI_RESULT KvapiDvbC2ParsToTsRate(int* tsRateNum, int* tsRateDen, const KvDvbC2Pars* pars, int stream);
KVAPI_RESULT KvapiType37ParsToTsRate(int* tsRate, const KvDvbS2MisPars* pars, int stream);
KVAPI_RESULT KvapiType37ParsToTsRate(int* tsRateNum, int* tsRateDen, const KvDvbS2MisPars* pars, int stream);
KVAPI_RESULT KvapiDvbTParsToTsRate(int* tsRate, const KvDvbTPars* pars, int stream);
KVAPI_RESULT KvapiDvbTParsToTsRate(int* tsRateNum, int* tsRateDen, const KvDvbTPars* pars, int stream);
KVAPI_RESULT KvapiDvbT2ParsToTsRate(int* tsRate, const KvDvbT2Pars* pars, int plp);
KVAPI_RESULT KvapiDvbT2ParsToTsRate(int* tsRateNum, int* tsRateDen, const KvDvbT2Pars* pars, int plp);
KVAPI_RESULT KvapiType56ParsToTsRate(int* tsRate, const KvIsdbTmmPars* pars, int stream);
KVAPI_RESULT KvapiType56ParsToTsRate(int* tsRateNum, int* tsRateDen, const KvIsdbTmmPars* pars, int stream);

/// Subscribes to global events: mask 1, 2 or 3 (-1 for 3); anything else is
/// KVAPI_E_INVALID_TYPE.
KVAPI_RESULT KvapiRegisterGlobalEvents(KvEventCallback callback, void* context, int mask,
                                       void** handle);
KVAPI_RESULT KvapiUnregisterEvents(void* handle);

/// Attaches to the device with the serial number and reboots its firmware; the attach
/// failure, or the reboot's result (KVAPI_E_RESTART_REQD once started).
KVAPI_RESULT KvapiRebootFirmware(int64_t serial);
/// Attaches to the device with the serial number and selects its firmware variant.
KVAPI_RESULT KvapiSelectFirmwareVariant(int64_t serial, int variant, bool prepareOnly);

/// The level offset of one network device's statistics: value + 470 with the flag set,
/// value + 488 without; and its inverse.
KVAPI_RESULT KvapiChannelFreqBase(int value, int* result, int flag);
KVAPI_RESULT KvapiChannelFreqBaseInverse(int value, int* result, int flag);

} // namespace Kvapi
