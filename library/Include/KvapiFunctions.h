// Small functions of the library's interface: transport-stream and symbol rates of
// modulation parameters, registration for global events, and the level offset of one
// network device's statistics. Fractions are numerator and denominator, 32-bit each.
#pragma once

#include <cstdint>
#include <vector>

#include "KvModRecords.h"
#include "KvapiEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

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

/// Channel bandwidth (negative when the type has none) and output sample rate in Hz.
KVAPI_RESULT KvapiModParsToBandwidthSampleRate(int* bandwidth, int* sampleRate, int modType, int parXtra0,
                                               int parXtra1, int parXtra2, const void* xtraPars, int symRate);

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

/// The PIDs (ascending) that carry T2-MI packets with a good CRC in 188-byte TS, the
/// bandwidth code announced by the time stamps of the highest such PID (-1 for none) and,
/// given at least 5 MiB, the TS rate in bit/s. KVAPI_E_INSUF_LOAD with PIDs and bandwidth
/// filled below 5 MiB; KVAPI_E_INVALID_TSTYPE without sync, for 204-byte packets or
/// without good packets.
KVAPI_RESULT KvapiT2MiAnalyse(const unsigned char* data, int size, std::vector<int>& pids, int* bandwidth,
                              int* tsRate);
/// The TS rate in bit/s of at least 5 MiB of T2-MI in 188-byte TS for a bandwidth code.
KVAPI_RESULT KvapiT2MiEstimateTsRate(const unsigned char* data, int size, int bandwidth, int* tsRate);

} // namespace Kvapi
