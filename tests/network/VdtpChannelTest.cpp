/*
 * Checks the datagram format and the sending side of the channel without a network. A table of
 * golden datagrams is parsed field by field, and those in the host's own form are built again from
 * the parsed record and must match byte for byte. Further tables cover the size limits of building
 * and the correction of receive times from device time stamps. A socket that sends nothing but
 * records its blocking mode then shows how the channel switches modes between sends, and that
 * opening and starting must come before sending.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

#include "Network/VdtpChannel.h"
#include "Xp/Net/IXpSocket.h"

namespace Kvapi {
namespace {

// The head is given byte by byte, followed by a payload of one repeated value; payload 0 leaves
// the head alone.
std::vector<uint8_t> Bytes(std::initializer_list<int> head, size_t payload = 0, int fill = 0xA5)
{
    std::vector<uint8_t> v;
    for (int b : head)
        v.push_back(static_cast<uint8_t>(b));
    v.insert(v.end(), payload, static_cast<uint8_t>(fill));
    return v;
}

// The defaults let a refused datagram be listed with just its name, bytes and result, since
// nothing else of it is checked.
struct GoldenDatagram
{
    const char* name;
    std::vector<uint8_t> bytes;
    KVAPI_RESULT result;
    uint16_t type = 0, length = 0, seq = 0, status = 0, error = 0;
    uint32_t timeStamp = 0;
    int32_t fifoLoad = 0, tsRate = 0;
    uint32_t aux = 0;
    // 8 behind a basic header, 28 behind an extended one, which adds 20 bytes.
    int payloadAt = -1;      // -1: no payload pointer
    bool canonical = false;  // what the host would build from the record
};

const std::vector<GoldenDatagram>& Goldens()
{
    // Type, status bits and error word have their low byte first, the other numbers their high
    // byte first: 0x10, 0x01 is type 0x110 and 0x1D, 0x02 is status 0x021D, but 0x04, 0x00 is
    // length 1024. The length must agree exactly with the bytes that follow the header, even when
    // no payload flag is set. The largest payload, 1492, fills 1500 bytes together with the basic
    // header.
    static const std::vector<GoldenDatagram> table = {
        {"keep-alive", Bytes({0x40, 0, 0, 0, 0, 0, 0, 0}), KVAPI_OK, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, -1, true},
        {"keep-alive claiming 4 bytes", Bytes({0x40, 0, 0, 4, 0, 0, 0, 0}), KVAPI_E_ATTACHED},
        {"keep-alive with trailing bytes", Bytes({0x40, 0, 0, 0, 0, 0, 0, 0}, 4), KVAPI_E_ATTACHED},
        {"short", Bytes({0x10, 0, 0, 0, 0, 0, 0}), KVAPI_E_ATTACHED},
        {"data", Bytes({0x10, 0, 0x04, 0x00, 0x00, 0x07, 0, 0}, 1024), KVAPI_OK, 0x10, 1024, 7, 0, 0, 0, 0, 0, 0, 8, true},
        {"data one byte short", Bytes({0x10, 0, 0x04, 0x00, 0x00, 0x07, 0, 0}, 1023), KVAPI_E_ATTACHED},
        {"retransmitted data", Bytes({0x10, 0x01, 0x04, 0x00, 0xFF, 0xFE, 0, 0}, 1024), KVAPI_OK, 0x110, 1024, 0xFFFE, 0, 0, 0, 0, 0, 0, 8, true},
        {"type high byte: only bit 8 counts", Bytes({0x10, 0xFF, 0x00, 0x04, 0, 1, 0, 0}, 4), KVAPI_OK, 0x110, 4, 1, 0, 0, 0, 0, 0, 0, 8, false},
        {"retransmission request", Bytes({0x20, 0, 0, 0, 0x12, 0x34, 0, 0}), KVAPI_OK, 0x20, 0, 0x1234, 0, 0, 0, 0, 0, 0, -1, true},
        {"reserved bytes ignored", Bytes({0x20, 0, 0, 0, 0, 9, 0xAB, 0xCD}), KVAPI_OK, 0x20, 0, 9, 0, 0, 0, 0, 0, 0, -1, false},
        {"11-bit length: top bits of byte 2 ignored", Bytes({0x40, 0, 0xF8, 0x00, 0, 0, 0, 0}), KVAPI_OK, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, -1, false},
        {"11-bit length: 2047 without bytes", Bytes({0x10, 0, 0x07, 0xFF, 0, 0, 0, 0}), KVAPI_E_ATTACHED},
        {"extended flag without room", Bytes({0x90, 0, 0, 0, 0, 0, 0, 0}, 12), KVAPI_E_ATTACHED},
        {"extended, payload flag, length 0", Bytes({0x90, 0, 0, 0, 0, 0, 0, 0}, 20, 0), KVAPI_OK, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 28, true},
        {"extended status",
         Bytes({0x80, 0, 0, 0, 0, 0x2A, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0xE2, 0x40, 0x1D,
                0x02, 0x01, 0x00, 0x00, 0x98, 0x96, 0x80, 0xDE, 0xAD, 0xBE, 0xEF}),
         KVAPI_OK, 0x80, 0, 42, 0x021D, 0x0001, 0x12345678, 123456, 10000000, 0xDEADBEEF, -1, true},
        {"extended data",
         Bytes({0x90, 0, 0x04, 0x00, 0x00, 0x05, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0x00,
                0x04, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}, 1024),
         KVAPI_OK, 0x90, 1024, 5, 0x0400, 0xFFFF, 0xFFFFFFFF, INT32_MIN, INT32_MIN, 1, 28, true},
        {"extended with a wrong length", Bytes({0x90, 0, 0x04, 0x00, 0, 5, 0, 0}, 20 + 1000), KVAPI_E_ATTACHED},
        {"largest payload", Bytes({0x10, 0, 0x05, 0xD4, 0, 3, 0, 0}, 1492), KVAPI_OK, 0x10, 1492, 3, 0, 0, 0, 0, 0, 0, 8, true},
    };
    return table;
}

TEST(VdtpChannelTest, ParsesAndBuildsTheGoldenDatagrams)
{
    for (const auto& g : Goldens()) {
        SCOPED_TRACE(g.name);
        VdtpHeader h;
        h.m_StatusBits = 0x5555;  // parsing must clear what a basic header lacks
        h.m_TsRate = 77;
        const KVAPI_RESULT r = VdtpChannel::ParseHeader(g.bytes.data(), static_cast<int>(g.bytes.size()), &h);
        ASSERT_EQ(r, g.result);
        // A refused datagram promises nothing about the record, so its fields are not looked at.
        if (r != KVAPI_OK)
            continue;
        EXPECT_EQ(h.m_Type, g.type);
        EXPECT_EQ(h.m_Length, g.length);
        EXPECT_EQ(h.m_SeqNum, g.seq);
        EXPECT_EQ(h.m_StatusBits, g.status);
        EXPECT_EQ(h.m_ErrorWord, g.error);
        EXPECT_EQ(h.m_TimeStamp, g.timeStamp);
        EXPECT_EQ(h.m_FifoLoad, g.fifoLoad);
        EXPECT_EQ(h.m_TsRate, g.tsRate);
        EXPECT_EQ(h.m_AuxWord, g.aux);
        // The payload is a pointer into the received datagram, not a copy, so a parsed record is
        // good only as long as that buffer.
        if (g.payloadAt < 0)
            EXPECT_EQ(h.m_Payload, nullptr);
        else
            EXPECT_EQ(h.m_Payload, g.bytes.data() + g.payloadAt);
        // Where parsing ignored bits, such as reserved bytes 0xAB 0xCD, the record no longer holds
        // them and building cannot bring them back.
        if (!g.canonical)
            continue;
        // Filled with 0xEE so that a byte the builder forgot to write, a reserved one for
        // instance, shows up in the comparison.
        std::vector<uint8_t> built(1500, 0xEE);
        int size = -1;
        ASSERT_EQ(VdtpChannel::BuildPacket(&h, built.data(), 1500, &size), KVAPI_OK);
        built.resize(static_cast<size_t>(size));
        EXPECT_EQ(built, g.bytes);
    }
}

TEST(VdtpChannelTest, StatusBitsCarryThePortStatus)
{
    VdtpHeader h;
    // The "extended status" entry, picked by position: a row added before it in the table moves
    // it. Its status bits are 0x021D.
    const auto& g = Goldens()[14];
    ASSERT_EQ(VdtpChannel::ParseHeader(g.bytes.data(), 28, &h), KVAPI_OK);
    EXPECT_EQ(h.m_StatusBits & 3, 1);       // PacketSize
    EXPECT_NE(h.m_StatusBits & 0x04, 0);    // ClkDet
    EXPECT_NE(h.m_StatusBits & 0x08, 0);    // AsiLock
    EXPECT_NE(h.m_StatusBits & 0x10, 0);    // RateOk
    EXPECT_EQ(h.m_StatusBits & 0x20, 0);    // AsiInv
    EXPECT_NE(h.m_StatusBits & 0x200, 0);   // overflow
}

TEST(VdtpChannelTest, BuildRefusesWhatDoesNotFit)
{
    const uint8_t data[1500] = {};
    // The payload limit follows from the datagram size: 8 + 1492 = 1500 fits and 1493 does not. A
    // header needs its full 8 or 28 bytes of room. Without the payload flag the length adds
    // nothing to the size, so the last case needs 8 bytes despite its length of 100.
    struct
    {
        const char* name;
        uint16_t type, length;
        const uint8_t* payload;
        int capacity;
        KVAPI_RESULT want;
        int size;
    } cases[] = {
        {"1024 payload bytes", 0x10, 1024, data, 1500, KVAPI_OK, 1032},
        {"largest payload", 0x10, 1492, data, 1500, KVAPI_OK, 1500},
        {"one byte too many", 0x10, 1493, data, 1500, KVAPI_E_ATTACHED, 0},
        {"no payload pointer", 0x10, 4, nullptr, 1500, KVAPI_E_ATTACHED, 0},
        {"no room for the basic header", 0x40, 0, nullptr, 7, KVAPI_E_ATTACHED, 0},
        {"no room for the extended header", 0x80, 0, nullptr, 27, KVAPI_E_ATTACHED, 0},
        {"length without payload flag", 0x40, 100, nullptr, 8, KVAPI_OK, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VdtpHeader h;
        h.m_Type = c.type;
        h.m_Length = c.length;
        h.m_Payload = c.payload;
        uint8_t out[1500];
        // Starts at -1 so that the 0 expected after a refusal must have been written by the call.
        int size = -1;
        EXPECT_EQ(VdtpChannel::BuildPacket(&h, out, c.capacity, &size), c.want);
        EXPECT_EQ(size, c.size);
    }
}

TEST(VdtpChannelTest, TimeReferenceFollowsTheEarliestPackets)
{
    // 5,400,000 stamp units are 100 ms, that is 54,000 per ms. With the reference at stamp 0 and
    // time 1000, such a packet is due at 1100. Arriving at 1130 it is moved back to 1100; at 1090
    // it beats the estimate and becomes the reference; at 1200 it is too late to be mere delay, so
    // the reference starts over from it. The wrapping case gives the same 100 ms because the
    // difference is taken modulo 2^32.
    struct
    {
        const char* name;
        bool first;
        uint32_t refStamp;
        int32_t refRx;
        uint32_t stamp;
        int32_t rx;
        int32_t wantRx;
        uint32_t wantRefStamp;
        int32_t wantRefRx;
    } cases[] = {
        {"late by 30 ms: moved to the device time", false, 0, 1000, 5400000, 1130, 1100, 0, 1000},
        {"early: becomes the reference", false, 0, 1000, 5400000, 1090, 1090, 5400000, 1090},
        {"late by 100 ms: taken as a new reference", false, 0, 1000, 5400000, 1200, 1200, 5400000, 1200},
        {"first packet", true, 0, 1000, 5400000, 1130, 1130, 5400000, 1130},
        {"stamp wraps", false, 0xFFFF0000u, 1000, 0xFFFF0000u + 5400000u, 1130, 1100, 0xFFFF0000u, 1000},
        {"stamp behind the reference", false, 5400000, 1100, 0, 1000, 1000, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VdtpTimeRef ref{c.first, c.refStamp, c.refRx};
        VdtpHeader h;
        h.m_TimeStamp = c.stamp;
        h.m_RxTime = c.rx;
        ref.Apply(h);
        EXPECT_EQ(h.m_RxTime, c.wantRx);
        EXPECT_EQ(ref.m_TimeStamp, c.wantRefStamp);
        EXPECT_EQ(ref.m_RxTime, c.wantRefRx);
        // Cleared by whichever path was taken, so a packet is treated as the first one once.
        EXPECT_FALSE(ref.m_FirstPacket);
    }
}

/// Records the mode of the socket at every send; can fail chosen sends.
class RecordingSocket : public IXpSocket
{
public:
    KVAPI_RESULT CreateInet(int, int) override { return KVAPI_OK; }
    KVAPI_RESULT Create(int, int, int) override { return KVAPI_OK; }
    void Close() override {}
    KVAPI_RESULT Bind(const void*, uint32_t) override { return KVAPI_OK; }
    KVAPI_RESULT Listen(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Accept(IXpSocket**) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Connect(const void*, uint32_t) override { return KVAPI_OK; }
    KVAPI_RESULT GetSockName(void* addr, uint32_t* len) override
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        a.sin_addr.s_addr = htonl(0x7F000001);
        std::memcpy(addr, &a, sizeof a);
        *len = sizeof a;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetOption(int, int, void*, uint32_t*) override { return KVAPI_OK; }
    KVAPI_RESULT IoCtl(unsigned long, void*) override { return KVAPI_OK; }
    KVAPI_RESULT Receive(void*, uint32_t*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    // Looks like a wait that ended without a datagram. The short sleep keeps a receiving loop from
    // spinning at full speed.
    KVAPI_RESULT ReceiveTimeout(void*, uint32_t* length, int, int) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        *length = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT ReceiveTxTimestamp(void*, uint32_t*, int, int, int*, int64_t*, int64_t*) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT ReceiveFrom(void*, uint32_t*, int, void*, uint32_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReceiveFromTimeout(void*, uint32_t*, int, void*, uint32_t*, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT Send(const void*, uint32_t, int) override { return KVAPI_E_NOT_SUPPORTED; }
    // The mode is recorded before the result is chosen, so a failing send is in the list too.
    // Sends count from 1, which makes m_failSend 0 mean that none fails.
    KVAPI_RESULT SendTimeout(const void*, uint32_t, int, int) override
    {
        std::lock_guard lock(m_mutex);
        m_modes.push_back(m_blocking);
        return m_failSend == static_cast<int>(m_modes.size()) ? KVAPI_E_INSUF_LOAD : KVAPI_OK;
    }
    KVAPI_RESULT SendTo(const void*, uint32_t, int, const void*, uint32_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SendToTimeout(const void*, uint32_t, int, const void*, uint32_t, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT SetBlocking(bool blocking) override
    {
        std::lock_guard lock(m_mutex);
        m_blocking = blocking;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetOption(int, int, const void*, uint32_t) override { return KVAPI_OK; }

    // Returns a copy made under the lock, so the caller can go through it while the channel still
    // uses the socket.
    std::vector<bool> Modes()
    {
        std::lock_guard lock(m_mutex);
        return m_modes;
    }
    bool Blocking()
    {
        std::lock_guard lock(m_mutex);
        return m_blocking;
    }
    // Set before the channel opens and not changed afterwards.
    int m_failSend = 0;

private:
    std::mutex m_mutex;
    bool m_blocking = true;
    std::vector<bool> m_modes;
};

// Open insists on a callback, even in a test that receives nothing.
void IgnorePacket(void*, VdtpHeader*) {}

TEST(VdtpChannelTest, EveryEighthSendBlocksAndAFailedSendRestoresTheMode)
{
    // Once without a failure and once with the 8th send failing, the very one made in blocking
    // mode.
    for (int failAt : {0, 8}) {
        SCOPED_TRACE(failAt);
        // Handed to the channel and not deleted here; the test uses its own pointer only until the
        // channel is closed.
        auto* socket = new RecordingSocket;
        socket->m_failSend = failAt;
        VdtpChannel channel(socket);
        const uint8_t device[4] = {127, 0, 0, 1};
        uint8_t local[4] = {};
        int localPort = 0;
        ASSERT_EQ(channel.Open(device, 7000, local, &localPort, &IgnorePacket, nullptr), KVAPI_OK);
        EXPECT_EQ(localPort, 5555);
        EXPECT_EQ(local[0], 127);
        ASSERT_EQ(channel.Start(), KVAPI_OK);
        VdtpHeader keepAlive;
        keepAlive.m_Type = 0x40;
        // 17 sends take in the blocking ones at 8 and 16 and the return to non-blocking after
        // each.
        for (int i = 1; i <= 17; ++i)
            EXPECT_EQ(channel.Send(&keepAlive), i == failAt ? KVAPI_E_INSUF_LOAD : KVAPI_OK);
        EXPECT_FALSE(socket->Blocking());
        const auto modes = socket->Modes();
        ASSERT_EQ(modes.size(), 17u);
        // With the 8th send failing, a mode left at blocking would show at send 9.
        for (int i = 1; i <= 17; ++i)
            EXPECT_EQ(modes[static_cast<size_t>(i - 1)], i % 8 == 0) << "send " << i;
        EXPECT_EQ(channel.Close(), KVAPI_OK);
    }
}

TEST(VdtpChannelTest, RefusesSendsBeforeStartAndOpensWithACallbackOnly)
{
    VdtpChannel channel(new RecordingSocket);
    EXPECT_EQ(channel.Close(), KVAPI_OK);  // never started
    VdtpHeader h;
    h.m_Type = 0x40;
    // The channel has been neither opened nor started, and the send is refused instead of reaching
    // the socket.
    EXPECT_EQ(channel.Send(&h), KVAPI_E_INTERNAL);
    const uint8_t device[4] = {127, 0, 0, 1};
    // The missing callback is the reason for the refusal: the test above opens with the same
    // address and port.
    EXPECT_EQ(channel.Open(device, 7000, nullptr, nullptr, nullptr, nullptr), KVAPI_E_INTERNAL);
}

} // namespace
} // namespace Kvapi
