// The drivers' own failure statuses, returned negated from an ioctl, and their results.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

/// First and last status of the drivers' table.
inline constexpr int64_t XpDriverStatusFirst = 0x10002;
inline constexpr int64_t XpDriverStatusLast = 0x10025;

/// The result of a driver status (the positive value); any status outside the table is
/// KVAPI_E_DEV_DRIVER.
KVAPI_RESULT XpDriverStatusToResult(int64_t status);

} // namespace Kvapi
