// Network-attached devices: the family factory that the device scan calls.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;

class KveDevice
{
public:
    static int MaxDeviceCount() { return 512; }

    /// The family's part of a device scan over the enumerated network devices; without
    /// the internal-caller flag devices in another operating mode are skipped. Modes 1, 3
    /// and 4 attach by serial number, index of the type number or IPv4 address; mode 2
    /// finds nothing. The last byte is handed to the enumeration.
    static KVAPI_RESULT CreateAll(int mode, int internalCaller, int room, int* count,
                                  DeviceDescriptor* descriptors, Device** device, int typeNumber,
                                  int index, int* matched, int64_t serial,
                                  const uint8_t* ipAddress, uint8_t enumerationByte);
};

} // namespace Kvapi
