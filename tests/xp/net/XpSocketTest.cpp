/*
 * Exercises the socket wrapper against real kernel sockets on loopback, then feeds hand-built byte
 * blocks to its two static parsers. MakeSocket and BindLoopback prepare most of the live cases: a
 * receiver binds to port 0, reads back the port it was given, and a second socket sends or
 * connects to it. Length arguments are both input and output, so a test must restore the buffer
 * size before it receives again. The parser tests need no network, since Control and the frame
 * lambda build their input in memory.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Net/XpSocketLinux.h"

using namespace Kvapi;

namespace {

// The caller owns the socket. A failed creation is recorded but the object is still returned, so
// later calls on it would fail as well.
std::unique_ptr<IXpSocket> MakeSocket(int type)
{
    std::unique_ptr<IXpSocket> s(Xp::Instance().CreateSocket());
    EXPECT_EQ(s->CreateInet(type, 0), KVAPI_OK);
    return s;
}

// Port 0, the default, lets the kernel choose a free port when the address is bound. Port and
// address are stored in network byte order.
sockaddr_in Loopback(uint16_t port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to a free loopback port and returns the address it got.
sockaddr_in BindLoopback(IXpSocket& s)
{
    sockaddr_in a = Loopback();
    EXPECT_EQ(s.Bind(&a, sizeof a), KVAPI_OK);
    uint32_t len = sizeof a;
    // Overwrites a, whose port is still 0, with the port the kernel assigned; peers need that one
    // to reach the socket.
    EXPECT_EQ(s.GetSockName(&a, &len), KVAPI_OK);
    return a;
}

} // namespace

TEST(XpSocketTest, LifecycleAndNotCreated)
{
    XpSocketLinux s;
    char buf[4];
    uint32_t len = sizeof buf;
    int value = 0;
    uint32_t valueLen = sizeof value;
    EXPECT_EQ(s.Receive(buf, &len, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(s.Send(buf, 1, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(s.GetOption(SOL_SOCKET, SO_TYPE, &value, &valueLen), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(s.Listen(1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(s.SetBlocking(false), KVAPI_E_NOT_INITIALIZED);

    ASSERT_EQ(s.CreateInet(SOCK_DGRAM, 0), KVAPI_OK);
    // A second creation is refused while a descriptor is open. Close sets the descriptor to -1,
    // after which the same object accepts a different family and type.
    EXPECT_EQ(s.CreateInet(SOCK_DGRAM, 0), KVAPI_E_IN_USE);
    s.Close();
    EXPECT_EQ(s.Descriptor(), -1);
    ASSERT_EQ(s.Create(AF_INET6, SOCK_STREAM, 0), KVAPI_OK);
    ASSERT_EQ(s.GetOption(SOL_SOCKET, SO_TYPE, &value, &valueLen), KVAPI_OK);
    EXPECT_EQ(value, SOCK_STREAM);

    XpSocketLinux bad;
    EXPECT_EQ(bad.Create(12345, SOCK_DGRAM, 0), KVAPI_E_NOT_SUPPORTED);
    // Expecting the same code again shows that the failed creation before it did not leave the
    // object marked as in use.
    EXPECT_EQ(bad.Create(AF_INET, SOCK_DGRAM, 99), KVAPI_E_NOT_SUPPORTED);
}

TEST(XpSocketTest, TimeoutOptionsInMilliseconds)
{
    auto s = MakeSocket(SOCK_DGRAM);
    const int32_t ms = 1500;
    // The wrapper takes these options as 32-bit milliseconds, while the kernel wants a timeval.
    // Reading the descriptor directly checks the conversion itself: 1500 ms becomes 1 s and 500000
    // µs. GetOption must then turn it back into 1500 and report a four-byte length.
    ASSERT_EQ(s->SetOption(SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), KVAPI_OK);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(static_cast<XpSocketLinux*>(s.get())->Descriptor(), SOL_SOCKET, SO_RCVTIMEO,
                         &tv, &len),
              0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    int32_t back = 0;
    uint32_t backLen = sizeof back;
    ASSERT_EQ(s->GetOption(SOL_SOCKET, SO_RCVTIMEO, &back, &backLen), KVAPI_OK);
    EXPECT_EQ(back, 1500);
    EXPECT_EQ(backLen, sizeof back);
    EXPECT_EQ(s->SetOption(SOL_SOCKET, 9999, &ms, sizeof ms), KVAPI_E_NOT_SUPPORTED);
}

TEST(XpSocketTest, DatagramsWithTimeoutsOnLoopback)
{
    auto rx = MakeSocket(SOCK_DGRAM);
    auto tx = MakeSocket(SOCK_DGRAM);
    const sockaddr_in to = BindLoopback(*rx);

    char buf[64];
    uint32_t len = sizeof buf;
    const uint32_t t0 = XpGetTickCount();
    // A timed receive that runs out returns KVAPI_OK with length 0, so callers must look at the
    // length and not at the result alone. The check for 45 ms rather than 50 leaves room for
    // coarse clock ticks.
    ASSERT_EQ(rx->ReceiveTimeout(buf, &len, 0, 50), KVAPI_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_GE(XpGetTickCount() - t0, 45u);

    ASSERT_EQ(rx->SetBlocking(false), KVAPI_OK);
    // The timed-out call set len to 0; without this the next receive would offer an empty buffer.
    len = sizeof buf;
    // Without data, a non-blocking receive reports an error code, unlike the timed receive above
    // that returned OK.
    EXPECT_EQ(rx->Receive(buf, &len, 0), KVAPI_E_INSUF_LOAD);

    ASSERT_EQ(tx->SendToTimeout("hello", 5, 0, &to, sizeof to, 100), KVAPI_OK);
    sockaddr_in from{};
    uint32_t fromLen = sizeof from;
    len = sizeof buf;
    // The socket is still non-blocking here, yet the timed variant must wait for the datagram.
    ASSERT_EQ(rx->ReceiveFromTimeout(buf, &len, 0, &from, &fromLen, 1000), KVAPI_OK);
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(fromLen, sizeof from);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(rx->ReceiveTimeout(buf, &len, 0, -1), KVAPI_E_INVALID_ARG);

    auto other = MakeSocket(SOCK_DGRAM);
    // Linux lets two UDP sockets share a port when both have SO_REUSEADDR set. Clearing it on this
    // one makes the bind conflict certain.
    const int reuse = 0;
    ASSERT_EQ(other->SetOption(SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), KVAPI_OK);
    EXPECT_EQ(other->Bind(&to, sizeof to), KVAPI_E_IN_USE);
}

TEST(XpSocketTest, StreamAcceptConnectAndSendTimeout)
{
    auto server = MakeSocket(SOCK_STREAM);
    const sockaddr_in at = BindLoopback(*server);
    ASSERT_EQ(server->Listen(4), KVAPI_OK);
    auto client = MakeSocket(SOCK_STREAM);
    // Succeeds before Accept is called because the kernel completes the handshake for a listening
    // socket and queues the connection, so one thread can play both sides.
    ASSERT_EQ(client->Connect(&at, sizeof at), KVAPI_OK);
    IXpSocket* raw = nullptr;
    ASSERT_EQ(server->Accept(&raw), KVAPI_OK);
    // Accept hands over a raw pointer that the caller must delete, so it is wrapped at once.
    std::unique_ptr<IXpSocket> peer(raw);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->CreateInet(SOCK_STREAM, 0), KVAPI_E_IN_USE);  // already created

    ASSERT_EQ(client->SendTimeout("abc", 3, 0, 100), KVAPI_OK);
    char buf[8];
    uint32_t len = sizeof buf;
    ASSERT_EQ(peer->ReceiveTimeout(buf, &len, 0, 1000), KVAPI_OK);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);

    // A peer that stops reading fills the buffers; then a timed send gives up.
    const int small = 4096;
    // A small send buffer makes the connection fill up after fewer rounds.
    ASSERT_EQ(client->SetOption(SOL_SOCKET, SO_SNDBUF, &small, sizeof small), KVAPI_OK);
    ASSERT_EQ(client->SetBlocking(false), KVAPI_OK);
    std::vector<char> block(65536, 'x');
    KVAPI_RESULT r = KVAPI_OK;
    // Stops at the first result other than OK. The limit of 1000 blocks of 65536 bytes, about 62
    // MiB, keeps the test finite should the buffers never fill.
    for (int i = 0; i < 1000 && r == KVAPI_OK; i++)
        r = client->SendTimeout(block.data(), static_cast<uint32_t>(block.size()), 0, 20);
    EXPECT_EQ(r, KVAPI_E_TIMEOUT);

    // A peer that went away is an error, not a signal that ends the process.
    peer.reset();
    // Gives the close time to reach the client. An early send may still succeed, which is why the
    // loop below tries up to three times.
    XpSleep(20);
    r = KVAPI_OK;
    for (int i = 0; i < 3 && r == KVAPI_OK; i++)
        r = client->Send("z", 1, 0);
    EXPECT_GE(r, 4096u);
}

// An fd_set for select holds descriptors below 1024, so a wait built on it cannot handle a higher
// one. The test puts a socket at 1090 and runs timed receives on it, one that expires and one that
// gets data.
TEST(XpSocketTest, WaitsWorkOnDescriptorsAbove1024)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1100) {
        if (limit.rlim_max < 1100)
            GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below 1100";
        // Raising the soft limit up to the hard limit needs no privilege. The new value stays in
        // force for the rest of the process.
        limit.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const int plain = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(plain, 0);
    // Both numbers now refer to the same socket, so closing the original leaves 1090 open.
    const int high = dup2(plain, 1090);
    close(plain);
    ASSERT_EQ(high, 1090);
    XpSocketLinux rx(high);
    // Creation on an object constructed with a descriptor must keep that descriptor and not open
    // another; the next check proves it.
    ASSERT_EQ(rx.Create(AF_INET, SOCK_DGRAM, 0), KVAPI_OK);
    EXPECT_EQ(rx.Descriptor(), 1090);
    const sockaddr_in to = BindLoopback(rx);

    char buf[16];
    uint32_t len = sizeof buf;
    ASSERT_EQ(rx.ReceiveTimeout(buf, &len, 0, 10), KVAPI_OK);
    EXPECT_EQ(len, 0u);
    auto tx = MakeSocket(SOCK_DGRAM);
    ASSERT_EQ(tx->SendTo("x", 1, 0, &to, sizeof to), KVAPI_OK);
    len = sizeof buf;
    ASSERT_EQ(rx.ReceiveTimeout(buf, &len, 0, 1000), KVAPI_OK);
    EXPECT_EQ(len, 1u);
}

namespace {

// A control block as recvmsg fills it: an optional leading message, then the time
// stamps with the given payload size.
std::vector<uint8_t> Control(bool leading, int type, size_t payload, const timespec* stamps)
{
    std::vector<uint8_t> buf(512, 0);
    // The msghdr serves just to let CMSG_FIRSTHDR locate the first header; the caller gets the
    // bytes alone.
    msghdr msg{};
    msg.msg_control = buf.data();
    msg.msg_controllen = buf.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    size_t used = 0;
    if (leading) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // CMSG_LEN excludes the trailing padding and CMSG_SPACE includes it. On 64-bit Linux an
        // int gives 20 and 24, so the next header starts at the aligned offset 24.
        used += CMSG_SPACE(sizeof(int));
        c = reinterpret_cast<cmsghdr*>(buf.data() + used);
    }
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(payload);
    // The cap stops the copy from reading past the three stamps the caller supplies.
    std::memcpy(CMSG_DATA(c), stamps, std::min(payload, 3 * sizeof(timespec)));
    used += CMSG_SPACE(payload);
    buf.resize(used);
    return buf;
}

} // namespace

TEST(XpSocketTest, TransmitTimestampFromControlMessages)
{
    // The third entry is the expected one; the kernel puts the raw hardware time there. The small
    // values in the first two would expose a parser that picks the wrong slot.
    const timespec stamps[3] = {{1, 2}, {3, 4}, {1700000000, 123456789}};
    struct
    {
        bool leading;
        int type;
        size_t payload;
        // A time stamp message too short for three entries gives KVAPI_E_INSUF_LOAD, while a block
        // without the wanted type gives KVAPI_E_TIMEOUT, as if no stamp had arrived.
        KVAPI_RESULT result;
    } cases[] = {
        {false, SCM_TIMESTAMPING, sizeof stamps, KVAPI_OK},
        {true, SCM_TIMESTAMPING, sizeof stamps, KVAPI_OK},
        {false, SCM_TIMESTAMPING, 2 * sizeof(timespec), KVAPI_E_INSUF_LOAD},
        {false, SCM_TIMESTAMP, sizeof stamps, KVAPI_E_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.leading << " " << c.type << " " << c.payload);
        const auto control = Control(c.leading, c.type, c.payload, stamps);
        int64_t sec = -1, nsec = -1;
        ASSERT_EQ(XpSocketLinux::ParseTxTimestamp(control.data(), control.size(), &sec, &nsec),
                  c.result);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(sec, 1700000000);
            EXPECT_EQ(nsec, 123456789);
        }
    }
    int64_t sec, nsec;
    EXPECT_EQ(XpSocketLinux::ParseTxTimestamp(nullptr, 0, &sec, &nsec), KVAPI_E_TIMEOUT);
    // A length word that runs past the block ends the walk.
    auto control = Control(false, SCM_TIMESTAMPING, sizeof stamps, stamps);
    // The same block with its true length parses in the first table row, so the length word is the
    // sole cause of the different result.
    reinterpret_cast<cmsghdr*>(control.data())->cmsg_len = control.size() + 8;
    EXPECT_EQ(XpSocketLinux::ParseTxTimestamp(control.data(), control.size(), &sec, &nsec),
              KVAPI_E_TIMEOUT);
}

TEST(XpSocketTest, UdpPayloadOffsetOfSentFrames)
{
    // Builds a zeroed frame, stores the EtherType big-endian in bytes 12 and 13, then patches
    // single bytes by offset. The IP header starts at 14, after the Ethernet header.
    auto frame = [](unsigned etherType, std::vector<std::pair<size_t, uint8_t>> bytes, size_t size) {
        std::vector<uint8_t> f(size, 0);
        f[12] = static_cast<uint8_t>(etherType >> 8);
        f[13] = static_cast<uint8_t>(etherType);
        for (auto [at, v] : bytes)
            f[at] = v;
        return f;
    };
    // Offsets add 14 for Ethernet, the IP headers and 8 for UDP. IPv4 with 0x45 gives 14+5*4+8=42,
    // with 0x46 it is 46. Plain IPv6 gives 14+40+8=62. Byte 20 names the next header, and an
    // extension at 54 holds its own next header and length: options take (length+1)*8 bytes, so 8
    // or 16 more, but authentication takes (length+2)*4, so 12 more.
    struct
    {
        const char* what;
        std::vector<uint8_t> frame;
        // -1 means no UDP payload was found. 0x4F claims a 60-byte header, which ends at 74 in a
        // 60-byte frame, and extension length 200 claims 1608 bytes in a 100-byte one.
        int offset;
    } cases[] = {
        {"IPv4, 20-byte header", frame(0x0800, {{14, 0x45}, {23, 17}}, 100), 42},
        {"IPv4 with options", frame(0x0800, {{14, 0x46}}, 100), 46},
        {"IPv6 UDP", frame(0x86DD, {{20, 17}}, 100), 62},
        {"IPv6 hop-by-hop 8 bytes", frame(0x86DD, {{20, 0}, {54, 17}, {55, 0}}, 100), 70},
        {"IPv6 destination options 16 bytes", frame(0x86DD, {{20, 60}, {54, 17}, {55, 1}}, 100), 78},
        {"IPv6 authentication 12 bytes", frame(0x86DD, {{20, 51}, {54, 17}, {55, 1}}, 100), 74},
        {"IPv6 TCP", frame(0x86DD, {{20, 6}}, 100), -1},
        {"VLAN tag", frame(0x8100, {}, 100), -1},
        {"IPv4 cut short", frame(0x0800, {{14, 0x4F}}, 60), -1},
        {"IPv6 extension beyond the frame", frame(0x86DD, {{20, 0}, {54, 17}, {55, 200}}, 100), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(XpSocketLinux::UdpPayloadOffset(c.frame.data(), c.frame.size()), c.offset);
    }
}
