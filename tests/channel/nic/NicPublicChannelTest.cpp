// The public input and output channels on the port of a host adapter, end to end through
// the public API: the device attached by the adapter's address in a namespace of its own,
// the test's UDP socket as the far end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "KvDeviceInt.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "NicChannelSupport.h"
#include "support/TsPackets.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

constexpr const char* kAdapter = "10.26.0.1";

class NicPublicChannelTest : public NicNetNsTest
{
protected:
    void SetUp() override
    {
        NicNetNsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const uint8_t address[4] = {10, 26, 0, 1};
        ASSERT_EQ(m_Device.AttachToIpAddr(address), KVAPI_OK);
    }
    void TearDown() override
    {
        m_Device.Detach();
        NicNetNsTest::TearDown();
    }

    /// Starts reception of RTP at a free port and sends more 1316-byte datagrams than the
    /// pool holds, until it is full; the rest wait in the socket.
    uint16_t FillThePool(KvInpChannel& in, int datagrams)
    {
        const uint16_t port = FreeUdpPort();
        const IpPars p = Pars(kAdapter, port, 1);
        EXPECT_EQ(in.SetIpPars(&p), KVAPI_OK);
        EXPECT_EQ(in.SetRxControl(1), KVAPI_OK);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(7);
        UdpPeer peer(kAdapter);
        for (int i = 0; i < datagrams; i++) {
            peer.SendTo(Rtp(uint16_t(i), ts), kAdapter, port);
            if (i % 64 == 63 && i < kPool) {
                EXPECT_TRUE(WaitFor([&] { return UdpReceiveQueue(port) == 0; })) << i;
            }
        }
        int flags = 0, latched = 0;
        EXPECT_TRUE(WaitFor([&] {
            in.GetFlags(flags, latched);
            return latched == 2;
        }));
        return port;
    }
    int Load(KvInpChannel& in)
    {
        int load = -1;
        EXPECT_EQ(in.GetFifoLoad(load), KVAPI_OK);
        return load;
    }

    static constexpr int kPool = 2827;
    KvDeviceInt m_Device;
};

// Ends a read that fails to end by itself before its future is waited for.
struct DetachFirst
{
    KvInpChannel& m_Channel;
    ~DetachFirst() { m_Channel.Detach(0); }
};

// An RTP stream into the adapter, read with a time-out in one call larger than the
// channel's pool holds (3000 datagrams of 7 packets against its 2827 buffers): the read
// completes, and the datagrams sent out of order arrive in sequence order.
TEST_F(NicPublicChannelTest, ReadsTheAdaptersRtpStreamBeyondWhatThePoolHolds)
{
    KvInpChannel in;
    ASSERT_EQ(in.Attach(&m_Device, 1, true), KVAPI_OK);
    const uint16_t port = FreeUdpPort();
    const IpPars p = Pars(kAdapter, port, 1);
    ASSERT_EQ(in.SetIpPars(&p), KVAPI_OK);
    ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);

    constexpr int kDatagrams = 3000;
    constexpr size_t kBytes = 7 * 188;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7 * kDatagrams);
    std::vector<uint8_t> got(ts.size());
    auto read = std::async(std::launch::async,
                           [&] { return in.Read(got.data(), int(got.size()), 20000); });
    // Whatever fails below, the detach ends the read before its future is waited for.
    struct Detach
    {
        KvInpChannel& m_Channel;
        ~Detach() { m_Channel.Detach(0); }
    } detach{in};
    UdpPeer peer(kAdapter);
    for (int i = 0; i < kDatagrams; i++) {
        const int k = i == 1 ? 2 : i == 2 ? 1 : i;  // 0, 2, 1, 3, ...
        const auto from = ts.begin() + std::ptrdiff_t(kBytes) * k;
        peer.SendTo(Rtp(uint16_t(k), std::vector<uint8_t>(from, from + std::ptrdiff_t(kBytes))),
                    kAdapter, port);
        // Every 64 datagrams the channel empties its socket, so that none is lost there.
        if (i % 64 == 63) {
            ASSERT_TRUE(WaitFor([&] { return UdpReceiveQueue(port) == 0; })) << i;
        }
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), KVAPI_OK);
    EXPECT_EQ(got, ts);
    int load = -1;
    EXPECT_EQ(in.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

// A timed read larger than the pool takes the full pool and waits for the rest under its
// time-out, leaving the lock free between polls: a stop from another thread gets through.
TEST_F(NicPublicChannelTest, AReadBeyondThePoolKeepsItsTimeOut)
{
    KvInpChannel in;
    ASSERT_EQ(in.Attach(&m_Device, 1, true), KVAPI_OK);
    // 73 datagrams wait in the socket; the read wants 100 more than come.
    FillThePool(in, kPool + 73);
    ASSERT_FALSE(HasFailure());
    std::vector<uint8_t> got(size_t(kPool + 173) * 1316);
    auto read = std::async(std::launch::async,
                           [&] { return in.Read(got.data(), int(got.size()), 1500); });
    std::future<KVAPI_RESULT> stop;
    DetachFirst detach{in};
    ASSERT_TRUE(WaitFor([&] { return Load(in) < kPool * 1316; })) << "the pool was not taken";
    stop = std::async(std::launch::async, [&] { return in.SetRxControl(0); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(stop.get(), KVAPI_OK);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(read.get(), KVAPI_E_TIMEOUT);
}

// A stopped channel's full pool is no piece of a read: a read larger than it fails and
// leaves it whole for smaller reads.
TEST_F(NicPublicChannelTest, AStoppedFullPoolKeepsItsDataWhenAReadAsksForMore)
{
    KvInpChannel in;
    ASSERT_EQ(in.Attach(&m_Device, 1, true), KVAPI_OK);
    FillThePool(in, kPool);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(in.SetRxControl(0), KVAPI_OK);
    const int full = kPool * 1316;
    ASSERT_EQ(Load(in), full);
    std::vector<uint8_t> got(size_t(full) + 1316);
    DetachFirst detach{in};
    const struct
    {
        int timeout;
        KVAPI_RESULT result;
    } reads[] = {{200, KVAPI_E_TIMEOUT}, {0, KVAPI_E_IDLE}};
    for (const auto& c : reads) {
        SCOPED_TRACE(c.timeout);
        EXPECT_EQ(in.Read(got.data(), int(got.size()), c.timeout), c.result);
        EXPECT_EQ(Load(in), full);
    }
    EXPECT_EQ(in.Read(got.data(), full, 200), KVAPI_OK);
    EXPECT_EQ(Load(in), 0);
}

// A stream written to the public output leaves as paced RTP: sequence numbers from 0, 90 kHz
// time stamps, the payload byte-exact, the last datagram no earlier than its time.
TEST_F(NicPublicChannelTest, SendsTheWrittenStreamAsPacedRtp)
{
    KvOutpChannel out;
    ASSERT_EQ(out.Attach(&m_Device, 1), KVAPI_OK);
    UdpPeer peer(kAdapter);
    const IpPars p = Pars(kAdapter, peer.Port(), 1, 7);
    ASSERT_EQ(out.SetIpPars(&p), KVAPI_OK);
    constexpr int kRate = 5000000;
    ASSERT_EQ(out.SetTsRateBps(kRate), KVAPI_OK);
    ASSERT_EQ(out.SetTxControl(2), KVAPI_OK);
    constexpr int kDatagrams = 40;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(7 * kDatagrams);
    ASSERT_EQ(out.Write(ts.data(), int(ts.size())), KVAPI_OK);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);

    // 1316 bytes at 5 Mbit/s: a datagram every 2.1056 ms, 189.5 ticks of 90 kHz.
    const uint32_t step = 189;
    std::vector<uint8_t> payload;
    for (int i = 0; i < kDatagrams; i++) {
        const std::vector<uint8_t> d = peer.Receive();
        ASSERT_EQ(d.size(), 12u + 1316) << i;
        EXPECT_EQ(d[0], 0x80);
        EXPECT_EQ(d[1], 0x21);
        EXPECT_EQ(d[2] << 8 | d[3], i);
        EXPECT_EQ(uint32_t(d[4] << 24 | d[5] << 16 | d[6] << 8 | d[7]), uint32_t(i) * step) << i;
        payload.insert(payload.end(), d.begin() + 12, d.end());
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(payload, ts);
    // Less the millisecond the tick clock may round away.
    EXPECT_GE(elapsed, kDatagrams * 1316 * 8.0 / kRate - 0.001);
    EXPECT_TRUE(peer.Receive(100).empty()) << "more than was written";
    EXPECT_EQ(out.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(out.Detach(0), KVAPI_OK);
}

} // namespace
