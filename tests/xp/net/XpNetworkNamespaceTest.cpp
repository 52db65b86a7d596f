// Host network queries, multicast membership and the network watcher against devices
// that each test makes in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <sstream>
#include <string>
#include <thread>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

#include "support/NetNsSupport.h"
#include "Xp/Net/IpAddress.h"
#include "Common/IpNetwork.h"
#include "Xp/Net/IXpNetworkEvents.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Base/StrHashDjb2.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Driver/XpGlobalEventsLinux.h"
#include "Xp/Net/XpNetworkEventsLinux.h"
#include "Xp/Net/XpNetworkLinux.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// These must agree with the address strings given to MakeVethPair in SetUp, because the queries
// under test find their adapter by MAC address.
const uint8_t MacA[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t MacB[6] = {0x02, 0, 0, 0, 0, 0x0b};

// An IPv4 address fills the first four bytes and leaves the rest zero, so both families can go
// through the same sixteen-byte parameters. A pointer taken from the returned temporary is valid
// only within the call it is passed to.
std::array<uint8_t, 16> Addr(int family, const char* text)
{
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(family, text, a.data()), 1) << text;
    return a;
}

// The family must be AF_INET or AF_INET6 and match the bytes behind the pointer, 4 or 16 of them.
// For another family inet_ntop returns null, from which no string can be built.
std::string Text(int family, const uint8_t* a)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(family, a, text, sizeof text);
}

// Reads until the stream ends and doesn't ask for a size first, since files under /proc report a
// size of zero. A file that can't be opened gives an empty string.
std::string ReadFile(const char* path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The caller owns the socket. It is left unbound, as the state queries need it just as a handle to
// the kernel.
std::unique_ptr<IXpSocket> InetSocket()
{
    std::unique_ptr<IXpSocket> s(Xp::Instance().CreateSocket());
    EXPECT_EQ(s->CreateInet(SOCK_DGRAM, 0), KVAPI_OK);
    return s;
}

// The steady clock keeps the time limits independent of changes to the wall clock.
long MsSince(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
}

} // namespace

// Gives each test a pair of connected devices. kva has one IPv4 address and an IPv6 address of
// three kinds, unique-local, global and link-local; kvb has IPv4 alone. The tests rely on these
// exact addresses.
class XpNetworkNamespaceTest : public NetNsTest
{
protected:
    void SetUp() override
    {
        NetNsTest::SetUp();
        // A skip or fatal failure inside a called function ends only that function, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // No link-local address of the kernel's own: it would come when the carrier does,
        // after the devices are seen running, and join its group whenever that is.
        ASSERT_TRUE(WriteSysctl("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1"));
        // A device takes over the default setting when it is created, so the setting has to be
        // written before this call.
        MakeVethPair("kva", "kvb", "02:00:00:00:00:0a", "02:00:00:00:00:0b");
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(Ip("addr add 10.77.0.1/24 dev kva"));
        ASSERT_TRUE(Ip("addr add 10.77.0.2/24 dev kvb"));
        // nodad skips duplicate address detection; otherwise the address would stay tentative for
        // a while and couldn't be used at once.
        ASSERT_TRUE(Ip("-6 addr add fd00:77::1/64 dev kva nodad"));
        ASSERT_TRUE(Ip("-6 addr add 2001:db8:77::1/64 dev kva nodad"));
        ASSERT_TRUE(Ip("-6 addr add fe80::77:1/64 dev kva nodad"));
        // A group the kernel joins after a test's own hides the test's sources from
        // /proc/net/mcfilter6, which lists a device only when its newest group has sources.
        ASSERT_TRUE(WaitSolicitedNodeGroups("kva"));
    }

    // The value goes out in a single write, and a short write counts as failure. Without O_CREAT a
    // missing path fails too.
    static bool WriteSysctl(const char* path, const char* value)
    {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t length = static_cast<ssize_t>(std::strlen(value));
        const bool written = write(fd, value, static_cast<size_t>(length)) == length;
        // close comes first in the condition so that the descriptor is released even when the
        // write failed.
        return close(fd) == 0 && written;
    }
};

TEST_F(XpNetworkNamespaceTest, EnumeratesMulticastAdapters)
{
    AdapterEntry entries[4];
    int count = -1;
    ASSERT_EQ(Xp::Instance().EnumAdapters(4, &count, entries), KVAPI_OK);
    ASSERT_EQ(count, 2);  // lo is not a multicast adapter
    const int a = entries[0].m_Id == StrHashDjb2("kva") ? 0 : 1;  // the kernel's order
    EXPECT_EQ(entries[a].m_Id, StrHashDjb2("kva"));
    // The field holds the address in network byte order, so its bytes can be formatted directly.
    EXPECT_EQ(Text(AF_INET, reinterpret_cast<uint8_t*>(&entries[a].m_Ipv4)), "10.77.0.1");
    EXPECT_EQ(entries[a].m_Flags & (IFF_UP | IFF_MULTICAST), unsigned(IFF_UP | IFF_MULTICAST));
    EXPECT_EQ(entries[a].m_Reserved1[0], 0u);
    EXPECT_EQ(entries[1 - a].m_Id, StrHashDjb2("kvb"));
    EXPECT_EQ(Text(AF_INET, reinterpret_cast<uint8_t*>(&entries[1 - a].m_Ipv4)), "10.77.0.2");

    // With room for one entry the call stores one and reports 1, not the 2 adapters that exist.
    ASSERT_EQ(Xp::Instance().EnumAdapters(1, &count, entries), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 1);

    // Two adapters with one address give one entry.
    ASSERT_TRUE(Ip("addr flush dev kvb"));
    ASSERT_TRUE(Ip("addr add 10.77.0.1/24 dev kvb"));
    ASSERT_EQ(Xp::Instance().EnumAdapters(4, &count, entries), KVAPI_OK);
    EXPECT_EQ(count, 1);
}

// The third argument selects the kind of address: 0 is IPv4, 1 link-local, 2 unique-local and 4
// global. For kind 4 the address buffer is also an input, naming the subnet to look for.
TEST_F(XpNetworkNamespaceTest, AdapterAddressesOfEachKind)
{
    ASSERT_TRUE(Ip("route add 10.88.0.0/16 via 10.77.0.254 dev kva"));
    ASSERT_TRUE(Ip("-6 route add fd00:99::/64 via fe80::2 dev kva"));
    uint8_t addr[16], mask[16], gw[16];
    int index = -1;
    ASSERT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 0, addr, mask, gw, &index), KVAPI_OK);
    EXPECT_EQ(Text(AF_INET, addr), "10.77.0.1");
    EXPECT_EQ(Text(AF_INET, mask), "255.255.255.0");
    EXPECT_EQ(Text(AF_INET, gw), "10.77.0.254");
    EXPECT_EQ(index, static_cast<int>(if_nametoindex("kva")));

    ASSERT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 1, addr, mask, gw, nullptr), KVAPI_OK);
    EXPECT_TRUE(IpIsLinkLocalV6(addr));
    EXPECT_TRUE(IpIsZero(true, gw));  // no route of link-local scope
    ASSERT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 2, addr, mask, gw, nullptr), KVAPI_OK);
    EXPECT_EQ(Text(AF_INET6, addr), "fd00:77::1");
    EXPECT_EQ(Text(AF_INET6, mask), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(Text(AF_INET6, gw), "fe80::2");
    // kva has no address of this kind, which gives a different error from the missing VLAN below.
    EXPECT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 3, addr, mask, gw, nullptr),
              KVAPI_E_NO_ADAPTER_IP_ADDR);
    EXPECT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 9, 0, addr, mask, gw, nullptr),
              KVAPI_E_VLAN_NOT_FOUND);  // no VLAN device: "kva.9" has no address

    auto ref = Addr(AF_INET6, "2001:db8:77::99");
    // Each successful call overwrites the buffer with the address it found, so the reference has
    // to be copied in again before the next one.
    std::memcpy(addr, ref.data(), 16);
    ASSERT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 4, addr, nullptr, nullptr, nullptr), KVAPI_OK);
    EXPECT_EQ(Text(AF_INET6, addr), "2001:db8:77::1");
    std::memset(addr, 0, 16);  // all zero: any global address
    ASSERT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 4, addr, nullptr, nullptr, nullptr), KVAPI_OK);
    EXPECT_EQ(Text(AF_INET6, addr), "2001:db8:77::1");
    // 2001:db8:78:: is a different /64 from the 2001:db8:77:: on kva, so no address qualifies.
    ref = Addr(AF_INET6, "2001:db8:78::1");
    std::memcpy(addr, ref.data(), 16);
    EXPECT_EQ(Xp::Instance().GetAdapterIpAddress(MacA, 0, 4, addr, nullptr, nullptr, nullptr),
              KVAPI_E_NO_ADAPTER_IP_ADDR);

    EXPECT_EQ(Xp::Instance().CheckAdapterAddress(true, MacA, 0, Addr(AF_INET6, "fd00:77::1").data()), KVAPI_OK);
    EXPECT_EQ(Xp::Instance().CheckAdapterAddress(false, MacA, 0, Addr(AF_INET, "10.77.0.2").data()),
              KVAPI_E_INVALID_IP_ADDR);  // kvb's, not kva's
}

TEST_F(XpNetworkNamespaceTest, GatewayMatchesTheInterfaceNameExactly)
{
    // One name is the beginning of the other, so a comparison by prefix would hand kv10's route to
    // kv1.
    MakeVethPair("kv1", "kv10", "02:00:00:00:01:01", "02:00:00:00:01:10");
    ASSERT_TRUE(Ip("addr add 10.5.0.1/24 dev kv10"));
    ASSERT_TRUE(Ip("route add 10.1.0.0/16 via 10.5.0.9 dev kv10"));
    ASSERT_TRUE(Ip("addr add 10.77.1.1/24 dev kv1"));
    uint8_t gw[16];
    const auto dest = Addr(AF_INET, "10.1.2.3");
    EXPECT_EQ(Xp::Instance().GetGateway(if_nametoindex("kv1"), false, 0, 0, dest.data(), gw),
              KVAPI_E_NOT_FOUND);
    ASSERT_EQ(Xp::Instance().GetGateway(if_nametoindex("kv10"), false, 0, 0, dest.data(), gw), KVAPI_OK);
    EXPECT_EQ(Text(AF_INET, gw), "10.5.0.9");

    // A default route and a better one through another gateway: the better one wins.
    ASSERT_TRUE(Ip("route add default via 10.77.0.254 dev kva"));
    // The metric has to differ from that of kv10's route to the same network, or the kernel would
    // refuse the route as a duplicate. A /16 still beats the default route, because the longer
    // prefix counts before the metric.
    ASSERT_TRUE(Ip("route add 10.1.0.0/16 via 10.77.0.253 dev kva metric 5"));
    ASSERT_EQ(Xp::Instance().GetGateway(if_nametoindex("kva"), false, 0, 0, dest.data(), gw), KVAPI_OK);
    EXPECT_EQ(Text(AF_INET, gw), "10.77.0.253");
    ASSERT_EQ(Xp::Instance().GetGateway(if_nametoindex("kva"), false, 0, 0,
                                        Addr(AF_INET, "192.0.2.1").data(), gw),
              KVAPI_OK);
    EXPECT_EQ(Text(AF_INET, gw), "10.77.0.254");
}

TEST_F(XpNetworkNamespaceTest, AdapterAndLinkState)
{
    auto s = InetSocket();
    bool up = false;
    ASSERT_EQ(Xp::Instance().IsAdapterUp(MacA, 0, s.get(), &up, nullptr), KVAPI_OK);
    EXPECT_TRUE(up);
    ASSERT_EQ(Xp::Instance().IsLinkUp(MacA, 0, s.get(), &up), KVAPI_OK);
    EXPECT_TRUE(up);
    // Taking one end of a veth pair down removes the carrier from the other, which separates the
    // two questions: IsAdapterUp asks for the administrative state, IsLinkUp for the carrier.
    ASSERT_TRUE(Ip("link set kvb down"));  // kva stays up, without carrier
    // The running flag follows the change with a delay, so reading the link state at once could
    // still find it up.
    ASSERT_TRUE(WaitRunning("kva", false));
    ASSERT_EQ(Xp::Instance().IsAdapterUp(MacA, 0, s.get(), &up, nullptr), KVAPI_OK);
    EXPECT_TRUE(up);
    ASSERT_EQ(Xp::Instance().IsLinkUp(MacA, 0, s.get(), &up), KVAPI_OK);
    EXPECT_FALSE(up);
    const uint8_t unknown[6] = {2, 9, 9, 9, 9, 9};
    // A MAC address that belongs to no device gives an error, not a result of "down".
    EXPECT_EQ(Xp::Instance().IsAdapterUp(unknown, 0, s.get(), &up, nullptr), KVAPI_E_INTERNAL);
}

TEST_F(XpNetworkNamespaceTest, ResolvesKnownNeighbours)
{
    // Both neighbours are entered by hand with different last bytes, 0x50 and 0x60, so the result
    // shows which entry was used even though mac is reused.
    ASSERT_TRUE(Ip("neigh replace 10.77.0.50 lladdr 02:00:00:00:00:50 dev kva nud permanent"));
    ASSERT_TRUE(Ip("-6 neigh replace fd00:77::50 lladdr 02:00:00:00:00:60 dev kva nud reachable"));
    const int index = static_cast<int>(if_nametoindex("kva"));
    uint8_t mac[6] = {};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Xp::Instance().ResolveMacAddress(Addr(AF_INET, "10.77.0.1").data(),
                                               Addr(AF_INET, "10.77.0.50").data(), false, index, mac),
              KVAPI_OK);
    // The failing lookup at the end needs at least 1800 ms for ten probes, about 180 each, so an
    // answer within 150 ms leaves no time for one.
    EXPECT_LT(MsSince(t0), 150);  // from the cache, without probing
    EXPECT_EQ(mac[5], 0x50);
    ASSERT_EQ(Xp::Instance().ResolveMacAddress(Addr(AF_INET6, "fd00:77::1").data(),
                                               Addr(AF_INET6, "fd00:77::50").data(), true, index, mac),
              KVAPI_OK);
    EXPECT_EQ(mac[5], 0x60);

    // Nobody answers at an address of the namespace: ten probes, then the error.
    ASSERT_TRUE(Ip("link set kvb down"));
    // The clock is restarted after the link change, so that only the probing is measured.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Xp::Instance().ResolveMacAddress(Addr(AF_INET, "10.77.0.1").data(),
                                               Addr(AF_INET, "10.77.0.77").data(), false, index, mac),
              KVAPI_E_DST_MAC_ADDR);
    EXPECT_GE(MsSince(t0), 1800);
}

TEST_F(XpNetworkNamespaceTest, MulticastMembership)
{
    const auto local = Addr(AF_INET, "10.77.0.1");
    IXpSocket* raw = nullptr;
    ASSERT_EQ(IpOpenBoundUdpSocket(Addr(AF_INET, "0.0.0.0").data(), 5004, false, &raw, 0, 0), KVAPI_OK);
    // The open call hands out a raw pointer that the caller owns. Memberships belong to the
    // socket, so it has to live through the joins and leaves that follow.
    std::unique_ptr<IXpSocket> s(raw);
    const int index = static_cast<int>(if_nametoindex("kva"));

    const auto any = Addr(AF_INET, "239.1.2.3");
    ASSERT_EQ(IpJoinGroup(false, index, s.get(), local.data(), any.data(), {}), KVAPI_OK);
    EXPECT_NE(ReadFile("/proc/net/igmp").find("030201EF"), std::string::npos);
    // The kernel refuses a second join of one group on the same socket. The first membership is
    // unaffected, and the single leave below ends it.
    EXPECT_EQ(IpJoinGroup(false, index, s.get(), local.data(), any.data(), {}), KVAPI_E_MULTICASTJOIN);
    IpLeaveGroup(false, index, s.get(), local.data(), any.data(), {});
    EXPECT_EQ(ReadFile("/proc/net/igmp").find("030201EF"), std::string::npos);

    // Source-specific, each source once.
    const auto ssm = Addr(AF_INET, "232.1.1.1");
    const SrcFltEntry s1{{10, 77, 0, 2}, 0}, s2{{10, 77, 0, 3}, 0};
    // s1 is listed twice on purpose: the repetition must be passed over, as the kernel would
    // refuse to add the same source again.
    ASSERT_EQ(IpJoinGroup(false, index, s.get(), local.data(), ssm.data(), {s1, s1, s2}), KVAPI_OK);
    // /proc/net/mcfilter: index, device, group and source as hexadecimal words
    const std::string filters = ReadFile("/proc/net/mcfilter");
    // Here the words are in address order, unlike in the igmp file: 0a 4d 00 02 is 10.77.0.2.
    EXPECT_NE(filters.find("0x0a4d0002"), std::string::npos) << filters;
    EXPECT_NE(filters.find("0x0a4d0003"), std::string::npos) << filters;
    IpLeaveGroup(false, index, s.get(), local.data(), ssm.data(), {s1, s2});

    // IPv6, any-source and source-specific.
    IXpSocket* raw6 = nullptr;
    ASSERT_EQ(IpOpenBoundUdpSocket(Addr(AF_INET6, "::").data(), 5006, true, &raw6, 0, 0), KVAPI_OK);
    std::unique_ptr<IXpSocket> s6(raw6);
    const auto group6 = Addr(AF_INET6, "ff15::4242");
    // IPv6 selects the interface by index, so no local address is given.
    ASSERT_EQ(IpJoinGroup(true, index, s6.get(), nullptr, group6.data(), {}), KVAPI_OK);
    EXPECT_NE(ReadFile("/proc/net/igmp6").find("ff150000000000000000000000004242"), std::string::npos);
    SrcFltEntry src6{};
    std::memcpy(src6.m_Ip, Addr(AF_INET6, "fd00:77::2").data(), 16);
    const auto ssm6 = Addr(AF_INET6, "ff3e::8000:1");
    ASSERT_EQ(IpJoinGroup(true, index, s6.get(), nullptr, ssm6.data(), {src6, src6}), KVAPI_OK);
    // The file prints all 32 digits without colons or shortening, so fd00:77::2 becomes fd00,
    // 0077, five groups of zeros and 0002.
    EXPECT_NE(ReadFile("/proc/net/mcfilter6").find("fd000077000000000000000000000002"), std::string::npos);
    IpLeaveGroup(true, index, s6.get(), nullptr, ssm6.data(), {src6});
    EXPECT_EQ(ReadFile("/proc/net/mcfilter6").find("fd000077000000000000000000000002"), std::string::npos);
}

TEST_F(XpNetworkNamespaceTest, StreamAddressSelection)
{
    uint8_t local[16], mask[16], gw[16];
    int index = -1;
    IXpSocket* socket = nullptr;
    ASSERT_EQ(IpPrepareRxAddress(false, MacA, 0, local, mask, Addr(AF_INET, "239.9.9.9").data(), 5010,
                                 &socket, &index),
              KVAPI_OK);
    EXPECT_EQ(Text(AF_INET, local), "10.77.0.1");
    ASSERT_NE(socket, nullptr);  // multicast: bound socket made
    const auto unicast6 = Addr(AF_INET6, "2001:db8:77::1234");
    // The socket from the multicast call goes in again through the same pointer, and the call has
    // to dispose of it before it reports null.
    ASSERT_EQ(IpPrepareRxAddress(true, MacA, 0, local, mask, unicast6.data(), 5010, &socket, &index), KVAPI_OK);
    EXPECT_EQ(socket, nullptr);  // the one held before is gone, none for unicast
    // 2001:db8:77::1234 isn't assigned to kva. For unicast reception the stream's own address is
    // returned as the local one.
    EXPECT_EQ(Text(AF_INET6, local), "2001:db8:77::1234");
    ASSERT_EQ(IpPrepareRxAddress(true, MacA, 0, local, mask, Addr(AF_INET6, "ff02::77").data(), 5012,
                                 &socket, &index),
              KVAPI_OK);
    // A group of link scope calls for a link-local address, though kva has a global and a
    // unique-local one too.
    EXPECT_TRUE(IpIsLinkLocalV6(local));
    // Ownership is with the caller. The pointer has to be cleared after the delete, because the
    // next call would release whatever it still holds.
    delete socket;
    socket = nullptr;

    uint16_t port = 1;
    ASSERT_EQ(IpPrepareTxAddress(true, MacA, 0, local, mask, gw, Addr(AF_INET6, "ff35::1").data(),
                                 &port, &socket, &index),
              KVAPI_OK);
    EXPECT_EQ(Text(AF_INET6, local), "fd00:77::1");  // organisation scope: unique-local first
    ASSERT_NE(socket, nullptr);
    EXPECT_NE(port, 0);
    delete socket;
    socket = nullptr;
    // Passing no socket pointer is allowed as long as there is a place for the port; the call
    // after this one leaves out the port and is refused.
    ASSERT_EQ(IpPrepareTxAddress(false, MacA, 0, local, mask, gw, Addr(AF_INET, "10.77.0.2").data(),
                                 &port, nullptr, &index),
              KVAPI_OK);
    EXPECT_EQ(Text(AF_INET, local), "10.77.0.1");
    EXPECT_EQ(IpPrepareTxAddress(false, MacA, 0, local, mask, gw, Addr(AF_INET, "10.77.0.2").data(),
                                 nullptr, &socket, &index),
              KVAPI_E_INTERNAL);

    EXPECT_EQ(IpCheckLocalAddress(false, MacA, 0, Addr(AF_INET, "127.0.0.1").data(), false),
              KVAPI_E_INVALID_IP_ADDR);
    EXPECT_EQ(IpCheckLocalAddress(true, MacA, 0, Addr(AF_INET6, "::1").data(), true), KVAPI_OK);
    EXPECT_EQ(IpCheckLocalAddress(false, MacA, 0, Addr(AF_INET, "10.77.0.1").data(), false), KVAPI_OK);
}

TEST_F(XpNetworkNamespaceTest, WatcherReportsAddressesAndAdapterChanges)
{
    std::unique_ptr<IXpNetworkEvents> watcher(Xp::Instance().CreateNetworkEvents());
    uint32_t event = 0;
    XpEventArgs args{};
    // Waiting before the first Start is an error of its own, distinct from the cancelled result
    // after a Stop.
    EXPECT_EQ(watcher->Wait(&event, &args), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(watcher->Start(), KVAPI_OK);
    // The numbers 7 and 8 are the caller's own; up/down events name their adapter by them.
    ASSERT_EQ(watcher->AddWatch(7, MacA, true), KVAPI_OK);
    ASSERT_EQ(watcher->AddWatch(8, MacB, true), KVAPI_OK);

    // Ends a Wait that found nothing, so that a missing event fails instead of hanging.
    auto waitWithin = [&](int ms) {
        // The guard looks at done every 10 ms for up to ms milliseconds and then calls Stop,
        // whether or not an event came. done is atomic because both threads use it.
        std::atomic<bool> done{false};
        std::thread guard([&] {
            for (int i = 0; i < ms / 10 && !done; i++)
                XpSleep(10);
            watcher->Stop();
        });
        const KVAPI_RESULT r = watcher->Wait(&event, &args);
        done = true;
        // The guard holds references to done and ms, so it must have finished before this function
        // returns.
        guard.join();
        return r;
    };

    // The address is in place before Wait is entered, so the watcher has to hold on to a change
    // made since Start.
    ASSERT_TRUE(Ip("addr add 10.66.0.1/24 dev kva"));
    ASSERT_EQ(waitWithin(3000), KVAPI_OK);
    EXPECT_EQ(event, IXpNetworkEvents::EventAddressAdded);
    EXPECT_EQ(args.m_Category, 2);

    ASSERT_TRUE(Ip("addr del 10.66.0.1/24 dev kva"));  // a removal reports nothing
    EXPECT_EQ(waitWithin(400), KVAPI_E_CANCELLED);

    // Stopped stays stopped until the next Start.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(watcher->Wait(&event, &args), KVAPI_E_CANCELLED);
    // The short limit shows that Wait returns at once and doesn't sit out a polling interval
    // first.
    EXPECT_LT(MsSince(t0), 50);

    // Started again, it watches again.
    ASSERT_EQ(watcher->Start(), KVAPI_OK);
    ASSERT_TRUE(Ip("addr add 10.66.0.2/24 dev kva"));
    ASSERT_EQ(waitWithin(3000), KVAPI_OK);
    EXPECT_EQ(event, IXpNetworkEvents::EventAddressAdded);
}

TEST_F(XpNetworkNamespaceTest, WatcherReportsAdaptersInInsertionOrder)
{
    std::unique_ptr<IXpNetworkEvents> watcher(Xp::Instance().CreateNetworkEvents());
    ASSERT_EQ(watcher->Start(), KVAPI_OK);
    ASSERT_EQ(watcher->AddWatch(7, MacA, true), KVAPI_OK);
    ASSERT_EQ(watcher->AddWatch(8, MacB, true), KVAPI_OK);
    // kvb goes down first although kva was added first, so the order of the events below can't
    // come from the order of the changes.
    ASSERT_TRUE(Ip("link set kvb down"));
    ASSERT_TRUE(Ip("link set kva down"));
    uint32_t event = 0;
    XpEventArgs args{};
    // Bounds the whole test, since a Wait without an event would block. This guard sleeps its full
    // three seconds, so the test lasts at least that long.
    std::thread guard([&] {
        XpSleep(3000);
        watcher->Stop();
    });
    ASSERT_EQ(watcher->Wait(&event, &args), KVAPI_OK);
    EXPECT_EQ(event, IXpNetworkEvents::EventAdapterUpDown);
    // Each Wait delivers one change: m_Value1 is the number given to AddWatch and m_Value2 the new
    // state, 0 for down and 1 for up.
    EXPECT_EQ(args.m_Value1, 7);
    EXPECT_EQ(args.m_Value2, 0);
    ASSERT_EQ(watcher->Wait(&event, &args), KVAPI_OK);
    EXPECT_EQ(args.m_Value1, 8);
    EXPECT_EQ(args.m_Value2, 0);
    // kvb is still down, so kva gets no carrier. The event with state 1 therefore follows the
    // administrative state and not the link.
    ASSERT_TRUE(Ip("link set kva up"));
    ASSERT_EQ(watcher->Wait(&event, &args), KVAPI_OK);
    EXPECT_EQ(args.m_Value1, 7);
    EXPECT_EQ(args.m_Value2, 1);
    watcher->Stop();
    // The guard still calls Stop on the watcher when its sleep ends, so it has to be joined before
    // the watcher is destroyed.
    guard.join();
}

TEST(XpGlobalEventsTest, WaitsOnlyUntilStopped)
{
    XpGlobalEventsLinux watcher;
    // Start reports that there is nothing to watch, yet Wait still has to block until Stop, so a
    // thread looping on it doesn't spin.
    EXPECT_EQ(watcher.Start(), KVAPI_E_NOT_SUPPORTED);
    uint32_t event = 0;
    XpEventArgs args{};
    // A plain variable is enough, as it is read only after the join; returned is checked while the
    // thread runs and has to be atomic.
    KVAPI_RESULT r = KVAPI_OK;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        r = watcher.Wait(&event, &args);
        returned = true;
    });
    // Gives the thread time to enter Wait, and a Wait that returned early time to show it.
    XpSleep(250);
    EXPECT_FALSE(returned);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(watcher.Stop(), KVAPI_OK);
    waiter.join();
    EXPECT_LT(MsSince(t0), 2000) << "Stop ends the wait";
    EXPECT_EQ(r, KVAPI_E_CANCELLED);
    EXPECT_EQ(watcher.Wait(&event, &args), KVAPI_E_CANCELLED);  // at once once stopped
    watcher.Close();
}

TEST(XpNetworkEventsTest, OnlyNewAddressMessagesCount)
{
    // Builds a buffer of netlink messages placed one after another, as a single receive can
    // deliver them. Each has a 16-byte header and 8 zero bytes of payload, 24 in all.
    auto datagram = [](std::initializer_list<uint16_t> types) {
        std::vector<uint8_t> d;
        for (uint16_t t : types) {
            nlmsghdr h{};
            h.nlmsg_len = NLMSG_LENGTH(8);
            h.nlmsg_type = t;
            const size_t at = d.size();
            // The next message starts at an aligned offset, the place where a reader stepping
            // through the buffer looks for it.
            d.resize(at + NLMSG_ALIGN(h.nlmsg_len));
            std::memcpy(d.data() + at, &h, sizeof h);
        }
        return d;
    };
    auto d = datagram({RTM_DELADDR});
    EXPECT_FALSE(XpNetworkEventsLinux::HasNewAddress(d.data(), d.size()));
    // A removal in front must not end the search, since one datagram can hold both kinds.
    d = datagram({RTM_DELADDR, RTM_NEWADDR});
    EXPECT_TRUE(XpNetworkEventsLinux::HasNewAddress(d.data(), d.size()));
    // NLMSG_DONE ends the sequence, so the new address behind it doesn't count.
    d = datagram({NLMSG_DONE, RTM_NEWADDR});
    EXPECT_FALSE(XpNetworkEventsLinux::HasNewAddress(d.data(), d.size()));
    d = datagram({RTM_NEWADDR});
    // The header announces 24 bytes and only 20 are passed, so the message must be ignored and not
    // read past the end.
    EXPECT_FALSE(XpNetworkEventsLinux::HasNewAddress(d.data(), d.size() - 4));  // cut short
    // A length below the 16 bytes of the header is invalid, and a reader that used it to step on
    // would land inside the same message.
    reinterpret_cast<nlmsghdr*>(d.data())->nlmsg_len = 8;  // shorter than its header
    EXPECT_FALSE(XpNetworkEventsLinux::HasNewAddress(d.data(), d.size()));
}
