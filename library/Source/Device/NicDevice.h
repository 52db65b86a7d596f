// Local network adapters presented as devices: the family factory.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;

class NicDevice
{
public:
    static int MaxNodeCount() { return 50; }

    /// The family's part of a device scan; mode 4 matches an adapter's IPv4 address
    /// (4 bytes, most significant first); mode 2 finds nothing.
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int typeNumber,
                               int index, int64_t serial, const uint8_t* ipAddress);
};

} // namespace Kvapi
