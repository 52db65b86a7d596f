// The NIC input channel over real sockets: checks, datagram kinds by receive mode, RTP
// order, a full pool, the rate estimate, reads that end on detach and stop, and multicast
// and adapter addresses in a namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "Channel/Nic/NicInpChannel.h"
#include "NicChannelSupport.h"
#include "support/TsPackets.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Builds `count` packets numbered from `first`. With the default size they are returned unchanged;
// a larger size appends bytes counting up from 0xA0, so 204 adds 0xA0 to 0xAF to each packet.
// Because the tail is not zero, a test can tell received tail bytes from zero filling.
std::vector<uint8_t> Packets(uint32_t first, uint32_t count, int size = 188)
{
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(first, count);
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; i++) {
        out.insert(out.end(), ts.begin() + 188 * i, ts.begin() + 188 * (i + 1));
        for (int k = 188; k < size; k++)
            out.push_back(uint8_t(0xA0 + k - 188));  // the 16 bytes a 204-byte packet adds
    }
    return out;
}

// Holds one channel attached to a loopback device with its destination already set, but leaves
// reception off. Each test picks its mode first and then calls SetRxControl(1), because the
// channel refuses a mode change while it is receiving.
class NicInpChannelTest : public ::testing::Test
{
protected:
    // The order matters: SetIpPars on a channel that is not attached answers KVAPI_E_NOT_ATTACHED,
    // so Attach comes first.
    void SetUp() override
    {
        m_Device = LoopbackNicDevice();
        ASSERT_EQ(m_Channel.Attach(m_Device, true), KVAPI_OK);
        m_Channel.SetDetachFlag(&m_Detaching);
        // The probe socket is closed again when FreeUdpPort returns, which leaves the port for the
        // channel to bind. Nothing reserves it in between.
        m_Port = FreeUdpPort();
        const IpPars p = Pars("127.0.0.1", m_Port);
        ASSERT_EQ(m_Channel.SetIpPars(&p), KVAPI_OK);
    }
    void TearDown() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
    }
    // A failed send is recorded as a fatal failure inside SendTo, but that only returns from
    // SendTo; the calling test runs on.
    void Send(const std::vector<uint8_t>& d) { m_Peer.SendTo(d, "127.0.0.1", m_Port); }
    int Load()
    {
        // Starting at -1 keeps a failed query that writes nothing from looking like an empty
        // channel.
        int load = -1;
        EXPECT_EQ(m_Channel.GetFifoLoad(&load), KVAPI_OK);
        return load;
    }
    /// Reads the bytes once they are there (a Read of missing bytes would wait for ever).
    std::vector<uint8_t> ReadWhenLoaded(int bytes)
    {
        std::vector<uint8_t> out(static_cast<size_t>(bytes));
        EXPECT_TRUE(WaitFor([&] { return Load() >= bytes; })) << "load " << Load();
        // The load is checked again after the wait, so that a timeout leads to a failed comparison
        // on a zero-filled vector and not to a Read that blocks the whole test run.
        if (Load() >= bytes) {
            EXPECT_EQ(m_Channel.Read(out.data(), bytes), KVAPI_OK);
        }
        return out;
    }

    Device* m_Device = nullptr;
    NicInpChannel m_Channel{0};
    // Atomic because a test sets it from its own thread while a Read on another thread is waiting
    // on it.
    std::atomic<bool> m_Detaching{false};
    uint16_t m_Port = 0;
    UdpPeer m_Peer;
};

TEST_F(NicInpChannelTest, RefusesWhatItCannotDo)
{
    NicInpChannel fresh(0);
    uint8_t byte = 0;
    IpPars p = Pars("127.0.0.1", m_Port);
    EXPECT_EQ(fresh.Read(&byte, 1), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(fresh.SetIpPars(&p), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(fresh.SetRxControl(1), KVAPI_E_NOT_ATTACHED);
    // Non-exclusive attaching is refused and leaves the channel unattached, which is why the
    // exclusive attempt further down can still succeed.
    EXPECT_EQ(fresh.Attach(m_Device, false), KVAPI_E_EXCL_MANDATORY);
    EXPECT_EQ(m_Channel.Attach(m_Device, true), KVAPI_E_ATTACHED);
    ASSERT_EQ(fresh.Attach(m_Device, true), KVAPI_OK);
    EXPECT_EQ(fresh.SetRxControl(1), KVAPI_E_NO_IPPARS);
    // This overwrites `p` with the parameters of a channel that was never given any, so from here
    // on `p` has port 0.
    fresh.GetIpPars(&p);
    EXPECT_EQ(p.m_Port, 0);

    // Each row changes a single word of otherwise valid parameters, so the expected code can only
    // come from that word.
    const struct
    {
        const char* name;
        int word;
        int value;
        KVAPI_RESULT result;
    } pars[] = {
        {"FEC", KVAPI_IPPAR_FECMODE, 1, KVAPI_E_INVALID_ARG},
        {"redundant pair", KVAPI_IPPAR_MODE, 1, KVAPI_E_INVALID_MODE},
        {"unknown flag", KVAPI_IPPAR_FLAGS, 2, KVAPI_E_INVALID_FLAGS},
        {"negative flags", KVAPI_IPPAR_FLAGS, -1, KVAPI_E_INVALID_FLAGS},
    };
    for (const auto& c : pars) {
        SCOPED_TRACE(c.name);
        IpPars bad = Pars("127.0.0.1", m_Port);
        bad.m_Pars[c.word] = c.value;
        EXPECT_EQ(m_Channel.SetIpPars(&bad), c.result);
    }
    // The accepted modes stand before the refused ones on purpose: the GetRxMode check after the
    // loop then shows that a refused mode leaves the last accepted one, 25 with bit 24, in force.
    const struct
    {
        int mode;
        KVAPI_RESULT result;
    } modes[] = {
        {17, KVAPI_OK}, {18, KVAPI_OK}, {20, KVAPI_OK}, {25 | 1 << 24, KVAPI_OK},
        {21, KVAPI_E_NOT_SUPPORTED}, {19 | 1 << 12, KVAPI_E_NOT_SUPPORTED},
        {19 | 1 << 25, KVAPI_E_NOT_SUPPORTED},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(m_Channel.SetRxMode(c.mode), c.result);
    }
    int mode = 0;
    m_Channel.GetRxMode(&mode);
    EXPECT_EQ(mode, 25 | 1 << 24);
    // The buffer is a single byte, so the size has to be refused before anything is written or
    // waited for.
    EXPECT_EQ(m_Channel.Read(&byte, NicInpChannel::kMaxRead + 1), KVAPI_E_BUF_TOO_LARGE);
    // A negative size is invalid, while 5 passes: sizes need not be a multiple of four or of a
    // packet.
    EXPECT_EQ(m_Channel.CheckReadSize(nullptr, -1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_Channel.CheckReadSize(nullptr, 5), KVAPI_OK);

    ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(m_Channel.SetRxMode(17), KVAPI_E_NOT_IDLE);
    // Although `p` now carries port 0, the answer is still KVAPI_E_NOT_IDLE: running reception is
    // what decides here.
    EXPECT_EQ(m_Channel.SetIpPars(&p), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(m_Channel.SetRxControl(0), KVAPI_OK);
}

TEST_F(NicInpChannelTest, DeliversEachDatagramKindByReceiveMode)
{
    const std::vector<uint8_t> ts188 = Packets(0, 7);
    const std::vector<uint8_t> ts204 = Packets(0, 7, 204);
    // Cuts `ts` into packets of `size` bytes, keeps the first `keep` bytes of each and adds `fill`
    // zeros. Seven packets with (204, 188, 0) give 7 x 188 = 1316 bytes; with (188, 188, 16) they
    // give 7 x 204 = 1428.
    const auto packetsOf = [](const std::vector<uint8_t>& ts, int size, int keep, int fill) {
        std::vector<uint8_t> out;
        for (size_t at = 0; at < ts.size(); at += size_t(size)) {
            out.insert(out.end(), ts.begin() + long(at), ts.begin() + long(at) + keep);
            out.resize(out.size() + size_t(fill), 0);
        }
        return out;
    };
    // In mode 25 each packet takes 208 bytes: the 188 received, 16 zeros and a 4-byte trailer
    // whose third byte counts the packets from 0. The whole datagram therefore reads as 7 x 208 =
    // 1456 bytes.
    std::vector<uint8_t> mode25;
    for (int i = 0; i < 7; i++) {
        mode25.insert(mode25.end(), ts188.begin() + 188 * i, ts188.begin() + 188 * (i + 1));
        mode25.resize(mode25.size() + 16, 0);
        mode25.insert(mode25.end(), {0x58, 188, uint8_t(i), 0});
    }
    // The size code follows the packets as received, not as delivered: 204-byte packets cut to 188
    // still report 3, and 188-byte packets filled to 204 still report 2. In the row with CSRCs and
    // extension the payload starts after 12 + 2 x 4 + 4 + 3 x 4 = 36 bytes.
    const struct
    {
        const char* name;
        std::vector<uint8_t> datagram;
        int mode;
        std::vector<uint8_t> expected;
        int sizeCode;
    } cases[] = {
        {"UDP of 1316 bytes", ts188, 19, ts188, 2},
        {"RTP of 1328 bytes", Rtp(5, ts188), 19, ts188, 2},
        {"RTP with CSRCs and extension", Rtp(6, ts188, 2, 3), 19, ts188, 2},
        {"UDP of 204-byte packets as received", ts204, 19, ts204, 3},
        {"204-byte packets cut to 188", ts204, 17, packetsOf(ts204, 204, 188, 0), 3},
        {"188-byte packets filled to 204", Rtp(7, ts188), 18, packetsOf(ts188, 188, 188, 16), 2},
        {"raw", Rtp(8, ts204), 20, ts204, 3},
        {"with trailer", ts188, 25, mode25, 2},
        {"one packet", Packets(3, 1), 17, Packets(3, 1), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset ends the previous round's reception and drops its data; without it SetRxMode would
        // answer KVAPI_E_NOT_IDLE from the second row on.
        ASSERT_EQ(m_Channel.Reset(0), KVAPI_OK);
        ASSERT_EQ(m_Channel.SetRxMode(c.mode), KVAPI_OK);
        ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
        // Datagrams of no whole packet are dropped: only the valid one after them arrives.
        Send({0x47, 1, 2, 3});
        Send(Rtp(1, std::vector<uint8_t>(100, 0x47)));
        Send(c.datagram);
        EXPECT_EQ(ReadWhenLoaded(int(c.expected.size())), c.expected);
        int size = 0, invalid = 0, clock = 0, lock = 0, rateOk = 0, inversion = 0;
        ASSERT_EQ(m_Channel.GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion),
                  KVAPI_OK);
        EXPECT_EQ(size, c.sizeCode);
        EXPECT_EQ(invalid, -1);
        // Nothing may be left over: together with the exact comparison above, this shows that the
        // two short datagrams queued no bytes at all.
        EXPECT_EQ(Load(), 0);
    }
}

TEST_F(NicInpChannelTest, StampsEveryPacketOfADatagramAlike)
{
    // Bit 24 puts a 4-byte stamp in front of each packet, so mode 17 delivers 192 bytes per packet
    // and 7 x 192 = 1344 for the datagram.
    ASSERT_EQ(m_Channel.SetRxMode(17 | 1 << 24), KVAPI_OK);
    ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
    const std::vector<uint8_t> ts = Packets(0, 7);
    uint32_t before = 0, after = 0;
    // The clock is read before the send and again after the data was read, so the two values
    // bracket the moment of arrival.
    ASSERT_EQ(m_Device->GetRefClkCnt(&before), KVAPI_OK);
    Send(ts);
    const std::vector<uint8_t> got = ReadWhenLoaded(7 * 192);
    ASSERT_EQ(m_Device->GetRefClkCnt(&after), KVAPI_OK);
    uint32_t stamp = 0;
    std::memcpy(&stamp, got.data(), 4);
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        uint32_t each = 0;
        std::memcpy(&each, &got[size_t(192 * i)], 4);
        EXPECT_EQ(each, stamp);
        EXPECT_TRUE(std::equal(ts.begin() + 188 * i, ts.begin() + 188 * (i + 1),
                               got.begin() + 192 * i + 4));
    }
    // Before the rate is known the stamp is the device's clock when the datagram came.
    EXPECT_LE(stamp - before, after - before);
}

// The sequence number also selects the payload, so misplaced datagrams show up as wrong bytes. In
// the wrap case a plain numeric sort would put 0 and 1 ahead of 65534, which the expected order
// rules out.
TEST_F(NicInpChannelTest, PutsRtpBackInSequenceOrder)
{
    const struct
    {
        const char* name;
        std::vector<uint16_t> sent;
        std::vector<uint16_t> read;
    } cases[] = {
        {"10 12 11", {10, 12, 11}, {10, 11, 12}},
        {"across the wrap", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}},
        {"late by three", {20, 21, 22, 19}, {19, 20, 21, 22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_Channel.Reset(0), KVAPI_OK);
        ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
        for (uint16_t s : c.sent)
            Send(Rtp(s, Packets(s, 7)));
        const int n = int(c.read.size());
        // Reading starts only once all datagrams are loaded. An earlier read could take a buffer
        // before the late datagram that belongs in front of it has arrived.
        const std::vector<uint8_t> got = ReadWhenLoaded(n * 1316);
        std::vector<uint8_t> want;
        for (uint16_t s : c.read) {
            const std::vector<uint8_t> p = Packets(s, 7);
            want.insert(want.end(), p.begin(), p.end());
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(NicInpChannelTest, LateRtpNeverSplitsABufferReadHasStarted)
{
    ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
    Send(Rtp(10, Packets(10, 7)));
    // Takes 100 of the 1316 bytes of datagram 10, so its buffer is partly consumed when number 9
    // arrives. Number 9 must then go behind it, not in front of or inside the remaining 1216
    // bytes.
    const std::vector<uint8_t> head = ReadWhenLoaded(100);
    Send(Rtp(9, Packets(9, 7)));
    const std::vector<uint8_t> rest = ReadWhenLoaded(2 * 1316 - 100);
    std::vector<uint8_t> got = head;
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<uint8_t> want = Packets(10, 7);
    const std::vector<uint8_t> late = Packets(9, 7);
    want.insert(want.end(), late.begin(), late.end());
    EXPECT_EQ(got, want);
}

TEST_F(NicInpChannelTest, AFullPoolRaisesOverflowAndLosesNothing)
{
    ASSERT_EQ(m_Channel.SetRxMode(17), KVAPI_OK);
    ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
    // A datagram occupies a whole buffer however small it is, so one-packet datagrams fill the
    // pool with the least data: 2827 buffers hold 188 x 2827 = 531,476 bytes.
    const int pool = NicInpChannel::kPoolBuffers;
    const int extra = 40;
    // One packet per datagram, sent in steps the thread keeps up with.
    for (int i = 0; i < pool + extra; i++) {
        Send(Packets(uint32_t(i), 1));
        // The wait comes after each 64th datagram; at i = 63 it expects 188 x 64 = 12,032 bytes.
        // Beyond the pool size there must be no wait, because the load cannot rise further and
        // WaitFor would run into its timeout.
        if (i % 64 == 63 && i < pool) {
            ASSERT_TRUE(WaitFor([&] { return Load() >= 188 * (i + 1); })) << i;
        }
    }
    int status = 0, latched = 0;
    // The flag is polled because the channel's thread raises it some time after the last send
    // returns.
    ASSERT_TRUE(WaitFor([&] {
        m_Channel.GetFlags(&status, &latched);
        return status == 2;
    }));
    EXPECT_EQ(latched, 2);
    EXPECT_EQ(Load(), 188 * pool);
    EXPECT_EQ(ReadWhenLoaded(188 * pool), Packets(0, uint32_t(pool)));
    // The datagrams that waited in the socket come next, in order.
    EXPECT_EQ(ReadWhenLoaded(188 * extra), Packets(uint32_t(pool), extra));
    m_Channel.GetFlags(&status, &latched);
    // The current status drops once buffers are free again, while the latched flag stays until
    // ClearFlags is called with its bit.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(latched, 2);
    EXPECT_EQ(m_Channel.ClearFlags(2), KVAPI_OK);
    m_Channel.GetFlags(&status, &latched);
    EXPECT_EQ(latched, 0);
}

TEST_F(NicInpChannelTest, EstimatesTheRateOfWhatFlows)
{
    ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
    const auto start = std::chrono::steady_clock::now();
    int64_t bytes = 0;
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        std::vector<uint8_t> sink(1316);
        while (reading) {
            // The load is checked before reading so that Read never blocks; a blocked reader would
            // not see `reading` turn false, and the join below would hang.
            if (Load() >= 1316) {
                m_Channel.Read(sink.data(), 1316);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    // About 5 Mbit/s for 600 ms; the estimate is compared with what was really sent.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) {
        Send(Packets(0, 7));
        bytes += 1316;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reading = false;
    drain.join();
    // Uses the elapsed time actually measured, since a 2 ms sleep can last longer. The nominal
    // 1316 x 8 bits per 2 ms, about 5.3 Mbit/s, is only an upper limit.
    const double sent = double(bytes) * 8 / seconds;
    int rate = 0;
    ASSERT_EQ(m_Channel.GetTsRateBps(&rate), KVAPI_OK);
    EXPECT_GT(rate, 0.6 * sent);
    EXPECT_LT(rate, 1.4 * sent);
    int size = 0, invalid = 0, clock = 0, lock = 0, rateOk = 0, inversion = 0;
    m_Channel.GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion);
    EXPECT_EQ(clock, 1);
    EXPECT_EQ(rateOk, 1);
}

TEST_F(NicInpChannelTest, AWaitingReadEndsOnDetachAndOnStop)
{
    ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
    // Asks for 1,048,576 bytes while only 1316 will ever arrive, so the read can end only through
    // the detach flag or the stop.
    std::vector<uint8_t> buffer(1 << 20);
    // Part of the bytes are there: the read still waits for the rest.
    Send(Packets(0, 7));
    ASSERT_TRUE(WaitFor([&] { return Load() == 1316; }));
    auto read = std::async(std::launch::async,
                           [&] { return m_Channel.Read(buffer.data(), int(buffer.size())); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    m_Detaching = true;
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(read.get(), KVAPI_E_CANCELLED);

    // The flag has to be cleared before the second read; otherwise that one would be cancelled too
    // and the stop would not be tested.
    m_Detaching = false;
    read = std::async(std::launch::async,
                      [&] { return m_Channel.Read(buffer.data(), int(buffer.size())); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(m_Channel.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(read.get(), KVAPI_E_IDLE);
    // What arrived stays readable.
    EXPECT_EQ(ReadWhenLoaded(1316), Packets(0, 7));
}

TEST_F(NicInpChannelTest, AReadLargerThanThePoolHoldsCompletes)
{
    // 3000 datagrams: more than the 2827 buffers hold at once, and within the largest read.
    // Of 7 packets they are more bytes than the pool holds; of one packet they are 564,000
    // bytes, more than the pool's 531,476 yet less than a 1 MiB chunk. The read takes the
    // full pool and so makes room for the rest.
    constexpr int kDatagrams = 3000;
    for (const int perDatagram : {7, 1}) {
        SCOPED_TRACE(perDatagram);
        const int size = 188 * perDatagram;
        // The previous round's Cancel object left the flag set, even when the round succeeded.
        m_Detaching = false;
        ASSERT_EQ(m_Channel.SetRxControl(1), KVAPI_OK);
        std::vector<uint8_t> got(size_t(kDatagrams) * size_t(size));
        auto read = std::async(std::launch::async,
                               [&] { return m_Channel.Read(got.data(), int(got.size())); });
        // A failed assertion below must not leave the read waiting for ever.
        struct Cancel
        {
            std::atomic<bool>& m_Flag;
            ~Cancel() { m_Flag = true; }
        } cancel{m_Detaching};
        const std::vector<uint8_t> ts = Packets(0, uint32_t(perDatagram * kDatagrams));
        for (int i = 0; i < kDatagrams; i++) {
            Send(std::vector<uint8_t>(ts.begin() + size * i, ts.begin() + size * (i + 1)));
            // Every 64 datagrams the channel empties its socket, so that none is lost there.
            if (i % 64 == 63) {
                // The kernel's socket queue is polled and not the load, which the running read
                // keeps lowering. UdpReceiveQueue gives -1 when no socket holds the port, so a
                // channel that is not listening fails here as well.
                ASSERT_TRUE(WaitFor([&] { return UdpReceiveQueue(m_Port) == 0; })) << i;
            }
        }
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(read.get(), KVAPI_OK);
        EXPECT_EQ(got, ts);
        EXPECT_EQ(Load(), 0);
        ASSERT_EQ(m_Channel.Reset(0), KVAPI_OK);
    }
}

// Without IPv6 the host has no IPv6 address table; the check runs in a child whose mount
// namespace hides its network tables.
TEST_F(NicInpChannelTest, RefusesIpv6WhereTheHostHasNone)
{
    IpPars v6 = Pars("127.0.0.1", m_Port);
    inet_pton(AF_INET6, "::1", v6.m_Ip);
    v6.Flags() = IpParsFixed::FlagIpv6;
    // The child leaves through the exit system call itself: a thread sanitizer's exit
    // check would count the parent's threads (the channel's event watcher), which a forked
    // child does not have, and answer with its own exit code.
    const auto leave = [](int code) { syscall(SYS_exit_group, code); };
    // The child works on its own copy of the channel, so its SetIpPars call changes nothing in the
    // parent.
    const pid_t child = fork();
    if (child == 0) {
        const std::string tables = "/proc/" + std::to_string(getpid()) + "/net";
        // The mounts are made private before the empty tmpfs goes over the network tables, so that
        // it does not spread to the parent's namespace. Exit code 2 means a step was not
        // permitted, 1 that the parameters were not refused, 0 that they were.
        if (unshare(CLONE_NEWNS) != 0
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("none", tables.c_str(), "tmpfs", 0, nullptr) != 0)
            leave(2);
        leave(m_Channel.SetIpPars(&v6) == KVAPI_E_IPV6_NOT_SUPPORTED ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "not permitted to make a mount namespace; run as root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "IPv6 parameters were not refused";
    // Where the host has IPv6 the same parameters get past that check.
    EXPECT_NE(m_Channel.SetIpPars(&v6), KVAPI_E_IPV6_NOT_SUPPORTED);
}

using NicInpChannelNetNsTest = NicChannelNetNsTest;

TEST_F(NicInpChannelNetNsTest, ReceivesAtTheAdapterAndFromAMulticastGroup)
{
    NicInpChannel channel(0);
    ASSERT_EQ(channel.Attach(m_Device, true), KVAPI_OK);
    UdpPeer peer("10.26.0.1");
    const struct
    {
        const char* name;
        const char* destination;
    } cases[] = {{"adapter", "10.26.0.1"}, {"group", "239.1.2.3"}, {"another group", "239.1.2.4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round takes a new port, and the Reset at its end leaves the channel idle, as the
        // next SetIpPars requires.
        const uint16_t port = FreeUdpPort();
        const IpPars p = Pars(c.destination, port);
        ASSERT_EQ(channel.SetIpPars(&p), KVAPI_OK);
        ASSERT_EQ(channel.SetRxControl(1), KVAPI_OK);
        // The host's own copy of what leaves through nica comes in at nica.
        in_addr itf{};
        inet_pton(AF_INET, "10.26.0.1", &itf);
        // Without this the routing table would choose the interface for the group datagrams. It
        // has no effect on the unicast row.
        setsockopt(peer.Fd(), IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
        const std::vector<uint8_t> d = Rtp(1, Packets(1, 7));
        peer.SendTo(d, c.destination, port);
        int load = 0;
        EXPECT_TRUE(
            WaitFor([&] { return channel.GetFifoLoad(&load) == KVAPI_OK && load == 1316; }));
        std::vector<uint8_t> got(1316);
        // Reads only when the exact size has arrived; otherwise `got` stays zero and the
        // comparison fails without blocking.
        if (load == 1316) {
            EXPECT_EQ(channel.Read(got.data(), 1316), KVAPI_OK);
        }
        EXPECT_EQ(got, Packets(1, 7));
        ASSERT_EQ(channel.Reset(0), KVAPI_OK);
    }
}

TEST_F(NicInpChannelNetNsTest, ReceivesAtTheAdapterOverIpv6)
{
    DeviceDescriptor d{};
    ASSERT_EQ(m_Device->GetDescriptor(&d), KVAPI_OK);
    // Link-local IPv6 addresses begin with 0xFE; going on without one would make the rest of the
    // test meaningless.
    ASSERT_EQ(d.m_IpV6[0][0], 0xFE);
    NicInpChannel channel(0);
    ASSERT_EQ(channel.Attach(m_Device, true), KVAPI_OK);
    IpPars p;
    std::memcpy(p.m_Ip, d.m_IpV6[0], 16);  // nica's link-local address
    p.m_Port = FreeUdpPort();
    p.Flags() = IpParsFixed::FlagIpv6;
    ASSERT_EQ(channel.SetIpPars(&p), KVAPI_OK);
    ASSERT_EQ(channel.SetRxControl(1), KVAPI_OK);

    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(p.m_Port);
    std::memcpy(&to.sin6_addr, p.m_Ip, 16);
    // The same link-local prefix exists on every interface, so the sender has to name the
    // interface by its index.
    to.sin6_scope_id = uint32_t(Index("nica"));
    const std::vector<uint8_t> ts = Packets(4, 7, 204);
    EXPECT_EQ(sendto(fd, ts.data(), ts.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(ts.size()));
    close(fd);
    int load = 0;
    // No receive mode was set, so the default applies and the 204-byte packets arrive uncut: 7 x
    // 204 = 1428 bytes.
    EXPECT_TRUE(WaitFor([&] { return channel.GetFifoLoad(&load) == KVAPI_OK && load == 1428; }));
    std::vector<uint8_t> got(1428);
    if (load == 1428) {
        EXPECT_EQ(channel.Read(got.data(), 1428), KVAPI_OK);
    }
    EXPECT_EQ(got, ts);
}

} // namespace
