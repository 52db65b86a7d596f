// The network-device family of the device scan over the stand-in service's list and
// stand-in devices on loopback addresses of this process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Common/DeviceScanMode.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "KvDevice.h"
#include "KvDeviceInt.h"
#include "KveHalFixture.h"
#include "Network/KveDevice.h"

using Kvapi::Device;
using Kvapi::DeviceDescriptor;
using Kvapi::KveDevice;
using Kvapi::KveDeviceInfo;
using KvSim::NetDevState;

namespace KvSim::Test {

class KveDeviceTest : public NetDevSvcTest
{
protected:
    static constexpr int64_t kSerialA = 8120000101, kSerialB = 8120000102, kSerialC = 8131000103,
                             kSerialHidden = 8120000104, kSerialGone = 8120000105;

    void SetUp() override
    {
        NetDevSvcTest::SetUp();
        StartService();
        const struct { int64_t serial; int type; } ids[] = {
            {kSerialA, 8120}, {kSerialB, 8120}, {kSerialC, 8131}, {kSerialHidden, 8120}};
        for (size_t i = 0; i < 4; i++) {
            ASSERT_TRUE(m_devs[i].Start());
            DescribeNetDev(m_service, m_devs[i]);
            // The identities are written before the list is built from these devices further down.
            m_devs[i].WithState([&](NetDevState& st) {
                st.serial = ids[i].serial;
                st.typeNumber = ids[i].type;
                // Gives each device its own last MAC byte, 0x10 for the first and 0x11 for the
                // second, so that a mixed-up descriptor is noticed.
                st.mac[5] = uint8_t(0x10 + i);
            });
        }
        // Starts as a copy of A's entry and gets its own address, serial and type. Type 8199 keeps
        // it out of the matches for 8120.
        KveDeviceInfo unreachable = NetDevListEntry(m_devs[0]);
        UnservedLoopbackIp(unreachable.m_Ip);
        unreachable.m_Serial = kSerialGone;
        unreachable.m_TypeNumber = 8199;
        // A, the unreachable one, B, C, and one in another operating mode.
        m_service.SetDevices({NetDevListEntry(m_devs[0]), unreachable, NetDevListEntry(m_devs[1]),
                              NetDevListEntry(m_devs[2]), NetDevListEntry(m_devs[3], 1)});
        m_goneIp.assign(unreachable.m_Ip, unreachable.m_Ip + 4);
    }
    void TearDown() override
    {
        for (auto& d : m_devs)
            d.Stop();
        NetDevSvcTest::TearDown();
    }
    // Describes devices without attaching to one: room is the number of descriptors d can take,
    // and count receives the number found, which may be larger.
    KVAPI_RESULT Scan(int room, int* count, DeviceDescriptor* d)
    {
        int matched = -1;
        return KveDevice::CreateAll(Kvapi::SCAN_DESCRIBE, 0, room, count, d, nullptr, -1, 0,
                                    &matched, -1, nullptr, 0);
    }
    // Attaches to one device and describes none. The criterion belonging to the mode is filled in,
    // and the others are passed as -1 or null. The caller must release the device it gets.
    KVAPI_RESULT Attach(int mode, int internal, Device** device, int type, int index, int* matched,
                        int64_t serial, const uint8_t* ip)
    {
        int count = -1;
        return KveDevice::CreateAll(mode, internal, 0, &count, nullptr, device, type, index, matched,
                                    serial, ip, 0);
    }

    NetDevStandIn m_devs[4];
    std::vector<uint8_t> m_goneIp;
};

TEST_F(KveDeviceTest, ScansCountEveryReachableDevice)
{
    int count = -1;
    // With no room and no array the call still counts, so a caller can ask for the size first. The
    // unreachable device and the one in the other mode are not among the three.
    EXPECT_EQ(Scan(0, &count, nullptr), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);

    DeviceDescriptor d[3] = {};
    // Two descriptors are filled in list order, A and B, though the result is an error and the
    // count is the full three.
    EXPECT_EQ(Scan(2, &count, d), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    const int64_t want[] = {kSerialA, kSerialB};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i].m_Category, Kvapi::KV_CAT_NW);
        // B comes second although the unreachable device stands before it in the list: a skipped
        // device leaves no gap.
        EXPECT_EQ(d[i].m_Serial, want[i]);
        EXPECT_EQ(std::memcmp(d[i].m_Ip, m_devs[i].Ip(), 4), 0);
        EXPECT_EQ(d[i].m_Mac[5], 0x10 + i);
        EXPECT_EQ(d[i].m_NumPorts, 4);
    }
    EXPECT_EQ(d[2].m_Serial, 0) << "nothing is written past the room";

    ASSERT_EQ(Scan(3, &count, d), KVAPI_OK);
    EXPECT_EQ(d[2].m_Serial, kSerialC);
    EXPECT_EQ(d[2].m_TypeNumber, 8131);

    // Every device that was described has been detached again.
    for (auto& dev : m_devs)
        dev.WithState([](NetDevState& st) { EXPECT_FALSE(st.attached); });

    // An empty list is an error of its own, not a success with count 0.
    m_service.SetDevices({});
    EXPECT_EQ(Scan(3, &count, d), KVAPI_E_NO_DEVICE);
    EXPECT_EQ(count, 0);
}

TEST_F(KveDeviceTest, AttachesBySerialTypeAndAddress)
{
    Device* dev = nullptr;
    int matched = -1;
    ASSERT_EQ(Attach(Kvapi::SCAN_BY_SERIAL, 0, &dev, -1, 0, &matched, kSerialB, nullptr), KVAPI_OK);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Serial(), kSerialB);
    dev->Release();

    // The index counts from 0 among the devices of that type: A is 0 and B is 1. The hidden device
    // also has type 8120 but is not in the matched count.
    ASSERT_EQ(Attach(Kvapi::SCAN_BY_TYPE, 0, &dev, 8120, 1, &matched, -1, nullptr), KVAPI_OK);
    EXPECT_EQ(dev->Serial(), kSerialB);
    EXPECT_EQ(matched, 2);
    dev->Release();
    // Cleared so that the check after the failed attach shows that no device was handed out.
    dev = nullptr;
    // Index 5 lies beyond the two matches; matched still tells the caller how many there were.
    EXPECT_EQ(Attach(Kvapi::SCAN_BY_TYPE, 0, &dev, 8120, 5, &matched, -1, nullptr), KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(matched, 2);
    EXPECT_EQ(dev, nullptr);

    ASSERT_EQ(Attach(Kvapi::SCAN_BY_IP, 0, &dev, -1, 0, &matched, -1, m_devs[2].Ip()), KVAPI_OK);
    EXPECT_EQ(dev->Serial(), kSerialC);
    // The cast holds because KveDevice::CreateAll made this object.
    EXPECT_EQ(std::memcmp(static_cast<KveDevice*>(dev)->Ip(), m_devs[2].Ip(), 4), 0);
    dev->Release();

    // The first match decides: an unreachable device fails the attach.
    EXPECT_EQ(Attach(Kvapi::SCAN_BY_IP, 0, &dev, -1, 0, &matched, -1, m_goneIp.data()), KVAPI_E_COMMUNICATION);
    // Network devices are not found by slot, even for an internal attach.
    EXPECT_EQ(Attach(Kvapi::SCAN_BY_SLOT, 1, &dev, -1, 0, &matched, -1, nullptr), KVAPI_E_NO_SUCH_DEVICE);

    // Another operating mode: only the library's own attach by serial sees it.
    EXPECT_EQ(Attach(Kvapi::SCAN_BY_SERIAL, 0, &dev, -1, 0, &matched, kSerialHidden, nullptr),
              KVAPI_E_NO_SUCH_DEVICE);
    // With the internal argument at 1 the address finds the device in the other mode as well.
    EXPECT_EQ(Attach(Kvapi::SCAN_BY_IP, 1, &dev, -1, 0, &matched, -1, m_devs[3].Ip()), KVAPI_OK);
    dev->Release();
    ASSERT_EQ(Attach(Kvapi::SCAN_BY_SERIAL, 1, &dev, -1, 0, &matched, kSerialHidden, nullptr), KVAPI_OK);
    // A network device has no device events to subscribe to.
    void* sub = &matched;
    // The handle starts out non-null, so the null afterwards shows that a refused Subscribe clears
    // it.
    EXPECT_EQ(Kvapi::KvEventWatcherRegistry::Instance().Subscribe(Kvapi::KV_EVENTS_DEVICE, dev, nullptr,
                                                                  nullptr, 4, nullptr, &sub),
              KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(sub, nullptr);
    dev->Release();
}

TEST_F(KveDeviceTest, ThePublicDeviceReachesTheStandIn)
{
    Kvapi::KvDevice device;
    ASSERT_EQ(device.AttachToIpAddr(m_devs[0].Ip()), KVAPI_OK);
    char name[16] = {};
    ASSERT_EQ(device.SetDisplayName("studio-7"), KVAPI_OK);
    ASSERT_EQ(device.GetDisplayName(name), KVAPI_OK);
    EXPECT_STREQ(name, "studio-7");
    ASSERT_EQ(device.FlashDisplay(3, 100, 100), KVAPI_OK);
    m_devs[0].WithState([](NetDevState& st) { EXPECT_EQ(st.flashes, 3); });
    // The first object lets go of the device before the second attaches to it.
    device.Detach();

    Kvapi::KvDeviceInt internal;
    ASSERT_EQ(internal.AttachToIpAddr(m_devs[0].Ip()), KVAPI_OK);
    int code = -1;
    ASSERT_EQ(internal.ExecuteTest(9, 1, 0, &code), KVAPI_OK);
    int flags = 0;
    ASSERT_EQ(internal.SetApplication(5, &flags), KVAPI_OK);
    int app = 0;
    ASSERT_EQ(internal.GetApplication(&app), KVAPI_OK);
    EXPECT_EQ(app, 5);
    const uint8_t image[] = {1, 2, 3, 4};
    int progress = 0;
    ASSERT_EQ(internal.UploadFirmware(image, 4, &progress), KVAPI_OK);
    // The command number and the four image bytes must have reached the device unchanged.
    m_devs[0].WithState([](NetDevState& st) {
        EXPECT_EQ(st.lastTestCmd, 9u);
        EXPECT_EQ(st.firmware, std::string("\x01\x02\x03\x04", 4));
    });
    internal.Detach();
}

} // namespace KvSim::Test
