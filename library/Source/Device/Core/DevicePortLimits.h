// What the channel families answer about a device's ports: attribute limits and whether a
// port can host a channel. The device object asks; the channel families give the bodies.
#pragma once

#include <cstdint>

#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IKvHal;
class ModParsData;

/// Attribute ids 4 to 7: the port's "MOD_FREQ_ABSMAX", "MOD_FREQ_ABSMIN", "MOD_FREQ_MAX" and
/// "MOD_FREQ_MIN" properties; any other id KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT GetPortFreqAttribute(IKvHal* hal, int port, int id, int* value);

KVAPI_RESULT QueryDemodSvcForPort(Device* device, int port, int id, int* value);
KVAPI_RESULT GetModSampleRateLimits(IKvHal* hal, int port, const KvCaps& caps, int id,
                                    int* value);
KVAPI_RESULT GetModFreqLevelLimits(Device* device, int port, const KvCaps& caps, int id,
                                   int* value);
KVAPI_RESULT GetPhaseNoiseSampleRateLimits(IKvHal* hal, int port, int id, int* value);
KVAPI_RESULT GetModSampleRateLimitsForPars(Device* device, int port, int id,
                                           const ModParsData* pars, int* value);
KVAPI_RESULT GetModFreqLimitsForPars(Device* device, int port, int id, const ModParsData* pars,
                                     int* value);

/// The parameter-aware readers check the settings, which belong to the modulation role above
/// this one; that role hands its readers down here the first time it makes a ModParsData.
/// Until then the two queries above answer KVAPI_E_NOT_IMPLEMENTED.
struct ModParsLimitReaders
{
    KVAPI_RESULT (*m_ThroughHal)(IKvHal* hal, const KvCaps& caps, int port, int id,
                                 const ModParsData& settings, int32_t& value);
    KVAPI_RESULT (*m_FromTable)(const Device* device, const KvCaps& caps, int port, int id,
                                const ModParsData& settings, int32_t& value);
};
void InstallModParsLimitReaders(const ModParsLimitReaders* readers);

/// Whether the port's function blocks can host the channel (core route).
KVAPI_RESULT AsiSdiInpIsSupportedOnPort(Device* device, int port);
KVAPI_RESULT AsiSdiOutpIsSupportedOnPort(Device* device, int port);
KVAPI_RESULT DemodInpIsSupportedOnPort(Device* device, int port);

} // namespace Kvapi
