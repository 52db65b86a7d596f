// The built-in modulator property table of the devices without a HAL ("MOD_" properties by
// device type, sub-type, port and name) and the port-limit readers over it or over a HAL.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IKvHal;

/// {type number, sub-type, 1-based port, name}, ordered in that order.
using ModPropertyKey = std::tuple<int32_t, int32_t, int32_t, std::string>;
using ModPropertyMap = std::map<ModPropertyKey, int64_t>;

/// The process-wide table; empty until the first look-up fills it.
const ModPropertyMap& ModPropertyTable();
/// Fills the table when it is empty; concurrent first calls fill it once.
void BuildModPropertyTable();

/// The property of the zero-based port under (type, sub-type); -1 for either: the device's
/// own. q1 to q3 are the HAL key's further words and take no part. value is written only
/// on success; KVAPI_E_NOT_FOUND without a row.
KVAPI_RESULT GetModPropertyValue(const Device* device, const std::string& name, int portIndex,
                                 int typeNumber, int subType, int q1, int q2, int q3,
                                 int64_t& value);

/// Port-limit ids: 1 level maximum, 2 level range, 3 level step, 4 to 7 the frequency
/// limits, 8, 9, 11 to 16 the sample-rate limits, 21 the digital level range (falling
/// back to the level range). Any other id: KVAPI_E_NOT_SUPPORTED. value keeps its content
/// on failure.
KVAPI_RESULT GetModPortLimitHal(IKvHal* hal, const KvCaps& caps, int portIndex, int id,
                                int32_t& value);
/// The same from the table; the sample-rate ids never take their 16 MHz names.
KVAPI_RESULT GetModPortLimit(const Device* device, const KvCaps& caps, int portIndex, int id,
                             int32_t& value);

} // namespace Kvapi
