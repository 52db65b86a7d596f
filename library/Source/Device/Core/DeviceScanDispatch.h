// The one routine through which every device is found: it asks the device families in a
// fixed order and either fills a descriptor array (mode 0) or hands back one attached
// device object (modes 1 to 4).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "DeviceDescriptor.h"
#include "Common/DeviceScanMode.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvBb2Device;

/// The family factories, in the form each family offers.
struct DeviceFamilies
{
    using Classic = std::function<KVAPI_RESULT(int mode, int internalCaller, int room, int* count,
                                               DeviceDescriptor* descriptors, Device** device,
                                               int pciBus, int pciSlot, int typeNumber, int index,
                                               int* typeCounter, int64_t serial, bool waive)>;
    using Usb = std::function<KVAPI_RESULT(int mode, int internalCaller, int room, int* count,
                                           DeviceDescriptor* descriptors, Device** device,
                                           int typeNumber, int index, int* typeCounter,
                                           int64_t serial, bool waive)>;
    using Bb2 = std::function<KVAPI_RESULT(int mode, int internalCaller,
                                           std::vector<DeviceDescriptor>* list,
                                           std::unique_ptr<KvBb2Device>* device, int pciBus,
                                           int pciSlot,
                                           int typeNumber, int index, int* matched,
                                           int64_t serial, bool waive)>;
    using Nic = std::function<KVAPI_RESULT(int mode, int internalCaller, int room, int* count,
                                           DeviceDescriptor* descriptors, Device** device,
                                           int typeNumber, int index, int64_t serial,
                                           const uint8_t* ipAddress)>;
    using Network = std::function<KVAPI_RESULT(int mode, int internalCaller, int room, int* count,
                                               DeviceDescriptor* descriptors, Device** device,
                                               int typeNumber, int index, int* matched,
                                               int64_t serial, const uint8_t* ipAddress,
                                               uint8_t enumerationByte)>;

    Classic m_Pci;     ///< classic PCI cards
    Usb m_Usb;         ///< USB devices
    Classic m_Pcie;    ///< PCIe cards of the new driver
    Bb2 m_Bb2;         ///< new-generation devices
    Nic m_Nic;         ///< local network adapters, only with the NIC flag
    Network m_Network; ///< network devices, only with the network-devices flag
};

class DeviceScanDispatcher
{
public:
    explicit DeviceScanDispatcher(const DeviceFamilies& families) : m_Families(families) {}

    /// Mode 0 fills up to room descriptors and counts every device; the result is
    /// KVAPI_E_BUF_TOO_SMALL when any did not fit (the count still says how many there are).
    /// Other results of a family do not stop a scan. Modes 1..4 stop at the first family
    /// that finds the device or fails otherwise than with KVAPI_E_NO_SUCH_DEVICE; the
    /// device is in *device or, for a new-generation device, in *bb2Device. Both are
    /// cleared first.
    KVAPI_RESULT Dispatch(int mode, bool internalCaller, int room, int* count,
                          DeviceDescriptor* descriptors, Device** device,
                          std::unique_ptr<KvBb2Device>* bb2Device,
                          int pciBus, int pciSlot, int typeNumber, int index, int64_t serial,
                          const uint8_t* ipAddress, bool waive, bool networkDevices, bool nics,
                          uint8_t enumerationByte) const;

private:
    const DeviceFamilies& m_Families;
};

/// Puts families in place for DeviceScanDispatch while it lives. The library's own list
/// reaches up to the network devices, so the top of the library puts it in place before
/// main; a test stands a double in a family's slot on top of it. Set up before any scan.
class ScopedDeviceFamilies
{
public:
    explicit ScopedDeviceFamilies(const DeviceFamilies& families);
    ~ScopedDeviceFamilies();
    ScopedDeviceFamilies(const ScopedDeviceFamilies&) = delete;
    ScopedDeviceFamilies& operator=(const ScopedDeviceFamilies&) = delete;

private:
    const DeviceFamilies* m_Previous;
};

/// The dispatcher over the families in place; KVAPI_E_NOT_INITIALIZED when there are none.
KVAPI_RESULT DeviceScanDispatch(int mode, bool internalCaller, int room, int* count,
                                DeviceDescriptor* descriptors, Device** device,
                                std::unique_ptr<KvBb2Device>* bb2Device, int pciBus, int pciSlot,
                                int typeNumber,
                                int index, int64_t serial, const uint8_t* ipAddress, bool waive,
                                bool networkDevices, bool nics, uint8_t enumerationByte);

} // namespace Kvapi
