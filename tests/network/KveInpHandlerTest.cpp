/*
 * Drives the receiving handler over real UDP on a loopback address, with a peer in the test
 * playing the device. The fixture starts the peer, attaches the handler, tells the peer the local
 * address that Attach returned, and then starts the handler. The peer streams packets or sends
 * bare status headers, and the tests look at what comes out of Read, at the current and latched
 * flags, and at the resend requests and keep-alives that the peer recorded. Because the handler
 * works on its own time, the tests poll with WaitFor rather than expect a result at once. The last
 * test uses a handler without the fixture to check what is refused before and after an attach.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Network/KveInpHandler.h"
#include "NetworkTestSupport.h"
#include "VdtpPeer.h"

namespace Kvapi {
namespace {

using KvNetDev::VdtpDeviceStatus;
using KvNetDev::VdtpFaults;
using KvNetDev::VdtpInputPeer;
using Kvapi::Test::WaitFor;

constexpr int kInpTestPort = 2;

class KveInpHandlerTest : public ::testing::Test
{
protected:
    // The order matters: the peer can only be told where to send once Attach has chosen the local
    // port, and it should know that before Start sets the traffic going.
    void SetUp() override
    {
        Kvapi::Test::ProcessLoopback(m_ip);
        m_peer = std::make_unique<VdtpInputPeer>(m_ip, kInpTestPort);
        ASSERT_TRUE(m_peer->Ok());
        uint8_t local[4] = {};
        int localPort = 0;
        // The network HAL's values.
        ASSERT_EQ(m_h.Attach(m_ip, kInpTestPort, 8388608, 100, 200, 16, 100, local, &localPort), KVAPI_OK);
        ASSERT_NE(localPort, 0);
        m_peer->SetHost(local, localPort);
        ASSERT_EQ(m_h.Start(), KVAPI_OK);
    }
    // Detach also succeeds on a handler that is already detached, which WaitingReadEndsOnDetach
    // relies on: it detaches in its body and again here.
    void TearDown() override { EXPECT_EQ(m_h.Detach(), KVAPI_OK); }

    // Bits that hold now. They may fall back to 0 by themselves, unlike the ones Latched returns,
    // which stay until ClearFlags.
    int Status()
    {
        int status = 0, latched = 0;
        EXPECT_EQ(m_h.GetFlags(&status, &latched), KVAPI_OK);
        return status;
    }
    int Latched()
    {
        int status = 0, latched = 0;
        EXPECT_EQ(m_h.GetFlags(&status, &latched), KVAPI_OK);
        return latched;
    }

    uint8_t m_ip[4] = {};
    std::unique_ptr<VdtpInputPeer> m_peer;
    // Declared after the peer and so destroyed before it.
    KveInpHandler m_h;
};

TEST_F(KveInpHandlerTest, StreamWithLossAndReorderingComesOutByteExact)
{
    VdtpFaults faults;
    faults.m_Loss = 0.01;
    faults.m_Reorder = 0.02;
    faults.m_Duplicate = 0.01;
    faults.m_Seed = 7;
    m_peer->SetFaults(faults);
    ASSERT_EQ(m_h.SetRxControl(1), KVAPI_OK);
    // 47 * 13 = 611 slots of 1024 bytes are 625,664 bytes, exactly 3328 packets of 188. A length
    // that left a slot or a packet unfinished could keep the last bytes from ever being delivered.
    const auto ts = Kvapi::Test::IndexedTs(47 * 13 * 1024 / 188);  // whole slots and whole packets
    // At a pace that the socket's buffer bridges a starved receive thread on a loaded
    // machine: a burst the kernel drops is a restart (0x80), which no resend repairs.
    m_peer->Stream(ts, 2000);
    std::vector<uint8_t> out(ts.size());
    ASSERT_EQ(m_h.Read(out.data(), static_cast<int>(out.size()), 10000), KVAPI_OK);
    EXPECT_TRUE(out == ts);
    EXPECT_EQ(Latched() & 0x80, 0);

    const auto lost = m_peer->Lost();
    const auto requests = m_peer->Requests();
    // Guards the loop below: had the seeded faults dropped nothing, it would pass without checking
    // a single request.
    ASSERT_FALSE(lost.empty());
    for (uint16_t seq : lost) {
        const auto it = requests.find(seq);
        EXPECT_TRUE(it != requests.end()) << "lost packet " << seq << " was not requested";
    }
    // Covers packets that were merely late as well as lost ones: whatever was asked for was asked
    // for once.
    for (const auto& [seq, count] : requests)
        EXPECT_EQ(count, 1) << "packet " << seq;
}

TEST_F(KveInpHandlerTest, UnrepairedGapComesOutAsErrorMarkedNullPackets)
{
    // Sequence numbers start at 1, so packet 5 fills slot 4, which begins at 4 * 1024 = 4096.
    m_peer->NeverResend(5);  // slot 4: bytes 4096-5119
    ASSERT_EQ(m_h.SetRxControl(1), KVAPI_OK);
    const auto ts = Kvapi::Test::IndexedTs(256);  // 47 slots
    m_peer->Stream(ts, 5000);
    std::vector<uint8_t> out(ts.size());
    ASSERT_EQ(m_h.Read(out.data(), static_cast<int>(out.size()), 10000), KVAPI_OK);
    for (size_t k = 0; k < 256; ++k) {
        SCOPED_TRACE(k);
        const size_t start = k * 188, end = start + 188;
        // Packets 22 to 27 start inside the hole, at 4136 to 5076, and must have been replaced.
        // Packet 21 runs from 3948 to 4136 and straddles the hole's start, so neither branch
        // checks it. Packet 27 ends behind the hole at 5264 but is still replaced, since its
        // header was lost.
        if (start >= 4096 && start < 5120) {
            EXPECT_EQ(out[start], 0x47);
            // 0x9F is the transport error bit 0x80 plus the top five PID bits; with the 0xFF that
            // follows, the PID is 0x1FFF, the null packet.
            EXPECT_EQ(out[start + 1], 0x9F);
            EXPECT_EQ(out[start + 2], 0xFF);
            EXPECT_EQ(out[start + 3], 0x10);
        } else if (end <= 4096 || start >= 5120) {
            ASSERT_TRUE(std::equal(ts.begin() + static_cast<long>(start), ts.begin() + static_cast<long>(end),
                                   out.begin() + static_cast<long>(start)));
        }
    }
    EXPECT_NE(Latched() & 0x80, 0);
    // One request, even though no resend ever arrives: the handler gives the gap up instead of
    // asking again.
    EXPECT_EQ(m_peer->Requests()[5], 1);
}

TEST_F(KveInpHandlerTest, SilenceRaisesNoPacketFlagUntilTheNextHeader)
{
    m_peer->SendStatus();
    ASSERT_TRUE(WaitFor([&] { return (Status() & 0x40) == 0; }, 1000));
    // Taken after the header was noticed, so the silence measured is a little shorter than the
    // real one; the bound below leaves room for that.
    const auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return (Status() & 0x40) != 0; }, 2000));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(150));
    EXPECT_NE(Latched() & 0x40, 0);
    m_peer->SendStatus();
    EXPECT_TRUE(WaitFor([&] { return (Status() & 0x40) == 0; }, 1000));
    // The link is back and the status bit is gone, but the latched bit still tells that it was
    // lost.
    EXPECT_NE(Latched() & 0x40, 0);
}

TEST_F(KveInpHandlerTest, KeepAlivesAreSpacedByTheInterval)
{
    // Waits for the count rather than a fixed time: a loaded machine may run the sender late.
    ASSERT_TRUE(WaitFor([&] { return m_peer->KeepAliveTimes().size() >= 5; }, 5000));
    const auto times = m_peer->KeepAliveTimes();
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    // A gap may be stretched by a busy machine but not shortened, so each one has to meet the
    // lower bound, while the upper bound is put on the median alone.
    for (int64_t g : gaps)
        EXPECT_GE(g, 95);  // the counter must exceed 100 ms
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], 200);
}

TEST_F(KveInpHandlerTest, StatusAndRateComeFromTheExtendedHeaders)
{
    // The status bits hold the packet size in the low two bits, then 0x04, 0x08, 0x10 and 0x20 for
    // clkDet, asiLock, rateOk and asiInv. 0x021D therefore gives size 1 with the first three set,
    // and its 0x200 shows as status 0x02. In the second row mode 17 scales the rate to the 188
    // bytes taken: 10,000,000 * 188 / 204 = 9,215,686. Mode 20 keeps the full rate.
    struct
    {
        const char* name;
        uint16_t bits, error;
        int rxMode;
        int packetSize, clkDet, asiLock, rateOk, asiInv, status, rate;
    } cases[] = {
        {"overflow and locks", 0x021D, 0, 17, 1, 1, 1, 1, 0, 0x02, 10000000},
        {"204-byte packets, 188 taken", 0x0423, 5, 17, 3, 0, 0, 0, 1, 0x84, 9215686},
        {"204-byte packets kept whole", 0x0003, 0, 20, 3, 0, 0, 0, 0, 0, 10000000},
        {"packet size 2", 0x0002, 0, 17, 2, 0, 0, 0, 0, 0, 10000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_h.SetRxMode(c.rxMode), KVAPI_OK);
        m_peer->SetStatus(VdtpDeviceStatus{c.bits, c.error, 10000000, 0xC0FFEE});
        m_peer->SendStatus();
        int ps = -9, numInv = 0, clk = -9, asi = -9, rateOk = -9, inv = -9;
        // Successive rows differ in at least one of these three values, so the wait cannot be
        // satisfied by the header of the row before.
        ASSERT_TRUE(WaitFor([&] {
            m_h.GetStatus(&ps, &numInv, &clk, &asi, &rateOk, &inv);
            return ps == c.packetSize && clk == c.clkDet && inv == c.asiInv;
        }, 2000));
        EXPECT_EQ(numInv, -1);
        EXPECT_EQ(asi, c.asiLock);
        EXPECT_EQ(rateOk, c.rateOk);
        // 0x40 is masked out because the link may count as silent between two single headers.
        EXPECT_EQ(Status() & ~0x40, c.status);
        int rate = 0, aux = 0;
        EXPECT_EQ(m_h.GetTsRateBps(&rate), KVAPI_OK);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(m_h.GetAuxWord(&aux), KVAPI_OK);
        EXPECT_EQ(aux, 0xC0FFEE);
    }
    // Latched bits stay until cleared; clearing zeroes the status word.
    EXPECT_EQ(Latched() & 0x86, 0x86);
    EXPECT_EQ(m_h.ClearFlags(0x02), KVAPI_OK);
    EXPECT_EQ(Status() & ~0x40, 0);
    EXPECT_EQ(Latched() & 0x86, 0x84);
}

TEST_F(KveInpHandlerTest, DisabledReceptionStoresNothingButUpdatesStatus)
{
    // 0x0005 reads as packet size 1 with the clock detected. Reception was never switched on, so
    // these values show that headers are evaluated regardless.
    m_peer->SetStatus(VdtpDeviceStatus{0x0005, 0, 1000, 0});
    m_peer->Stream(Kvapi::Test::IndexedTs(60), 2000);
    ASSERT_TRUE(m_peer->WaitSent(2000));
    int ps = 0, numInv, clk = 0, asi, rateOk, inv;
    ASSERT_TRUE(WaitFor([&] {
        m_h.GetStatus(&ps, &numInv, &clk, &asi, &rateOk, &inv);
        return ps == 1 && clk == 1;
    }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int load = -1;
    EXPECT_EQ(m_h.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    EXPECT_TRUE(m_peer->Requests().empty());
}

TEST_F(KveInpHandlerTest, MalformedDatagramsNeverReachTheStream)
{
    ASSERT_EQ(m_h.SetRxMode(0), KVAPI_OK);  // no packet grid: the load counts every byte
    ASSERT_EQ(m_h.SetRxControl(1), KVAPI_OK);
    auto datagram = [](std::vector<uint8_t> head, size_t payload) {
        head.resize(head.size() + payload, 0xEE);
        return head;
    };
    // Each carries sequence number 1, the number of the stream's first packet. If one were
    // accepted, its 0xEE bytes would take that packet's place and the comparison below would fail.
    // The last two have lengths that agree with their bytes and are refused for their payload
    // size.
    const std::vector<std::vector<uint8_t>> bad = {
        datagram({0x10, 0, 0x04, 0, 0, 1, 0}, 0),                   // short
        datagram({0x90, 0, 0, 0, 0, 1, 0, 0}, 12),                  // extended without room
        datagram({0x10, 0, 0x04, 0x00, 0, 1, 0, 0}, 1000),          // length says 1024
        datagram({0x10, 0, 0x01, 0xF4, 0, 1, 0, 0}, 500),           // a 500-byte payload
        datagram({0x90, 0, 0x03, 0xE8, 0, 1, 0, 0}, 20 + 1000),     // a 1000-byte payload
    };
    for (const auto& d : bad)
        m_peer->SendRaw(d.data(), d.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto ts = Kvapi::Test::IndexedTs(256);
    m_peer->Stream(ts, 5000);
    std::vector<uint8_t> out(ts.size());
    ASSERT_EQ(m_h.Read(out.data(), static_cast<int>(out.size()), 10000), KVAPI_OK);
    EXPECT_TRUE(out == ts);
    // No loss, overflow or stream fault; a loaded machine may see the link drop (0x40)
    // before the stream starts, which says nothing of the malformed datagrams.
    EXPECT_EQ(Latched() & ~0x40, 0);
}

TEST_F(KveInpHandlerTest, WaitingReadEndsOnDetach)
{
    ASSERT_EQ(m_h.SetRxControl(1), KVAPI_OK);
    KVAPI_RESULT result = KVAPI_OK;
    // The result is written by the reader thread and read only after the join, so it needs no
    // lock.
    std::thread reader([&] {
        std::vector<uint8_t> buf(4096);
        result = m_h.Read(buf.data(), 4096, -1);
    });
    // Gives the reader time to be waiting inside Read, so that Detach has to wake it; otherwise
    // the join would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_h.Detach(), KVAPI_OK);
    reader.join();
    EXPECT_NE(result, KVAPI_OK);
}

TEST(KveInpHandlerStateTest, OperationsNeedAnAttachedHandler)
{
    KveInpHandler h;
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    uint8_t buf[16];
    // The arguments are ones an attached handler accepts, so the missing attachment is the reason
    // for each refusal.
    const KVAPI_RESULT results[] = {
        h.Start(), h.Read(buf, 16, -1), h.GetFifoLoad(&a), h.GetFifoSize(&a), h.GetFlags(&a, &b),
        h.ClearFlags(0xFF), h.GetRxControl(&a), h.SetRxControl(1), h.GetRxMode(&a), h.SetRxMode(17),
        h.ResetFifo(), h.GetStatus(&a, &b, &c, &d, &e, &f), h.GetTsRateBps(&a), h.GetAuxWord(&a),
    };
    for (KVAPI_RESULT r : results)
        EXPECT_EQ(r, KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(h.Detach(), KVAPI_OK);

    // A device address the socket may not send to: the attach fails and leaves nothing.
    const uint8_t broadcast[4] = {255, 255, 255, 255};
    uint8_t local[4];
    int port = 0;
    EXPECT_NE(h.Attach(broadcast, 1, 8388608, 100, 200, 16, 100, local, &port), KVAPI_OK);
    EXPECT_EQ(h.GetFifoSize(&a), KVAPI_E_NOT_ATTACHED);

    uint8_t ip[4];
    Kvapi::Test::ProcessLoopback(ip);
    // Nothing listens on this port; attaching does not need the device to answer.
    ASSERT_EQ(h.Attach(ip, 9, 8388608, 100, 200, 16, 100, local, &port), KVAPI_OK);
    EXPECT_EQ(h.Attach(ip, 9, 8388608, 100, 200, 16, 100, local, &port), KVAPI_E_ATTACHED);
    EXPECT_EQ(h.SetRxControl(2), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(h.GetFifoSize(&a), KVAPI_OK);
    // The refused second attach has left the first one and its FIFO size as they were.
    EXPECT_EQ(a, 8388608);
    EXPECT_EQ(h.GetRxMode(&a), KVAPI_OK);
    EXPECT_EQ(a, 17);
}

} // namespace
} // namespace Kvapi
