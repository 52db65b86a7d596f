// The device record that the scan fills and every device object can produce.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kvapi {

/// Device categories of DeviceDescriptor::m_Category.
enum KvDeviceCategory : int32_t {
    KV_CAT_PCI = 0,       ///< PCI card, classic or new PCIe driver
    KV_CAT_USB = 1,
    KV_CAT_NW = 3,        ///< network-attached device
    KV_CAT_LOCAL_NW = 4,  ///< local network adapter used as a device
};

/// DeviceDescriptor::m_SubType of a local network adapter (KV_CAT_LOCAL_NW).
enum : int32_t {
    KV_NIC_ADAPTER = 0,    ///< one adapter of the host
    KV_NIC_ANY_LOCAL = 2,  ///< the pseudo adapter "Any local NIC": every local address at once
};

/// 188 bytes in the 32-bit build, 192 in the 64-bit build (the serial number is 8-byte
/// aligned there, so every field after the category lies 4 bytes further on).
/// Little-endian; a writer clears the record first, so filler reads as 0.
struct DeviceDescriptor
{
    int32_t m_Category;
    int64_t m_Serial;
    int32_t m_PciBus;
    int32_t m_PciSlot;
    int32_t m_UsbAddress;
    int32_t m_TypeNumber;
    int32_t m_SubType;  ///< shown as a letter after the type number: 1 is A, 2 is B
    int32_t m_DeviceId;
    int32_t m_VendorId;
    int32_t m_SubVendorId;
    int32_t m_SubSystemId;
    int32_t m_NumPorts;
    int32_t m_HwRevision;
    int32_t m_FirmwareVersion;
    int32_t m_FirmwareVariant;
    int32_t m_FirmwareStatus;  ///< 0 up to date, 1 beta, 2 old, 3 new, 4 tainted, 5 obsolete
    /// The device object's five family words. The PCIe family carries the firmware build
    /// date in them: year, month, day, hour, minute (year 0: no date).
    int32_t m_Extra[5];
    int32_t m_NumInputs;
    int32_t m_NumOutputs;
    int32_t m_NumPorts2;
    uint8_t m_Ip[4];  ///< most significant byte first
    uint8_t m_IpV6[3][16];
    uint8_t m_Mac[6];
    uint8_t m_Filler[2];
    /// PCIe bus information: word 0 link width, 1 maximum link width, 2 link generation,
    /// 3 maximum link generation; a maximum width of 0 means no link information.
    int32_t m_PcieInfo[7];
};

#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(DeviceDescriptor) == 192);
static_assert(offsetof(DeviceDescriptor, m_Serial) == 8 &&
              offsetof(DeviceDescriptor, m_TypeNumber) == 28 &&
              offsetof(DeviceDescriptor, m_Extra) == 72 && offsetof(DeviceDescriptor, m_Ip) == 104 &&
              offsetof(DeviceDescriptor, m_Mac) == 156 &&
              offsetof(DeviceDescriptor, m_PcieInfo) == 164);
#elif defined(__i386__)
static_assert(sizeof(DeviceDescriptor) == 188);
static_assert(offsetof(DeviceDescriptor, m_Serial) == 4 &&
              offsetof(DeviceDescriptor, m_TypeNumber) == 24 &&
              offsetof(DeviceDescriptor, m_Extra) == 68 && offsetof(DeviceDescriptor, m_Ip) == 100 &&
              offsetof(DeviceDescriptor, m_Mac) == 152 &&
              offsetof(DeviceDescriptor, m_PcieInfo) == 160);
#endif

/// Serial-number order, compared as signed 64-bit numbers.
bool DeviceDescriptorLess(const DeviceDescriptor& a, const DeviceDescriptor& b);

} // namespace Kvapi
