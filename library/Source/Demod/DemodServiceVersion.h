// The version of the local demodulation service.
#pragma once

#include "KvapiResult.h"

namespace Kvapi {

/// Connects to the service's request pipe, asks for its version and disconnects.
/// KVAPI_E_CONNECT_TO_SERVICE when the service cannot be reached, KVAPI_E_TIMEOUT when it
/// does not answer in time, KVAPI_E_INTERNAL when the exchange breaks or the reply has
/// the wrong length (outputs untouched in these cases), else the service's own result
/// with the four numbers. Every wait is bounded.
KVAPI_RESULT GetDemodServiceVersion(int* major, int* minor, int* bugfix, int* build);

} // namespace Kvapi
