// Port limits for given modulation settings: the highest level comes with the backoff of
// the settings' modulation on the port's generator design; every other limit is the
// port's own.
#pragma once

#include <cstdint>

#include "KvCaps.h"
#include "KvapiResult.h"
#include "Modulation/ModPars.h"

namespace Kvapi {

class Device;
class IKvHal;

/// Through the port's HAL. Invalid settings give their check's code.
KVAPI_RESULT GetModPortLimitHalForPars(IKvHal* hal, const KvCaps& caps, int portIndex, int id,
                                       const ModParsData& settings, int32_t& value);
/// From the modulator property table; a 5807 takes its level maximum at the settings' RF
/// frequency.
KVAPI_RESULT GetModPortLimitForPars(const Device* device, const KvCaps& caps, int portIndex, int id,
                                    const ModParsData& settings, int32_t& value);

/// Hands the two readers above to the device object (once; every ModParsData calls it), so
/// that its limit query for given settings reaches them.
void InstallModParsLimitReadersOnce();

} // namespace Kvapi
