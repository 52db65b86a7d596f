// The NIC channels on the loopback adapter against plain sendmmsg/recvmmsg loops over the
// same sockets, datagrams of seven 188-byte packets (1316 bytes of payload).
//
// Receive: one sender thread sends as fast as sendmmsg goes; the channel (Read) or a
// recvmmsg loop takes what it can. Transmit: the channel at the top TS rate, a sendmmsg
// loop paced alike (the same millisecond token bucket) and the loop unpaced; a recvmmsg
// thread of the benchmark counts what arrives. Each iteration is a 100 ms window of the
// receiving side; the counters give datagrams/s, Mbit/s of payload and, paced, the error
// of the rate the receiver saw against the set rate.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/BenchCheck.h"
#include "Channel/Nic/NicInpChannel.h"
#include "Channel/Nic/NicOutpChannel.h"
#include "KvapiIpPars.h"
#include "Device/Nic/NicDevice.h"
#include "Device/Nic/NicHal.h"
#include "support/TsPackets.h"

namespace {

using namespace Kvapi;
using Clock = std::chrono::steady_clock;

constexpr int kPayload = 1316;
constexpr int kBatch = 64;
constexpr int kTopRate = NicOutpChannel::kMaxRate;
constexpr auto kWindow = std::chrono::milliseconds(100);

Device* LoopbackDevice()
{
    NicInfo info;
    info.m_TypeNumber = NicHal::TypeNumber;
    info.m_Ipv4[0] = 127;
    info.m_Ipv4[3] = 1;
    auto* device = new NicDevice(new NicHal(info));
    device->InitPorts();
    return device;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int UdpSocket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Loopback(port);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

uint16_t FreePort()
{
    const int fd = UdpSocket(0);
    const uint16_t port = PortOf(fd);
    close(fd);
    return port;
}

IpPars Pars(uint16_t port, int protocol)
{
    IpPars p;
    p.m_Ip[0] = 127;
    p.m_Ip[3] = 1;
    p.m_Port = port;
    p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = 7;
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = protocol;  // 1: RTP
    return p;
}

/// Sends batches of datagrams with sendmmsg; paced, only the datagrams whose time has come
/// (a millisecond token bucket, as the channel's), else as fast as it goes.
class MmsgSender
{
public:
    MmsgSender(uint16_t to, int datagramsPerSecond)
        : m_Fd(UdpSocket(0)), m_To(Loopback(to)), m_PerSecond(datagramsPerSecond)
    {
        connect(m_Fd, reinterpret_cast<const sockaddr*>(&m_To), sizeof m_To);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(7 * kBatch);
        m_Data.assign(ts.begin(), ts.end());
        m_Thread = std::thread([this] { Run(); });
    }
    ~MmsgSender()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Fd);
    }

private:
    void Run()
    {
        iovec io[kBatch];
        mmsghdr msgs[kBatch] = {};
        for (int i = 0; i < kBatch; i++) {
            io[i] = {m_Data.data() + size_t(i) * kPayload, kPayload};
            msgs[i].msg_hdr.msg_iov = &io[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const auto start = Clock::now();
        int64_t sent = 0;
        while (!m_Stop) {
            int due = kBatch;
            if (m_PerSecond > 0) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                due = int(std::min<int64_t>(int64_t(elapsed * m_PerSecond) - sent, kBatch));
                if (due <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
            }
            const int n = sendmmsg(m_Fd, msgs, unsigned(due), 0);
            if (n > 0)
                sent += n;
        }
    }

    int m_Fd;
    sockaddr_in m_To;
    int m_PerSecond;
    std::vector<uint8_t> m_Data;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

/// Counts the datagrams that arrive at its socket with recvmmsg.
class MmsgReceiver
{
public:
    MmsgReceiver() : m_Fd(UdpSocket(0))
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~MmsgReceiver()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Fd);
    }
    uint16_t Port() const { return PortOf(m_Fd); }
    int64_t Count() const { return m_Count.load(std::memory_order_relaxed); }

private:
    void Run()
    {
        std::vector<uint8_t> data(size_t(kBatch) * 2048);
        iovec io[kBatch];
        mmsghdr msgs[kBatch] = {};
        for (int i = 0; i < kBatch; i++) {
            io[i] = {data.data() + size_t(i) * 2048, 2048};
            msgs[i].msg_hdr.msg_iov = &io[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Blocking, back as soon as one datagram is there, and at least every 10 ms.
        const timeval step{0, 10000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
        while (!m_Stop) {
            const int n = recvmmsg(m_Fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
            if (n > 0)
                m_Count.fetch_add(n, std::memory_order_relaxed);
        }
    }

    int m_Fd;
    std::atomic<int64_t> m_Count{0};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

/// Runs the benchmark's 100 ms windows over a datagram counter; expected > 0 adds the
/// pacing error against that many datagrams per second.
template <class Count>
void Windows(benchmark::State& st, Count count, double expected = 0)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the start-up
    const int64_t first = count();
    const auto start = Clock::now();
    for (auto _ : st)
        std::this_thread::sleep_for(kWindow);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double datagrams = double(count() - first);
    st.SetItemsProcessed(int64_t(datagrams));
    st.counters["datagrams/s"] = datagrams / seconds;
    st.counters["Mbit/s"] = datagrams * kPayload * 8 / seconds / 1e6;
    if (expected > 0)
        st.counters["pacing_err_%"] = (datagrams / seconds / expected - 1) * 100;
}

void BM_RxNicChannel(benchmark::State& st)
{
    Device* device = LoopbackDevice();
    {
        NicInpChannel channel(0);
        const uint16_t port = FreePort();
        const IpPars p = Pars(port, 0);
        if (channel.Attach(device, true) != KVAPI_OK || channel.SetIpPars(&p) != KVAPI_OK
            || channel.SetRxMode(19) != KVAPI_OK || channel.SetRxControl(1) != KVAPI_OK) {
            st.SkipWithError("the channel does not start");
            device->Release();
            return;
        }
        std::atomic<int64_t> read{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<uint8_t> buffer(size_t(kBatch) * kPayload);
            while (!stop) {
                int load = 0;
                channel.GetFifoLoad(&load);
                const int whole = std::min(load / kPayload, kBatch);
                if (whole == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                if (channel.Read(buffer.data(), whole * kPayload) == KVAPI_OK)
                    read.fetch_add(whole, std::memory_order_relaxed);
            }
        });
        {
            MmsgSender sender(port, 0);
            Windows(st, [&] { return read.load(std::memory_order_relaxed); });
        }
        stop = true;
        reader.join();
        channel.SetRxControl(0);
    }
    device->Release();
}

void BM_RxRecvmmsgLoop(benchmark::State& st)
{
    MmsgReceiver receiver;
    MmsgSender sender(receiver.Port(), 0);
    Windows(st, [&] { return receiver.Count(); });
}

void BM_TxNicChannel(benchmark::State& st)
{
    const int rate = int(st.range(0));
    Device* device = LoopbackDevice();
    {
        MmsgReceiver receiver;
        NicOutpChannel channel(0);
        const IpPars p = Pars(receiver.Port(), 1);
        const KVAPI_RESULT steps[] = {channel.Attach(device), channel.SetIpPars(&p),
                                      channel.SetTsRateBps(rate), channel.SetTxControl(2)};
        for (size_t i = 0; i < std::size(steps); ++i) {
            if (steps[i] != KVAPI_OK) {
                const std::string why = "the channel does not start: step " + std::to_string(i)
                                        + " gives " + std::to_string(steps[i]);
                st.SkipWithError(why.c_str());
                device->Release();
                return;
            }
        }
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(7 * kBatch);
        // Half a second of stream ahead, then the thread starts with a full ring.
        std::atomic<bool> stop{false};
        const auto feed = [&] {
            while (channel.Write(ts.data(), int(ts.size())) == KVAPI_OK) {
            }
        };
        feed();
        channel.SetTxControl(3);
        std::thread feeder([&] {
            while (!stop) {
                feed();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        Windows(st, [&] { return receiver.Count(); }, double(rate) / (kPayload * 8));
        stop = true;
        feeder.join();
        channel.SetTxControl(1);
    }
    device->Release();
}

void BM_TxSendmmsgLoop(benchmark::State& st)
{
    const int rate = int(st.range(0));
    const int perSecond = rate > 0 ? int(int64_t(rate) / (kPayload * 8)) : 0;
    MmsgReceiver receiver;
    MmsgSender sender(receiver.Port(), perSecond);
    const double expected = perSecond > 0 ? double(rate) / (kPayload * 8) : 0;
    Windows(st, [&] { return receiver.Count(); }, expected);
}

BENCHMARK(BM_RxNicChannel)->Iterations(kvtest::BenchIterations(20))->UseRealTime();
BENCHMARK(BM_RxRecvmmsgLoop)->Iterations(kvtest::BenchIterations(20))->UseRealTime();
BENCHMARK(BM_TxNicChannel)->Arg(kTopRate)->Iterations(kvtest::BenchIterations(20))->UseRealTime();
BENCHMARK(BM_TxSendmmsgLoop)->Arg(kTopRate)->Iterations(kvtest::BenchIterations(20))->UseRealTime();
BENCHMARK(BM_TxSendmmsgLoop)->Arg(0)->Iterations(kvtest::BenchIterations(20))->UseRealTime()->Name(
    "BM_TxSendmmsgLoop/unpaced");

} // namespace

BENCHMARK_MAIN();
