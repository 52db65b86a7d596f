/*
 * Runs the classic-card factory and KvaDevice against simulated cards. A test describes its cards,
 * KvaHost places them on a simulated host, and the Create or Attach helper calls the factory,
 * which finds the cards without being handed the host. Results are then compared with tables of
 * expected values, and often with the requests the host recorded, which show how far a call got
 * before it was refused. The request log is shared by all calls on a host, so tests clear it just
 * before the call they measure. Tests of the wait loop and of a missing HAL build KvaDevice
 * directly and need no host.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/Kva/KvaDevice.h"
#include "Device/Kva/KvaHal.h"
#include "Device/Kva/KvaMultiHal.h"
#include "KvRef.h"
#include "KvapiVidStd.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/TestKvaHal.h"

using namespace Kvapi;

namespace {

// An aggregate filled by position: {21, 2145, 1, 7} is serial 21, type 2145, sub-device 1, board
// 7. A new field belongs at the end, or the tables below change meaning.
struct CardSpec
{
    int64_t serial;
    int type = 2145;
    int subDevice = 0;
    // Left empty, the card has no board property at all; 0 sets the property to zero. The
    // sub-device tests use an explicit 0 for cards that must not be gathered.
    std::optional<int64_t> board{};
};

/// Classic cards at nodes 0, 1, ...; bus and slot are the node number.
class KvaHost
{
public:
    // The default driver version passes the factory's version gate, so a test that isn't about
    // versions can leave it out.
    explicit KvaHost(const std::vector<CardSpec>& cards,
                     std::array<int32_t, 4> driver = {4, 21, 0, 7})
    {
        for (const CardSpec& c : cards) {
            KvSim::SimKvaCardConfig config;
            config.m_driverVersion = driver;
            // Taken before the card is appended, so the first card gets node 0 and m_cards[i] is
            // the card behind /dev/Kva followed by i.
            const int node = int(m_cards.size());
            auto& card = KvSim::SimKvaCard::AddTo(m_host, node, config);
            // The info block is written by byte offset: bus and slot at 8 and 12, the type at 16,
            // the sub-device index at 20. Bus and slot share one value, so a lookup with two
            // different numbers matches no card.
            card.SetInfo32(8, node);
            card.SetInfo32(12, node);
            card.SetInfo32(16, c.type);
            card.SetInfo32(20, c.subDevice);
            // The serial number takes eight bytes, 40 to 47, which the 32-bit setter cannot write
            // in one go, so it is copied straight into the block.
            std::memcpy(card.Config().m_info.data() + 40, &c.serial, 8);
            // Index -1 addresses the card as a whole, where port properties such as CAP_FAILSAFE
            // pass a port index. The reference clock counter is off here, and the counter test
            // switches it on.
            card.SetProperty("REF_CLK_FREQ", -1, 27000000);
            card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
            if (c.board)
                card.SetProperty(KvWire::KvaBoardIdProperty, -1, *c.board);
            m_cards.push_back(&card);
        }
    }

    // Counts the logged requests that match both the node path and the code, since the last
    // ClearRequests or since the host was built.
    int Requests(const std::string& path, uint32_t code) const
    {
        int n = 0;
        for (const auto& r : m_host.Requests())
            n += r.m_path == path && uint32_t(r.m_code) == code;
        return n;
    }

    KvSim::SimHost m_host;
    // Plain pointers to the cards added to m_host, indexed by node number; tests use them to
    // change a card after construction, even after a device was attached.
    std::vector<KvSim::SimKvaCard*> m_cards;
};

// What one factory call gave back. The counters start at -1, so an expected 0 proves that the
// factory wrote it, on failure as well.
struct Scan
{
    KVAPI_RESULT result;
    int count = -1;
    int typeCounter = -1;
    KvRef<Device> device;
};

// Mode 0 scans; 1 attaches by serial number, 2 by bus and slot, 3 by the n-th card of a type. A
// criterion left at -1 is not given. The serial number comes early here because most tests use it,
// while the factory takes it near the end, so mind the order when adding a parameter.
Scan Create(int mode, int room, DeviceDescriptor* array, int64_t serial = -1, int bus = -1,
            int slot = -1, int type = -1, int n = 0, bool waive = false)
{
    Scan s;
    Device* device = nullptr;
    s.result = KvaDevice::Create(mode, 0, room, &s.count, array, &device, bus, slot, type, n,
                                 &s.typeCounter, serial, waive);
    // The holder adopts the reference the factory handed out without adding one, so the device
    // goes when the Scan does. After a scan or a failed attach the pointer is still null and the
    // holder is empty.
    s.device = KvRef<Device>(device);
    return s;
}

} // namespace

// The count covers all cards found, even those that did not fit: two cards with room for one give
// KVAPI_E_BUF_TOO_SMALL, a count of 2 and one filled entry. A null array with enough room is a
// plain count and succeeds.
TEST(KvaDeviceFactory, ScanCountsEveryCardAndDescribesWhatFits)
{
    const struct
    {
        int cards;
        int room;
        bool array;
        KVAPI_RESULT result;
        int described;
    } cases[] = {
        {0, 4, true, KVAPI_E_NO_DEVICE, 0},  {2, 0, true, KVAPI_E_BUF_TOO_SMALL, 0},
        {2, 1, true, KVAPI_E_BUF_TOO_SMALL, 1}, {2, 2, true, KVAPI_OK, 2},
        {2, 4, false, KVAPI_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cards) + " cards, room " + std::to_string(c.room));
        std::vector<CardSpec> specs;
        for (int i = 0; i < c.cards; i++)
            specs.push_back({2145000011 + i});
        KvaHost host(specs);
        if (c.cards == 0)  // the driver answers on a node without a card
            KvSim::SimKvaVersionNode::AddTo(host.m_host, 0, {4, 21, 0, 7});
        DeviceDescriptor array[4];
        // A known fill makes unwritten entries recognisable. The cast to void* tells the compiler
        // that overwriting a class object bytewise is intended.
        std::memset(static_cast<void*>(array), 0xAB, sizeof array);
        const Scan s = Create(0, c.room, c.array ? array : nullptr);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.count, c.cards);
        for (int i = 0; i < c.described; i++) {
            EXPECT_EQ(array[i].m_Serial, 2145000011 + i);
            EXPECT_EQ(array[i].m_TypeNumber, 2145);
            EXPECT_EQ(array[i].m_PciSlot, i);
            EXPECT_EQ(array[i].m_Category, KV_CAT_PCI);
        }
        // Entries past the described ones must keep the fill: with two cards and room for one,
        // entries 1 to 3. With the null array all four are checked, since the factory was not
        // given them.
        for (int i = c.described; i < 4; i++)
            EXPECT_EQ(array[i].m_Serial, int64_t(0xABABABABABABABABull)) << "untouched " << i;
    }
}

// Cards 11, 12 and 13 sit at nodes 0, 1 and 2, so card 13 is found at bus 2, slot 2. No card has
// bus 1 with slot 2, which shows that both numbers must match.
TEST(KvaDeviceFactory, AttachModesSelectOneCard)
{
    KvaHost host({{11, 2145}, {12, 2136}, {13, 2145}});
    const struct
    {
        const char* name;
        int mode;
        int64_t serial;
        // n counts from zero within the type. For type 2145 and n = 1, card 11 is passed over and
        // card 13 taken, leaving the type counter at 2; type 2136 occurs once, so its counter
        // stops at 1 and the attach fails.
        int bus, slot, type, n;
        KVAPI_RESULT result;
        int64_t taken;
        int typeCounter;
    } cases[] = {
        {"serial", 1, 12, -1, -1, -1, 0, KVAPI_OK, 12, 0},
        {"unknown serial", 1, 99, -1, -1, -1, 0, KVAPI_E_NO_SUCH_DEVICE, -1, 0},
        {"bus and slot", 2, -1, 2, 2, -1, 0, KVAPI_OK, 13, 0},
        {"slot of another bus", 2, -1, 1, 2, -1, 0, KVAPI_E_NO_SUCH_DEVICE, -1, 0},
        {"second of a type", 3, -1, -1, -1, 2145, 1, KVAPI_OK, 13, 2},
        {"second of a type seen once", 3, -1, -1, -1, 2136, 1, KVAPI_E_NO_SUCH_DEVICE, -1, 1},
        {"IP address", 4, -1, -1, -1, -1, 0, KVAPI_E_NO_SUCH_DEVICE, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scan s = Create(c.mode, 0, nullptr, c.serial, c.bus, c.slot, c.type, c.n);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.typeCounter, c.typeCounter);
        // An attach reports a count of 1 for the card it took and 0 when nothing matched, however
        // many cards the host has.
        EXPECT_EQ(s.count, c.result == KVAPI_OK ? 1 : 0);
        // Failing rows end here: there is no device to ask for its serial number, and their -1
        // under taken is just a filler.
        if (c.result != KVAPI_OK) {
            EXPECT_EQ(s.device.Get(), nullptr);
            continue;
        }
        ASSERT_NE(s.device.Get(), nullptr);
        EXPECT_EQ(s.device->Serial(), c.taken);
        EXPECT_NE(dynamic_cast<KvaDevice*>(s.device.Get()), nullptr);
    }
}

TEST(KvaDeviceFactory, DriverVersionGate)
{
    const struct
    {
        std::array<int32_t, 4> version;
        bool waive;
        KVAPI_RESULT scan;
        KVAPI_RESULT attach;
    } cases[] = {
        {{4, 20, 0, 9}, false, KVAPI_E_DRIVER_INCOMP, KVAPI_E_DRIVER_INCOMP},
        {{4, 20, 0, 9}, true, KVAPI_OK, KVAPI_OK},
        {{4, 20, 1, 0}, false, KVAPI_OK, KVAPI_OK},
        {{4, 21, 0, 0}, false, KVAPI_OK, KVAPI_OK},
        {{5, 0, 0, 0}, false, KVAPI_OK, KVAPI_OK},
        {{3, 99, 9, 0}, false, KVAPI_E_DRIVER_INCOMP, KVAPI_E_DRIVER_INCOMP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version[0]) + "." + std::to_string(c.version[1]) + "." +
                     std::to_string(c.version[2]) + (c.waive ? " skipped" : ""));
        KvaHost host({{11}, {12}}, c.version);
        DeviceDescriptor array[2];
        EXPECT_EQ(Create(0, 2, array, -1, -1, -1, -1, 0, c.waive).result, c.scan);
        // One answer serves the whole scan: the first node is asked once and the second card's
        // node not at all, even when the version is waived.
        EXPECT_EQ(host.Requests("/dev/Kva0", KvWire::KvaDriverVersion), 1) << "scan";
        EXPECT_EQ(host.Requests("/dev/Kva1", KvWire::KvaDriverVersion), 0);
        // Without this the scan's query would be added to the attach's and every expected number
        // below would be one too low.
        host.m_host.ClearRequests();
        EXPECT_EQ(Create(1, 0, nullptr, 12, -1, -1, -1, 0, c.waive).result, c.attach);
        // The attach asks once more, through the HAL of the first node, unless skipped.
        const int asked = c.waive || c.attach == KVAPI_E_DRIVER_INCOMP ? 1 : 2;
        EXPECT_EQ(host.Requests("/dev/Kva0", KvWire::KvaDriverVersion), asked) << "attach";
        EXPECT_EQ(host.Requests("/dev/Kva1", KvWire::KvaDriverVersion), 0);
    }
}

TEST(KvaDeviceFactory, AttachEndsOnTheVersionTheHalReports)
{
    KvaHost host(std::vector<CardSpec>{{11}, {12}});
    // Node 1 answers the version query; node 0, the first the probe attaches, does not.
    host.m_cards[0]->Config().m_driverVersion.reset();
    // The wanted card 12 is at node 1, which does answer, yet the attach fails because the version
    // is asked again through node 0. Waiving the check skips that second query, and the same
    // attach succeeds.
    EXPECT_NE(Create(1, 0, nullptr, 12).result, KVAPI_OK);
    EXPECT_EQ(Create(1, 0, nullptr, 12, -1, -1, -1, 0, true).result, KVAPI_OK);
}

// Nodes with the same non-zero board number form one card, listed under its sub-device 0. Board 0
// groups nothing: serial 22 has sub-device index 1 and no card to belong to, so it is left out,
// while 21 and 23 are listed separately. In the last row sub-device 1 comes at the lower node, and
// the card is still listed once.
TEST(KvaDeviceFactory, SubDevicesAreOneCardUnderIndexZero)
{
    const struct
    {
        const char* name;
        std::vector<CardSpec> nodes;
        std::vector<int64_t> listed;
    } cases[] = {
        {"two nodes of one board", {{21, 2145, 0, 7}, {21, 2145, 1, 7}}, {21}},
        {"board 0 does not gather", {{21, 2145, 0, 0}, {22, 2145, 1, 0}, {23, 2145, 0, 0}},
         {21, 23}},
        {"sub-device first in node order", {{31, 2145, 1, 9}, {31, 2145, 0, 9}, {32}}, {31, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KvaHost host(c.nodes);
        DeviceDescriptor array[4] = {};
        const Scan s = Create(0, 4, array);
        // A fatal check, because the loop below reads as many entries as the row lists.
        ASSERT_EQ(s.count, int(c.listed.size()));
        for (size_t i = 0; i < c.listed.size(); i++)
            EXPECT_EQ(array[i].m_Serial, c.listed[i]);
    }
}

// With a port map, the card's nodes are driven through one KvaMultiHal. The second row shows that
// nodes of one serial number are joined even when their board numbers, 5 and 6, differ.
TEST(KvaDeviceFactory, CardWithAPortMapGetsOneHalOverItsSubDeviceNodes)
{
    const struct
    {
        const char* name;
        std::vector<CardSpec> nodes;
        int mapNode;                     // the index-0 node, which answers the port map
        std::vector<int> mapSubDevices;  // one card port on each
        std::vector<std::string> names;  // the HAL's nodes, by sub-device index
        bool partial;
    } cases[] = {
        {"three sub-devices", {{51, 2172, 1, 4}, {51, 2172, 0, 4}, {51, 2172, 2, 4}}, 1,
         {0, 1, 2}, {"/dev/Kva1", "/dev/Kva0", "/dev/Kva2"}, false},
        {"same serial under another board joins whole", {{52, 2172, 0, 5}, {52, 2172, 1, 6}}, 0,
         {0, 1}, {"/dev/Kva0", "/dev/Kva1"}, false},
        {"sub-device 1 has no node", {{53, 2172, 0, 8}}, 0, {0, 1}, {"/dev/Kva0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KvaHost host(c.nodes);
        // The map is given to the index-0 node alone, one row per sub-device. In the first row
        // that is node 1, which gets a row starting with 1 for sub-device 0, with 2 for sub-device
        // 1 and with 3 for sub-device 2.
        for (size_t port = 0; port < c.mapSubDevices.size(); port++)
            host.m_cards[size_t(c.mapNode)]->SetTableProperty(
                "SUBDVC_PORT_MAP", c.mapSubDevices[port], {{int32_t(port) + 1, 0, 1, 0}});
        DeviceDescriptor array[4] = {};
        const Scan scan = Create(0, 4, array);
        EXPECT_EQ(scan.result, KVAPI_OK);
        ASSERT_EQ(scan.count, 1);
        EXPECT_EQ(array[0].m_Serial, c.nodes[0].serial);

        // The attach goes by serial number, which all nodes of a row share, so it does not matter
        // which of them the factory meets first.
        const Scan s = Create(1, 0, nullptr, c.nodes[0].serial);
        EXPECT_EQ(s.result, KVAPI_OK);
        ASSERT_TRUE(s.device);
        auto* multi = dynamic_cast<KvaMultiHal*>(s.device->GetHal());
        ASSERT_NE(multi, nullptr);
        std::vector<std::string> names;
        // Names come in sub-device order, not node order: in the first row sub-device 0 is at node
        // 1, so /dev/Kva1 leads. A sub-device without a node adds no name.
        ASSERT_EQ(multi->GetDeviceNodeNames(&names), KVAPI_OK);
        EXPECT_EQ(names, c.names);
        int present = -1;
        ASSERT_EQ(multi->AllSubDevicesPresent(&present), KVAPI_OK);
        EXPECT_EQ(present == 0, c.partial);
        // The port map stays complete even when a sub-device is missing: the last row has one node
        // but still two ports in its map.
        EXPECT_EQ(multi->PortMap().size(), c.mapSubDevices.size());
    }
}

// The version getters take no host, so each block builds its own SimHost in its own scope, and
// that host is gone before the next one is created.
TEST(KvaDeviceFactory, DriverVersionsFromCardNodesOrTheVersionNode)
{
    int v[4] = {};
    {
        KvSim::SimHost empty;
        EXPECT_EQ(KvaDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NO_DEVICE);
        EXPECT_EQ(KvaDevice::GetNwDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NO_DEVICE);
    }
    {
        KvSim::SimHost host;
        // A version node without a card is enough to read the driver version, but the scan that
        // follows still reports KVAPI_E_NO_DEVICE.
        KvSim::SimKvaVersionNode::AddTo(host, 3, {4, 22, 1, 5});
        ASSERT_EQ(KvaDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        EXPECT_EQ((std::array<int, 4>{v[0], v[1], v[2], v[3]}), (std::array<int, 4>{4, 22, 1, 5}));
        int count = -1, counter = -1;
        EXPECT_EQ(KvaDevice::Create(0, 0, 4, &count, nullptr, nullptr, -1, -1, -1, 0, &counter,
                                    -1, false),
                  KVAPI_E_NO_DEVICE);
    }
    {
        KvaHost host(std::vector<CardSpec>{{11}, {12}});
        host.m_cards[0]->Config().m_driverVersion.reset();  // node 1 answers
        // The network driver's version is set on node 1 alone, with numbers unlike the default, so
        // a mix-up of the two getters would show.
        host.m_cards[1]->Config().m_nwDriverVersion = std::array<int32_t, 4>{2, 3, 4, 5};
        ASSERT_EQ(KvaDevice::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        EXPECT_EQ(v[1], 21);
        ASSERT_EQ(KvaDevice::GetNwDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        EXPECT_EQ((std::array<int, 4>{v[0], v[1], v[2], v[3]}), (std::array<int, 4>{2, 3, 4, 5}));
    }
}

namespace {

/// The card at node 0, attached by serial number after the test set its properties.
KvRef<KvaDevice> Attach(KVAPI_RESULT* result = nullptr)
{
    // The serial number is fixed, so a test using this helper must give its card serial number 11.
    Scan s = Create(1, 0, nullptr, 11);
    if (result != nullptr)
        *result = s.result;
    // Detach passes the reference on to the new holder, so the count stays as it was. After a
    // failed attach the result is empty, which is why the callers assert on it before using the
    // device.
    return KvRef<KvaDevice>(dynamic_cast<KvaDevice*>(s.device.Detach()));
}

// Reads hexadecimal numbers separated by white space, one per byte, until the first that does not
// parse. A missing file is reported here and gives an empty vector, which the caller must check
// before comparing.
std::vector<uint8_t> ReadHexImage(const std::string& name)
{
    std::ifstream in(std::string(KV_TEST_DATA_DIR "/device/") + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<uint8_t> bytes;
    unsigned v;
    while (in >> std::hex >> v)
        bytes.push_back(uint8_t(v));
    return bytes;
}

} // namespace

// The 64-bit counter needs a width of 33 to 64. With no width, or with 65, the card counts as
// having the narrow counter alone, and without counter support the width does not matter.
TEST(KvaDevice, ReferenceClockCounterByWidth)
{
    const struct
    {
        int supported;
        std::optional<int> width;
        bool counter;
        bool wide;
    } cases[] = {
        {0, 64, false, false}, {1, std::nullopt, true, false}, {1, 32, true, false},
        {1, 33, true, true},   {1, 64, true, true},            {1, 65, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.supported) + " width " + std::to_string(c.width.value_or(-1)));
        KvaHost host(std::vector<CardSpec>{{11}});
        host.m_cards[0]->SetProperty("REF_CLK_SUPPORTS_CNT", -1, c.supported);
        if (c.width)
            host.m_cards[0]->SetProperty("REF_CLK_WIDTH", -1, *c.width);
        const KvRef<KvaDevice> device = Attach();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->HasRefClkCounter(), c.counter);
        EXPECT_EQ(device->HasWideRefClkCounter(), c.wide);
        uint32_t count32 = 0;
        uint64_t count64 = 0;
        // Just the refusal is compared. Where a counter exists, the read may end in any other
        // result, so this test does not depend on what the simulated registers hold.
        EXPECT_EQ(device->GetRefClkCnt(&count32) == KVAPI_E_NOT_SUPPORTED, !c.counter);
        EXPECT_EQ(device->GetRefClkCnt64(&count64) == KVAPI_E_NOT_SUPPORTED, !c.wide);
    }
}

// The rows give the largest accepted value per architecture: 1000 for 1, 4093 for 2 and 1023 for
// 4. Architecture 3 has no such limit in the rows, but a negative value is refused there too.
TEST(KvaDevice, GenlockValueLimitsPerArchitecture)
{
    const struct
    {
        int arch;
        int value;
        bool accepted;
    } cases[] = {
        {2, 4093, true}, {2, 4094, false}, {1, 1000, true}, {1, 1001, false},
        {4, 1023, true}, {4, 1024, false}, {3, 100000, true}, {2, -1, false}, {3, -1, false},
    };
    KvaHost host(std::vector<CardSpec>{{11}});
    const KvRef<KvaDevice> device = Attach();
    ASSERT_TRUE(device);
    // This must run before the loop, which sets the architecture property on the same card and
    // does not remove it.
    EXPECT_EQ(device->SetGenlock(1, 10), KVAPI_E_NOT_FOUND) << "no architecture";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.arch) + ": " + std::to_string(c.value));
        // The device is already attached, and the new value still takes effect because SetGenlock
        // reads the architecture on each call.
        host.m_cards[0]->SetProperty("GENLOCK_ARCH", -1, c.arch);
        host.m_host.ClearRequests();
        const KVAPI_RESULT r = device->SetGenlock(1, c.value);
        const auto requests = host.m_host.Requests();
        if (!c.accepted) {
            EXPECT_EQ(r, KVAPI_E_INVALID_ARG);
            EXPECT_EQ(requests.size(), 1u) << "only the architecture was read";
        } else {
            // Past the limit check the HAL acts per architecture (registers, the DAC on the
            // I2C bus, or its own refusal of architecture 3).
            EXPECT_NE(r, KVAPI_E_INVALID_ARG);
        }
    }
}

TEST(KvaDevice, FailsafeNeedsTheCapabilityAndTheConfiguration)
{
    KvaHost host(std::vector<CardSpec>{{11}});
    // The capability is set for port 1 alone, so port 0 serves as the port without it.
    host.m_cards[0]->SetProperty("CAP_FAILSAFE", 1, 1);
    const KvRef<KvaDevice> device = Attach();
    ASSERT_TRUE(device);
    bool alive = false, enable = false;
    int timeout = 0;
    // Attaching sends requests of its own, and the check that nothing reached the card needs an
    // empty log.
    host.m_host.ClearRequests();
    EXPECT_EQ(device->GetFailsafeAlive(0, &alive), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(device->SetFailsafeAlive(0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(device->SetFailsafeConfig(0, 1, 100), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(host.m_host.Requests().empty()) << "nothing reaches the card";

    // The port keeps its capability but the feature is switched off in its configuration, which
    // gives KVAPI_E_CONFIG instead of KVAPI_E_NOT_SUPPORTED.
    host.m_cards[0]->SetIoConfig(1, "FAILSAFE", "FALSE");
    EXPECT_EQ(device->GetFailsafeConfig(1, &enable, &timeout), KVAPI_E_CONFIG);
    EXPECT_EQ(device->SetFailsafeConfig(1, 1, 100), KVAPI_E_CONFIG);
    host.m_cards[0]->SetIoConfig(1, "FAILSAFE", "TRUE");
    host.m_host.ClearRequests();
    EXPECT_EQ(device->SetFailsafeConfig(1, 1, 100), KVAPI_OK);
    EXPECT_EQ(device->SetFailsafeAlive(1), KVAPI_OK);
    // One group request for the configuration and one for the alive signal. The earlier refused
    // calls are not counted, as the log was cleared after them.
    EXPECT_EQ(host.Requests("/dev/Kva0", KvWire::KvaTxGroup), 2);
}

TEST(KvaDevice, InitVpdWritesTheDefaultImage)
{
    const struct
    {
        const char* golden;
        uint16_t vendor, deviceId;
        int vpdSize;
        bool extended;
    } cases[] = {
        {"kva_vpd_plain.hex", 0x1A55, 0x0091, 512, false},
        {"kva_vpd_bridge9056.hex", 0x10B5, 0x9056, 4096, false},
        {"kva_vpd_bridge_ext1536.hex", 0x10B5, 0x9054, 1536, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        KvaHost host(std::vector<CardSpec>{{11}});
        KvSim::SimKvaCard& card = *host.m_cards[0];
        // The memory starts with a known filler, so bytes the device fails to write do not pass
        // for zeros in the comparison.
        card.m_eeprom.assign(size_t(c.vpdSize), 0x5A);
        card.SetProperty("VPD_SIZE", -1, c.vpdSize);
        card.SetProperty("PCI_VENDOR_ID", -1, c.vendor);
        card.SetProperty("PCI_DEVICE_ID", -1, c.deviceId);
        card.SetProperty("PCI_SUB_VENDOR_ID", -1, 0x1A55);
        // These values hang on the device identifier: 0x9056 gets 0x2145, 0x00FF and 2, the other
        // two rows 0x2136, 0x0F0F and 7. Changing one can change the image that the golden file
        // must hold.
        card.SetProperty("PCI_SUB_SYSTEM_ID", -1, c.deviceId == 0x9056 ? 0x2145 : 0x2136);
        card.SetProperty("PLX_REGS_ADDR_MASK", -1, c.deviceId == 0x9056 ? 0x00FF : 0x0F0F);
        card.SetProperty("PLX_DMA_PRIO", -1, c.deviceId == 0x9056 ? 2 : 7);
        card.SetStringProperty("VPD_ID", -1, "Vorlex classic card");
        const KvRef<KvaDevice> device = Attach();
        ASSERT_TRUE(device);
        // The card is of type 2145, so naming 2146 is refused, while -1 names no type and is
        // accepted.
        EXPECT_EQ(device->InitVpd(2146, c.extended, -1), KVAPI_E_INVALID_ARG) << "other type";
        ASSERT_EQ(device->InitVpd(-1, c.extended, -1), KVAPI_OK);
        const std::vector<uint8_t> golden = ReadHexImage(c.golden);
        ASSERT_FALSE(golden.empty());
        // As many bytes are compared as the golden file has, so it must not be longer than the
        // simulated memory.
        EXPECT_EQ(std::vector<uint8_t>(card.m_eeprom.begin(), card.m_eeprom.begin() + long(golden.size())),
                  golden);
        const std::string id = "Vorlex classic card";
        // The identification text is stored as a separate item, its characters without a
        // terminating zero.
        EXPECT_EQ(card.m_vpd["VPDID"], std::vector<uint8_t>(id.begin(), id.end()));
    }
}

// 1535 is one byte short of the 1536 that the test above accepts with an extension, and the other
// size comes to 66059. The single request shows that the refusal comes before anything is written.
TEST(KvaDevice, InitVpdRefusesAnExtensionItsFieldsCannotHold)
{
    for (int size : {1535, 0x10000 + 512 + 11}) {
        SCOPED_TRACE(size);
        KvaHost host(std::vector<CardSpec>{{11}});
        host.m_cards[0]->SetProperty("VPD_SIZE", -1, size);
        const KvRef<KvaDevice> device = Attach();
        ASSERT_TRUE(device);
        host.m_host.ClearRequests();
        EXPECT_EQ(device->InitVpd(-1, 1, -1), KVAPI_E_EEPROM_FORMAT);
        EXPECT_EQ(host.m_host.Requests().size(), 1u) << "only the size was read";
    }
}

namespace {

/// A HAL whose block transfer completes on the n-th 100 ms wait (0: never), or whose
/// wait fails otherwise.
class BlockTransferHal : public TestKvaHal
{
public:
    int m_CompleteOnWait = 0;
    // Returned by each wait that does not complete; a value other than the timeout stands for a
    // real failure.
    KVAPI_RESULT m_Failure = KVAPI_E_TIMEOUT;
    int m_Waits = 0;
    int m_Restarts = 0;
    std::vector<int> m_WaitTimeouts;

    KVAPI_RESULT WaitBlockTransfer(int timeoutMs) override
    {
        m_WaitTimeouts.push_back(timeoutMs);
        // The counter is raised before the comparison, so the first wait is number 1 and a target
        // of 0 is not met.
        return ++m_Waits == m_CompleteOnWait ? KVAPI_OK : m_Failure;
    }
    KVAPI_RESULT StartBlockTransfer() override
    {
        m_Restarts++;
        return KVAPI_OK;
    }
};

} // namespace

// The total time is split into whole 100 ms waits, with at least one: 250 gives two and 99 gives
// one. Each timed-out wait is followed by a restart, so success on the fourth wait means three
// restarts. A failure other than a timeout ends the loop at once without a restart.
TEST(KvaDevice, BlockTransferWaitAttempts)
{
    const struct
    {
        int timeoutMs;
        int completeOnWait;
        KVAPI_RESULT result;
        int waits;
        int restarts;
        KVAPI_RESULT failure = KVAPI_E_TIMEOUT;
    } cases[] = {
        {-2, 1, KVAPI_E_INVALID_ARG, 0, 0},
        {0, 0, KVAPI_E_TIMEOUT, 1, 1},        // at least one attempt
        {99, 0, KVAPI_E_TIMEOUT, 1, 1},
        {250, 0, KVAPI_E_TIMEOUT, 2, 2},
        {1000, 4, KVAPI_OK, 4, 3},
        {-1, 37, KVAPI_OK, 37, 36},           // no limit
        // A HAL without block transfers (a card of sub-devices) ends even an endless wait.
        {-1, 0, KVAPI_E_NOT_SUPPORTED, 1, 0, KVAPI_E_NOT_SUPPORTED},
        {1000, 0, KVAPI_E_DEV_DRIVER, 1, 0, KVAPI_E_DEV_DRIVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        // The test keeps this pointer to read the counters and does not delete the HAL itself, so
        // the device must outlive the checks below.
        auto* hal = new BlockTransferHal;
        hal->m_CompleteOnWait = c.completeOnWait;
        hal->m_Failure = c.failure;
        KvRef<KvaDevice> device(new KvaDevice(hal));
        EXPECT_EQ(device->WaitBlockTransfer(c.timeoutMs), c.result);
        EXPECT_EQ(hal->m_Waits, c.waits);
        EXPECT_EQ(hal->m_Restarts, c.restarts);
        // The length of a single wait does not follow the total: a limit of 99 still waits the
        // full 100.
        for (int t : hal->m_WaitTimeouts)
            EXPECT_EQ(t, 100);
    }
}

namespace {

/// The port request's reply: driver video-standard code, payload identifier, a further
/// word, link code.
std::vector<uint8_t> VidStdReply(int vidStd, uint32_t payload, uint32_t extra)
{
    // The standard goes in as the driver's own code, so the device has to translate it back before
    // it matches the tables.
    const uint32_t words[4] = {uint32_t(KvHal::VidStdToDriver(vidStd)), payload, extra, 0};
    std::vector<uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

} // namespace

// Payload 0x40000097 turns 1080p59.94 into 2160p59.94 over two links, and 0xC0000098 turns
// 1080p60B into 2160p60B over four. 1080p60B with plain 0x97 stays as detected, with -1 for both
// link words, and so does the interlaced standard.
TEST(KvaDevice, DetectedStandardCompletesTheLinkInformation)
{
    KvaHost host(std::vector<CardSpec>{{11}});
    host.m_cards[0]->SetProperty("CAP_SDIRX", 0, 1);
    const KvRef<KvaDevice> device = Attach();
    ASSERT_TRUE(device);
    const struct
    {
        int vidStd;
        uint32_t payload;
        std::array<int, 4> words;  // standard, word 1, link standard, link number
    } cases[] = {
        {KVAPI_VIDSTD_2160P50, 0, {KVAPI_VIDSTD_2160P50, 0, 3, 1}},
        {KVAPI_VIDSTD_1080P59_94, 0x40000097, {KVAPI_VIDSTD_2160P59_94, 0, 0, 2}},
        {KVAPI_VIDSTD_1080P60B, 0xC0000098, {KVAPI_VIDSTD_2160P60B, 0, 0, 4}},
        {KVAPI_VIDSTD_1080P60B, 0x97, {KVAPI_VIDSTD_1080P60B, 0, -1, -1}},
        {KVAPI_VIDSTD_1080P50, 0x98, {KVAPI_VIDSTD_1080P50, 0, -1, -1}},
        {KVAPI_VIDSTD_2160P25, 0, {KVAPI_VIDSTD_2160P25, 0, 2, 1}},
        {KVAPI_VIDSTD_1080P30, 0xC0, {KVAPI_VIDSTD_2160P30, 0, 2, 1}},
        {KVAPI_VIDSTD_1080I50, 0x97, {KVAPI_VIDSTD_1080I50, 0, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vidStd) + " payload " + std::to_string(c.payload));
        host.m_cards[0]->SetReply(KvWire::KvaPort, KvWire::KvaPortCmd::VidStd,
                                  VidStdReply(c.vidStd, c.payload, 9));
        // Filled with 7 so that a word the device leaves unwritten cannot pass for one of the
        // expected values.
        int record[7] = {7, 7, 7, 7, 7, 7, 7};
        ASSERT_EQ(device->DetectPortVidStd(0, record), KVAPI_OK);
        EXPECT_EQ((std::array<int, 4>{record[0], record[1], record[2], record[3]}), c.words);
        EXPECT_EQ(uint32_t(record[4]), c.payload);
        EXPECT_EQ(record[5], 9);
    }

    // A failing request leaves the preset record and succeeds; a port without an input
    // capability is refused before any request.
    host.m_cards[0]->SetReply(KvWire::KvaPort, KvWire::KvaPortCmd::VidStd, VidStdReply(0, 5, 9),
                              KvWire::DRV_E_NOT_SUPPORTED);
    // Refilled, since the loop's record is out of scope; here all seven words are checked, which
    // proves that the preset covers the whole record.
    int record[7] = {7, 7, 7, 7, 7, 7, 7};
    ASSERT_EQ(device->DetectPortVidStd(0, record), KVAPI_OK);
    EXPECT_EQ((std::vector<int>(record, record + 7)), (std::vector<int>{-1, 0, -1, -1, 0, 0, 0}));
    host.m_host.ClearRequests();
    EXPECT_EQ(device->DetectPortVidStd(1, record), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(host.m_host.Requests().empty());
}

// The opposite direction: a 2160p standard is split into the standard of one link and the link
// type. 2160p50 with payload 0x0000C097 gives 1080p50 and type 0, with no payload it stays 2160p50
// with type 3. An interlaced standard gives type -1 whatever the payload, and 1080p50 with a link
// payload is an error.
TEST(KvaDevice, LinkStandardFromThePayloadIdentifier)
{
    KvaHost host(std::vector<CardSpec>{{11}});
    host.m_cards[0]->SetProperty("CAP_MATRIX", 0, 1);
    const KvRef<KvaDevice> device = Attach();
    ASSERT_TRUE(device);
    const struct
    {
        int vidStd;
        uint32_t payload;
        KVAPI_RESULT result;
        int linkVidStd;
        int linkStd;
    } cases[] = {
        {KVAPI_VIDSTD_2160P50, 0, KVAPI_OK, KVAPI_VIDSTD_2160P50, 3},
        {KVAPI_VIDSTD_2160P50, 0x0000C097, KVAPI_OK, KVAPI_VIDSTD_1080P50, 0},
        {KVAPI_VIDSTD_2160P59_94, 0x0000C098, KVAPI_OK, KVAPI_VIDSTD_1080P59_94, 1},
        {KVAPI_VIDSTD_2160P30, 0, KVAPI_OK, KVAPI_VIDSTD_2160P30, 2},
        {KVAPI_VIDSTD_2160P24, 0x0F00C0C0, KVAPI_OK, KVAPI_VIDSTD_2160P24, 2},
        {KVAPI_VIDSTD_2160P24, 0x0000C097, KVAPI_OK, KVAPI_VIDSTD_1080P24, 0},
        {KVAPI_VIDSTD_1080I50, 0, KVAPI_OK, KVAPI_VIDSTD_1080I50, -1},
        {KVAPI_VIDSTD_1080I50, 0x1234, KVAPI_OK, KVAPI_VIDSTD_1080I50, -1},
        {KVAPI_VIDSTD_1080P50, 0x0000C097, KVAPI_E_INVALID_LINKSTD, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vidStd) + " payload " + std::to_string(c.payload));
        host.m_cards[0]->SetReply(KvWire::KvaPort, KvWire::KvaPortCmd::VidStd,
                                  VidStdReply(c.vidStd, c.payload, 0));
        // The failing row expects -1 in both, so the outputs have to be written on this error too.
        int vidStd = 7, linkStd = 7;
        EXPECT_EQ(device->GetPortLinkStd(0, &vidStd, &linkStd), c.result);
        EXPECT_EQ(vidStd, c.linkVidStd);
        EXPECT_EQ(linkStd, c.linkStd);
    }
    host.m_cards[0]->SetReply(KvWire::KvaPort, KvWire::KvaPortCmd::VidStd, {},
                              KvWire::DRV_E_NOT_SUPPORTED);
    int vidStd = 7, linkStd = 7;
    // Unlike DetectPortVidStd, which hides a failed request behind its preset record, this method
    // passes the failure on.
    EXPECT_NE(device->GetPortLinkStd(0, &vidStd, &linkStd), KVAPI_OK);
    EXPECT_EQ(device->GetPortLinkStd(1, &vidStd, &linkStd), KVAPI_E_NOT_SUPPORTED);
}

TEST(KvaDevice, ChannelDeviceHasAHalOfItsOwnOnTheSameCard)
{
    // A card of two sub-devices: the channel device's HAL holds a device-level channel HAL
    // of each.
    KvaHost host(std::vector<CardSpec>{{61, 2172, 0, 9}, {61, 2172, 1, 9}});
    // The map puts card port 1 on sub-device 0 and port 2 on sub-device 1, which makes the port
    // count of 2 expected below.
    host.m_cards[0]->SetTableProperty("SUBDVC_PORT_MAP", 0, {{1, 0, 1, 0}});
    host.m_cards[0]->SetTableProperty("SUBDVC_PORT_MAP", 1, {{2, 0, 1, 0}});
    const Scan s = Create(1, 0, nullptr, 61);
    ASSERT_EQ(s.result, KVAPI_OK);
    ASSERT_TRUE(s.device);
    Device* made = nullptr;
    ASSERT_EQ(s.device->CreateChannelDevice(&made, 0), KVAPI_OK);
    // Adopts the reference from CreateChannelDevice; made stays usable beside it for as long as
    // this holder lives.
    const KvRef<Device> channel(made);
    ASSERT_NE(dynamic_cast<KvaDevice*>(made), nullptr);
    EXPECT_NE(made->GetHal(), s.device->GetHal());
    EXPECT_EQ(made->Serial(), 61);
    EXPECT_EQ(made->TypeNumber(), 2172);
    EXPECT_EQ(made->PortCount(), 2);
    auto* multi = dynamic_cast<KvaMultiHal*>(made->GetHal());
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->OwnPort(), -1);
    EXPECT_NE(multi->SubDevice(0), nullptr);
    EXPECT_NE(multi->SubDevice(1), nullptr);

    // Sub-device 1's channel HAL cannot map its registers: nothing is handed out.
    host.m_host.AddFault(KvSim::SimFault{.m_path = "/dev/Kva1", .m_code = KvWire::KvaMapRegs,
                                         .m_status = KvWire::DRV_E_NOT_SUPPORTED});
    // The fault is added after the first channel device was made, because that one needs both
    // sub-devices to map. Sub-device 0 can still map here, so a half-built device must be dropped
    // and the caller's pointer left null.
    Device* failed = nullptr;
    EXPECT_NE(s.device->CreateChannelDevice(&failed, 0), KVAPI_OK);
    EXPECT_EQ(failed, nullptr);
}

// A device may be built with a null HAL, and each hardware method must then refuse before it uses
// the pointer. A new method that reaches the hardware deserves an entry in the table.
TEST(KvaDevice, WithoutAHalEveryHardwareOperationIsRefused)
{
    KvRef<KvaDevice> device(new KvaDevice(nullptr));
    GenlockStatusRecord genlock;
    KvaDmaRecord dma;
    uint8_t flag = 0, buffer[8] = {};
    int a = 0, b = 0, length = 8, record[7] = {};
    uint32_t word = 0;
    Device* channel = nullptr;
    // The lambdas capture the locals above by reference and run further down in this function, so
    // those locals must be declared first. The endless wait is among them: it has to be refused
    // before its loop starts.
    const std::pair<const char*, std::function<KVAPI_RESULT()>> calls[] = {
        {"genlock status", [&] { return device->GetGenlockStatus(&genlock); }},
        {"genlock", [&] { return device->SetGenlock(1, 10); }},
        {"network speed", [&] { return device->GetNwSpeed(0, &flag, &a); }},
        {"set network speed", [&] { return device->SetNwSpeed(0, 1, 2); }},
        {"loop status", [&] { return device->GetLoopStatus(&flag, &a, &word); }},
        {"device data", [&] { return device->DevDataRead(0, buffer, &length, 0); }},
        {"DMA record", [&] { return device->GetDmaRecord(0, &dma); }},
        {"block transfer status", [&] { return device->GetBlockTransferStatus(&word); }},
        {"block transfer setup", [&] { return device->SetupBlockTransfer(0, 1, 1); }},
        {"block transfer run", [&] { return device->RunBlockTransfer(100); }},
        {"block transfer wait", [&] { return device->WaitBlockTransfer(-1); }},
        {"power mode", [&] { return device->SetPowerMode(1); }},
        {"detected standard", [&] { return device->DetectPortVidStd(0, record); }},
        {"link standard", [&] { return device->GetPortLinkStd(0, &a, &b); }},
        {"failsafe", [&] { return device->SetFailsafeAlive(0); }},
        {"reference clock", [&] { return device->GetRefClkCnt(&word); }},
        {"reboot", [&] { return device->RebootDevice(0); }},
        {"channel device", [&] { return device->CreateChannelDevice(&channel, 0); }},
    };
    for (const auto& [what, call] : calls)
        EXPECT_EQ(call(), KVAPI_E_NOT_SUPPORTED) << what;
    EXPECT_EQ(channel, nullptr);
}
