// IP ports of host descriptions: the mistakes refused with their line, what a port gives the
// card and the host's adapters, the answers those adapters give a program, the frames and
// datagrams the wire reads, and, inside a network namespace whose veth devices carry the
// ports' MAC and loopback addresses (as the preloaded simulator presents its adapters),
// streams out of and into both families' ports through the public channels over real
// UDP sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KvChannelCodes.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "KvapiIpPars.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"
#include "sim/SimIpPorts.h"
#include "sim/SimNetAdapters.h"
#include "support/NetNsSupport.h"
#include "support/TsPackets.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

constexpr const char* kCards = "kva 0 serial=2160000001 ports=2\npcie 0 serial=5086200001 ports=2\n";

// Leaves m_prefix at its default; the test that checks prefixes compares them with a number and
// not with an adapter made here.
SimNetAdapter Adapter(std::array<uint8_t, 6> mac, std::array<uint8_t, 4> ipv4, int index, const char* name)
{
    SimNetAdapter a;
    a.m_mac = mac;
    a.m_ipv4 = ipv4;
    a.m_index = index;
    a.m_name = name;
    return a;
}

// A UDP socket of the test on a loopback address.
class Udp
{
public:
    // Port 0 lets the system pick a free port, which Port() then reports. A failed bind is
    // recorded as a test failure but does not stop the constructor.
    explicit Udp(const char* address, uint16_t port = 0)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    ~Udp() { close(m_fd); }
    // The object owns its descriptor and closes it when destroyed, so a copy would close the same
    // number a second time.
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    // Asks the socket itself, because the number given to the constructor may have been 0.
    uint16_t Port() const
    {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    void SendTo(const uint8_t* bytes, size_t size, const char* address, uint16_t port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        // A datagram is sent whole or not at all, so a return other than its size means that the
        // send failed.
        EXPECT_EQ(sendto(m_fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(size));
    }
    /// One datagram and where it came from; empty when none comes within the time.
    std::vector<uint8_t> Receive(sockaddr_in* from, int timeoutMs = 3000) const
    {
        // Waiting with poll first bounds the time: a datagram that never comes gives an empty
        // result, where recvfrom alone would block.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return {};
        // No UDP datagram over IPv4 is larger than this buffer, so none is cut. A failed receive
        // and a datagram without payload both end as an empty vector.
        std::vector<uint8_t> d(65536);
        socklen_t n = sizeof *from;
        const ssize_t got = recvfrom(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(from), &n);
        d.resize(got > 0 ? size_t(got) : 0);
        return d;
    }

private:
    int m_fd = -1;
};

IpPars Pars(const char* address, uint16_t port, int protocol)
{
    IpPars p;
    EXPECT_EQ(p.SetAddresses(address, nullptr), KVAPI_OK);
    p.m_Port = port;
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = protocol;
    // Seven transport packets make 7 * 188 = 1316 bytes, the payload the stream test below expects
    // behind the RTP header of each datagram.
    p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = 7;
    return p;
}

} // namespace

TEST(SimIpPortsTest, MistakesAreRefusedWithTheirLine)
{
    const struct
    {
        const char* lines;
        const char* message;
    } cases[] = {
        {"port kva0:1 kind=ip address=10.0.0.1\n",
         "line 3: kva0:1: address=10.0.0.1: the port's wire is the loopback network, 127.0.0.1 to 127.255.255.254"},
        {"port pcie0:2 kind=ip address=127.255.255.255\n",
         "line 3: pcie0:2: address=127.255.255.255: the port's wire is the loopback network, 127.0.0.1 to "
         "127.255.255.254"},
        {"port kva0:1 kind=ip address=127.0.0.300\n",
         "line 3: kva0:1: bad value \"127.0.0.300\" for address (an IPv4 address, 127.x.y.z)"},
        {"port pcie0:1 kind=ip dir=out\n", "line 3: pcie0:1: unknown option \"dir\""},
        {"port kva0:1 kind=ip address=127.9.0.1\nport pcie0:2 kind=ip address=127.9.0.1\n",
         "line 4: pcie0:2: the adapter of another IP port (kvip0) has this address"},
        {"usb 0 serial=6000001\nport usb0:1 kind=ip\n", "line 4: usb0:1: no port of kind \"ip\" on usb cards (kinds: mod)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        SimHost host;
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, std::string(kCards) + c.lines, &error));
        EXPECT_EQ(error, c.message);
    }
}

TEST(SimIpPortsTest, PortsGiveTheirClassAndTheHostAnAdapterEach)
{
    {
        SimHost host;
        std::string error;
        // Three ways to an adapter are mixed here: a port line that leaves the address to the
        // default, one that sets it, and a card type whose two ports are IP without any port line.
        // That makes 1 + 1 + 2 = 4 adapters.
        ASSERT_TRUE(BuildSimHost(host,
                                 std::string(kCards) + "port kva0:2 kind=ip\nport pcie0:1 kind=ip address=127.20.0.11\n"
                                                       "kva 1 serial=5517000001 type=5517\n",
                                 &error))
            << error;
        const std::vector<SimNetAdapter> adapters = SimNetAdapters(host);
        ASSERT_EQ(adapters.size(), 4u);
        // The maker's prefix keeps them out of the local adapters the library offers.
        const SimNetAdapter want[] = {
            Adapter({0x02, 0xA7, 0xB1, 21, 0, 1}, {127, 21, 0, 2}, kSimAdapterFirstIndex, "kvip0"),
            Adapter({0x02, 0xA7, 0xB1, 20, 0, 0}, {127, 20, 0, 11}, kSimAdapterFirstIndex + 1, "kvip1"),
            Adapter({0x02, 0xA7, 0xB1, 21, 1, 0}, {127, 21, 1, 1}, kSimAdapterFirstIndex + 2, "kvip2"),
            Adapter({0x02, 0xA7, 0xB1, 21, 1, 1}, {127, 21, 1, 2}, kSimAdapterFirstIndex + 3, "kvip3"),
        };
        // The last two MAC bytes are the card's index and the port counted from 0, and the default
        // address ends in the index and the port counted from 1. Port 2 of kva 0 thus has a MAC
        // ending in 21, 0, 1 and the address 127.21.0.2. An address set in the description
        // replaces the default but leaves the MAC alone, as kvip1 shows.
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(adapters[i].m_name, want[i].m_name);
            EXPECT_EQ(adapters[i].m_mac, want[i].m_mac);
            EXPECT_EQ(adapters[i].m_ipv4, want[i].m_ipv4);
            EXPECT_EQ(adapters[i].m_prefix, 8);
            EXPECT_EQ(adapters[i].m_index, want[i].m_index);
        }
        const struct
        {
            int64_t serial;
            int port;
            int portClass;
        } ports[] = {{2160000001, 2, KV_PORT_IP}, {2160000001, 1, KV_PORT_NONE}, {5086200001, 1, KV_PORT_IP},
                     {5517000001, 1, KV_PORT_IP}, {5517000001, 2, KV_PORT_IP}};
        // Port 1 of kva 0 has no port line, so it must stay KV_PORT_NONE and lack CAP_TS although
        // port 2 of the same card is an IP port.
        for (const auto& p : ports) {
            SCOPED_TRACE(p.serial);
            KvDevice device;
            ASSERT_EQ(device.AttachToSerial(p.serial), KVAPI_OK);
            std::vector<HwFunctionDescriptor> functions(2);
            int count = 0;
            ASSERT_EQ(device.GetHwFuncDescs(2, &count, functions.data()), KVAPI_OK);
            // Ports count from 1 and the descriptors from 0, so the test relies on the descriptors
            // coming in port order.
            const HwFunctionDescriptor& f = functions[size_t(p.port - 1)];
            EXPECT_EQ(f.m_PortClass, p.portClass) << "port " << p.port;
            EXPECT_EQ(f.m_Caps.Has(CAP_TS), p.portClass == KV_PORT_IP);
        }
    }
    // The first host was destroyed at the end of its block, so a new one must start without
    // adapters.
    SimHost later;
    EXPECT_TRUE(SimNetAdapters(later).empty()) << "the adapters go with their host";
}

// Each helper answers for the adapters it is given and tells its caller when a question is not
// about them: SimAdapterIoctl returns false, the index lookup gives 0 and the name lookup an empty
// string. For SimAdapterIoctl the return value says whether it took the request, and result is
// what the program's ioctl would return.
TEST(SimIpPortsTest, AdaptersAnswerAsTheSystemWould)
{
    const std::vector<SimNetAdapter> adapters = {
        Adapter({0x02, 0xA7, 0xB1, 21, 0, 1}, {127, 21, 0, 2}, 1000, "kvip0"),
        Adapter({0x02, 0xA7, 0xB1, 20, 0, 0}, {127, 20, 0, 11}, 1001, "kvip1"),
    };
    const std::string table = SimDevTableWithAdapters("Inter-|\n face |\n    lo: 1 2 3\n", adapters);
    // rfind with position 0 can match at the very start alone, so this demands that the system's
    // text is kept unchanged and the first adapter's row follows it directly.
    EXPECT_EQ(table.rfind("Inter-|\n face |\n    lo: 1 2 3\n  kvip0: ", 0), 0u) << table;
    EXPECT_NE(table.find("\n  kvip1: "), std::string::npos);

    // Starts at -1 so that the 0 expected below must have been written by the call.
    int result = -1;
    ifreq req{};
    std::strcpy(req.ifr_name, "kvip1");
    ASSERT_TRUE(SimAdapterIoctl(adapters, SIOCGIFHWADDR, &req, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(req.ifr_hwaddr.sa_family, ARPHRD_ETHER);
    EXPECT_EQ(std::memcmp(req.ifr_hwaddr.sa_data, adapters[1].m_mac.data(), 6), 0);
    // The name and the answer lie in separate unions of ifreq, so the name survives and the
    // request can be used again. The answers share one union, so each must be checked before the
    // next call overwrites it.
    ASSERT_TRUE(SimAdapterIoctl(adapters, SIOCGIFFLAGS, &req, &result));
    EXPECT_EQ(req.ifr_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    ASSERT_TRUE(SimAdapterIoctl(adapters, SIOCGIFINDEX, &req, &result));
    EXPECT_EQ(req.ifr_ifindex, 1001);
    // SIOCGIFNAME works the other way round, from index to name. Clearing the request removes
    // "kvip1", so the name found afterwards must come from the call.
    req = ifreq{};
    req.ifr_ifindex = 1000;
    ASSERT_TRUE(SimAdapterIoctl(adapters, SIOCGIFNAME, &req, &result));
    EXPECT_STREQ(req.ifr_name, "kvip0");
    // Names, indices and requests of the system's own adapters are left to it.
    std::strcpy(req.ifr_name, "lo");
    EXPECT_FALSE(SimAdapterIoctl(adapters, SIOCGIFHWADDR, &req, &result));
    EXPECT_FALSE(SimAdapterIoctl(adapters, SIOCGIFMTU, &req, &result));
    req.ifr_ifindex = 1;
    EXPECT_FALSE(SimAdapterIoctl(adapters, SIOCGIFNAME, &req, &result));
    EXPECT_FALSE(SimAdapterIoctl({}, SIOCGIFFLAGS, &req, &result));

    // Neighbours on the loopback network: an adapter's own MAC, else one of the address.
    const struct
    {
        std::array<uint8_t, 4> target;
        std::array<uint8_t, 6> mac;
    } neighbours[] = {{{127, 20, 0, 11}, {0x02, 0xA7, 0xB1, 20, 0, 0}}, {{127, 0, 0, 1}, {0x02, 0, 127, 0, 0, 1}}};
    for (const auto& n : neighbours) {
        arpreq arp{};
        sockaddr_in target{};
        target.sin_family = AF_INET;
        std::memcpy(&target.sin_addr, n.target.data(), 4);
        // arp_pa is a generic sockaddr of the same size as sockaddr_in, so the address is copied
        // in as bytes and not written through a cast pointer.
        std::memcpy(&arp.arp_pa, &target, sizeof target);
        std::strcpy(arp.arp_dev, "kvip0");
        ASSERT_TRUE(SimAdapterIoctl(adapters, SIOCGARP, &arp, &result));
        // ATF_COM marks a completed entry; without it a program would have to regard the MAC as
        // not yet resolved.
        EXPECT_EQ(arp.arp_flags & ATF_COM, ATF_COM);
        EXPECT_EQ(std::memcmp(arp.arp_ha.sa_data, n.mac.data(), 6), 0);
    }
    // The device name decides here: eth0 is none of the given adapters, so the lookup is left to
    // the system.
    arpreq elsewhere{};
    elsewhere.arp_pa.sa_family = AF_INET;
    std::strcpy(elsewhere.arp_dev, "eth0");
    EXPECT_FALSE(SimAdapterIoctl(adapters, SIOCGARP, &elsewhere, &result));

    EXPECT_EQ(SimAdapterIndex(adapters, "kvip1"), 1001u);
    EXPECT_EQ(SimAdapterIndex(adapters, "lo"), 0u);
    EXPECT_EQ(SimAdapterName(adapters, 1000), "kvip0");
    EXPECT_EQ(SimAdapterName(adapters, 7), "");
}

// What the program's address list holds once the adapters are appended, and that each
// list goes back to its owner.
TEST(SimIpPortsTest, AddressListsGainAPacketAndAnIpv4EntryPerAdapter)
{
    const std::vector<SimNetAdapter> adapters = {Adapter({0x02, 0xA7, 0xB1, 21, 0, 1}, {127, 21, 0, 2}, 1000, "kvip0")};
    // Static because the callback captures nothing, and a lambda without captures can still reach
    // a static variable.
    static ifaddrs* freed = nullptr;
    const auto systemFree = [](ifaddrs* list) { freed = list; };
    ifaddrs system{};
    system.ifa_name = const_cast<char*>("lo");
    for (ifaddrs* start : {&system, static_cast<ifaddrs*>(nullptr)}) {
        SCOPED_TRACE(start == nullptr ? "no system list" : "after the system's");
        // Each round starts with nothing behind the system's entry and no free noted, so links or
        // a pointer from the round before cannot affect the checks.
        system.ifa_next = nullptr;
        freed = nullptr;
        ifaddrs* list = SimAppendAdapters(start, adapters);
        ASSERT_NE(list, nullptr);
        // Without a system list the adapter's packet entry is the head; otherwise it comes after
        // "lo".
        const ifaddrs* packet = start == nullptr ? list : list->ifa_next;
        ASSERT_NE(packet, nullptr);
        ASSERT_NE(packet->ifa_next, nullptr);
        const ifaddrs* inet = packet->ifa_next;
        EXPECT_EQ(inet->ifa_next, nullptr);
        EXPECT_STREQ(packet->ifa_name, "kvip0");
        sockaddr_ll link;
        std::memcpy(&link, packet->ifa_addr, sizeof link);
        EXPECT_EQ(link.sll_family, AF_PACKET);
        EXPECT_EQ(link.sll_hatype, ARPHRD_ETHER);
        EXPECT_EQ(link.sll_ifindex, 1000);
        EXPECT_EQ(std::memcmp(link.sll_addr, adapters[0].m_mac.data(), 6), 0);
        sockaddr_in address, mask;
        std::memcpy(&address, inet->ifa_addr, sizeof address);
        std::memcpy(&mask, inet->ifa_netmask, sizeof mask);
        EXPECT_EQ(inet->ifa_addr->sa_family, AF_INET);
        EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7F150002u);
        EXPECT_EQ(ntohl(mask.sin_addr.s_addr), 0xFF000000u);
        EXPECT_NE(inet->ifa_flags & IFF_UP, 0u);
        // The appended entries are released here and the system's part is handed to the callback,
        // which must get the very pointer the list began with. A second call returns false because
        // the list is no longer known, so the caller can tell which lists are its own to free.
        ASSERT_TRUE(SimFreeIfaddrs(list, systemFree));
        EXPECT_EQ(freed, start);
        EXPECT_FALSE(SimFreeIfaddrs(list, systemFree)) << "freed twice";
    }
    // With no adapters the list comes back untouched and is not taken over.
    EXPECT_EQ(SimAppendAdapters(&system, {}), &system);
    EXPECT_FALSE(SimFreeIfaddrs(&system, systemFree)) << "a list of the system alone is the system's to free";
}

TEST(SimIpPortsTest, TheWireReadsIpv4UdpFramesAndTheReceiveEngineTransportPackets)
{
    // Ethernet, IPv4 (TTL 9, 10.0.0.1 to 127.0.0.1) and UDP (5000 to 6000) around a payload.
    auto frame = [](bool vlan, uint8_t protocol, size_t payload, size_t cut) {
        // Twelve bytes stand for the two MAC addresses; a tagged frame then has four more bytes
        // before the IPv4 type, which moves every later header.
        std::vector<uint8_t> f(12, 0x11);
        if (vlan)
            f.insert(f.end(), {0x81, 0x00, 0x00, 0x64});
        f.insert(f.end(), {0x08, 0x00});
        // 20 bytes of IPv4 header and 8 of UDP: a payload of 100 gives 128 in the IP length field
        // and 108 in the UDP one. The IP checksum stays 0 and the plain and tagged frames must
        // still be accepted, so the parser does not depend on it.
        const size_t total = 28 + payload;
        f.insert(f.end(), {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 9, protocol, 0, 0, 10, 0, 0, 1, 127,
                           0, 0, 1});
        // 0x1388 is port 5000 and 0x1770 is port 6000, high byte first.
        f.insert(f.end(), {0x13, 0x88, 0x17, 0x70, uint8_t((8 + payload) >> 8), uint8_t(8 + payload), 0, 0});
        for (size_t i = 0; i < payload; ++i)
            f.push_back(uint8_t(i));
        // Cutting happens after the length fields are written, so they promise more than the frame
        // holds. With no payload and 20 bytes cut, 42 bytes shrink to 22: the Ethernet header and
        // 8 bytes of the IPv4 one.
        f.resize(f.size() - cut);
        return f;
    };
    const struct
    {
        const char* what;
        std::vector<uint8_t> frame;
        bool valid;
    } frames[] = {
        {"plain", frame(false, 17, 100, 0), true},
        {"tagged", frame(true, 17, 1316, 0), true},
        {"TCP", frame(false, 6, 100, 0), false},
        {"cut short", frame(false, 17, 100, 1), false},
        {"no IP header", frame(false, 17, 0, 20), false},
    };
    for (const auto& c : frames) {
        SCOPED_TRACE(c.what);
        SimUdpDatagram d;
        ASSERT_EQ(SimParseUdpFrame(c.frame.data(), c.frame.size(), &d), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(d.m_src, (std::array<uint8_t, 4>{10, 0, 0, 1}));
        EXPECT_EQ(d.m_dst, (std::array<uint8_t, 4>{127, 0, 0, 1}));
        EXPECT_EQ(d.m_srcPort, 5000);
        EXPECT_EQ(d.m_dstPort, 6000);
        EXPECT_EQ(d.m_ttl, 9);
        EXPECT_EQ(d.m_payload, std::vector<uint8_t>(c.frame.end() - std::ptrdiff_t(d.m_payload.size()), c.frame.end()));
    }

    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
    auto rtp = [&](std::vector<uint8_t> header) {
        header.insert(header.end(), ts.begin(), ts.end());
        return header;
    };
    // Packets of 204 bytes are recognised by sync bytes 204 apart, and they come out whole, with
    // their 16 extra bytes.
    std::vector<uint8_t> p204(2 * 204, 0);
    p204[0] = p204[204] = 0x47;
    std::vector<uint8_t> broken = ts;
    // Byte 188 is the first of the second packet, where the sync byte 0x47 belongs. One wrong sync
    // byte must make the whole datagram yield nothing.
    broken[188] = 0x48;
    // The first byte of an RTP header tells how much to skip. 0x80 is version 2 with nothing
    // extra, so 12 bytes. 0x91 adds one source and an extension: 12 + 4 + 4 for the extension's
    // header + 4 for its single word = 24 bytes.
    const struct
    {
        const char* what;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> want;
        bool rtp;
    } datagrams[] = {
        {"UDP", ts, ts, false},
        {"UDP, 204-byte packets", p204, p204, false},
        {"RTP", rtp({0x80, 0x21, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), ts, true},
        {"RTP with a source and an extension",
         rtp({0x91, 0x21, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0xBE, 0xDE, 0, 1, 5, 6, 7, 8}), ts, true},
        {"a packet out of step", broken, {}, false},
        {"part of a packet", std::vector<uint8_t>(ts.begin(), ts.end() - 1), {}, false},
    };
    for (const auto& c : datagrams) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of the expected value, so the check below fails if the call
        // leaves it alone. It is checked just where packets came out.
        bool isRtp = !c.rtp;
        EXPECT_EQ(SimTsOfDatagram(c.payload, &isRtp), c.want);
        if (!c.want.empty()) {
            EXPECT_EQ(isRtp, c.rtp);
        }
    }
}

namespace {

// The ports' adapters as veth devices of a namespace of the test, with the addresses the
// description gives, and a neighbour entry for 127.0.0.1 where the ports send.
class SimIpPortsNetNsTest : public Kvapi::Test::NetNsTest
{
protected:
    void SetUp() override
    {
        // A skip inside the base SetUp or MakeVethPair returns from that function alone, so this
        // one must look at IsSkipped() itself and stop.
        NetNsTest::SetUp();
        if (IsSkipped())
            return;
        const struct
        {
            const char* name;
            const char* peer;
            const char* mac;
            const char* peerMac;
            const char* address;
        } adapters[] = {
            {"kvip0", "kvpeer0", "02:a7:b1:15:00:01", "02:26:00:00:01:01", "127.21.0.2/8"},
            {"kvip1", "kvpeer1", "02:a7:b1:14:00:00", "02:26:00:00:01:02", "127.20.0.11/8"},
        };
        for (const auto& a : adapters) {
            MakeVethPair(a.name, a.peer, a.mac, a.peerMac);
            if (IsSkipped())
                return;
            ASSERT_TRUE(Ip(std::string("addr add ") + a.address + " dev " + a.name));
            ASSERT_TRUE(Ip(std::string("neigh add 127.0.0.1 lladdr 02:00:7f:00:00:01 dev ") + a.name + " nud permanent"));
        }
        std::string error;
        ASSERT_TRUE(BuildSimHost(m_host, std::string(kCards) + "port kva0:2 kind=ip\nport pcie0:1 kind=ip address=127.20.0.11\n",
                                 &error))
            << error;
    }

    // A member, so that the simulated cards stay in place for the whole test body.
    SimHost m_host;
};

} // namespace

// Each family's output sends RTP to a socket of the test, which sees datagrams from the
// port's address; datagrams the test sends to the port's address come out of its input
// as the stream sent, after one the input took while it did not receive.
TEST_F(SimIpPortsNetNsTest, OutputsSendAndInputsReceiveOverUdp)
{
    const struct
    {
        int64_t serial;
        int port;
        const char* address;
    } ports[] = {{2160000001, 2, "127.21.0.2"}, {5086200001, 1, "127.20.0.11"}};
    // 140 packets, which fill 20 datagrams of seven. Each packet carries its index, so loss or a
    // changed order shows in the comparison.
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7 * 20);
    for (const auto& p : ports) {
        SCOPED_TRACE(p.serial);
        KvDevice device;
        ASSERT_EQ(device.AttachToSerial(p.serial), KVAPI_OK);

        Udp reader("127.0.0.1");
        KvOutpChannel out;
        ASSERT_EQ(out.Attach(&device, p.port), KVAPI_OK);
        const IpPars tx = Pars("127.0.0.1", reader.Port(), KVAPI_IP_PROTO_RTP);
        ASSERT_EQ(out.SetIpPars(&tx), KVAPI_OK);
        ASSERT_EQ(out.SetTsRateBps(20000000), KVAPI_OK);
        // The whole stream is written while the output is held, so the data of all 20 datagrams is
        // at hand when sending starts.
        ASSERT_EQ(out.SetTxControl(KVAPI_TXCTRL_HOLD), KVAPI_OK);
        ASSERT_EQ(out.Write(ts.data(), int(ts.size())), KVAPI_OK);
        ASSERT_EQ(out.SetTxControl(KVAPI_TXCTRL_SEND), KVAPI_OK);
        std::vector<uint8_t> sent;
        int previous = 0;
        for (int i = 0; i < 20; ++i) {
            sockaddr_in from{};
            const std::vector<uint8_t> d = reader.Receive(&from);
            ASSERT_EQ(d.size(), 12u + 7 * 188) << "datagram " << i;
            EXPECT_EQ(d[0], 0x80);
            // The sequence number is in bytes 2 and 3, high byte first. The first may have any
            // value; each later one must be one more, with 65535 followed by 0.
            const int sequence = d[2] << 8 | d[3];
            if (i > 0) {
                EXPECT_EQ(sequence, (previous + 1) & 0xFFFF);
            }
            previous = sequence;
            char text[INET_ADDRSTRLEN];
            EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), p.address);
            sent.insert(sent.end(), d.begin() + 12, d.end());
        }
        EXPECT_EQ(sent, ts);
        EXPECT_EQ(out.SetTxControl(KVAPI_TXCTRL_IDLE), KVAPI_OK);

        KvInpChannel in;
        ASSERT_EQ(in.Attach(&device, p.port, true), KVAPI_OK);
        const uint16_t udpPort = uint16_t(24000 + p.port);
        // The test sends bare transport packets without an RTP header, so with AUTO the input has
        // to recognise the plain UDP form by itself.
        const IpPars rx = Pars(p.address, udpPort, KVAPI_IP_PROTO_AUTO);
        ASSERT_EQ(in.SetIpPars(&rx), KVAPI_OK);
        ASSERT_EQ(in.SetRxMode(KVAPI_RXMODE_STMP2), KVAPI_OK);
        Udp sender("127.0.0.1");
        // Before reception starts, what arrives is lost (give the card a moment to listen).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // If this datagram were kept, got would begin with its packets and the comparison with ts
        // would fail.
        const std::vector<uint8_t> early = kvtest::IndexedPackets(1000, 7);
        sender.SendTo(early.data(), early.size(), p.address, udpPort);
        // Gives the early datagram time to arrive while reception is still off; one that came
        // after the switch would count as received.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(in.SetRxControl(KVAPI_RXCTRL_RCV), KVAPI_OK);
        for (size_t at = 0; at < ts.size(); at += 7 * 188)
            sender.SendTo(ts.data() + at, 7 * 188, p.address, udpPort);
        std::vector<uint8_t> got(ts.size());
        ASSERT_EQ(in.Read(got.data(), int(got.size()), 5000), KVAPI_OK);
        EXPECT_EQ(got, ts);
    }
}
