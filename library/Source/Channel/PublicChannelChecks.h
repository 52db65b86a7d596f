// Argument checks the public input and output channels share before entering their guard.
#pragma once

#include <cstdint>

#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

/// A group the port can have: KVAPI_E_INVALID_ARG outside the table, KVAPI_E_NOT_SUPPORTED
/// when none of the group's capabilities is the port's.
KVAPI_RESULT CheckIoGroupForPort(const KvCaps& portCaps, int group);
/// A (group, value, sub-value) the table allows (its failure) and whose capabilities the
/// port has (else KVAPI_E_NOT_SUPPORTED); the 12G and 6G SDI standards need a core.
KVAPI_RESULT CheckIoValueForPort(const KvCaps& portCaps, bool core, int group, int value,
                                 int subValue);
/// LED states 0, 1, 2, 3 and 5.
inline bool ValidLedState(int state)
{
    return (state >= 0 && state <= 3) || state == 5;
}

} // namespace Kvapi
