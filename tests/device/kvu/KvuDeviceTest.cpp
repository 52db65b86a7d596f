/*
 * Tests finding, attaching and describing USB devices, and writing their VPD image, on a simulated
 * host. UsbHost places devices at chosen nodes, Create wraps the factory call and returns its
 * outputs as one Scan, and AttachBySerial turns a successful attach into a KvuDevice for the tests
 * of single devices. The host object must live as long as the devices attached through it. The VPD
 * tests compare the whole EEPROM with an image that ExpectedImage builds independently.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Device/Kvu/KvuDevice.h"
#include "Device/Kvu/KvuHal.h"
#include "KvRef.h"
#include "sim/SimHost.h"
#include "sim/SimUsbDevice.h"

using namespace Kvapi;

namespace {

// What differs between the simulated devices; the other identity values are derived from the node
// number in UsbHost, so that a mix-up of two nodes shows.
struct UsbNode
{
    int node;
    int64_t serial;
    int type = 685;
    int portCount = 1;  ///< -1: no "PORT_COUNT", the device fails its initialisation
    int hwRevision = 300;
};

/// USB devices at the given nodes of a simulated host.
class UsbHost
{
public:
    // The default driver version 4.8.0 just passes the version gate, so tests that are not about
    // the gate can attach.
    explicit UsbHost(const std::vector<UsbNode>& nodes,
                     std::array<int32_t, 4> driver = {4, 8, 0, 11})
    {
        for (const UsbNode& s : nodes) {
            KvSim::SimUsbConfig config;
            config.m_driverVersion = driver;
            config.m_typeNumber = s.type;
            config.m_serial = s.serial;
            config.m_portCount = s.portCount;
            // Node 6, for example, gets device id 0x0206, USB address 0x16, hardware revision 306
            // and sub type 0.
            config.m_usbDeviceId = uint16_t(0x0200 + s.node);
            config.m_usbVendorId = 0x1A2B;
            config.m_usbAddress = 0x10 + s.node;
            config.m_hwRevision = s.hwRevision + s.node;
            config.m_firmwareVersion = 5;
            config.m_firmwareVariant = 2;
            config.m_subType = s.node % 3;
            m_devs[s.node] = &KvSim::SimUsbDevice::AddTo(m_host, s.node, config);
        }
    }

    KvSim::SimHost m_host;
    // Looked up by node number, not by position, and not owned by this map.
    std::map<int, KvSim::SimUsbDevice*> m_devs;
};

// Outputs of one Create call. The counters start at -1, so an expected 0 proves that the factory
// wrote it.
struct Scan
{
    KVAPI_RESULT result;
    int count = -1;
    int typeCounter = -1;
    KvRef<Device> device;
};

// The modes used here are 0 for a scan, 1 for a serial, 2 for a PCI location, 3 for the n-th
// device of a type and 4 for an IP address. In a scan, room is the number of descriptors the array
// can take. The defaults of -1 leave serial and type unset.
Scan Create(int mode, int room, DeviceDescriptor* array, int64_t serial = -1, int type = -1,
            int n = 0, bool waive = false)
{
    Scan s;
    Device* device = nullptr;
    s.result = KvuDevice::Create(mode, 0, room, &s.count, array, &device, type, n,
                                 &s.typeCounter, serial, waive);
    // From here the reference holds the device; a null pointer gives an empty reference, which
    // tests read as nothing handed out.
    s.device = KvRef<Device>(device);
    return s;
}

KvRef<KvuDevice> AttachBySerial(int64_t serial)
{
    Scan s = Create(1, 0, nullptr, serial);
    EXPECT_EQ(s.result, KVAPI_OK);
    // The cast gives null when the attach failed or the device is of another class. The check
    // above does not stop the test, so callers assert the result before using it.
    return KvRef<KvuDevice>(dynamic_cast<KvuDevice*>(s.device.Detach()));
}

} // namespace

TEST(KvuDeviceFactory, ScanAndAttachCases)
{
    // Two devices of type 685 on nodes 3 and 7, one of type 745 on node 5.
    const std::vector<UsbNode> three = {{3, 1685000003}, {5, 1745000005, 745}, {7, 1685000007}};
    // The count is the number of devices found, even when the array is too small to describe them.
    // The type counter runs in mode 3: asking for the sixth 685 passes two and fails, asking for
    // the second stops at two.
    const struct
    {
        const char* name;
        bool empty;
        int mode;
        int room;
        int64_t serial;
        int type;
        int n;
        KVAPI_RESULT result;
        int count;
        int typeCounter;
        int64_t deviceSerial;  ///< -1: none handed out
    } cases[] = {
        {"scan without room", false, 0, 0, -1, -1, 0, KVAPI_E_BUF_TOO_SMALL, 3, 0, -1},
        {"scan, room for two", false, 0, 2, -1, -1, 0, KVAPI_E_BUF_TOO_SMALL, 3, 0, -1},
        {"scan, room for all", false, 0, 4, -1, -1, 0, KVAPI_OK, 3, 0, -1},
        {"scan without devices", true, 0, 4, -1, -1, 0, KVAPI_E_NO_DEVICE, 0, 0, -1},
        {"by serial", false, 1, 0, 1685000007, -1, 0, KVAPI_OK, 1, 0, 1685000007},
        {"by unknown serial", false, 1, 0, 42, -1, 0, KVAPI_E_NO_SUCH_DEVICE, 0, 0, -1},
        {"second of a type", false, 3, 0, -1, 685, 1, KVAPI_OK, 1, 2, 1685000007},
        {"first of a type", false, 3, 0, -1, 745, 0, KVAPI_OK, 1, 1, 1745000005},
        {"sixth of a type", false, 3, 0, -1, 685, 5, KVAPI_E_NO_SUCH_DEVICE, 0, 2, -1},
        {"by PCI location", false, 2, 0, -1, -1, 0, KVAPI_E_NO_SUCH_DEVICE, 0, 0, -1},
        {"by IP address", false, 4, 0, -1, -1, 0, KVAPI_E_NO_SUCH_DEVICE, 0, 0, -1},
        {"attach without devices", true, 1, 0, 1685000003, -1, 0, KVAPI_E_NO_SUCH_DEVICE, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbHost host(c.empty ? std::vector<UsbNode>{} : three);
        DeviceDescriptor array[4];
        // The pattern marks descriptors the factory has not touched. The cast to void pointer
        // keeps compilers from warning about overwriting a class type.
        std::memset(static_cast<void*>(array), 0xAB, sizeof array);
        const Scan s = Create(c.mode, c.room, c.room > 0 ? array : nullptr, c.serial, c.type, c.n);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.typeCounter, c.typeCounter);
        EXPECT_EQ(s.device ? s.device->Serial() : -1, c.deviceSerial);
        if (c.mode == 0) {
            // Entries are filled in node order up to the room available, so room for two with
            // three devices gives two valid descriptors along with KVAPI_E_BUF_TOO_SMALL.
            const int described = std::min(c.room, c.count);
            for (int i = 0; i < described; i++)
                EXPECT_EQ(array[i].m_Serial, three[size_t(i)].serial) << i;
            for (int i = described; i < 4; i++)
                EXPECT_EQ(array[i].m_Serial, int64_t(0xABABABABABABABABull)) << "untouched " << i;
        }
        // An IP address cannot belong to a USB device, so the call has to fail before it touches
        // the host.
        if (c.mode == 4) {
            EXPECT_TRUE(host.m_host.Requests().empty()) << "no node opened";
        }
    }
}

TEST(KvuDeviceFactory, DriverVersionGate)
{
    // Versions compare from the first number on: 3.99.99 is too old despite its 99, and 5.0.0 is
    // new enough despite its 0. The lowest accepted is 4.8.0, and the waive flag lets 4.7.9 pass.
    const struct
    {
        std::array<int32_t, 4> driver;
        bool waive;
        KVAPI_RESULT attach;
    } cases[] = {
        {{4, 7, 9, 0}, false, KVAPI_E_DRIVER_INCOMP},
        {{4, 7, 9, 0}, true, KVAPI_OK},
        {{3, 99, 99, 0}, false, KVAPI_E_DRIVER_INCOMP},
        {{4, 8, 0, 0}, false, KVAPI_OK},
        {{5, 0, 0, 0}, false, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.driver[0]) + "." + std::to_string(c.driver[1]) + "." +
                     std::to_string(c.driver[2]) + (c.waive ? " waived" : ""));
        // The wanted device sits on the second node, so both the search by serial and the search
        // by type have to go past another one.
        UsbHost host({{0, 11}, {1, 12, 745}}, c.driver);
        const Scan attach = Create(1, 0, nullptr, 12, -1, 0, c.waive);
        EXPECT_EQ(attach.result, c.attach);
        EXPECT_EQ(bool(attach.device), c.attach == KVAPI_OK);
        const Scan byType = Create(3, 0, nullptr, -1, 745, 0, c.waive);
        EXPECT_EQ(byType.result, c.attach);
        DeviceDescriptor array[2];
        // Even the drivers refused above can be scanned, so a caller can still list devices under
        // an old driver.
        EXPECT_EQ(Create(0, 2, array, -1, -1, 0, c.waive).result, KVAPI_OK) << "a scan never checks";
    }
}

TEST(KvuDeviceFactory, DeviceFailingItsInitialisationIsLeftOut)
{
    // The failing device lies between two good ones, so the scan has to carry on after it and
    // close the gap in the array.
    UsbHost host({{1, 11}, {2, 12, 685, -1}, {4, 13}});
    DeviceDescriptor array[3] = {};
    const Scan scan = Create(0, 3, array);
    EXPECT_EQ(scan.result, KVAPI_OK);
    ASSERT_EQ(scan.count, 2);
    EXPECT_EQ(array[0].m_Serial, 11);
    EXPECT_EQ(array[1].m_Serial, 13);
    // Attaching it returns the failure.
    const Scan attach = Create(1, 0, nullptr, 12);
    // The error is the one from the initialisation and not KVAPI_E_NO_SUCH_DEVICE, so the caller
    // can tell a broken device from a missing one.
    EXPECT_EQ(attach.result, KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(attach.device);
}

TEST(KvuDeviceFactory, DescriptorFromTheDeviceInformation)
{
    UsbHost host({{6, 1745000006, 745}});
    // Two ports are needed for both capabilities to count: the input is on port 0 and the output
    // on port 1.
    host.m_devs[6]->SetProperty("PORT_COUNT", -1, 2);
    host.m_devs[6]->SetProperty("CAP_INPUT", 0, 1);
    host.m_devs[6]->SetProperty("CAP_OUTPUT", 1, 1);
    DeviceDescriptor d;
    // A field the factory left out would still show the pattern and fail its check below.
    std::memset(static_cast<void*>(&d), 0xAB, sizeof d);
    ASSERT_EQ(Create(0, 1, &d).result, KVAPI_OK);
    EXPECT_EQ(d.m_Category, KV_CAT_USB);
    EXPECT_EQ(d.m_Serial, 1745000006);
    EXPECT_EQ(d.m_TypeNumber, 745);
    EXPECT_EQ(d.m_SubType, 0);
    EXPECT_EQ(d.m_DeviceId, 0x0206);
    EXPECT_EQ(d.m_VendorId, 0x1A2B);
    EXPECT_EQ(d.m_UsbAddress, 0x16);
    EXPECT_EQ(d.m_HwRevision, 306);
    EXPECT_EQ(d.m_FirmwareVersion, 5);
    EXPECT_EQ(d.m_FirmwareVariant, 2);
    EXPECT_EQ(d.m_NumPorts, 2);
    EXPECT_EQ(d.m_NumInputs, 1);
    EXPECT_EQ(d.m_NumOutputs, 1);
}

TEST(KvuDeviceFactory, DriverVersionFromADeviceNodeOrAnOlderNode)
{
    int v[4] = {};
    {
        // Each block has its own host, which is gone before the next one is set up.
        KvSim::SimHost empty;
        EXPECT_EQ(KvuDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NO_DEVICE);
    }
    {
        UsbHost host({{9, 11}}, {4, 9, 2, 118});
        // The older node has the lower number, yet the version must come from the device node 9.
        KvSim::SimUsbOldNode::AddTo(host.m_host, 0, {3, 1, 0, 7});
        ASSERT_EQ(KvuDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        EXPECT_EQ((std::array<int, 4>{v[0], v[1], v[2], v[3]}), (std::array<int, 4>{4, 9, 2, 118}));
    }
    {
        KvSim::SimHost host;
        // With no device node present, the older node answers, even at a number as high as 12.
        KvSim::SimUsbOldNode::AddTo(host, 12, {3, 1, 0, 7});
        ASSERT_EQ(KvuDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        EXPECT_EQ((std::array<int, 4>{v[0], v[1], v[2], v[3]}), (std::array<int, 4>{3, 1, 0, 7}));
    }
}

TEST(KvuDevice, ChannelDeviceOnItsOwnHandle)
{
    UsbHost host({{2, 77, 742}});
    const KvRef<KvuDevice> device = AttachBySerial(77);
    ASSERT_TRUE(device);
    Device* channel = nullptr;
    ASSERT_EQ(device->CreateChannelDevice(&channel, 0), KVAPI_OK);
    KvRef<Device> owned(channel);
    EXPECT_EQ(channel->Serial(), 77);
    EXPECT_EQ(channel->TypeNumber(), 742);
    // Separate HALs mean that closing one device cannot take the node away from the other.
    EXPECT_NE(channel->GetHal(), device->GetHal());
    // The first device's node stays usable after the second goes.
    owned = KvRef<Device>();
    int word = 0;
    EXPECT_EQ(device->GetDeviceInfoWord(&word), KVAPI_OK);
}

TEST(KvuDevice, PortStatusAndVideoStandardOfAPort)
{
    UsbHost host({{0, 21}});
    KvSim::SimUsbDevice& dev = *host.m_devs[0];
    // Properties are set before the attach, so that the device finds them however early it reads
    // them.
    dev.SetProperty("PORT_COUNT", -1, 2);
    // Port 1 gets the capabilities and port 0 does not, which gives one refused and one working
    // port.
    dev.SetProperty("CAP_MATRIX2", 1, 1);
    dev.SetProperty("CAP_MATRIX", 1, 1);
    dev.m_portStatus[0] = 70;
    dev.m_portStatus[-1] = 99;
    const KvRef<KvuDevice> device = AttachBySerial(21);
    ASSERT_TRUE(device);
    int status = 0;
    // Port 1 of this call is port 0 of the device, while -1 is passed on unchanged, as the 99
    // below shows.
    ASSERT_EQ(device->GetPortStatus(1, &status), KVAPI_OK);
    EXPECT_EQ(status, 70) << "ports count from 1 here";
    ASSERT_EQ(device->GetPortStatus(-1, &status), KVAPI_OK);
    EXPECT_EQ(status, 99);

    int vidStd = 0, linkStd = 0;
    host.m_host.ClearRequests();
    EXPECT_EQ(device->DetectPortVidStd(0, &vidStd), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(device->GetPortLinkStd(0, &vidStd, &linkStd), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(host.m_host.Requests().empty()) << "no request without the capability";

    for (int code : {0, 3, 12}) {
        dev.m_portVidStd[1] = code;
        KvVideoStandard expected;
        // The HAL's own answer for the same code serves as the expected value, so the test holds
        // whatever standard a code maps to.
        ASSERT_EQ(device->UsbHal()->GetPortVidStd(1, &expected), KVAPI_OK);
        ASSERT_EQ(device->DetectPortVidStd(1, &vidStd), KVAPI_OK);
        EXPECT_EQ(vidStd, expected.m_VidStd);
        ASSERT_EQ(device->GetPortLinkStd(1, &vidStd, &linkStd), KVAPI_OK);
        EXPECT_EQ(vidStd, expected.m_VidStd);
        EXPECT_EQ(linkStd, 0);
    }
}

namespace {

// One image to write. The release is the expected outcome: 694 gives 7 at hardware revision 700
// but 5 at 500.
struct VpdCase
{
    const char* name;
    int type;
    int hwRevision;
    int release;  ///< bytes 5-6 of a plain USB-2 header
    int deviceType = 0;  ///< the device initialised for another type than its own
};

/// The image as the layout describes it, built byte by byte.
std::vector<uint8_t> ExpectedImage(const VpdCase& c, uint16_t vendor, uint16_t id, int size, int ro,
                                   int rw)
{
    // Bytes between the boot header and the start of the VPD stay 0xFF. That start is 88 for USB-2
    // types and 32 for types from 700 on.
    std::vector<uint8_t> image(size_t(size), 0xFF);
    int start = 88;
    if (c.type >= 700) {
        // Here the device id comes before the vendor id, the reverse of the USB-2 header below;
        // both are stored low byte first.
        image = {0x43, 0x59, 0x04, 0xB2, uint8_t(id), uint8_t(id >> 8), uint8_t(vendor),
                 uint8_t(vendor >> 8)};
        image.resize(size_t(size), 0xFF);
        start = 32;
    } else {
        const uint8_t head[] = {uint8_t(c.type == 647 ? 0xC2 : 0xC0), uint8_t(vendor),
                                uint8_t(vendor >> 8), uint8_t(id), uint8_t(id >> 8),
                                uint8_t(c.release), uint8_t(c.release >> 8), 4};
        std::copy(std::begin(head), std::end(head), image.begin());
        if (c.type == 647) {
            // These 16 bytes follow the 8 header bytes, so type 647 needs an image of at least 24.
            const uint8_t records[] = {0x00, 0x07, 0x00, 0x00, 0x90, 0xE6, 0x80, 0xE4,
                                       0xF0, 0x80, 0xFE, 0x80, 0x01, 0xE6, 0x00, 0x00};
            std::copy(std::begin(records), std::end(records), image.begin() + 8);
        }
    }
    // From the start of the VPD on, unused bytes are 0, not 0xFF.
    std::fill(image.begin() + start, image.end(), 0);
    // The identifier item is empty, so its 3 bytes and the 3-byte header of the read-only section
    // are taken off the section's length: 256 - 88 - 6 = 162.
    image[size_t(start)] = 0x82;
    image[size_t(start) + 3] = 0x90;
    image[size_t(start) + 4] = uint8_t(ro - start - 6);
    image[size_t(start) + 5] = uint8_t((ro - start - 6) >> 8);
    image[size_t(ro)] = 0x91;
    // The read-write length leaves out its own 3-byte header: 128 - 3 = 125.
    image[size_t(ro) + 1] = uint8_t(rw - 3);
    image[size_t(ro) + 2] = uint8_t((rw - 3) >> 8);
    // The end tag lies just behind both sections, at 256 + 128 = 384, so the sections must end
    // before the image does.
    image[size_t(ro + rw)] = 0x78;
    return image;
}

/// The device's own properties, or with a type number those of that type.
void SetVpdProperties(KvSim::SimUsbDevice& dev, int size, int ro, int rw, int type = 0)
{
    // Type 0 stores a value for the device itself; another number stores it under that type, where
    // it is found when an image for that type is written.
    const auto set = [&](const char* name, int64_t value) {
        if (type != 0)
            dev.SetTypeProperty(type, name, value);
        else
            dev.SetProperty(name, -1, value);
    };
    set("VPD_SIZE", size);
    set("VPD_RO_SIZE", ro);
    set("VPD_RW_SIZE", rw);
    set("USB_VENDOR_ID", 0x1A2B);
    set("USB_DEVICE_ID", 0x02C4);
    if (type != 0)
        dev.SetTypeText(type, "VPD_ID", "Vorlex USB device");
    else
        dev.SetText("VPD_ID", -1, "Vorlex USB device");
}

} // namespace

TEST(KvuDevice, InitVpdWritesBootHeaderAndEmptyVpd)
{
    const VpdCase cases[] = {
        {"USB-3", 745, 0, 0},          {"type 647", 647, 0, 0},
        {"plain USB-2", 685, 0, 0},    {"USB-2 release 5", 631, 0, 5},
        {"694 revision 700", 694, 700, 7}, {"694 revision 500", 694, 500, 5},
        {"type 694's image on a 685", 694, 700, 7, 685},
    };
    constexpr int kSize = 1024, kRo = 256, kRw = 128;
    for (const VpdCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int own = c.deviceType != 0 ? c.deviceType : c.type;
        UsbHost host({{0, 31, own, 1, c.hwRevision}});
        KvSim::SimUsbDevice& dev = *host.m_devs[0];
        if (own != c.type) {
            // These smaller sizes are a decoy: reading them instead of those of the requested type
            // would give a different image.
            SetVpdProperties(dev, 512, 128, 64);  // the device's own type: not these
            SetVpdProperties(dev, kSize, kRo, kRw, c.type);
        } else {
            SetVpdProperties(dev, kSize, kRo, kRw);
        }
        // The old content is neither 0 nor 0xFF, so a byte the call fails to write shows up in the
        // comparison.
        dev.m_eeprom.assign(kSize, 0x5A);
        const KvRef<KvuDevice> device = AttachBySerial(31);
        ASSERT_TRUE(device);
        // A type of -1 stands for the device's own type.
        ASSERT_EQ(device->InitVpd(own != c.type ? c.type : -1, 0, 0), KVAPI_OK);
        EXPECT_EQ(dev.m_eeprom, ExpectedImage(c, 0x1A2B, 0x02C4, kSize, kRo, kRw));
        const std::string id = "Vorlex USB device";
        // The identifier text arrives as a separate item and is kept apart from the raw image,
        // whose identifier item therefore stays empty.
        EXPECT_EQ((dev.m_vpdItems[{1, "VPDID"}]), std::vector<uint8_t>(id.begin(), id.end()));
        // Fixed numbers for one type guard against an error shared by ExpectedImage and the code
        // under test.
        if (c.type == 685) {
            // Anchors of the layout: lengths 162 and 125, tags at 256 and 384.
            EXPECT_EQ(dev.m_eeprom[92] | dev.m_eeprom[93] << 8, 162);
            EXPECT_EQ(dev.m_eeprom[256], 0x91);
            EXPECT_EQ(dev.m_eeprom[257] | dev.m_eeprom[258] << 8, 125);
            EXPECT_EQ(dev.m_eeprom[384], 0x78);
        }
    }
}

TEST(KvuDevice, InitVpdWithSizesBreakingTheLayoutWritesNothing)
{
    // Most rows miss a limit narrowly. The read-only end must be at least 88 + 6 = 94 for USB-2
    // and 32 + 6 = 38 for USB-3, so 93 and 37 fail. In the third row 256 + 256 = 512 leaves no
    // byte for the end tag, and a read-write section of 2 cannot hold its 3-byte header. The last
    // row gives another error, because 23 bytes cannot hold the 24 boot bytes of type 647.
    const struct
    {
        const char* name;
        int type;
        int size, ro, rw;
        KVAPI_RESULT result;
    } cases[] = {
        {"read-only end inside the USB-2 header area", 685, 512, 93, 128, KVAPI_E_EEPROM_FORMAT},
        {"read-only end inside the USB-3 header area", 745, 512, 37, 128, KVAPI_E_EEPROM_FORMAT},
        {"end tag at the image's end", 685, 512, 256, 256, KVAPI_E_EEPROM_FORMAT},
        {"sections beyond the image", 745, 256, 256, 128, KVAPI_E_EEPROM_FORMAT},
        {"read-write section without its header", 685, 512, 256, 2, KVAPI_E_EEPROM_FORMAT},
        {"image beyond one raw write", 685, 0x10000, 0xFF00, 128, KVAPI_E_EEPROM_FORMAT},
        {"negative size", 685, -1, 256, 128, KVAPI_E_EEPROM_FORMAT},
        {"type 647 below its boot records", 647, 23, 8, 4, KVAPI_E_BUF_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbHost host({{0, 41, c.type}});
        KvSim::SimUsbDevice& dev = *host.m_devs[0];
        SetVpdProperties(dev, c.size, c.ro, c.rw);
        dev.m_eeprom.assign(512, 0x5A);
        const KvRef<KvuDevice> device = AttachBySerial(41);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->InitVpd(-1, 0, -1), c.result);
        // The layout is checked before the first write, so a refused call leaves the old EEPROM
        // content whole and stores no item.
        EXPECT_EQ(dev.m_eeprom, std::vector<uint8_t>(512, 0x5A));
        EXPECT_TRUE(dev.m_vpdItems.empty());
    }
    UsbHost host({{0, 42}});
    SetVpdProperties(*host.m_devs[0], 512, 256, 128);
    const KvRef<KvuDevice> device = AttachBySerial(42);
    ASSERT_TRUE(device);
    // Drops the requests of the attach, so that the empty list at the end speaks for the two
    // InitVpd calls.
    host.m_host.ClearRequests();
    EXPECT_EQ(device->InitVpd(599, 0, -1), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(device->InitVpd(800, 0, -1), KVAPI_E_INVALID_TYPE);
    EXPECT_TRUE(host.m_host.Requests().empty());
}
