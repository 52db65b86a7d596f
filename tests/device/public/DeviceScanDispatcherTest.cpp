/*
 * Tests how DeviceScanDispatcher walks the six device families, using fakes in place of real
 * hardware. The fixture binds each fake to its slot in DeviceFamilies; a test fills in the units,
 * calls Scan or Attach and checks the result, the count and the shared log of calls. In a scan the
 * families share one descriptor array, and the log shows how much room each was offered. In an
 * attach the walk ends at the family that finds the unit or reports a real error. The
 * new-generation family (bb2) differs: it fills a vector and hands out its device through a
 * separate output.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Bb2/KvBb2Device.h"
#include "Device/Core/Device.h"
#include "Device/Core/DeviceScanDispatch.h"
#include "KvRef.h"
#include "support/TestDevice.h"

using namespace Kvapi;

namespace {

// Kept an aggregate so that tests can write units as lists in member order: {9, 300, 3, 4} is
// serial 9, type 300, bus 3, slot 4, while {1} has type 100 and sits at bus 0, slot 0.
struct FakeUnit
{
    int64_t serial;
    int type = 100;
    int bus = 0, slot = 0;
    uint8_t ip[4] = {};
};

class FakeDevice : public TestDevice
{
public:
    explicit FakeDevice(int64_t serial) { m_Serial = serial; }
};

// Counts its own destructions through the pointer, which shows whether the dispatcher frees or
// leaks a device. The counter must outlive the object.
class FakeBb2Device : public KvBb2Device
{
public:
    FakeBb2Device(int64_t serial, int* deleted) : KvBb2Device(nullptr), m_Deleted(deleted)
    {
        m_Descriptor.m_Serial = serial;
    }
    ~FakeBb2Device() override { ++*m_Deleted; }

private:
    int* m_Deleted;
};

// One family: its units, an answer that overrides everything when set, and a log of the
// room each call was given.
struct FakeFamily
{
    explicit FakeFamily(std::string n) : name(std::move(n)) {}

    std::string name;
    std::vector<FakeUnit> units;
    KVAPI_RESULT forced = KVAPI_OK;
    std::vector<std::string>* log = nullptr;

    // Covers only the modes that can be decided from one unit alone. Search by type needs a
    // running count and is handled in Answer. A null address matches nothing.
    bool Matches(const FakeUnit& u, int mode, int bus, int slot, int64_t serial,
                 const uint8_t* ip) const
    {
        switch (mode) {
        case SCAN_BY_SERIAL: return u.serial == serial;
        case SCAN_BY_SLOT: return u.bus == bus && u.slot == slot;
        case SCAN_BY_IP: return ip != nullptr && std::equal(u.ip, u.ip + 4, ip);
        default: return false;
        }
    }

    // The answer of a family that writes into the caller's array.
    KVAPI_RESULT Answer(int mode, int room, int* count, DeviceDescriptor* d, Device** device,
                        int bus, int slot, int type, int index, int* matched, int64_t serial,
                        const uint8_t* ip)
    {
        // Logged before any early return, so a family that fails or has no units still shows up as
        // asked.
        log->push_back(name + " room=" + std::to_string(room) + (d == nullptr ? " null" : ""));
        *count = 0;
        // Starts from zero in each family: the number reported is that family's own, and the
        // caller has to carry the index on from one family to the next.
        if (matched != nullptr)
            *matched = 0;
        // The count is already zero at this point, so a forced failure adds nothing to a scan.
        if (forced != KVAPI_OK)
            return forced;
        // Finding nothing has two codes: one for a scan, another for a search for a particular
        // device.
        if (units.empty())
            return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
        for (const FakeUnit& u : units) {
            if (mode == SCAN_DESCRIBE) {
                // Units beyond the room are still counted but not written. Two units with room 1
                // give one descriptor, a count of 2 and KVAPI_E_BUF_TOO_SMALL at the end.
                if (d != nullptr && *count < room) {
                    d[*count] = DeviceDescriptor{};
                    d[*count].m_Serial = u.serial;
                }
                ++*count;
                continue;
            }
            bool take = Matches(u, mode, bus, slot, serial, ip);
            // The counter rises for each unit of the type, the match included. With two such units
            // and index 1, the first compares 0 and leaves 1, the second compares 1, is taken and
            // leaves 2. A family without a matched output does not answer by type.
            if (mode == SCAN_BY_TYPE && u.type == type && matched != nullptr)
                take = (*matched)++ == index;
            if (take) {
                *count = 1;
                if (device != nullptr)
                    *device = new FakeDevice(u.serial);
                return KVAPI_OK;
            }
        }
        if (mode != SCAN_DESCRIBE)
            return KVAPI_E_NO_SUCH_DEVICE;
        return *count > room ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
    }
};

class DeviceScanDispatcherTest : public ::testing::Test
{
protected:
    DeviceScanDispatcherTest()
    {
        // Answer writes through this pointer without a check, so it must be set before the first
        // dispatch.
        for (FakeFamily* f : {&m_pci, &m_usb, &m_pcie, &m_bb2, &m_nic, &m_net})
            f->log = &m_log;
        m_families.m_Pci = [this](int mode, int, int room, int* count, DeviceDescriptor* d,
                                  Device** dev, int bus, int slot, int type, int index,
                                  int* matched, int64_t serial, bool) {
            return m_pci.Answer(mode, room, count, d, dev, bus, slot, type, index, matched,
                                serial, nullptr);
        };
        // USB has no bus and slot. Passing -1 for both keeps units with the default 0, 0 from
        // matching a search by slot.
        m_families.m_Usb = [this](int mode, int, int room, int* count, DeviceDescriptor* d,
                                  Device** dev, int type, int index, int* matched,
                                  int64_t serial, bool) {
            return m_usb.Answer(mode, room, count, d, dev, -1, -1, type, index, matched, serial,
                                nullptr);
        };
        m_families.m_Pcie = [this](int mode, int, int room, int* count, DeviceDescriptor* d,
                                   Device** dev, int bus, int slot, int type, int index,
                                   int* matched, int64_t serial, bool) {
            return m_pcie.Answer(mode, room, count, d, dev, bus, slot, type, index, matched,
                                 serial, nullptr);
        };
        // This family gets no room figure: it returns its complete list, and the dispatcher has to
        // fit that into the caller's array.
        m_families.m_Bb2 = [this](int mode, int, std::vector<DeviceDescriptor>* list,
                                  std::unique_ptr<KvBb2Device>* dev, int, int, int type, int index,
                                  int* matched,
                                  int64_t serial, bool) {
            m_log.push_back("bb2");
            list->clear();
            *matched = 0;
            for (const FakeUnit& u : m_bb2.units) {
                // Only scan, serial and type are served here; in the other modes the list stays
                // empty and the answer is that there is no such device.
                bool take = mode == SCAN_DESCRIBE || (mode == SCAN_BY_SERIAL && u.serial == serial);
                if (mode == SCAN_BY_TYPE && u.type == type)
                    take = (*matched)++ == index;
                if (!take)
                    continue;
                list->push_back(DeviceDescriptor{});
                list->back().m_Serial = u.serial;
                // The device output is written without a null check, so in attach modes the
                // dispatcher must supply a holder even when its own caller passed none.
                if (mode != SCAN_DESCRIBE) {
                    *dev = std::make_unique<FakeBb2Device>(u.serial, &m_bb2Deleted);
                    return KVAPI_OK;
                }
            }
            if (list->empty())
                return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
            return KVAPI_OK;
        };
        // The adapter family has no matched output, hence the nullptr; it can be found by serial
        // or address.
        m_families.m_Nic = [this](int mode, int, int room, int* count, DeviceDescriptor* d,
                                  Device** dev, int type, int index, int64_t serial,
                                  const uint8_t* ip) {
            return m_nic.Answer(mode, room, count, d, dev, -1, -1, type, index, nullptr, serial, ip);
        };
        m_families.m_Network = [this](int mode, int, int room, int* count, DeviceDescriptor* d,
                                      Device** dev, int type, int index, int* matched,
                                      int64_t serial, const uint8_t* ip, uint8_t) {
            return m_net.Answer(mode, room, count, d, dev, -1, -1, type, index, matched, serial,
                                ip);
        };
    }

    KVAPI_RESULT Scan(int room, int* count, DeviceDescriptor* d, bool network = true,
                      bool nics = true)
    {
        // Both helpers clear the log first, so it describes the latest dispatch only.
        m_log.clear();
        return DeviceScanDispatcher(m_families)
            .Dispatch(SCAN_DESCRIBE, false, room, count, d, nullptr, nullptr, -1, -1, -1, 0, -1,
                      nullptr, false, network, nics, 0);
    }

    // Bus 3 and slot 4 are fixed below and matter only for SCAN_BY_SLOT. The two network families
    // are off by default, which leaves four to ask.
    KVAPI_RESULT Attach(int mode, int64_t serial, int type, int index, const uint8_t* ip,
                        Device** device, std::unique_ptr<KvBb2Device>* bb2, bool network = false,
                        bool nics = false)
    {
        int count = 0;
        m_log.clear();
        return DeviceScanDispatcher(m_families)
            .Dispatch(mode, false, 0, &count, nullptr, device, bb2, 3, 4, type, index, serial, ip,
                      false, network, nics, 0);
    }

    // The caller must keep n within the size of d; it is the number of descriptors the scan is
    // expected to have filled.
    static std::vector<int64_t> Serials(const std::vector<DeviceDescriptor>& d, int n)
    {
        std::vector<int64_t> s;
        for (int i = 0; i < n; i++)
            s.push_back(d[size_t(i)].m_Serial);
        return s;
    }

    FakeFamily m_pci{"pci"}, m_usb{"usb"}, m_pcie{"pcie"}, m_bb2{"bb2"}, m_nic{"nic"},
        m_net{"net"};
    std::vector<std::string> m_log;
    int m_bb2Deleted = 0;
    DeviceFamilies m_families;
};

} // namespace

TEST_F(DeviceScanDispatcherTest, ScanAsksTheFamiliesInOrderAndSharesTheRoom)
{
    m_pci.units = {{1}, {2}};
    m_usb.units = {{3}};
    m_pcie.units = {{4}};
    m_bb2.units = {{5}, {6}};
    m_nic.units = {{7}};
    m_net.units = {{8}};
    std::vector<DeviceDescriptor> d(10);
    int count = 0;
    EXPECT_EQ(Scan(10, &count, d.data()), KVAPI_OK);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(Serials(d, 8), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Each family is offered what the earlier ones left: 10 - 2 = 8, 8 - 1 = 7, then 6 for the new
    // generation, which takes 2 and leaves 4, and finally 3.
    EXPECT_EQ(m_log, (std::vector<std::string>{"pci room=10", "usb room=8", "pcie room=7", "bb2",
                                               "nic room=4", "net room=3"}));

    EXPECT_EQ(Scan(10, &count, d.data(), false, false), KVAPI_OK);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(m_log.size(), 4u) << "network adapters and devices only when asked";
}

TEST_F(DeviceScanDispatcherTest, ExactFitKeepsEveryDescriptor)
{
    m_pci.units = {{1}, {2}};
    m_bb2.units = {{5}, {6}};
    // With room for 5, the first two families with units take 4, so the last one is offered
    // exactly the one place it needs.
    m_net.units = {{8}};
    std::vector<DeviceDescriptor> d(5);
    int count = 0;
    EXPECT_EQ(Scan(5, &count, d.data()), KVAPI_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(Serials(d, 5), (std::vector<int64_t>{1, 2, 5, 6, 8}));

    std::vector<DeviceDescriptor> four(4);
    EXPECT_EQ(Scan(4, &count, four.data(), false, false), KVAPI_OK) << "the new generation fits exactly";
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Serials(four, 4), (std::vector<int64_t>{1, 2, 5, 6}));
}

TEST_F(DeviceScanDispatcherTest, ShortRoomGivesTheFullCountAndBufferTooSmall)
{
    m_pci.units = {{1}, {2}};
    m_pcie.units = {{4}};
    std::vector<DeviceDescriptor> d(1);
    int count = 0;
    // The first family alone overflows the single place. Its own count of 2 is kept and the PCIe
    // unit is added, which gives 3.
    EXPECT_EQ(Scan(1, &count, d.data()), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(d[0].m_Serial, 1);
    EXPECT_EQ(m_log[1], "usb room=0 null") << "later families only count";
    EXPECT_EQ(m_log[2], "pcie room=0 null");

    // The new generation's descriptors are copied all or none.
    m_pcie.units.clear();
    m_bb2.units = {{5}, {6}};
    m_pci.units = {{1}};
    std::vector<DeviceDescriptor> two(2);
    EXPECT_EQ(Scan(2, &count, two.data()), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    // One place is left for two new-generation units, so neither is copied. A partial copy would
    // have put serial 5 here.
    EXPECT_EQ(two[1].m_Serial, 0);

    // No room and no array is a valid way to ask for the count alone; it reports too small as long
    // as there is a device to describe.
    EXPECT_EQ(Scan(0, &count, nullptr), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
    m_pci.units.clear();
    m_bb2.units.clear();
    // When no family has a device the scan succeeds with a count of 0; their "no device" answers
    // are not passed on.
    EXPECT_EQ(Scan(0, &count, nullptr), KVAPI_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(DeviceScanDispatcherTest, FamilyFailuresDoNotStopAScan)
{
    // In a scan this error is swallowed and the next families are still asked. An attach treats
    // the same code differently, as the next test shows.
    m_pci.forced = KVAPI_E_DRIVER_INCOMP;
    m_usb.units = {{3}};
    std::vector<DeviceDescriptor> d(4);
    int count = 0;
    EXPECT_EQ(Scan(4, &count, d.data()), KVAPI_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(d[0].m_Serial, 3);
}

TEST_F(DeviceScanDispatcherTest, AttachModesStopAtTheFirstFamilyThatAnswers)
{
    m_pci.units = {{1, 100}};
    m_pcie.units = {{4, 100}, {5, 100}};
    m_usb.units = {{3, 200}};
    KvRef<Device> device;

    // The index counts devices of the type across the families.
    EXPECT_EQ(Attach(SCAN_BY_TYPE, -1, 100, 2, nullptr, device.Receive(), nullptr), KVAPI_OK);
    // Index 2 for type 100: the PCI family has one such unit, which leaves index 1, and the USB
    // family has none. In the PCIe family serial 4 is at 0 and serial 5 at 1, so serial 5 is
    // taken.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Serial(), 5);

    EXPECT_EQ(Attach(SCAN_BY_SERIAL, 3, -1, 0, nullptr, device.Receive(), nullptr), KVAPI_OK);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Serial(), 3);
    EXPECT_EQ(m_log.size(), 2u) << "the walk stops at the USB family";

    EXPECT_EQ(Attach(SCAN_BY_SERIAL, 99, -1, 0, nullptr, device.Receive(), nullptr),
              KVAPI_E_NO_SUCH_DEVICE);
    // The reference held serial 3 before the call; a failed attach must leave it empty and not
    // keep the old device.
    EXPECT_EQ(device, nullptr);

    // By PCI bus and slot: the PCIe family answers after the PCI family found nothing.
    m_pcie.units.push_back({9, 300, 3, 4});
    EXPECT_EQ(Attach(SCAN_BY_SLOT, -1, -1, 0, nullptr, device.Receive(), nullptr), KVAPI_OK);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Serial(), 9);

    m_usb.forced = KVAPI_E_DRIVER_INCOMP;
    // Serial 5 exists in the PCIe family, but the USB family comes first and fails with something
    // other than "no such device", so the attach ends with that error.
    EXPECT_EQ(Attach(SCAN_BY_SERIAL, 5, -1, 0, nullptr, device.Receive(), nullptr),
              KVAPI_E_DRIVER_INCOMP);
    EXPECT_EQ(device, nullptr);
}

TEST_F(DeviceScanDispatcherTest, AttachByAddressOnlyThroughNetworkFamilies)
{
    m_nic.units = {{7, 1, 0, 0, {10, 0, 0, 7}}};
    m_net.units = {{8, 1, 0, 0, {10, 0, 0, 8}}};
    const uint8_t ip[4] = {10, 0, 0, 8};
    KvRef<Device> device;
    EXPECT_EQ(Attach(SCAN_BY_IP, -1, -1, 0, ip, device.Receive(), nullptr), KVAPI_E_NO_SUCH_DEVICE);
    // With the network families switched off the other four are still asked, but they are not
    // given the address and cannot match it.
    EXPECT_EQ(m_log.size(), 4u);
    EXPECT_EQ(Attach(SCAN_BY_IP, -1, -1, 0, ip, device.Receive(), nullptr, true, true), KVAPI_OK);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Serial(), 8);
}

TEST_F(DeviceScanDispatcherTest, NewGenerationDeviceReplacesWhatTheOutputHeld)
{
    m_bb2.units = {{5}, {6}};
    std::unique_ptr<KvBb2Device> bb2 = std::make_unique<FakeBb2Device>(1, &m_bb2Deleted);
    KvRef<Device> device;
    EXPECT_EQ(Attach(SCAN_BY_SERIAL, 6, -1, 0, nullptr, device.Receive(), &bb2), KVAPI_OK);
    EXPECT_EQ(m_bb2Deleted, 1) << "the object held before is destroyed first";
    ASSERT_NE(bb2, nullptr);
    EXPECT_EQ(bb2->Descriptor().m_Serial, 6);
    EXPECT_EQ(device, nullptr);
    // This brings the counter to 2: the object held at the start and the attached one.
    bb2.reset();

    // A caller that does not take a new-generation device does not leak it.
    EXPECT_EQ(Attach(SCAN_BY_SERIAL, 5, -1, 0, nullptr, device.Receive(), nullptr), KVAPI_OK);
    // The third destruction is the device found for a caller without an output for it. The attach
    // still reports success, and the dispatcher destroys the object itself.
    EXPECT_EQ(m_bb2Deleted, 3);
}

TEST_F(DeviceScanDispatcherTest, RefusesBadArguments)
{
    int count = 7;
    // A null array is refused only together with a room above zero; the count output keeps its old
    // value.
    EXPECT_EQ(Scan(3, &count, nullptr), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(Scan(-1, &count, nullptr), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(Scan(0, nullptr, nullptr), KVAPI_E_INVALID_ARG);
    // Mode 5 is not one of the scan modes, and it has to be refused before any family is called.
    EXPECT_EQ(Attach(5, -1, -1, 0, nullptr, nullptr, nullptr), KVAPI_E_INVALID_ARG);
    // As the helpers clear the log on entry, this speaks for the last call.
    EXPECT_TRUE(m_log.empty());
}
