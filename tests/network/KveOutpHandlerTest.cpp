/*
 * Drives the sending handler over loopback UDP against a peer that plays the device, collects the
 * stream, asks for resends and reports its FIFO load. Open attaches and starts the handler with
 * the time-outs a test needs; a test then sets the transmit control, since writes are refused
 * while the handler is idle. Bytes written are gathered into 1024-byte packets, and the peer's
 * collected stream shows what really went out. Status packets from the peer keep the link alive
 * and feed the flags and the load estimate. Tests that depend on exact times run on a clock they
 * move themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Network/KveOutpHandler.h"
#include "NetworkTestSupport.h"
#include "VdtpPeer.h"

namespace Kvapi {
namespace {

using KvNetDev::VdtpOutputPeer;
using Kvapi::Test::ManualClock;
using Kvapi::Test::WaitFor;

constexpr int kOutpTestPort = 3;

// The seed shifts the pattern, so data of different writes can be told apart: with seed 1 the
// first bytes are 17 >> 3 = 2 and 148 >> 3 = 18.
std::vector<uint8_t> Pattern(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 131 + static_cast<size_t>(seed) * 17) >> 3);
    return v;
}

class KveOutpHandlerTest : public ::testing::Test
{
protected:
    // The handler is bound to its clock when it is constructed, so a derived fixture has to pass
    // its own clock in here.
    explicit KveOutpHandlerTest(IVdtpClock& clock = IVdtpClock::System()) : m_h(clock) {}

    // Called by each test rather than from SetUp, because the values differ. The link time-out
    // counts in units of 10 ms, so 250 is 2.5 s. With statusMs 0 the peer sends no status by
    // itself and the test decides when the device is heard.
    void Open(int linkTimeout = 250, int prefillMs = 0, int statusMs = 10)
    {
        Kvapi::Test::ProcessLoopback(m_ip);
        m_peer = std::make_unique<VdtpOutputPeer>(m_ip, kOutpTestPort);
        ASSERT_TRUE(m_peer->Ok());
        m_peer->SetStatusInterval(statusMs);
        uint8_t local[4] = {};
        int localPort = 0;
        ASSERT_EQ(m_h.Attach(m_ip, kOutpTestPort, 8388608, 100, linkTimeout, prefillMs, local, &localPort),
                  KVAPI_OK);
        m_peer->SetHost(local, localPort);
        ASSERT_EQ(m_h.Start(), KVAPI_OK);
    }
    void TearDown() override { EXPECT_EQ(m_h.Detach(), KVAPI_OK); }
    int Load()
    {
        int load = -1;
        EXPECT_EQ(m_h.GetFifoLoad(&load), KVAPI_OK);
        return load;
    }
    // Reaching n does not rule out more than n; a test that cares has to compare the size
    // afterwards.
    bool StreamReaches(size_t n)
    {
        return WaitFor([&] { return m_peer->Stream().size() >= n; }, 10000);
    }

    uint8_t m_ip[4] = {};
    std::unique_ptr<VdtpOutputPeer> m_peer;
    KveOutpHandler m_h;
};

TEST_F(KveOutpHandlerTest, WritesGoOutInWholePacketsThroughThePartialBuffer)
{
    Open();
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    const auto data = Pattern(3000 + 100 + 500 + 496, 1);
    struct
    {
        // 3000 bytes make two packets and leave 952. Adding 100 gives 1052, one more packet with
        // 28 left; 500 more make 528, too few for a packet; the last 496 complete 1024.
        size_t length, streamAfter;
    } writes[] = {{3000, 2048}, {100, 3072}, {500, 3072}, {496, 4096}};
    size_t at = 0;
    for (const auto& w : writes) {
        SCOPED_TRACE(w.length);
        ASSERT_EQ(m_h.Write(data.data() + at, static_cast<int>(w.length)), KVAPI_OK);
        at += w.length;
        ASSERT_TRUE(StreamReaches(w.streamAfter));
        // Time for a packet too many to arrive, which the wait above would not notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(m_peer->Stream().size(), w.streamAfter);
    }
    EXPECT_TRUE(m_peer->Stream() == data);
}

TEST_F(KveOutpHandlerTest, PeerGetsTheStreamByteExactWithRetransmissionsInPlace)
{
    Open();
    m_peer->SetIncomingLoss(0.02);
    ASSERT_EQ(m_h.SetTsRate(200000000), KVAPI_OK);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxSend), KVAPI_OK);
    const auto data = Pattern(611 * 1024, 2);
    // Pieces of 1500 bytes do not line up with the 1024-byte packets, so writes keep crossing
    // packet borders.
    for (size_t at = 0; at < data.size(); at += 1500) {
        const int n = static_cast<int>(std::min<size_t>(1500, data.size() - at));
        ASSERT_EQ(m_h.Write(data.data() + at, n), KVAPI_OK);
    }
    // The device learns of a loss from the packets after it.
    const auto tail = Pattern(16 * 1024, 3);
    ASSERT_EQ(m_h.Write(tail.data(), static_cast<int>(tail.size())), KVAPI_OK);
    ASSERT_TRUE(StreamReaches(data.size()));
    const auto got = m_peer->Stream();
    // Only the data is compared: a packet lost near the end of the tail may still be missing.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    // Shows that the loss took place at all; 2 % of 611 packets is about 12.
    EXPECT_GT(m_peer->Retransmitted(), 0);
}

TEST_F(KveOutpHandlerTest, RequestsForUnsentOldOrUnfilledPacketsAreIgnored)
{
    Open(250, 0, 0);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    const auto data = Pattern(10 * 1024, 4);
    ASSERT_EQ(m_h.Write(data.data(), static_cast<int>(data.size())), KVAPI_OK);
    ASSERT_TRUE(StreamReaches(data.size()));
    m_peer->Request(11);     // not yet sent
    // The ten packets sent are numbered 1 to 10. Counting across the 16-bit wrap, 65000 lies 546
    // packets behind 10, and the FIFO of 8,388,608 bytes reaches back 8192 packets, so distance
    // alone would not exclude it.
    m_peer->Request(65000);  // within the send FIFO's reach, but never filled in this run
    // The one valid request comes last, so its answer shows that the peer's requests are getting
    // through; the pause then leaves time for a wrong extra answer.
    m_peer->Request(3);
    ASSERT_TRUE(WaitFor([&] { return m_peer->Retransmitted() >= 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_peer->Retransmitted(), 1);

    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxIdle), KVAPI_OK);
    m_peer->Request(4);  // idle: requests are not answered
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_peer->Retransmitted(), 1);

    // Five packets kept: 2 is older than the send FIFO.
    ASSERT_EQ(m_h.SetFifoSize(4096), KVAPI_OK);
    int size = 0;
    EXPECT_EQ(m_h.GetFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 4096);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    ASSERT_EQ(m_h.Write(data.data(), static_cast<int>(data.size())), KVAPI_OK);
    m_peer->Request(2);
    // Numbering begins at 1 again after the idle state, so the five packets kept are 6 to 10 and 8
    // can still be sent again.
    m_peer->Request(8);
    ASSERT_TRUE(WaitFor([&] { return m_peer->Retransmitted() >= 2; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_peer->Retransmitted(), 2);
}

TEST_F(KveOutpHandlerTest, LinkLossRefusesWritesUntilTheDeviceIsHeard)
{
    Open(25, 0, 0);  // 250 ms
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    const auto start = std::chrono::steady_clock::now();
    int status = 0, latched = 0;
    ASSERT_TRUE(WaitFor([&] {
        m_h.GetFlags(&status, &latched);
        return (status & 0x40) != 0;
    }, 3000));
    // The clock here starts after Attach and Start, so slightly less than the full 250 ms may be
    // measured.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
    const uint8_t byte = 0;
    EXPECT_EQ(m_h.Write(&byte, 1), KVAPI_E_NO_LINK);
    // The device keeps talking while the test waits: on a loaded machine a single status
    // packet can age past the 250 ms link time-out before the write is tried.
    ASSERT_TRUE(WaitFor([&] {
        m_peer->SendStatus(0, 1000, 0);
        return m_h.Write(&byte, 1) == KVAPI_OK;
    }, 2000));
    m_h.GetFlags(&status, &latched);
    EXPECT_NE(latched & 0x40, 0);
}

TEST_F(KveOutpHandlerTest, UnderflowStaysPendingUntilCleared)
{
    Open(250, 0, 0);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxSend), KVAPI_OK);
    EXPECT_FALSE(m_h.IsUnderflowPending());
    m_peer->SendStatus(5, 0, 0);  // empty FIFO while sending
    ASSERT_TRUE(WaitFor([&] { return m_h.IsUnderflowPending(); }, 2000));
    int status = 0, latched = 0;
    m_h.GetFlags(&status, &latched);
    EXPECT_EQ(latched & 0x02, 0x02);
    // A filled FIFO brings the status word back to 0, yet the pending mark must outlast that until
    // it is cleared by its own call.
    m_peer->SendStatus(6, 5000, 0);
    ASSERT_TRUE(WaitFor([&] {
        m_h.GetFlags(&status, &latched);
        return status == 0;
    }, 2000));
    EXPECT_TRUE(m_h.IsUnderflowPending());
    m_h.ClearUnderflowPending();
    EXPECT_FALSE(m_h.IsUnderflowPending());
}

TEST_F(KveOutpHandlerTest, RefusalsAndSizeRules)
{
    Open();
    const uint8_t byte = 0;
    EXPECT_EQ(m_h.Write(&byte, 1), KVAPI_E_IDLE);
    // A multiple of 1024, but negative; 1000 is positive but no multiple. Neither refused size
    // changes the size in use.
    EXPECT_EQ(m_h.SetFifoSize(-1024), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_h.SetFifoSize(1000), KVAPI_E_INVALID_SIZE);
    int size = 0;
    EXPECT_EQ(m_h.GetFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 8388608);
    EXPECT_EQ(m_h.GetMaxFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, 8388608);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    // 4096 is a valid size, as the idle case above shows; the state is what forbids it.
    EXPECT_EQ(m_h.SetFifoSize(4096), KVAPI_E_IN_USE);
    int control = 0;
    EXPECT_EQ(m_h.GetTxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 2);
    uint8_t local[4];
    int port;
    EXPECT_EQ(m_h.Attach(m_ip, 1, 8388608, 100, 250, 0, local, &port), KVAPI_E_ATTACHED);
}

class KveOutpHandlerClockTest : public KveOutpHandlerTest
{
protected:
    KveOutpHandlerClockTest() : KveOutpHandlerTest(m_clock) {}
    // Static also because the base class, and the handler in it, is constructed before the members
    // of this class. Time and recorded sleeps carry over from one test to the next in the same
    // process, so tests compare against an earlier reading.
    static ManualClock m_clock;  // outlives the handler's threads
};
ManualClock KveOutpHandlerClockTest::m_clock;

TEST_F(KveOutpHandlerClockTest, LoadEstimateExtrapolatesTheLastStatus)
{
    Open(250, 0, 0);
    ASSERT_EQ(m_h.SetTsRate(8000000), KVAPI_OK);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxSend), KVAPI_OK);
    const auto data = Pattern(100 * 1024 + 100, 5);
    ASSERT_EQ(m_h.Write(data.data(), static_cast<int>(data.size())), KVAPI_OK);
    EXPECT_EQ(Load(), 100 + 100 * 1024);  // nothing heard yet
    m_peer->SendStatus(90, 150000, 0);
    // The device has seen packets up to 90 and holds 150,000 bytes. Packets 91 to 100 are still on
    // their way, 10 * 1024 = 10,240 bytes, and 100 bytes wait in the partial buffer: 160,340
    // together.
    ASSERT_TRUE(WaitFor([&] { return Load() == 160340; }, 2000)) << Load();
    m_clock.Advance(50);
    // 8,000,000 bit/s drain 1000 bytes per ms, so 50 ms take 50,000 bytes off. In the hold state
    // nothing drains, and the estimate returns to 160,340.
    EXPECT_EQ(Load(), 110340);
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    EXPECT_EQ(Load(), 160340);
    EXPECT_EQ(m_h.ClearFifo(), KVAPI_OK);
    EXPECT_EQ(Load(), 0);
}

TEST_F(KveOutpHandlerClockTest, PrefillPausesOncePerHold)
{
    Open(250, 100, 0);
    ASSERT_EQ(m_h.SetTsRate(8000000), KVAPI_OK);  // 100 ms are 100,000 bytes
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    const auto data = Pattern(50 * 1024, 6);
    // Counts sleeps of exactly 100 ms, the prefill time, so the handler's sleeps of other lengths
    // do not disturb the count.
    const int before = m_clock.SleepsOf(100);
    ASSERT_EQ(m_h.Write(data.data(), static_cast<int>(data.size())), KVAPI_OK);
    EXPECT_EQ(m_clock.SleepsOf(100), before);
    // The first 51,200 bytes stay below the 100,000 wanted; the second write brings them to
    // 102,400 and causes the one pause.
    ASSERT_EQ(m_h.Write(data.data(), static_cast<int>(data.size())), KVAPI_OK);
    EXPECT_EQ(m_clock.SleepsOf(100), before + 1);
    ASSERT_EQ(m_h.Write(data.data(), 1024), KVAPI_OK);
    EXPECT_EQ(m_clock.SleepsOf(100), before + 1);
    // Setting hold again arms the pause anew, although the handler was already holding.
    ASSERT_EQ(m_h.SetTxControl(KveOutpHandler::kTxHold), KVAPI_OK);
    ASSERT_EQ(m_h.Write(data.data(), 1024), KVAPI_OK);
    EXPECT_EQ(m_clock.SleepsOf(100), before + 2);
}

TEST(KveOutpHandlerStateTest, OperationsNeedAnAttachedHandler)
{
    KveOutpHandler h;
    int a = 0, b = 0;
    const uint8_t byte = 0;
    // A detached handler reports the missing attachment for each of these calls, and Detach itself
    // still succeeds.
    const KVAPI_RESULT results[] = {
        h.Start(), h.Write(&byte, 1), h.GetFifoLoad(&a), h.GetFifoSize(&a), h.SetFifoSize(1024),
        h.GetMaxFifoSize(&a), h.GetFlags(&a, &b), h.ClearFlags(0xFF), h.GetTxControl(&a),
        h.SetTxControl(2), h.SetTsRate(1000), h.ClearFifo(),
    };
    for (KVAPI_RESULT r : results)
        EXPECT_EQ(r, KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(h.Detach(), KVAPI_OK);
    const uint8_t broadcast[4] = {255, 255, 255, 255};
    uint8_t local[4];
    int port = 0;
    EXPECT_NE(h.Attach(broadcast, 1, 8388608, 100, 250, 100, local, &port), KVAPI_OK);
    EXPECT_EQ(h.GetFifoSize(&a), KVAPI_E_NOT_ATTACHED);
}

} // namespace
} // namespace Kvapi
