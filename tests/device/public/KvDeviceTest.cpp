/*
 * Checks attaching, detaching, port records and IO configuration of device objects. Most tests
 * describe simulated PCIe cards, add them to the fixture's host and then attach by serial number,
 * comparing result codes with what the descriptors say. The port-class test attaches nothing: it
 * places a hand-built new-generation device inside the object and refreshes the cached records
 * itself. The simulated card counts ports from 0 and the device from 1, so IO expectations differ
 * by one between the two sides.
 */
#include <algorithm>

#include "Bb2/KvBb2Device.h"
#include "Caps/IoConfigTable.h"
#include "KvDeviceInt.h"
#include "SimCards.h"
#include "support/CapsOf.h"

using namespace Kvapi;

using KvDeviceTest = SimCardsTest;

TEST_F(KvDeviceTest, AttachesBySerialAndReportsFirmwareState)
{
    KvSim::SimPcieCardConfig tainted = Card(21), obsolete = Card(22);
    tainted.m_firmwareStatus = 4;
    obsolete.m_firmwareStatus = 5;
    AddCards({Card(20), tainted, obsolete});

    const struct { int64_t serial; KVAPI_RESULT r; } cases[] = {
        {20, KVAPI_OK}, {21, KVAPI_OK_TAINTED_FW}, {22, KVAPI_OK_OBSOLETE_FW},
        {23, KVAPI_E_NO_SUCH_DEVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        KvDevice device;
        EXPECT_EQ(device.AttachToSerial(c.serial), c.r);
        // A result below 4096 means attached: the tainted and obsolete firmware codes are warnings
        // that still leave a usable device.
        EXPECT_EQ(device.IsAttached(), c.r < 4096);
        if (c.r < 4096) {
            EXPECT_EQ(device.Descriptor().m_Serial, c.serial);
            EXPECT_EQ(device.HwFuncs().size(), 2u);
            EXPECT_EQ(device.AttachToSerial(c.serial), KVAPI_E_ATTACHED);
        }
    }
}

TEST_F(KvDeviceTest, DetachedObjectAnswersHarmlessly)
{
    AddCards({Card(20)});
    KvDeviceInt device;
    KvFirmwareReleaseInfo record;
    DeviceDescriptor d{};
    EXPECT_EQ(device.GetFirmwareReleaseInfo(&record, false), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(device.LastFirmwareVersion(), -1);
    EXPECT_EQ(device.FirmwareStatus(), -1);
    EXPECT_EQ(device.Detach(), KVAPI_E_NOT_ATTACHED);

    ASSERT_EQ(device.AttachToSerialInt(20, false), KVAPI_OK);
    EXPECT_EQ(device.Detach(), KVAPI_OK);
    EXPECT_EQ(device.Detach(), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(device.GetDescriptor(&d), KVAPI_E_NOT_ATTACHED);
    // Detaching leaves the descriptor copy in place, so Descriptor() still shows serial 20 while
    // GetDescriptor(), which has a result code, reports the missing device.
    EXPECT_EQ(device.Descriptor().m_Serial, 20) << "the copy keeps its content";
}

TEST_F(KvDeviceTest, RelaxedAttachAcceptsAnOldDriver)
{
    KvSim::SimPcieCardConfig old = Card(20);
    old.m_driverVersion = {1, 3, 1, -1};
    AddCards({old});
    KvDeviceInt device;
    EXPECT_EQ(device.AttachToSerial(20), KVAPI_E_DRIVER_INCOMP);
    EXPECT_EQ(device.AttachToSerialInt(20, false), KVAPI_E_DRIVER_INCOMP);
    EXPECT_FALSE(device.IsAttached());
    // The two refused attempts left the object detached; otherwise this call would answer
    // KVAPI_E_ATTACHED.
    EXPECT_EQ(device.AttachToSerialInt(20, true), KVAPI_OK);
}

namespace {

/// A new-generation device with the port sets a test gives.
class Bb2Ports : public KvBb2Device
{
public:
    explicit Bb2Ports(std::vector<KvCaps> ports) : KvBb2Device(nullptr)
    {
        // The size must be read before the move below empties the vector.
        m_numPorts = int(ports.size());
        m_portCaps = std::move(ports);
        RebuildDescriptor();
    }
};

class HoldingBb2 : public KvDevice
{
public:
    void Hold(KvBb2Device* device)
    {
        // The member takes over the raw pointer, so the caller must not delete it.
        m_Bb2.reset(device);
        // No attach has run to fill the cached descriptors, which the test reads through
        // HwFuncs().
        RefreshDescriptors();
    }
};

} // namespace

TEST(KvDeviceBb2, AnIpPortOfANewGenerationDeviceIsListed)
{
    HoldingBb2 device;
    device.Hold(new Bb2Ports({kvtest::CapsOf({CAP_INPUT}), kvtest::CapsOf({CAP_IP}), kvtest::CapsOf({CAP_INPUT})}));
    HwFunctionDescriptor f[3];
    int count = 0;
    ASSERT_EQ(device.GetHwFuncDescs(3, &count, f), KVAPI_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(f[1].m_Port, 2);
    EXPECT_TRUE(f[1].m_Caps.Has(CAP_IP));
    EXPECT_EQ(f[1].m_PortClass, KV_PORT_IP);
    EXPECT_EQ(f[1].m_ClassIndex, -1);
    // Class indexes count from 0 within one class: the inputs at ports 1 and 3 get 0 and 1, and
    // the IP port between them uses up no number.
    EXPECT_EQ((std::vector<int>{f[0].m_ClassIndex, f[2].m_ClassIndex}), (std::vector<int>{0, 1}));
    EXPECT_TRUE(std::all_of(f[1].m_Mac, f[1].m_Mac + 6, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(device.HwFuncs().size(), 3u);
    EXPECT_EQ(device.HwFuncs()[2].m_ClassIndex, 1) << "the cached records are complete";
}

TEST_F(KvDeviceTest, HardwareFunctionRecordsCountEveryPort)
{
    AddCards({Card(20, 3)});
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(20), KVAPI_OK);
    int count = 0;
    // No room and a null array still deliver the count, so a caller can size its buffer first.
    EXPECT_EQ(device.GetHwFuncDescs(0, &count, nullptr), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    HwFunctionDescriptor f[2];
    // With room for two of three records the call reports an error, yet the two that fit are
    // filled.
    EXPECT_EQ(device.GetHwFuncDescs(2, &count, f), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(f[1].m_Port, 2);
    EXPECT_EQ(f[1].m_Device.m_Serial, 20);
    EXPECT_EQ(f[1].m_Device.m_NumInputs, 3) << "ports count by their IO direction";
    EXPECT_EQ(f[1].m_ClassIndex, -1) << "no capability makes it an input port";
    // Ports run from 1 to 3 here, so 0 and 4 are the nearest values outside.
    EXPECT_EQ(device.ClassifyPort(0), KV_PORT_INVALID);
    EXPECT_EQ(device.ClassifyPort(4), KV_PORT_INVALID);
}

TEST_F(KvDeviceTest, IoConfigurationThroughTheDevice)
{
    AddCards({Card(20, 2)});
    for (int port = 0; port < 2; port++)
        for (const char* cap : {"CAP_INPUT", "CAP_OUTPUT", "CAP_DBLBUF"})
            m_cards[0]->SetProperty(cap, port, 1);
    // The sub-mode names port 2 in the card's count from 0, which the device reports as 3; writing
    // the record back turns 3 into 2 again.
    m_cards[0]->SetIoConfig(0, "IODIR", {"OUTPUT", "DBLBUF", 2, -1});
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(20), KVAPI_OK);

    IoConfigRecord record{1, IOCONFIG_IODIR, -1, -1, -1, -1};
    ASSERT_EQ(device.GetIoConfig(record), KVAPI_OK);
    EXPECT_EQ(record.m_Value, IOCONFIG_OUTPUT);
    EXPECT_EQ(record.m_SubValue, IOCONFIG_DBLBUF);
    EXPECT_EQ(record.m_ParXtra0, 3) << "the port the sub-mode names, counted from 1";

    record.m_Port = 2;
    ASSERT_EQ(device.SetIoConfig(&record, 1), KVAPI_OK);
    KvSim::SimIoConfigEntry entry;
    ASSERT_TRUE(m_cards[0]->GetIoConfig(1, "IODIR", &entry));
    EXPECT_EQ(entry.m_value, "OUTPUT");
    EXPECT_EQ(entry.m_subValue, "DBLBUF");
    EXPECT_EQ(entry.m_parXtra0, 2);

    // The first record is valid, so the error must come from port 0 in the second.
    const IoConfigRecord badPort[2] = {record, {0, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1}};
    EXPECT_EQ(device.SetIoConfig(badPort, 2), KVAPI_E_NO_SUCH_PORT);
    IoConfigRecord outside{3, IOCONFIG_IODIR, -1, -1, -1, -1};
    EXPECT_EQ(device.GetIoConfig(outside), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(outside.m_Value, -1);
}
