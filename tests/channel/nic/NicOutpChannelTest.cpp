// The NIC output channel as the test's own socket receives it: checks, the ring, RTP
// sequence and time stamps, pacing, the underflow and sync flags, and a multicast group
// with its time-to-live in a namespace of its own.
#include <gtest/gtest.h>

#include <chrono>

#include "Channel/Nic/NicOutpChannel.h"
#include "NicChannelSupport.h"
#include "support/TsPackets.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Each test gets the loopback adapter's device, a channel for port 0 already attached to it, and a
// UDP peer whose port serves as the destination. TearDown runs before the members are destroyed,
// so the channel is still attached when the test gives back its own device reference.
class NicOutpChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Device = LoopbackNicDevice();
        ASSERT_EQ(m_Channel.Attach(m_Device), KVAPI_OK);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a failed assertion in SetUp, so the pointer may
        // still be null here.
        if (m_Device != nullptr)
            m_Device->Release();
    }
    // Returns the current status word and fills the latched word from the same call, so a test can
    // poll the one and then check the other as read with it.
    int Flags(int* latched)
    {
        int status = 0;
        EXPECT_EQ(m_Channel.GetFlags(&status, latched), KVAPI_OK);
        return status;
    }

    Device* m_Device = nullptr;
    NicOutpChannel m_Channel{0};
    UdpPeer m_Peer;
};

TEST_F(NicOutpChannelTest, RefusesWhatItCannotDo)
{
    // Without a device, control and load are refused, while the transmit mode is answered from the
    // object itself with its initial 17.
    NicOutpChannel fresh(0);
    int value = 0, second = 0;
    EXPECT_EQ(fresh.SetTxControl(2), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(fresh.GetFifoLoad(&value), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(fresh.GetTxMode(&value, &second), KVAPI_OK);
    EXPECT_EQ(value, 17);
    EXPECT_EQ(m_Channel.Attach(m_Device), KVAPI_E_ATTACHED);

    // Each row spoils one parameter word of an otherwise usable set, so the result can only come
    // from that word.
    const struct
    {
        const char* name;
        int word;
        int value;
        KVAPI_RESULT result;
    } pars[] = {
        {"no packets", KVAPI_IPPAR_NUMTPPERIP, 0, KVAPI_E_INVALID_ARG},  {"eight packets", KVAPI_IPPAR_NUMTPPERIP, 8, KVAPI_E_INVALID_ARG},
        {"FEC", KVAPI_IPPAR_FECMODE, 2, KVAPI_E_INVALID_ARG},         {"redundant pair", KVAPI_IPPAR_MODE, 1, KVAPI_E_INVALID_MODE},
        {"unknown flag", KVAPI_IPPAR_FLAGS, 0x10, KVAPI_E_INVALID_FLAGS},
    };
    for (const auto& c : pars) {
        SCOPED_TRACE(c.name);
        IpPars bad = Pars("127.0.0.1", m_Peer.Port());
        bad.m_Pars[c.word] = c.value;
        EXPECT_EQ(m_Channel.SetIpPars(&bad), c.result);
    }
    // The port still reads 0 after five refused calls: a refused set leaves nothing behind, not
    // even its valid fields.
    IpPars p;
    EXPECT_EQ(m_Channel.GetIpPars(&p), KVAPI_OK);
    EXPECT_EQ(p.m_Port, 0);
    // The highest accepted rate is 1,000,000,000 bit/s, and one more is refused.
    EXPECT_EQ(m_Channel.SetTsRateBps(1000000001), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(m_Channel.SetTsRateBps(1000000000), KVAPI_OK);
    EXPECT_EQ(m_Channel.SetFifoSize(0), KVAPI_E_INVALID_SIZE);
    // 8388609 is 8 MiB (8 * 1024 * 1024 = 8388608) plus one byte.
    EXPECT_EQ(m_Channel.SetFifoSize(8388609), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_Channel.SetTxMode(18, 0), KVAPI_E_NOT_SUPPORTED);
    // The packet starts with a proper sync byte, so the refusal below is due to the idle state and
    // not to the data.
    const uint8_t packet[188] = {0x47};
    EXPECT_EQ(m_Channel.Write(packet, 188), KVAPI_E_IDLE);

    ASSERT_EQ(m_Channel.SetFifoSize(4096), KVAPI_OK);
    // In hold the ring accepts data but sends none, which keeps the load figures below exact. It
    // also ends the idle state that a new size or mode needs.
    ASSERT_EQ(m_Channel.SetTxControl(2), KVAPI_OK);
    EXPECT_EQ(m_Channel.SetFifoSize(8192), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(m_Channel.SetTxMode(17, 0), KVAPI_E_NOT_IDLE);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(21);
    // The ring keeps four bytes free: 4092 bytes fit, 4093 fail at once.
    ASSERT_EQ(m_Channel.Write(ts.data(), 4092 - 188), KVAPI_OK);
    // 3904 bytes are in the ring, and 189 more would make 4093. The write must be refused whole:
    // had it stored a part, the next 188 bytes would no longer fit up to 4092.
    EXPECT_EQ(m_Channel.Write(ts.data(), 189), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_Channel.Write(ts.data(), 188), KVAPI_OK);
    EXPECT_EQ(m_Channel.GetFifoLoad(&value), KVAPI_OK);
    EXPECT_EQ(value, 4092);
    ASSERT_EQ(m_Channel.Reset(0), KVAPI_OK);
    EXPECT_EQ(m_Channel.GetFifoLoad(&value), KVAPI_OK);
    EXPECT_EQ(value, 0);
}

// Only idle, hold and send are controls: anything else leaves a sending channel sending,
// so idle (and with it a new ring) is reached only after the worker has stopped.
TEST_F(NicOutpChannelTest, RefusesUnknownControlsSoTheWorkerStopsBeforeTheRingChanges)
{
    const IpPars p = Pars("127.0.0.1", m_Peer.Port());
    ASSERT_EQ(m_Channel.SetIpPars(&p), KVAPI_OK);
    // From here the channel is sending with an empty ring, so a worker is running while the bad
    // controls are tried.
    ASSERT_EQ(m_Channel.SetTsRateBps(1000000), KVAPI_OK);
    ASSERT_EQ(m_Channel.SetTxControl(3), KVAPI_OK);
    int control = 0;
    // The values lie just below and just above the valid 1 to 3, farther above, and below zero.
    for (const int bad : {0, 4, 7, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(m_Channel.SetTxControl(bad), KVAPI_E_INVALID_ARG);
        EXPECT_EQ(m_Channel.GetTxControl(&control), KVAPI_OK);
        EXPECT_EQ(control, 3);
        // The refused ring size shows that the channel really is not idle, beyond what the control
        // value read back says.
        EXPECT_EQ(m_Channel.SetFifoSize(8192), KVAPI_E_NOT_IDLE);
    }
    ASSERT_EQ(m_Channel.SetTxControl(1), KVAPI_OK);
    ASSERT_EQ(m_Channel.SetFifoSize(8192), KVAPI_OK);
    // Hold after the change proves the new ring usable: 7 packets go in and exactly 1316 bytes are
    // counted, as nothing is sent meanwhile.
    ASSERT_EQ(m_Channel.SetTxControl(2), KVAPI_OK);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
    EXPECT_EQ(m_Channel.Write(ts.data(), int(ts.size())), KVAPI_OK);
    int load = 0;
    EXPECT_EQ(m_Channel.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, int(ts.size()));
    EXPECT_EQ(m_Channel.SetTxControl(1), KVAPI_OK);
}

TEST_F(NicOutpChannelTest, SendsPacedDatagramsWithRtpSequenceAndTimeStamps)
{
    // The last two rates give a datagram every millisecond: 188 * 8 = 1504 bits at 1504000 bit/s
    // and 564 * 8 = 4512 bits at 4512000. The first gives 10528 bits at 10 Mbit/s, or 1.0528 ms.
    const struct
    {
        const char* name;
        int protocol;
        int perIp;
        int rate;
        int datagrams;
    } cases[] = {
        {"RTP, 7 packets", 1, 7, 10000000, 60},
        {"UDP, 1 packet", 0, 1, 1504000, 40},
        {"RTP, 3 packets", 1, 3, 4512000, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IpPars p = Pars("127.0.0.1", m_Peer.Port(), c.protocol, c.perIp);
        // The previous round leaves the channel sending. The reset comes before the new
        // parameters, and the sequence numbers and time stamps checked below must start at 0 again
        // in each round.
        ASSERT_EQ(m_Channel.Reset(0), KVAPI_OK);
        ASSERT_EQ(m_Channel.SetIpPars(&p), KVAPI_OK);
        ASSERT_EQ(m_Channel.SetTsRateBps(c.rate), KVAPI_OK);
        // The whole stream is written in hold, so that the ring cannot run dry and disturb the
        // pacing once sending begins.
        ASSERT_EQ(m_Channel.SetTxControl(2), KVAPI_OK);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(uint32_t(c.perIp * c.datagrams));
        ASSERT_EQ(m_Channel.Write(ts.data(), int(ts.size())), KVAPI_OK);
        // Taken before sending is switched on, so the measured times can only be too long and the
        // lower bound on them stays valid.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(m_Channel.SetTxControl(3), KVAPI_OK);

        const int header = c.protocol == 1 ? 12 : 0;
        const int payload = 188 * c.perIp;
        const double interval = payload * 8.0 / c.rate;
        // The step is cut to whole ticks and then multiplied. For 7 packets at 10 Mbit/s it is
        // 94.752, cut to 94, so datagram 59 carries 59 * 94 = 5546 and not 5590.
        const uint32_t step = uint32_t(90000.0 * payload * 8 / c.rate);
        for (int i = 0; i < c.datagrams; i++) {
            SCOPED_TRACE(i);
            const std::vector<uint8_t> d = m_Peer.Receive();
            // Never before its time: datagram i leaves (i + 1) intervals after the thread's
            // start at the earliest, less the millisecond the clock's ticks may round away.
            // (Seen here it is only ever later.)
            const double seen =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // With a 1 ms interval the bound for datagram 0 is negative and holds by itself;
            // datagram 1 is the first one tested, at 0.8 ms.
            EXPECT_GE(seen, (i + 1) * interval - 0.0012);
            ASSERT_EQ(int(d.size()), header + payload);
            if (c.protocol == 1) {
                // 0x80 is RTP version 2 without padding, extension or contributing sources. The
                // 0x21 after it is payload type 33, MPEG transport stream, with the marker bit
                // clear.
                EXPECT_EQ(d[0], 0x80);
                EXPECT_EQ(d[1], 0x21);
                EXPECT_EQ(d[2] << 8 | d[3], i);
                EXPECT_EQ(uint32_t(d[4] << 24 | d[5] << 16 | d[6] << 8 | d[7]), step * uint32_t(i));
                // The OR is 0 only if all four bytes of the source identifier are 0.
                EXPECT_EQ(d[8] | d[9] | d[10] | d[11], 0);
            }
            EXPECT_TRUE(std::equal(d.begin() + header, d.end(), ts.begin() + payload * i));
        }
        // Once the ring is empty nothing more may leave: neither a repeat nor a filler datagram.
        // This also keeps strays out of the next round.
        EXPECT_TRUE(m_Peer.Receive(50).empty());
    }
}

TEST_F(NicOutpChannelTest, FlagsUnderflowAndSyncErrors)
{
    const IpPars p = Pars("127.0.0.1", m_Peer.Port(), 1, 1);
    ASSERT_EQ(m_Channel.SetIpPars(&p), KVAPI_OK);
    ASSERT_EQ(m_Channel.SetTsRateBps(1504000), KVAPI_OK);
    ASSERT_EQ(m_Channel.SetTxControl(3), KVAPI_OK);
    int latched = 0;
    // Sending from an empty ring raises flag 2, but on the worker's own time, hence the polling.
    // The last poll also leaves the matching latched word behind.
    ASSERT_TRUE(WaitFor([&] { return Flags(&latched) == 2; }));
    EXPECT_EQ(latched, 2);

    // A packet without its sync byte is dropped and flagged; the next one goes out as the
    // first of the stream.
    std::vector<uint8_t> ts = kvtest::IndexedPackets(2);
    // Only the first packet loses its 0x47; the second, at offset 188, stays intact and is the
    // payload expected below.
    ts[0] = 0x46;
    ASSERT_EQ(m_Channel.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const std::vector<uint8_t> d = m_Peer.Receive();
    ASSERT_EQ(d.size(), 200u);
    // The dropped packet has used up no sequence number.
    EXPECT_EQ(d[2] << 8 | d[3], 0);
    EXPECT_TRUE(std::equal(d.begin() + 12, d.end(), ts.begin() + 188));
    EXPECT_TRUE(m_Peer.Receive(50).empty());
    // The sync error (4) shows in the status word no longer than its cause lasts, while the
    // latched word keeps it beside the earlier underflow: 2 | 4.
    EXPECT_EQ(Flags(&latched) & 4, 0);
    EXPECT_EQ(latched, 2 | 4);
    // Clearing takes a mask: only bit 4 goes, and the latched underflow remains.
    EXPECT_EQ(m_Channel.ClearFlags(4), KVAPI_OK);
    Flags(&latched);
    EXPECT_EQ(latched, 2);

    // Data again: the status word clears, the latched word keeps the underflow.
    const std::vector<uint8_t> more = kvtest::IndexedPackets(5000);
    // At one packet per millisecond, 5000 packets last about five seconds, so the ring cannot run
    // empty again before the flags are read.
    ASSERT_EQ(m_Channel.Write(more.data(), int(more.size())), KVAPI_OK);
    // A datagram received proves that the worker has taken up the new data; reading the flags
    // earlier could still show the old underflow.
    ASSERT_FALSE(m_Peer.Receive().empty());
    EXPECT_EQ(Flags(&latched) & 2, 0);
    EXPECT_EQ(latched & 2, 2);
    ASSERT_EQ(m_Channel.SetTxControl(1), KVAPI_OK);
}

using NicOutpChannelNetNsTest = NicChannelNetNsTest;

// A group through the adapter with the time-to-live (IPv4) or hop limit (IPv6) asked for;
// the host's own copy of what leaves through nica comes in at nica.
TEST_F(NicOutpChannelNetNsTest, SendsToAGroupWithItsTimeToLive)
{
    const unsigned nica = unsigned(Index("nica"));
    const struct
    {
        const char* group;
        bool ipv6;
        int ttl;
    } cases[] = {{"239.1.2.5", false, 9}, {"ff02::1:5", true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        NicOutpChannel channel(0);
        ASSERT_EQ(channel.Attach(m_Device), KVAPI_OK);
        const int family = c.ipv6 ? AF_INET6 : AF_INET;
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // A failed ASSERT returns from the test body at once, so the socket is closed by a
        // destructor on every way out of the round.
        struct Closer
        {
            int m_Fd;
            ~Closer() { close(m_Fd); }
        } closer{fd};
        const int on = 1;
        // The channel's transmit socket binds the same port on the adapter's address.
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        // Address and port are placeholders here. Both are filled in below, once the group is
        // parsed and the receiving port is known.
        IpPars p = Pars("0.0.0.0", 0, 1, 7);
        sockaddr_storage local{};
        socklen_t length = c.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        // The rest of the address stays zero, which binds to any address and lets the system
        // choose a free port; getsockname then reads that port back.
        local.ss_family = sa_family_t(family);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
        if (c.ipv6) {
            ipv6_mreq join{};
            inet_pton(AF_INET6, c.group, &join.ipv6mr_multiaddr);
            join.ipv6mr_interface = nica;
            ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join), 0);
            // Asks for the hop limit as a control message with each datagram. Without this option,
            // or IP_RECVTTL for IPv4, the loop below would find nothing and ttl would stay -1.
            ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);
            std::memcpy(p.m_Ip, &join.ipv6mr_multiaddr, 16);
            p.m_Port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
            p.Flags() = IpParsFixed::FlagIpv6;
        } else {
            ip_mreqn join{};
            inet_pton(AF_INET, c.group, &join.imr_multiaddr);
            // No interface index is set in the IPv4 request, so the adapter's own address selects
            // the interface for the join.
            inet_pton(AF_INET, "10.26.0.1", &join.imr_address);
            ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
            ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
            std::memcpy(p.m_Ip, &join.imr_multiaddr, 4);
            p.m_Port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        }
        // 9 and 7 differ from the system's default of 1 for multicast, so a value that was never
        // applied cannot pass.
        p.m_Pars[KVAPI_IPPAR_TIMETOLIVE] = c.ttl;
        ASSERT_EQ(channel.SetIpPars(&p), KVAPI_OK);
        ASSERT_EQ(channel.SetTsRateBps(2000000), KVAPI_OK);
        ASSERT_EQ(channel.SetTxControl(2), KVAPI_OK);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
        ASSERT_EQ(channel.Write(ts.data(), int(ts.size())), KVAPI_OK);
        ASSERT_EQ(channel.SetTxControl(3), KVAPI_OK);

        pollfd wait{fd, POLLIN, 0};
        // The wait is bounded to two seconds, so a datagram that never comes fails the test
        // instead of blocking recvmsg.
        ASSERT_EQ(poll(&wait, 1, 2000), 1);
        uint8_t data[2048];
        alignas(cmsghdr) uint8_t control[64];
        iovec io{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, 0);
        ASSERT_EQ(n, 12 + 1316);
        EXPECT_EQ(data[0], 0x80);
        EXPECT_EQ(data[1], 0x21);
        EXPECT_TRUE(std::equal(ts.begin(), ts.end(), data + 12));
        int ttl = -1;
        // The level is compared together with the type, because type numbers have a meaning only
        // within their protocol level.
        for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m != nullptr; m = CMSG_NXTHDR(&msg, m))
            if ((m->cmsg_level == IPPROTO_IP && m->cmsg_type == IP_TTL)
                || (m->cmsg_level == IPPROTO_IPV6 && m->cmsg_type == IPV6_HOPLIMIT))
                std::memcpy(&ttl, CMSG_DATA(m), sizeof ttl);
        EXPECT_EQ(ttl, c.ttl);
        ASSERT_EQ(channel.SetTxControl(1), KVAPI_OK);
    }
}

} // namespace
