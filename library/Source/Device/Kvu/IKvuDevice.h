// The family interface of USB devices, as the public device reaches it by a run-time type
// test of the held Device. The USB family implements it.
#pragma once

#include "KvapiResult.h"

namespace Kvapi {

class IKvuDevice
{
public:
    virtual ~IKvuDevice() = default;
    /// The USB driver's query for a port (index from 0), -1 for the device.
    virtual KVAPI_RESULT QueryPort(int port, int* value) = 0;
    /// Word 2 of the USB driver's device-information record.
    virtual KVAPI_RESULT GetUsbInfoValue(int* value) = 0;
};

} // namespace Kvapi
