// Local network adapters as devices: the scan and attach in a namespace of known adapters,
// the property table, and datagrams to and from socat, compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Common/IpNetwork.h"
#include "Device/Core/DeviceScanDispatch.h"
#include "Device/Nic/NicDevice.h"
#include "Device/Nic/NicHal.h"
#include "support/NicTestSupport.h"
#include "Xp/Net/IpAddress.h"

using namespace Kvapi;
using Kvapi::Test::NicNetNsTest;

namespace {

// Hash h * 33 + c, starting at 5381 and wrapping at 32 bits; "a" gives 177573 + 97 = 177670. Bytes
// are taken as unsigned, so characters above 0x7F do not subtract.
uint32_t Djb2(const std::string& text)
{
    uint32_t h = 5381;
    for (unsigned char c : text)
        h = h * 33 + c;
    return h;
}

// Expects six hexadecimal bytes separated by colons. The result of the parse is not checked, so
// pass only well-formed text.
std::vector<uint8_t> Mac(const char* text)
{
    std::vector<uint8_t> mac(6);
    unsigned b[6];
    std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; i++)
        mac[size_t(i)] = uint8_t(b[i]);
    return mac;
}

// (MAC as a number + 2^62) XOR (hash of the name << 24).
uint64_t Serial(const std::string& name, const std::vector<uint8_t>& mac)
{
    // Computed here a second time, so that the tests do not compare the product code with itself.
    // The MAC is read first byte highest and stays below 2^48, so adding 2^62 just sets bit 62.
    // The shifted hash covers bits 24 to 55, which leaves bit 62 set and the serial positive; it
    // can never equal the -1 that callers pass for no serial.
    uint64_t m = 0;
    for (uint8_t b : mac)
        m = (m << 8) | b;
    return (m + (uint64_t(1) << 62)) ^ (uint64_t(Djb2(name)) << 24);
}

// The byte pattern repeats after 256 steps of 31, so i >> 8 is added to make each block of 256
// differ from the last. Lost or swapped blocks then show in a comparison.
std::vector<uint8_t> Payload(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = uint8_t(seed + i * 31 + (i >> 8));
    return p;
}

// Source addresses are parsed in the same family as the main address, so one call cannot mix IPv4
// and IPv6.
IpPars Pars(const char* address, uint16_t port, bool ipv6,
            const std::vector<const char*>& sources = {})
{
    IpPars p;
    inet_pton(ipv6 ? AF_INET6 : AF_INET, address, p.m_Ip);
    p.m_Port = port;
    p.Flags() = ipv6 ? IpParsFixed::FlagIpv6 : 0;
    for (const char* s : sources) {
        SrcFltEntry e{};
        inet_pton(ipv6 ? AF_INET6 : AF_INET, s, e.m_Ip);
        p.m_SrcFlt.push_back(e);
    }
    return p;
}

std::string Text(bool ipv6, const uint8_t* address)
{
    char text[64];
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    return text;
}

// One datagram through the HAL (empty when none comes within two seconds).
std::vector<uint8_t> ReceiveOne(NicHal* hal)
{
    // Larger than the datagrams these tests send, so a longer one than expected would show in the
    // size instead of being cut to fit.
    std::vector<uint8_t> got(2048);
    int n = 0;
    if (hal->Receive(got.data(), int(got.size()), &n, 2000) != KVAPI_OK)
        n = 0;
    got.resize(size_t(n));
    return got;
}

// Attaches the HAL to the eligible adapter with the IPv4 address.
bool AttachTo(NicHal* hal, const char* ipv4)
{
    // Adapter indices depend on the order of the interfaces, so the first eight are tried and
    // compared by address. A failed attach does not end the search. On false the HAL may still be
    // attached to the last adapter tried.
    uint8_t want[4];
    inet_pton(AF_INET, ipv4, want);
    for (int k = 0; k < 8; k++) {
        NicInfo info;
        if (hal->AttachDevice(k, -1, 0) == KVAPI_OK && hal->GetNicInfo(&info) == KVAPI_OK &&
            std::memcmp(info.m_Ipv4, want, 4) == 0)
            return true;
    }
    return false;
}

} // namespace

TEST(NicHalTest, PropertyTableAndCallsWithoutASocket)
{
    NicHal hal;
    // A property is matched by full name, port and exact type: asking for an unsigned property as
    // signed is a type error, and a device-wide one (port -1) is not found on port 0. A capability
    // on a port that does not exist reads as 0, not as an error.
    const struct
    {
        const char* name;
        int port;
        int type;
        KVAPI_RESULT result;
        int64_t value;
    } cases[] = {
        {"REF_CLK_FREQ", -1, PROP_UINT, KVAPI_OK, 54000000},
        {"REF_CLK_FREQ", -1, PROP_INT, KVAPI_E_INVALID_TYPE, 0},
        {"PORT_COUNT", -1, PROP_INT, KVAPI_OK, 1},
        {"PORT_COUNT", 0, PROP_INT, KVAPI_E_NOT_FOUND, 0},
        {"CAP_TS", 0, PROP_BOOL, KVAPI_OK, 1},
        {"CAP_TS", 1, PROP_BOOL, KVAPI_OK, 0},
        {"CAP_DEMOD", 0, PROP_BOOL, KVAPI_OK, 0},
        {"PORT_COUNTX", -1, PROP_INT, KVAPI_E_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.port));
        int64_t value = -7;
        KvHalPropKey key;
        key.m_Port = c.port;
        ASSERT_EQ(hal.GetPropertyValue(c.name, key, c.type, &value), c.result);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(value, c.value);
        }
    }
    // The HAL was never attached, so its own MAC address is all zeros; any other port is refused.
    uint8_t mac[8];
    EXPECT_EQ(hal.GetMacAddress(1, mac), KVAPI_E_NO_SUCH_PORT);
    // The own port's address fills six bytes and nothing after them.
    std::memset(mac, 0xAA, sizeof mac);
    ASSERT_EQ(hal.GetMacAddress(0, mac), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 8),
              std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0xAA, 0xAA}));
    const IpPars group = Pars("239.1.1.1", 5000, false);
    uint8_t buffer[16];
    // Starts at 5 to show that a failed receive still sets the count to 0.
    int count = 5;
    EXPECT_EQ(hal.Receive(buffer, 16, &count, 10), KVAPI_E_INTERNAL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(hal.Send(buffer, 16, 10), KVAPI_E_INTERNAL);
    EXPECT_EQ(hal.JoinMulticast(group), KVAPI_E_INTERNAL);
    EXPECT_EQ(hal.LeaveMulticast(group), KVAPI_E_INTERNAL);
    // Succeeds when no socket is open, the opposite of the four calls before it.
    EXPECT_EQ(hal.CheckNoSocket(), KVAPI_OK);
    EXPECT_EQ(NicSerialFromMac("eth0", Mac("00:11:22:33:44:55").data()),
              Serial("eth0", Mac("00:11:22:33:44:55")));
}

TEST_F(NicNetNsTest, ScanListsTheEthernetAdaptersThenAnyLocalNic)
{
    DeviceDescriptor d[8];
    int count = 0;
    ASSERT_EQ(DeviceScanDispatch(SCAN_DESCRIBE, false, 8, &count, d, nullptr, nullptr, -1, -1, -1,
                                 0, -1, nullptr, false, false, true, 0),
              KVAPI_OK);
    // Two real adapters, then one entry that stands for any adapter.
    ASSERT_EQ(count, 3);
    // The adapters in the order of their interface indices; the maker's own is left out.
    std::vector<std::pair<int, std::string>> order{{Index("nica"), "nica"}, {Index("nicd"), "nicd"}};
    // Interface indices are given out by the kernel, so the expected order is found at run time
    // and not written down.
    std::sort(order.begin(), order.end());
    for (int i = 0; i < 2; i++) {
        const std::string& name = order[size_t(i)].second;
        SCOPED_TRACE(name);
        const std::vector<uint8_t> mac = Mac(name == "nica" ? Kvapi::Test::MacA : Kvapi::Test::MacD);
        EXPECT_EQ(d[i].m_Category, KV_CAT_LOCAL_NW);
        EXPECT_EQ(d[i].m_TypeNumber, 858);
        EXPECT_EQ(d[i].m_SubType, 0);
        EXPECT_EQ(uint64_t(d[i].m_Serial), Serial(name, mac));
        EXPECT_EQ(std::vector<uint8_t>(d[i].m_Mac, d[i].m_Mac + 6), mac);
        EXPECT_EQ(Text(false, d[i].m_Ip), name == "nica" ? "10.26.0.1" : "10.26.1.1");
        EXPECT_EQ(d[i].m_IpV6[0][0], 0xFE);  // its link-local address first
    }
    EXPECT_EQ(d[2].m_SubType, 2);
    // The catch-all entry has no adapter behind it: its serial is built from an all-ones MAC and a
    // fixed name, with the same formula as the others.
    EXPECT_EQ(uint64_t(d[2].m_Serial),
              (0xFFFFFFFFFFFFull + (uint64_t(1) << 62)) ^ (uint64_t(Djb2("Any local NIC")) << 24));
    EXPECT_EQ(Text(false, d[2].m_Ip), "0.0.0.0");

    // Without the flag the adapters are not asked.
    count = -1;
    DeviceScanDispatch(SCAN_DESCRIBE, false, 8, &count, d, nullptr, nullptr, -1, -1, -1, 0, -1,
                       nullptr, false, false, false, 0);
    EXPECT_EQ(count, 0);
    // Room for one: all three are counted.
    ASSERT_EQ(NicDevice::Create(SCAN_DESCRIBE, 0, 1, &count, d, nullptr, -1, 0, -1, nullptr),
              KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 3);
}

TEST_F(NicNetNsTest, AttachesByAddressSerialAndIndex)
{
    // The index picks the n-th match, counting from 0. Two real adapters and the catch-all entry
    // share type 858, so index 2 is the catch-all and index 3 finds nothing. An adapter left out
    // of the scan cannot be reached by its address either.
    const struct
    {
        const char* name;
        int mode;
        int index;
        int64_t serial;
        const char* ip;
        KVAPI_RESULT result;
        int64_t found;
    } cases[] = {
        {"by IPv4", SCAN_BY_IP, 0, -1, "10.26.1.1", KVAPI_OK,
         int64_t(Serial("nicd", Mac(Kvapi::Test::MacD)))},
        {"unknown IPv4", SCAN_BY_IP, 0, -1, "10.26.9.9", KVAPI_E_NO_SUCH_DEVICE, -1},
        {"maker's adapter", SCAN_BY_IP, 0, -1, "10.26.0.2", KVAPI_E_NO_SUCH_DEVICE, -1},
        {"by serial", SCAN_BY_SERIAL, 0, int64_t(Serial("nica", Mac(Kvapi::Test::MacA))), nullptr,
         KVAPI_OK, int64_t(Serial("nica", Mac(Kvapi::Test::MacA)))},
        {"third of the type", SCAN_BY_TYPE, 2, -1, nullptr, KVAPI_OK,
         int64_t((0xFFFFFFFFFFFFull + (uint64_t(1) << 62)) ^ (uint64_t(Djb2("Any local NIC")) << 24))},
        {"fourth of the type", SCAN_BY_TYPE, 3, -1, nullptr, KVAPI_E_NO_SUCH_DEVICE, -1},
        {"by slot", SCAN_BY_SLOT, 0, -1, nullptr, KVAPI_E_NO_SUCH_DEVICE, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t ip[4] = {};
        if (c.ip != nullptr)
            inet_pton(AF_INET, c.ip, ip);
        Device* device = nullptr;
        int count = -1;
        ASSERT_EQ(NicDevice::Create(c.mode, 0, 0, &count, nullptr, &device, 858, c.index,
                                    c.serial, c.ip != nullptr ? ip : nullptr),
                  c.result);
        if (c.result != KVAPI_OK) {
            // A failed create must leave the pointer null, so there is nothing to release.
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->Serial(), c.found);
        EXPECT_EQ(device->PortCount(), 1);
        EXPECT_TRUE(device->GetPortCaps(0).Has(CAP_IP));
        EXPECT_EQ(device->RebootDevice(0), KVAPI_E_NOT_SUPPORTED);
        // The channel is an object of its own with the same serial; it and the device are each
        // released once.
        Device* channel = nullptr;
        ASSERT_EQ(device->CreateChannelDevice(&channel, 0), KVAPI_OK);
        EXPECT_EQ(channel->Serial(), c.found);
        channel->Release();
        device->Release();
    }
}

TEST_F(NicNetNsTest, ReceivesWhatSocatSends)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh installs it)";
    // The link-local address is known only once the adapter exists, so a first HAL fetches it
    // before the table is built.
    NicHal probe;
    ASSERT_TRUE(AttachTo(&probe, "10.26.0.1"));
    NicInfo info;
    ASSERT_EQ(probe.GetNicInfo(&info), KVAPI_OK);
    const std::string linkLocal = Text(true, info.m_Ipv6[0]);

    // Sender and receiver share one adapter, so the multicast rows ask socat to loop datagrams
    // back. Listing the same source twice must not make the join fail. A link-local destination
    // needs the interface name after the percent sign, because the address alone does not say
    // which link is meant.
    const struct
    {
        const char* name;
        IpPars pars;
        std::string to;  // socat's destination
    } cases[] = {
        {"unicast", Pars("10.26.0.1", 5001, false), "UDP4-SENDTO:10.26.0.1:5001,bind=10.26.0.1"},
        {"any source", Pars("239.26.0.1", 5002, false),
         "UDP4-DATAGRAM:239.26.0.1:5002,bind=10.26.0.1,ip-multicast-if=10.26.0.1,ip-multicast-loop=1"},
        {"one source twice", Pars("232.26.0.1", 5003, false, {"10.26.0.1", "10.26.0.1"}),
         "UDP4-DATAGRAM:232.26.0.1:5003,bind=10.26.0.1,ip-multicast-if=10.26.0.1,ip-multicast-loop=1"},
        {"IPv6 link-local", Pars(linkLocal.c_str(), 5004, true),
         "UDP6-SENDTO:[" + linkLocal + "%nica]:5004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NicHal hal;
        ASSERT_TRUE(AttachTo(&hal, "10.26.0.1"));
        ASSERT_EQ(hal.IpRxSetIpPars(0, c.pars), KVAPI_OK);
        // Setting the parameters opened the socket, so the check for none now fails; after the
        // detach below it passes again.
        EXPECT_EQ(hal.CheckNoSocket(), KVAPI_E_INTERNAL);
        const bool ipv6 = (c.pars.Flags() & IpParsFixed::FlagIpv6) != 0;
        // The join must come before the send: a datagram for a group nobody has joined is dropped,
        // not kept. The leave further down is called for unicast too and has to succeed there.
        if (ipv6 ? IpIsMulticastV6(c.pars.m_Ip) : IpIsMulticastV4(c.pars.m_Ip)) {
            ASSERT_EQ(hal.JoinMulticast(c.pars), KVAPI_OK);
        }
        // The port seeds the payload, so each row sends different bytes and a datagram from
        // another row would not match.
        const std::vector<uint8_t> sent = Payload(1316, uint8_t(c.pars.m_Port));
        EXPECT_EQ(SendWithSocat(sent, c.to), 0);
        EXPECT_EQ(ReceiveOne(&hal), sent);
        EXPECT_EQ(hal.LeaveMulticast(c.pars), KVAPI_OK);
        EXPECT_EQ(hal.DetachDevice(), KVAPI_OK);
        EXPECT_EQ(hal.CheckNoSocket(), KVAPI_OK);
    }
}

TEST_F(NicNetNsTest, SourceSpecificMembershipLeavesOtherSendersOut)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh installs it)";
    // A second address on the same adapter provides two senders that differ in nothing but their
    // source address.
    ASSERT_TRUE(Ip("addr add 10.26.0.9/24 dev nica"));
    NicHal hal;
    ASSERT_TRUE(AttachTo(&hal, "10.26.0.1"));
    const IpPars pars = Pars("232.26.0.2", 5005, false, {"10.26.0.9"});
    ASSERT_EQ(hal.IpRxSetIpPars(0, pars), KVAPI_OK);
    ASSERT_EQ(hal.JoinMulticast(pars), KVAPI_OK);
    // The unwanted datagram goes first. If the source filter let it through, the single receive
    // below would return its 100 bytes instead of the expected 200.
    const std::vector<uint8_t> other = Payload(100, 1), wanted = Payload(200, 2);
    for (const auto& [bytes, source] : {std::pair{other, "10.26.0.1"}, std::pair{wanted, "10.26.0.9"}}) {
        EXPECT_EQ(SendWithSocat(bytes, std::string("UDP4-DATAGRAM:232.26.0.2:5005,bind=") +
                                           source + ",ip-multicast-if=10.26.0.1,ip-multicast-loop=1"),
                  0);
    }
    EXPECT_EQ(ReceiveOne(&hal), wanted);
}

TEST_F(NicNetNsTest, SendsWhatSocatReceives)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh installs it)";
    uint8_t peer[16] = {};
    // Asks for the peer adapter's IPv6 address, found by its MAC, since it is not known in
    // advance.
    ASSERT_EQ(NwGetAdapterIpAddress(Mac(Kvapi::Test::MacB).data(), 0, 1, peer, nullptr, nullptr, nullptr),
              KVAPI_OK);
    const std::string peerLinkLocal = Text(true, peer);
    const struct
    {
        const char* name;
        IpPars pars;
        std::string listen;
    } cases[] = {
        {"IPv4", Pars("10.26.0.2", 6001, false), "UDP4-RECVFROM:6001,bind=10.26.0.2"},
        {"IPv6 link-local", Pars(peerLinkLocal.c_str(), 6002, true),
         "UDP6-RECVFROM:6002,so-bindtodevice=nicb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = TempFile({});
        // The socat process copies one datagram to the file and exits, so waiting for it
        // guarantees that the file is complete before it is read.
        const pid_t socat = Spawn({"-u", c.listen, "OPEN:" + out + ",trunc"});
        ASSERT_GT(socat, 0);
        // UDP does not hold data for a listener that comes later, so nothing is sent until the
        // port is open.
        if (!WaitUdpPort(c.pars.m_Port, c.pars.Flags() != 0)) {
            Wait(socat, 0);
            FAIL() << "socat does not listen";
        }
        NicHal hal;
        ASSERT_TRUE(AttachTo(&hal, "10.26.0.1"));
        ASSERT_EQ(hal.OpenTxSocket(0, c.pars), KVAPI_OK);
        const std::vector<uint8_t> sent = Payload(1316, 9);
        ASSERT_EQ(hal.Send(sent.data(), int(sent.size()), 500), KVAPI_OK);
        EXPECT_EQ(Wait(socat), 0);
        EXPECT_EQ(ReadAll(out), sent);
        unlink(out.c_str());
    }
}

TEST_F(NicNetNsTest, NoLinkWhenThePeerIsDown)
{
    ASSERT_TRUE(Ip("link set nicb down"));
    // Taking one end of the pair down removes the link from the other, but the kernel reports this
    // with a delay. Without the wait the open below could still see a link.
    ASSERT_TRUE(WaitRunning("nica", false));
    NicHal hal;
    ASSERT_TRUE(AttachTo(&hal, "10.26.0.1"));
    EXPECT_EQ(hal.OpenTxSocket(0, Pars("10.26.0.2", 6003, false)), KVAPI_E_NO_LINK);
    // The other pair is still linked.
    NicHal other;
    // Shows that the link is checked per adapter and not for the machine as a whole.
    ASSERT_TRUE(AttachTo(&other, "10.26.1.1"));
    EXPECT_EQ(other.OpenTxSocket(0, Pars("10.26.1.2", 6003, false)), KVAPI_OK);
}
