// Short texts of a device or one of its ports: model name, location, grouped serial number
// and port function. Each text is built whole and copied only when it fits with its
// terminator; otherwise the buffer is left empty and the result is KVAPI_E_BUF_TOO_SMALL.
#pragma once

#include <cstddef>

#include "DeviceDescriptor.h"
#include "HwFunctionDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Kinds: 0 model, 1 model and location, 2 serial number grouped 4-3-3; any other kind
/// gives the empty text. KVAPI_E_INVALID_BUF for a null descriptor or buffer.
KVAPI_RESULT KvapiDeviceDescText(const DeviceDescriptor* descriptor, int kind, char* buffer,
                                 int length);
KVAPI_RESULT KvapiDeviceDescWText(const DeviceDescriptor* descriptor, int kind, wchar_t* buffer,
                                  int length);

/// Kinds: 0 model, 1 model and the port where it tells ports apart, 2 model and location,
/// 3 long and 4 short name of the port function, 5 model and port, 6 grouped serial.
KVAPI_RESULT KvapiHwFuncDescText(const HwFunctionDescriptor* function, int kind, char* buffer,
                                 int length);
KVAPI_RESULT KvapiHwFuncDescWText(const HwFunctionDescriptor* function, int kind,
                                  wchar_t* buffer, int length);

} // namespace Kvapi
