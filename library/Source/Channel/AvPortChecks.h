// The attach frame the AV status and output objects share: an attached classic device, its
// firmware status and the port range, then the port's capabilities.
#pragma once

#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvDevice;

/// KVAPI_E_DEVICE, KVAPI_E_NOT_SUPPORTED (new generation), the firmware status or
/// KVAPI_E_NO_SUCH_PORT; on success the classic device and the port's capabilities.
KVAPI_RESULT CheckAvPort(KvDevice* device, int port, Device** classic, KvCaps* caps);

} // namespace Kvapi
