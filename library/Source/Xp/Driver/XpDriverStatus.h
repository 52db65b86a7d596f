// The drivers' own failure statuses, returned negated from an ioctl, and their results.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Wire/DriverStatus.h"

namespace Kvapi {

/// First and last status of the drivers' table.
inline constexpr int64_t XpDriverStatusFirst = KvWire::DriverStatusFirst;
inline constexpr int64_t XpDriverStatusLast = KvWire::DriverStatusLast;

/// The result of a driver status (the positive value); any status outside the table is
/// KVAPI_E_DEV_DRIVER.
KVAPI_RESULT XpDriverStatusToResult(int64_t status);

} // namespace Kvapi
