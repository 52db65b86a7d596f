// The new-generation family's scan over simulated nodes: what each mode lists and hands
// out, the type counter, and the driver probe.
#include <gtest/gtest.h>

#include "Bb2/KvBb2Device.h"
#include "Common/DeviceScanMode.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Counts its deletion: a stand-in for what device out held before the call.
class HeldDevice : public KvBb2Device
{
public:
    // The base class gets a null connection, as this object is only held and deleted. The counter
    // lives outside the object so that it can be read after the deletion, and must therefore
    // outlive it.
    explicit HeldDevice(int* deleted) : KvBb2Device(nullptr), m_deleted(deleted) {}
    ~HeldDevice() override { ++*m_deleted; }

private:
    int* m_deleted;
};

// Tests place devices on nodes of m_host and scan through Run. The scan is not handed the host; it
// reaches the simulated nodes through the driver calls it makes.
class KvBb2DeviceScanTest : public ::testing::Test
{
protected:
    /// A device on the node that initialises, or fails to when broken.
    SimBb2Device& AddDevice(int node, int64_t serial, int16_t type = 2178, bool broken = false)
    {
        // Serial and type number belong to the node's configuration, while properties and firmware
        // words are part of the description it serves. Both have to be set for a device the scan
        // can list.
        SimBb2DeviceConfig config;
        config.m_serial = serial;
        config.m_typeNumber = type;
        SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        // Firmware that needs a newer library than this one fails Init.
        desc.m_FirmwareWords = {0, 0, 4, broken ? 7 : 6, 0, 0};
        SimBb2Device& device = SimBb2Device::AddTo(m_host, node, config);
        device.SetDescription(desc);
        return device;
    }

    struct Scan
    {
        KVAPI_RESULT result;
        std::vector<int64_t> listed;
        int counter;
    };

    Scan Run(int mode, int64_t serial = 0, int type = 0, int index = 0,
             std::unique_ptr<KvBb2Device>* device = nullptr, bool waive = false)
    {
        // Three blank descriptors go in, so a scan that failed to empty the list would show extra
        // serials of blank entries.
        std::vector<DeviceDescriptor> list(3);  // emptied first
        // Takes the device when the caller passes no holder, and releases it when Run returns.
        std::unique_ptr<KvBb2Device> own;
        Scan s{KVAPI_OK, {}, 0};
        s.result = CreateBb2Devices(mode, 0, &list, device != nullptr ? device : &own, -1, -1, type,
                                    index, &s.counter, serial, waive);
        for (const DeviceDescriptor& d : list)
            s.listed.push_back(d.m_Serial);
        return s;
    }

    SimHost m_host;
};

} // namespace

// A listing and a search report an empty result differently: the listing says there is no device,
// the search modes that there is no such device.
TEST_F(KvBb2DeviceScanTest, WithoutAnsweringNodesNothingIsFound)
{
    const struct
    {
        int mode;
        KVAPI_RESULT want;
    } cases[] = {{SCAN_DESCRIBE, KVAPI_E_NO_DEVICE},
                 {SCAN_BY_SERIAL, KVAPI_E_NO_SUCH_DEVICE},
                 {SCAN_BY_SLOT, KVAPI_E_NO_SUCH_DEVICE},
                 {SCAN_BY_TYPE, KVAPI_E_NO_SUCH_DEVICE},
                 {SCAN_BY_IP, KVAPI_E_NO_SUCH_DEVICE}};
    SimBb2Device::AddTo(m_host, 60);  // not a node the family probes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Serial and type are passed in every mode, so the search modes do not fail merely for
        // want of something to look for.
        const Scan s = Run(c.mode, 2178000001, 2178);
        EXPECT_EQ(s.result, c.want);
        EXPECT_TRUE(s.listed.empty());
    }
    Bb2DriverVersion version;
    EXPECT_EQ(OpenFirstBb2Device(&version), KVAPI_E_NO_DEVICE);
}

TEST_F(KvBb2DeviceScanTest, EachModeListsAndHandsOutWhatItFinds)
{
    // The nodes in use have gaps between them, so the scan must go on past a node that does not
    // answer. The device on node 5 answers but fails to initialise.
    AddDevice(0, 100);
    AddDevice(3, 103);
    AddDevice(5, 105, 2178, true);
    m_host.ClearRequests();

    const Scan all = Run(SCAN_DESCRIBE);
    EXPECT_EQ(all.result, KVAPI_OK) << "one failing device does not spoil the listing";
    EXPECT_EQ(all.listed, (std::vector<int64_t>{100, 103}));

    const struct
    {
        int mode;
        int64_t serial;
        KVAPI_RESULT want;
        std::vector<int64_t> listed;
    } cases[] = {
        {SCAN_BY_SERIAL, 103, KVAPI_OK, {103}},
        {SCAN_BY_SERIAL, 104, KVAPI_E_NO_SUCH_DEVICE, {}},
        {SCAN_BY_SERIAL, 105, KVAPI_E_FIRMW_INCOMP, {}},  // found, but its Init failed
        {SCAN_BY_SLOT, 103, KVAPI_E_NO_SUCH_DEVICE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.serial));
        std::unique_ptr<KvBb2Device> device;
        const Scan s = Run(c.mode, c.serial, 0, 0, &device);
        EXPECT_EQ(s.result, c.want);
        EXPECT_EQ(s.listed, c.listed);
        // A device is handed out exactly when the scan succeeds.
        ASSERT_EQ(device != nullptr, c.want == KVAPI_OK);
        if (device != nullptr) {
            EXPECT_EQ(device->GetSerial(), c.serial);
        }
    }

    // Drops the requests of the scans above, so that the check below sees only those of this mode.
    m_host.ClearRequests();
    EXPECT_EQ(Run(SCAN_BY_IP).result, KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_TRUE(m_host.Requests().empty()) << "mode 4 opens no node";
}

// The index counts matching devices from zero in node order, and the counter tells how many were
// met. For index 1 the scan passes node 2, stops at node 5 with the counter at 2 and never counts
// node 7. Index 3 meets all three and still finds nothing. The type 2179 device on node 1 is not
// counted.
TEST_F(KvBb2DeviceScanTest, TypeModeCountsTheDevicesOfTheType)
{
    AddDevice(1, 101, 2179);
    AddDevice(2, 102, 2178);
    AddDevice(5, 105, 2178);
    AddDevice(7, 107, 2178);
    const struct
    {
        int index;
        KVAPI_RESULT want;
        std::vector<int64_t> listed;
        int counter;
    } cases[] = {
        {0, KVAPI_OK, {102}, 1},
        {1, KVAPI_OK, {105}, 2},
        {2, KVAPI_OK, {107}, 3},
        {3, KVAPI_E_NO_SUCH_DEVICE, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        std::unique_ptr<KvBb2Device> device;
        const Scan s = Run(SCAN_BY_TYPE, 0, 2178, c.index, &device);
        EXPECT_EQ(s.result, c.want);
        EXPECT_EQ(s.listed, c.listed);
        EXPECT_EQ(s.counter, c.counter);
    }
}

TEST_F(KvBb2DeviceScanTest, AnAttachReplacesWhatDeviceOutHeldOnlyWhenItFindsOne)
{
    AddDevice(0, 100);
    // Declared before the holder because the held object writes to it when destroyed.
    int deleted = 0;
    std::unique_ptr<KvBb2Device> device = std::make_unique<HeldDevice>(&deleted);
    EXPECT_EQ(Run(SCAN_BY_SERIAL, 999, 0, 0, &device).result, KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(deleted, 0);
    EXPECT_NE(dynamic_cast<HeldDevice*>(device.get()), nullptr) << "untouched after a failed search";

    EXPECT_EQ(Run(SCAN_BY_SERIAL, 100, 0, 0, &device).result, KVAPI_OK);
    // The earlier device is deleted once, by the successful attach. The failed search before it
    // deleted nothing.
    EXPECT_EQ(deleted, 1);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetSerial(), 100);
}

TEST_F(KvBb2DeviceScanTest, AnOlderDriverIsRefusedUnlessWaived)
{
    AddDevice(2, 102);
    SimBb2Device& old = AddDevice(4, 104);
    SimBb2DeviceConfig config = old.Config();
    config.m_driverVersion = {-1, 9, 9, 9};
    old.SetConfig(config);

    Bb2DriverVersion version;
    ASSERT_EQ(OpenFirstBb2Device(&version), KVAPI_OK);
    EXPECT_EQ(version.m_Build, 118) << "the first node that answers";

    // Only the first answering node's driver is looked at.
    EXPECT_EQ(Run(SCAN_DESCRIBE).result, KVAPI_OK);
    // With node 2 gone, node 4 is the first to answer, and its driver version now decides for
    // listing and search alike.
    m_host.RemoveNode(SimBb2Device::NodePath(2));
    EXPECT_EQ(Run(SCAN_DESCRIBE).result, KVAPI_E_DRIVER_INCOMP);
    EXPECT_EQ(Run(SCAN_BY_SERIAL, 104).result, KVAPI_E_DRIVER_INCOMP);
    // The waiver lets the scan go on past the version check, and the device on node 4 is then
    // listed normally.
    const Scan waived = Run(SCAN_DESCRIBE, 0, 0, 0, nullptr, true);
    EXPECT_EQ(waived.result, KVAPI_OK);
    EXPECT_EQ(waived.listed, std::vector<int64_t>{104});

    EXPECT_EQ(CheckBb2DriverVersion({0, 0, 0, 0}), KVAPI_OK);
    EXPECT_EQ(CheckBb2DriverVersion({3, 0, 0, 0}), KVAPI_OK);
    // The first number decides: with -1 there, the nines after it do not help, while 0 with zeros
    // after it is enough.
    EXPECT_EQ(CheckBb2DriverVersion({-1, 9, 9, 9}), KVAPI_E_DRIVER_INCOMP);
}
