// Attaching the public device and its internal extension: which families each attach asks,
// type indices and slots across the families, class indices and an IP port's addresses,
// and what detaching takes along.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "DeviceKit.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "KvDeviceInt.h"
#include "SimCards.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHostDescription.h"
#include "sim/SimNwBlock.h"

using namespace Kvapi;
using devkit::FamilyDoubles;
using devkit::NetworkDouble;

namespace {

// Both arrays keep the byte order in which the socket addresses store them, so a test can compare
// them with a descriptor's m_Mac and m_Ip by memcmp.
struct HostInterface
{
    std::array<uint8_t, 6> mac{};
    std::array<uint8_t, 4> ipv4{};
};

// An interface of this host with a MAC address and an IPv4 address, found at run time.
std::optional<HostInterface> FindHostInterface()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<HostInterface> found;
    // The list has separate entries for an interface's link-layer address and its IPv4 address, so
    // the outer loop looks for a usable MAC and the inner one for an IPv4 entry of the same name.
    // An interface with only one of the two is passed over and the search goes on.
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        // An entry without an address has a null ifa_addr, which must be tested before sa_family
        // is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET ||
            (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The copy below takes exactly six bytes, and a port with an all-zero MAC gets no host
        // addresses, so neither another length nor a zero MAC would serve the tests.
        if (ll->sll_halen != 6 || std::all_of(ll->sll_addr, ll->sll_addr + 6,
                                              [](uint8_t b) { return b == 0; }))
            continue;
        for (const ifaddrs* b = list; b != nullptr; b = b->ifa_next) {
            if (b->ifa_addr == nullptr || b->ifa_addr->sa_family != AF_INET ||
                std::strcmp(a->ifa_name, b->ifa_name) != 0)
                continue;
            HostInterface h;
            std::memcpy(h.mac.data(), ll->sll_addr, 6);
            std::memcpy(h.ipv4.data(),
                        &reinterpret_cast<const sockaddr_in*>(b->ifa_addr)->sin_addr, 4);
            // Filling found also ends the outer loop through its condition, so the first matching
            // pair wins.
            found = h;
            break;
        }
    }
    // The result holds copies, so the list can go before the return; ll and the entries point into
    // it and must not be read after this.
    freeifaddrs(list);
    return found;
}

uint32_t Ignore(uint32_t, KvEventArgs*)
{
    return 0;
}

} // namespace

TEST(KvDeviceAttach, SerialRangesChooseTheFamiliesAsked)
{
    FamilyDoubles doubles;
    const ScopedDeviceFamilies inPlace(doubles.m_Families);
    // The serials sit on both sides of each limit. From 8100000000 to 8199999999 both attaches ask
    // the network family; from 8200000000 to 8299999999, and for -1, the internal attach alone
    // asks it; from 2^62 upwards the internal attach asks the local adapters instead. So
    // 8250000123 leaves the public count at 0 and brings the internal one to 1.
    const struct
    {
        int64_t serial;
        bool publicNetwork, network, nics;
    } cases[] = {
        {8099999999, false, false, false}, {8100000000, true, true, false},
        {8199999999, true, true, false},   {8200000000, false, true, false},
        {8250000123, false, true, false},  {8299999999, false, true, false},
        {8300000000, false, false, false}, {-1, false, true, false},
        {(int64_t(1) << 62) - 1, false, false, false}, {int64_t(1) << 62, false, false, true},
        {INT64_MAX, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // Cleared before each attach, so that a count of 0 or 1 belongs to that one call.
        doubles.m_Log = {};
        KvDevice device;
        // The doubles hold no device here, so the result is the same for each row and the log
        // alone tells the rows apart.
        EXPECT_EQ(device.AttachToSerial(c.serial), KVAPI_E_NO_SUCH_DEVICE);
        EXPECT_EQ(doubles.m_Log.m_Network, c.publicNetwork ? 1 : 0);
        EXPECT_EQ(doubles.m_Log.m_Nic, 0) << "the public attach never asks local adapters";
        if (c.publicNetwork) {
            EXPECT_EQ(doubles.m_Log.m_InternalCaller, 0);
        }

        doubles.m_Log = {};
        KvDeviceInt internal;
        EXPECT_EQ(internal.AttachToSerialInt(c.serial, false), KVAPI_E_NO_SUCH_DEVICE);
        EXPECT_EQ(doubles.m_Log.m_Network, c.network ? 1 : 0);
        EXPECT_EQ(doubles.m_Log.m_Nic, c.nics ? 1 : 0);
        // The caller and the serial mean something only after a family was asked, so they are
        // compared just in those rows.
        if (c.network || c.nics) {
            EXPECT_EQ(doubles.m_Log.m_InternalCaller, 1);
            EXPECT_EQ(doubles.m_Log.m_Serial, c.serial);
        }
        EXPECT_FALSE(internal.IsAttached());
    }
}

TEST(KvDeviceAttach, TypeNumbersChooseTheFamiliesAsked)
{
    FamilyDoubles doubles;
    const ScopedDeviceFamilies inPlace(doubles.m_Families);
    // Types 8100 to 8299 lead the internal attach to the network family and 858 leads it to the
    // local adapters; 8099 and 8300 are the nearest values outside the range. The public attach by
    // type asks neither, even for 8100, whereas by serial it does ask the network family for
    // 8100000000.
    const struct
    {
        int type;
        bool network, nics;
    } cases[] = {
        {8099, false, false}, {8100, true, false}, {8299, true, false},
        {8300, false, false}, {858, false, true},  {2145, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        doubles.m_Log = {};
        KvDevice device;
        EXPECT_EQ(device.AttachToType(c.type, 0), KVAPI_E_NO_SUCH_DEVICE);
        EXPECT_EQ(doubles.m_Log.m_Network + doubles.m_Log.m_Nic, 0)
            << "the public attach asks neither";
        doubles.m_Log = {};
        KvDeviceInt internal;
        EXPECT_EQ(internal.AttachToTypeInt(c.type, 0, false), KVAPI_E_NO_SUCH_DEVICE);
        EXPECT_EQ(doubles.m_Log.m_Network, c.network ? 1 : 0);
        EXPECT_EQ(doubles.m_Log.m_Nic, c.nics ? 1 : 0);
    }
}

TEST(KvDeviceAttach, NetworkDeviceByIpAddressOrSerial)
{
    FamilyDoubles doubles;
    // This KvRef holds the double's first reference, from which the count at the end of the test
    // starts.
    const KvRef<NetworkDouble> network(new NetworkDouble(8100000123));
    doubles.m_Network = network.Get();
    const ScopedDeviceFamilies inPlace(doubles.m_Families);

    const uint8_t address[4] = {10, 0, 0, 7};
    KvDevice device;
    ASSERT_EQ(device.AttachToIpAddr(address), KVAPI_OK);
    EXPECT_EQ(doubles.m_Log.m_Address, (std::array<uint8_t, 4>{10, 0, 0, 7}));
    EXPECT_EQ(doubles.m_Log.m_InternalCaller, 0);
    EXPECT_EQ(doubles.m_Log.m_Nic, 0);
    EXPECT_EQ(device.Category(), KV_CAT_NW);
    EXPECT_EQ(device.Descriptor().m_Serial, 8100000123);
    // A second attach on an attached object is refused, not taken as a change of device.
    EXPECT_EQ(device.AttachToIpAddr(address), KVAPI_E_ATTACHED);

    doubles.m_Log = {};
    // The same call through the internal class names itself an internal caller and asks the local
    // adapters as well, which the public attach above did not.
    KvDeviceInt internal;
    ASSERT_EQ(internal.AttachToIpAddr(address), KVAPI_OK);
    EXPECT_EQ(doubles.m_Log.m_InternalCaller, 1) << "another operation mode is accepted";
    EXPECT_EQ(doubles.m_Log.m_Nic, 1);

    KvDevice bySerial;
    EXPECT_EQ(bySerial.AttachToSerial(8100000123), KVAPI_OK);
    EXPECT_EQ(bySerial.Category(), KV_CAT_NW);
    // AddRef returns the new count: one for the KvRef, three for device, internal and bySerial,
    // and one for this call make 5.
    EXPECT_EQ(network->AddRef(), 5) << "each attached object holds one reference";
    // Gives back the reference taken just to read the count; without it the double would outlive
    // its last holder.
    network->Release();
}

using KvDeviceAttachSim = SimCardsTest;

TEST_F(KvDeviceAttachSim, TypeIndexCountsAcrossFamilies)
{
    KvSim::SimPcieCardConfig pcie = Card(20);
    // The same type as the second device's, so the index has to run on from one family into the
    // other.
    pcie.m_typeNumber = 2178;
    AddCards({pcie});
    devkit::AddBb2Device(m_host, 0, 2178000009, 2178, 1);

    // Index 0 is the PCIe card with serial 20, index 1 goes on to the new-generation device, and
    // index 2 is one past the last match.
    const struct
    {
        int index;
        KVAPI_RESULT result;
        int64_t serial;
        bool newGeneration;
    } cases[] = {
        {0, KVAPI_OK, 20, false},
        {1, KVAPI_OK, 2178000009, true},
        {2, KVAPI_E_NO_SUCH_DEVICE, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        KvDevice device;
        ASSERT_EQ(device.AttachToType(2178, c.index), c.result);
        // Checked after the failed attach too: an unattached object answers false.
        EXPECT_EQ(device.IsBb2Device(), c.newGeneration);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(device.Descriptor().m_Serial, c.serial);
        }
        KvDeviceInt internal;
        EXPECT_EQ(internal.AttachToTypeInt(2178, c.index, false), c.result);
    }
    KvDevice other;
    // Both simulated devices are of type 2178, so even index 0 has no match here.
    EXPECT_EQ(other.AttachToType(5086, 0), KVAPI_E_NO_SUCH_DEVICE);
}

TEST_F(KvDeviceAttachSim, SlotFallsThroughToThePcieFamily)
{
    KvSim::SimPcieCardConfig c = Card(20);
    c.m_pciBus = 4;
    c.m_pciSlot = 2;
    // With this status the attach answers KVAPI_OK_TAINTED_FW instead of KVAPI_OK, yet the object
    // is attached: its descriptor can be read and a second attach gets KVAPI_E_ATTACHED. A caller
    // comparing with KVAPI_OK alone would take it for a failure.
    c.m_firmwareStatus = 4;
    AddCards({c});

    KvDevice device;
    EXPECT_EQ(device.AttachToSlot(4, 2), KVAPI_OK_TAINTED_FW);
    EXPECT_EQ(device.Descriptor().m_Serial, 20);
    EXPECT_EQ(device.AttachToSlot(4, 2), KVAPI_E_ATTACHED);
    KvDevice elsewhere;
    EXPECT_EQ(elsewhere.AttachToSlot(4, 3), KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_FALSE(elsewhere.IsAttached());

    KvDeviceInt internal;
    // The first object still holds the card; a second object may attach to the same slot.
    EXPECT_EQ(internal.AttachToSlotInt(4, 2, false), KVAPI_OK_TAINTED_FW);
    KvDeviceInt missing;
    EXPECT_EQ(missing.AttachToSlotInt(9, 9, false), KVAPI_E_NO_SUCH_DEVICE);
}

TEST(KvDeviceAttach, ClassIndicesAndTheIpPortsHostAddresses)
{
    const std::optional<HostInterface> host = FindHostInterface();
    if (!host)
        GTEST_SKIP() << "no host interface with a MAC address and an IPv4 address";
    KvSim::SimHost sim;
    auto& card = devkit::AddKvaCard(sim, 0, 2145000031, 2145,
                                    {{"ASI", "INPUT"}, {"ASI", "OUTPUT"}, {"ASI", "INPUT"},
                                     {"IP"}});
    // The card reports the MAC address alone. The IPv4 address expected below is the host's own,
    // so it has to be found through the interface with that MAC.
    card.SetReply(KvWire::KvaNwGroup, 1, std::vector<uint8_t>(host->mac.begin(), host->mac.end()));

    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(2145000031), KVAPI_OK);
    const std::vector<HwFunctionDescriptor>& f = device.HwFuncs();
    ASSERT_EQ(f.size(), 4u);
    const int classes[4] = {KV_PORT_INPUT, KV_PORT_OUTPUT, KV_PORT_INPUT, KV_PORT_IP};
    // Class indices count from 0 within each class, in port order: the inputs on ports 1 and 3 get
    // 0 and 1, while the output on port 2 starts at 0 again. The IP port has -1.
    const int indices[4] = {0, 0, 1, -1};
    for (int p = 0; p < 4; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(f[size_t(p)].m_Port, p + 1);
        EXPECT_EQ(f[size_t(p)].m_PortClass, classes[p]);
        EXPECT_EQ(f[size_t(p)].m_ClassIndex, indices[p]);
    }
    EXPECT_EQ(std::memcmp(f[3].m_Mac, host->mac.data(), 6), 0);
    EXPECT_EQ(std::memcmp(f[3].m_Ip, host->ipv4.data(), 4), 0);
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(f[0].m_Mac, zero, 6), 0) << "only IP ports have addresses";

    // A port reporting no MAC address gets no host addresses either.
    card.SetReply(KvWire::KvaNwGroup, 1, std::vector<uint8_t>(6, 0));
    // Brings the changed reply into the descriptors. HwFuncs is called again afterwards instead of
    // reading through f, which was taken before the refresh.
    device.RefreshDescriptors();
    const uint8_t none[4] = {};
    EXPECT_EQ(std::memcmp(device.HwFuncs()[3].m_Ip, none, 4), 0);
}

TEST_F(KvDeviceAttachSim, AnIpPortOfACoreCardTakesItsAddressesFromTheNetworkBlock)
{
    const std::optional<HostInterface> host = FindHostInterface();
    if (!host)
        GTEST_SKIP() << "no host interface with a MAC address and an IPv4 address";
    AddCards({Card(20, 2)});
    // Index 1 is the second port, read below as HwFuncs()[1].
    m_cards[0]->SetProperty("CAP_IP", 1, 1);
    KvSim::SimNwConfig config;
    config.m_mac = host->mac;
    // The block is added under this id and the AF_NW entry for port 1 names the same id; that
    // shared number is what ties the port to the block and so to its MAC.
    constexpr uint32_t FbId = 0x300;
    m_cards[0]->AddBlock(std::make_unique<KvSim::SimNwBlock>(FbId, 1, config));
    m_cards[0]->AddAfInstance("AF_NW", 1, "", {{"DF_NW_1", "", 46, FbId}});

    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(20), KVAPI_OK);
    const HwFunctionDescriptor& ip = device.HwFuncs()[1];
    EXPECT_EQ(ip.m_PortClass, KV_PORT_IP);
    EXPECT_EQ(std::memcmp(ip.m_Mac, host->mac.data(), 6), 0);
    EXPECT_EQ(std::memcmp(ip.m_Ip, host->ipv4.data(), 4), 0);
    const uint8_t zero[6] = {};
    // The card has a network block, but its first port is not an IP port and stays without
    // addresses.
    EXPECT_EQ(std::memcmp(device.HwFuncs()[0].m_Mac, zero, 6), 0);
}

TEST(KvDeviceAttach, DetachWithdrawsEverySubscription)
{
    KvSim::SimHost sim;
    devkit::AddKvaCard(sim, 0, 2145000032, 2145, {{"ASI", "INPUT"}});
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    // The registry is one object for the whole process, so the test compares with the count it
    // found and does not expect zero.
    const size_t before = registry.WatcherCount();

    KvDevice device;
    void* handle = nullptr;
    EXPECT_EQ(device.RegisterCallback(Ignore, nullptr, -1, &handle), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(device.AttachToSerial(2145000032), KVAPI_OK);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(device.RegisterCallback(Ignore, nullptr, -1, &first), KVAPI_OK);
    // The same function with another context and mask is a subscription of its own, with its own
    // handle, under the same watcher.
    ASSERT_EQ(device.RegisterCallback(Ignore, &handle, 0x4, &second), KVAPI_OK);
    EXPECT_NE(first, second);
    KvEventWatcher* watcher = registry.FindWatcher(2145000032, KV_EVENTS_DEVICE);
    ASSERT_NE(watcher, nullptr) << "one watcher for the device's serial number";
    EXPECT_EQ(watcher->SubscriptionCount(), 2u);
    EXPECT_EQ(registry.WatcherCount(), before + 1);

    ASSERT_EQ(device.Detach(), KVAPI_OK);
    EXPECT_TRUE(device.Watchers().empty());
    EXPECT_EQ(registry.FindWatcher(2145000032, KV_EVENTS_DEVICE), nullptr);
    EXPECT_EQ(registry.WatcherCount(), before);
    // The handle is stale by now; the registry answers that it does not know it.
    EXPECT_EQ(registry.Unsubscribe(first), KVAPI_E_NOT_FOUND) << "already withdrawn";
}

TEST(KvDeviceAttach, DescribedDevicesOfEveryFamilyAttachAndListTheirPorts)
{
    // No driver version given: each family's default must be one the library accepts. A
    // port without capabilities lists as a function of no class; its driver reads it as
    // disabled.
    const struct
    {
        const char* description;
        int64_t serial;
        // One expected class per port, so the size is also the expected port count. With ports=3
        // and modports=1,3 the 5062 card lists output, none, output.
        std::vector<int> classes;
    } cases[] = {
        {"pcie 0\n", 5086200015, {KV_PORT_NONE, KV_PORT_NONE}},
        {"pcie 0 ports=3 dma=2 dmabudget=4000\n", 5086200015, {KV_PORT_INPUT, KV_PORT_INPUT, KV_PORT_NONE}},
        {"kva 0 serial=2145000011\n", 2145000011, {KV_PORT_NONE, KV_PORT_NONE}},
        {"kva 0 serial=5062000031 type=5062 ports=3 modports=1,3\n", 5062000031,
         {KV_PORT_OUTPUT, KV_PORT_NONE, KV_PORT_OUTPUT}},
        {"bb2 0 serial=2178000001\n", 2178000001, {KV_PORT_NONE}},
        {"usb 0 type=742 serial=1742000001\n", 1742000001, {KV_PORT_OUTPUT}},
        {"usb 0 serial=1685000001 ports=2\n", 1685000001, {KV_PORT_NONE, KV_PORT_NONE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // A new host for each row, so a device from an earlier description cannot answer the
        // attach.
        KvSim::SimHost host;
        std::string error;
        ASSERT_TRUE(KvSim::BuildSimHost(host, c.description, &error)) << error;
        KvDevice device;
        EXPECT_EQ(device.AttachToSerial(c.serial), KVAPI_OK);
        // Room for four, more than the three ports of the largest row, so count shows how many
        // were listed and not how many fitted.
        std::vector<HwFunctionDescriptor> f(4);
        int count = 0;
        EXPECT_EQ(device.GetHwFuncDescs(int(f.size()), &count, f.data()), KVAPI_OK);
        EXPECT_EQ(count, int(c.classes.size()));
        // Bounded by both sizes, so a wrong count fails the check above without reading past the
        // expected classes.
        for (int i = 0; i < count && i < int(c.classes.size()); i++) {
            EXPECT_EQ(f[size_t(i)].m_Port, i + 1);
            EXPECT_EQ(f[size_t(i)].m_Device.m_Serial, c.serial);
            EXPECT_EQ(f[size_t(i)].m_PortClass, c.classes[size_t(i)]) << "port " << i + 1;
        }
        EXPECT_EQ(device.Descriptor().m_NumPorts, count);
    }
}
