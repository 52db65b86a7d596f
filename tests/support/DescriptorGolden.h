// The device descriptor's byte image, built from the field offsets of the 32-bit layout
// (the 64-bit layout puts 4 filler bytes after the category), and a device on the test HAL
// that writes a descriptor with a distinct value in every field. Shared by the unit tests
// and the layout check that runs as a 32-bit program; no test framework here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Caps/CapabilityTable.h"
#include "DeviceDescriptor.h"
#include "support/TestDevice.h"
#include "support/TestKvaHal.h"

namespace DescriptorGolden {

struct Field
{
    const char* m_Name;
    size_t m_Offset32;  ///< offset in the 32-bit build
    size_t m_Offset;    ///< offset in this build, as the compiler lays the record out
    size_t m_Width;
};

inline constexpr size_t Size32 = 188;
inline constexpr size_t Size64 = 192;
inline constexpr bool Is64 = sizeof(void*) == 8;

/// The offset a field has in this build by the published layout.
inline size_t LayoutOffset(size_t offset32)
{
    return Is64 && offset32 >= 4 ? offset32 + 4 : offset32;
}

#define KV_DESCRIPTOR_FIELD(name, offset32, width)                                                 \
    Field { #name, offset32, offsetof(Kvapi::DeviceDescriptor, name), width }

inline std::vector<Field> Fields()
{
    return {KV_DESCRIPTOR_FIELD(m_Category, 0, 4),       KV_DESCRIPTOR_FIELD(m_Serial, 4, 8),
            KV_DESCRIPTOR_FIELD(m_PciBus, 12, 4),        KV_DESCRIPTOR_FIELD(m_PciSlot, 16, 4),
            KV_DESCRIPTOR_FIELD(m_UsbAddress, 20, 4),    KV_DESCRIPTOR_FIELD(m_TypeNumber, 24, 4),
            KV_DESCRIPTOR_FIELD(m_SubType, 28, 4),       KV_DESCRIPTOR_FIELD(m_DeviceId, 32, 4),
            KV_DESCRIPTOR_FIELD(m_VendorId, 36, 4),      KV_DESCRIPTOR_FIELD(m_SubVendorId, 40, 4),
            KV_DESCRIPTOR_FIELD(m_SubSystemId, 44, 4),   KV_DESCRIPTOR_FIELD(m_NumPorts, 48, 4),
            KV_DESCRIPTOR_FIELD(m_HwRevision, 52, 4),    KV_DESCRIPTOR_FIELD(m_FirmwareVersion, 56, 4),
            KV_DESCRIPTOR_FIELD(m_FirmwareVariant, 60, 4), KV_DESCRIPTOR_FIELD(m_FirmwareStatus, 64, 4),
            KV_DESCRIPTOR_FIELD(m_Extra, 68, 20),        KV_DESCRIPTOR_FIELD(m_NumInputs, 88, 4),
            KV_DESCRIPTOR_FIELD(m_NumOutputs, 92, 4),    KV_DESCRIPTOR_FIELD(m_NumPorts2, 96, 4),
            KV_DESCRIPTOR_FIELD(m_Ip, 100, 4),           KV_DESCRIPTOR_FIELD(m_IpV6, 104, 48),
            KV_DESCRIPTOR_FIELD(m_Mac, 152, 6),          KV_DESCRIPTOR_FIELD(m_Filler, 158, 2),
            KV_DESCRIPTOR_FIELD(m_PcieInfo, 160, 28)};
}

#undef KV_DESCRIPTOR_FIELD

inline void Put(std::vector<uint8_t>& image, size_t offset32, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; i++)
        image.at(LayoutOffset(offset32) + i) = uint8_t(value >> (8 * i));
}

/// The image the device below writes, over a record the family had filled with its fields.
inline std::vector<uint8_t> ExpectedImage()
{
    std::vector<uint8_t> img(Is64 ? Size64 : Size32, 0);
    Put(img, 0, Kvapi::KV_CAT_PCI, 4);
    Put(img, 4, 0x1122334455667788ull, 8);
    Put(img, 12, 3, 4);   // bus
    Put(img, 16, 14, 4);  // slot
    Put(img, 20, 6, 4);   // USB address
    Put(img, 24, 2172, 4);
    Put(img, 28, 2, 4);
    Put(img, 32, 0x2172, 4);
    Put(img, 36, 0x1A0E, 4);
    Put(img, 40, 0x1B0F, 4);
    Put(img, 44, 0x0C0D, 4);
    Put(img, 48, 4, 4);  // main ports
    Put(img, 52, 5, 4);
    Put(img, 56, 3, 4);
    Put(img, 60, 2, 4);
    Put(img, 64, 4, 4);
    for (size_t i = 0; i < 5; i++)
        Put(img, 68 + 4 * i, 11 + i, 4);
    Put(img, 88, 2, 4);  // inputs: the port without direction capabilities, the IP port
    Put(img, 92, 2, 4);  // outputs: the output, the IP port
    Put(img, 96, 4, 4);
    Put(img, 100, 0x090000C0, 4);  // 192.0.0.9, most significant byte first
    for (size_t i = 0; i < 48; i++)
        Put(img, 104 + i, 0x80 + i, 1);
    for (size_t i = 0; i < 6; i++)
        Put(img, 152 + i, 0xA0 + i, 1);
    const uint32_t pcie[7] = {4, 8, 3, 3, 21, 22, 23};
    for (size_t i = 0; i < 7; i++)
        Put(img, 160 + 4 * i, pcie[i], 4);
    return img;
}

/// A 4-port device: an output, a port without direction capabilities (IODIR INPUT), a
/// disabled bidirectional port, an IP port.
inline void ArrangeBoard(TestBoard& b)
{
    b.SetProp("PORT_COUNT", -1, 4);
    b.SetProp("REF_CLK_FREQ", -1, 27000000);
    const auto cap = [&](int port, int index) {
        b.SetProp(std::string("CAP_") + Kvapi::GetCapabilityNameMap().Row(index).m_Name, port, 1);
    };
    cap(0, Kvapi::CAP_OUTPUT);
    cap(2, Kvapi::CAP_INPUT);
    cap(2, Kvapi::CAP_OUTPUT);
    cap(3, Kvapi::CAP_IP);
    b.m_IoConfig[{2, Kvapi::IOCONFIG_IODIR}] = {2, Kvapi::IOCONFIG_IODIR, Kvapi::IOCONFIG_INPUT,
                                               -1, -1, -1};
    b.m_IoConfig[{3, Kvapi::IOCONFIG_IODIR}] = {3, Kvapi::IOCONFIG_IODIR, Kvapi::IOCONFIG_DISABLED,
                                               -1, -1, -1};
}

inline void ArrangeDevice(TestDevice& d)
{
    TestDevice::Identity& id = d.m_Identity;
    id.m_Serial = 0x1122334455667788ll;
    id.m_TypeNumber = 2172;
    id.m_SubType = 2;
    id.m_FirmwareVersion = 3;
    id.m_FirmwareVariant = 2;
    id.m_FirmwareStatus = 4;
    id.m_HwRevision = 5;
    const int32_t pcie[7] = {4, 8, 3, 3, 21, 22, 23};
    std::memcpy(id.m_PcieInfo, pcie, sizeof pcie);
}

/// What the family writes itself, into a cleared record.
inline void FamilyFields(Kvapi::DeviceDescriptor& d)
{
    std::memset(&d, 0, sizeof d);
    d.m_PciBus = 3;
    d.m_PciSlot = 14;
    d.m_UsbAddress = 6;
    d.m_DeviceId = 0x2172;
    d.m_VendorId = 0x1A0E;
    d.m_SubVendorId = 0x1B0F;
    d.m_SubSystemId = 0x0C0D;
    const uint8_t ip[4] = {192, 0, 0, 9};
    std::memcpy(d.m_Ip, ip, 4);
    for (size_t i = 0; i < 48; i++)
        d.m_IpV6[i / 16][i % 16] = uint8_t(0x80 + i);
    for (size_t i = 0; i < 6; i++)
        d.m_Mac[i] = uint8_t(0xA0 + i);
}

/// Builds the device, writes its descriptor and compares it with the image; the first
/// difference is described in the text (empty when the image matches).
inline std::string Check()
{
    auto board = std::make_shared<TestBoard>();
    ArrangeBoard(*board);
    TestDevice* device = new TestDevice(new TestKvaHal(board));
    ArrangeDevice(*device);
    std::string problem;
    Kvapi::DeviceDescriptor d;
    FamilyFields(d);
    if (device->InitPorts() != KVAPI_OK)
        problem = "InitPorts failed";
    else if (device->GetDescriptor(&d) != KVAPI_OK)
        problem = "GetDescriptor failed";
    device->Release();
    if (!problem.empty())
        return problem;
    const std::vector<uint8_t> expected = ExpectedImage();
    if (sizeof d != expected.size())
        return "record size " + std::to_string(sizeof d);
    for (const Field& f : Fields())
        if (f.m_Offset != LayoutOffset(f.m_Offset32))
            return std::string(f.m_Name) + " at offset " + std::to_string(f.m_Offset);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    for (size_t i = 0; i < expected.size(); i++)
        if (bytes[i] != expected[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(bytes[i]) + ", expected " +
                   std::to_string(expected[i]);
    return "";
}

} // namespace DescriptorGolden
