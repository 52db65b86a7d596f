// The PCI and PCIe cards of the classic driver ("/dev/Kva<N>"): the family factory and the
// driver-version queries of the family.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;

class KvaDevice
{
public:
    static int MaxNodeCount() { return 50; }
    /// Version of the classic card driver; KVAPI_E_NO_DEVICE when no node answers.
    static KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* bugfix, int* build);
    /// Version of the network variant of the classic card driver.
    static KVAPI_RESULT GetNwDriverVersion(int* major, int* minor, int* bugfix, int* build);
    /// KVAPI_E_DRIVER_INCOMP up to 4.20.0; 4.20.1 is the first compatible version.
    static KVAPI_RESULT CheckDriverVersion(int major, int minor, int bugfix);

    /// The family's part of a device scan, in the form of every classic family.
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int pciBus,
                               int pciSlot, int typeNumber, int index, int* typeCounter,
                               int64_t serial, bool waive);

    /// Probes the port's modulator function with exclusive-access command 3; only on a
    /// device with a CORE proxy (else KVAPI_E_NOT_IMPLEMENTED).
    static KVAPI_RESULT ApplyModPortFunction(Device* device, int port);
};

} // namespace Kvapi
