// Host network queries over small copies of the kernel tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <string>

#include "Xp/Net/XpNetworkLinux.h"

using namespace Kvapi;

namespace {

// Ends in a slash because names are appended directly, as in Tables + "vlan/" below, where a
// subdirectory serves as a table root of its own.
const std::string Tables = std::string(KV_TEST_DATA_DIR) + "/xp_net/proc_net/";
constexpr int LoopbackIndex = 1;  // "lo" in every network namespace
// Zero-initialised on purpose: Linux reports an all-zero hardware address for the loopback device,
// so lookups by this MAC can match it.
const uint8_t LoopbackMac[6] = {};

std::string V4(const uint8_t* a)
{
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, a, text, sizeof text);
}

std::string V6(const uint8_t* a)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, text, sizeof text);
}

// Returns 16 bytes for both families; an IPv4 address fills the first four and the rest stay zero.
// Bad text is recorded as a failure without stopping the test, and the caller then gets whatever
// the array holds.
std::array<uint8_t, 16> Parse(int family, const char* text)
{
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(family, text, a.data()), 1);
    return a;
}

} // namespace

TEST(XpNetworkTablesTest, GatewayIsTheLongestMatchOfTheAdapterItself)
{
    XpNetworkLinux net(Tables);
    // lo10's route to 10.1.2.0/24 would match best: lines of other adapters do not count,
    // even when their name starts with this one's.
    auto dest = Parse(AF_INET, "10.1.2.3");
    // Sixteen bytes, so the same buffer can take the IPv6 gateway further down.
    uint8_t gw[16] = {};
    ASSERT_EQ(net.GetGateway(LoopbackIndex, false, 0, 0, dest.data(), gw), KVAPI_OK);
    EXPECT_EQ(V4(gw), "10.0.0.4");  // 22 bits, the lower of two equal matches

    dest = Parse(AF_INET6, "2001:db8:1::5");
    ASSERT_EQ(net.GetGateway(LoopbackIndex, true, 0, 0, dest.data(), gw), KVAPI_OK);
    EXPECT_EQ(V6(gw), "fd00::3");

    EXPECT_EQ(net.GetGateway(999999, false, 0, 0, dest.data(), gw), KVAPI_E_NOT_FOUND);
    // With the subdirectory as root, the adapter index that had a gateway above must yield none.
    XpNetworkLinux empty(Tables + "vlan/");
    EXPECT_EQ(empty.GetGateway(LoopbackIndex, false, 0, 0, dest.data(), gw), KVAPI_E_NOT_FOUND);
}

TEST(XpNetworkTablesTest, ArpEntriesMustBeCompleteAndNotPublished)
{
    XpNetworkLinux net(Tables);
    struct
    {
        const char* address;
        bool found;
        uint8_t last;
    } cases[] = {{"10.0.0.8", true, 0x08}, {"10.0.0.7", false, 0}, {"10.0.0.9", true, 0x19},
                 {"10.0.0.10", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Cleared for each row, so bytes from an earlier hit cannot satisfy a later comparison.
        uint8_t mac[6] = {};
        const auto a = Parse(AF_INET, c.address);
        ASSERT_EQ(net.ReadArpTable(a.data(), mac), c.found);
        if (c.found) {
            EXPECT_EQ(mac[0], 0x02);
            EXPECT_EQ(mac[5], c.last);
        }
    }
}

TEST(XpNetworkTablesTest, AdapterByMacAndVlan)
{
    XpNetworkLinux net(Tables);
    EXPECT_TRUE(net.IsVlanInterface("vlo100"));
    EXPECT_FALSE(net.IsVlanInterface("lo"));
    std::string name;
    ASSERT_TRUE(net.FindInterfaceByMac(LoopbackMac, 0, name));
    EXPECT_EQ(name, "lo");  // lo.7, the VLAN device and the over-long name are passed over
    // A VLAN id is resolved for both naming styles: 100 gives vlo100, whose name has no dot, and 5
    // gives the dotted lo.5. Id 0 above asks for the untagged adapter.
    ASSERT_TRUE(net.FindInterfaceByMac(LoopbackMac, 100, name));
    EXPECT_EQ(name, "vlo100");
    ASSERT_TRUE(net.FindInterfaceByMac(LoopbackMac, 5, name));
    EXPECT_EQ(name, "lo.5");
    const uint8_t other[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_FALSE(net.FindInterfaceByMac(other, 0, name));
    // For a MAC that no interface has, the address check passes while the address query reports a
    // driver error. Callers see this difference, so keep the two results apart.
    EXPECT_EQ(net.CheckAdapterAddress(false, other, 0, Parse(AF_INET, "1.2.3.4").data()), KVAPI_OK);
    uint8_t addr[16];
    EXPECT_EQ(net.GetAdapterIpAddress(other, 0, 0, addr, nullptr, nullptr, nullptr), KVAPI_E_NW_DRIVER);
}

TEST(XpNetworkTablesTest, AddressOfTheLoopbackAdapter)
{
    XpNetworkLinux net(Tables);
    uint8_t addr[16], mask[16], gw[16];
    int index = -1;
    ASSERT_EQ(net.GetAdapterIpAddress(LoopbackMac, 0, 0, addr, mask, gw, &index), KVAPI_OK);
    EXPECT_EQ(V4(addr), "127.0.0.1");
    EXPECT_EQ(V4(mask), "255.0.0.0");
    EXPECT_EQ(V4(gw), "10.0.0.1");  // the first up gateway line of lo itself
    EXPECT_EQ(index, LoopbackIndex);
    // Mask, gateway and index are optional outputs, passed as null here. The two calls differ in
    // the VLAN id alone, and with 5 the VLAN error is reported instead of the missing address.
    EXPECT_EQ(net.GetAdapterIpAddress(LoopbackMac, 0, 3, addr, nullptr, nullptr, nullptr),
              KVAPI_E_NO_ADAPTER_IP_ADDR);
    EXPECT_EQ(net.GetAdapterIpAddress(LoopbackMac, 5, 3, addr, nullptr, nullptr, nullptr),
              KVAPI_E_VLAN_NOT_FOUND);
    EXPECT_EQ(net.CheckAdapterAddress(false, LoopbackMac, 0, addr), KVAPI_OK);
    EXPECT_EQ(net.CheckAdapterAddress(false, LoopbackMac, 0, Parse(AF_INET, "127.0.0.2").data()),
              KVAPI_E_INVALID_IP_ADDR);
}

TEST(XpNetworkTablesTest, SmallFacts)
{
    EXPECT_TRUE(XpNetworkLinux(Tables).IsIpv6Supported());
    EXPECT_FALSE(XpNetworkLinux(Tables + "vlan/").IsIpv6Supported());
    XpNetworkLinux net;
    EXPECT_TRUE(net.IsSsmSupported(false));
    int v[4];
    EXPECT_EQ(net.GetApDriverVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_SUPPORTED);

    uint8_t out[16];
    // Route text is 32 hex digits without colons, two per byte. The result prints as
    // fe80::200:0:0:ab because inet_ntop shortens the longer zero run, three groups against two.
    ASSERT_TRUE(XpNetworkLinux::Ipv6FromRouteText("fe8000000000000002000000000000ab", out));
    EXPECT_EQ(V6(out), "fe80::200:0:0:ab");
    // Rejected for its length; the next text has the full 32 characters but ends in g, which is no
    // hex digit.
    EXPECT_FALSE(XpNetworkLinux::Ipv6FromRouteText("fe80", out));
    EXPECT_FALSE(XpNetworkLinux::Ipv6FromRouteText("fe8000000000000002000000000000ag", out));
}
