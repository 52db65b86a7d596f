// The USB devices ("/dev/usb/Vorlex/Kvu<N>"): the family factory and the driver-version
// query of the family.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;

class KvuDevice
{
public:
    static int MaxNodeCount() { return 50; }
    /// Version of the USB driver; KVAPI_E_NO_DEVICE when no node answers.
    static KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* bugfix, int* build);
    /// KVAPI_E_DRIVER_INCOMP below 4.8.0.
    static KVAPI_RESULT CheckDriverVersion(int major, int minor, int bugfix);

    /// The family's part of a device scan; USB devices have no PCI location.
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int typeNumber,
                               int index, int* typeCounter, int64_t serial, bool waive);
};

} // namespace Kvapi
