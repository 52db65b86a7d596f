// Vdtp data paths on loopback at the device's top payload rate, beside a plain connected
// UDP loop moving the same 1032-byte datagrams; the receive FIFO beside memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Network/KveInpHandler.h"
#include "Network/KveOutpHandler.h"
#include "Network/VdtpPckRcvFifo.h"
#include "VdtpPeer.h"

namespace {

// Measures a network input handler and an output handler against simulated device peers on
// loopback, with a bare UDP loop as reference, and a receive FIFO against memcpy. The network runs
// work in paced batches of a tenth of a second, so wall time is largely set by the pace and
// process CPU time shows the cost. Both handlers follow one order: Attach yields the local address
// and port, the peer is told them, the handler is started and configured, and Detach ends the run.
// Losses are reported as counters beside the timing.
constexpr int kBenchRate = 26000;       // packets per second: 1024 payload bytes, ~214 Mbit/s
// 2600 packets, or 2662400 payload bytes, make one iteration.
constexpr int kBenchBatch = kBenchRate / 10;
// The 1024 payload bytes plus 8 more.
constexpr int kBenchDatagram = 1032;

// Derives a loopback address from the process id, so that benchmarks running at once do not
// collide on a port. Process id 0x1234 gives 160 as the second byte, then 0x12 and 0x34. The
// second byte stays within 160 to 223. The caller provides four bytes.
void BenchLoopback(uint8_t* ip)
{
    const int pid = getpid();
    ip[0] = 127;
    ip[1] = static_cast<uint8_t>(160 + ((pid >> 16) & 63));
    ip[2] = static_cast<uint8_t>(pid >> 8);
    ip[3] = static_cast<uint8_t>(pid);
}

// Calls sendOne for each packet and moves the caller's deadline on by one interval. The integer
// division gives 38 microseconds, so the pace is slightly above the nominal rate.
void PaceBatch(int64_t& nextUs, int packets, const std::function<void()>& sendOne)
{
    using namespace std::chrono;
    for (int i = 0; i < packets; ++i) {
        sendOne();
        nextUs += 1000000 / kBenchRate;
        const int64_t now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
        // Sleeps only when more than 200 microseconds ahead, because very short sleeps are
        // inaccurate. On schedule, about six packets leave between sleeps. When behind, it sends
        // without pause until the deadline is ahead again.
        if (nextUs > now + 200)
            std::this_thread::sleep_for(microseconds(nextUs - now));
    }
}

// Gives hexadecimal digits without a prefix. A negative value prints as its unsigned pattern, so
// -1 becomes ffffffff with a 32-bit int.
std::string ToHex(int v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(v));
    return text;
}

// Reads the same steady clock as PaceBatch, which compares its deadline with it. The value serves
// for differences, not as a time of day.
int64_t BenchNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The reference: one thread sends paced datagrams on a connected socket, this one receives.
void BM_PlainUdpLoop(benchmark::State& state)
{
    uint8_t ip[4];
    BenchLoopback(ip);
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 1 << 20;
    // Asks for 1 MiB of receive buffer so that bursts survive while the receiver is not scheduled.
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const timeval wait{1, 0};  // a lost datagram must not stop the loop
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, ip, 4);
    a.sin_port = htons(6900);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The receive buffer is larger than a datagram, so recv returns the true length and the
    // comparison with 1032 means something.
    std::vector<uint8_t> out(kBenchDatagram, 0x47), in(1500);
    int64_t received = 0, sent = 0;
    for (auto _ : state) {
        // Only this thread changes sent, and it is read after the join, so a plain integer is
        // enough.
        std::thread sender([&] {
            int64_t next = BenchNowUs();
            PaceBatch(next, kBenchBatch, [&] { sent += send(tx, out.data(), out.size(), 0) > 0; });
        });
        // Makes one recv call per datagram expected. A lost one ends in the one-second timeout and
        // adds nothing to received.
        for (int i = 0; i < kBenchBatch; ++i)
            received += recv(rx, in.data(), in.size(), 0) == kBenchDatagram;
        sender.join();
    }
    state.SetItemsProcessed(received);
    state.counters["lost"] = static_cast<double>(sent - received);
    close(rx);
    close(tx);
}
BENCHMARK(BM_PlainUdpLoop)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_InputPath(benchmark::State& state)
{
    // The argument is a percentage: 1 becomes a loss of 0.01.
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    uint8_t ip[4], local[4];
    BenchLoopback(ip);
    KvNetDev::VdtpInputPeer peer(ip, 1);
    Kvapi::KveInpHandler handler;
    int port = 0;
    if (!peer.Ok() || handler.Attach(ip, 1, 8388608, 100, 200, 16, 100, local, &port) != KVAPI_OK) {
        state.SkipWithError("no loopback endpoint");
        return;
    }
    // The peer can only be told its target now, because Attach fills in local and port. It has to
    // know them before it streams.
    peer.SetHost(local, port);
    KvNetDev::VdtpFaults faults;
    faults.m_Loss = loss;
    faults.m_Seed = 11;
    peer.SetFaults(faults);
    handler.Start();
    handler.SetRxMode(0);  // whole slots
    handler.SetRxControl(1);
    const std::vector<uint8_t> ts(static_cast<size_t>(kBenchBatch) * 1024, 0x47);
    std::vector<uint8_t> out(ts.size());
    // The stream runs one batch ahead of the reader, as a device streams on: a loss at a
    // batch's end shows in the next batch and is repaired, and a jump past the maximum gap,
    // which restarts the sequence without repair, costs packets but does not stop the reader.
    peer.Stream(ts, kBenchRate);
    // Counts the batch already streamed above, so streamed stays one batch ahead of packets after
    // each good iteration.
    int64_t packets = 0, streamed = kBenchBatch;
    bool stalled = false;
    for (auto _ : state) {
        peer.Stream(ts, kBenchRate);
        streamed += kBenchBatch;
        // A batch takes about a tenth of a second to stream, so running out this long limit means
        // the data has stopped. The FIFO load, flags and request count go into the message.
        if (handler.Read(out.data(), static_cast<int>(out.size()), 30000) != KVAPI_OK) {
            int load = 0, status = 0, latched = 0;
            handler.GetFifoLoad(&load);
            handler.GetFlags(&status, &latched);
            const std::string why = "stream stalled: " + std::to_string(load) + " of "
                                    + std::to_string(out.size()) + " bytes, flags 0x"
                                    + ToHex(latched) + ", "
                                    + std::to_string(peer.Requests().size()) + " requested";
            state.SkipWithError(why.c_str());
            stalled = true;
            break;
        }
        packets += kBenchBatch;
    }
    int status = 0, latched = 0, load = 0;
    if (!stalled && peer.WaitSent(5000)) {
        // Every slot still held is released once the delay has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        handler.GetFifoLoad(&load);
        // What was streamed, less what was read and what still waits. After ten iterations 28600
        // were streamed and 26000 read; a load of 2660352 bytes is 2598 packets, which leaves 2
        // unrepaired.
        state.counters["unrepaired"] = static_cast<double>(streamed - packets - load / 1024);
    }
    handler.GetFlags(&status, &latched);
    state.SetItemsProcessed(packets);
    // Shows 1 if either bit of the mask was latched during the run, otherwise 0.
    state.counters["errors"] = (latched & 0x82) != 0;
    const auto delays = peer.RequestDelaysUs();
    if (!delays.empty()) {
        auto d = delays;
        std::sort(d.begin(), d.end());
        // For an even count this takes the upper of the two middle values: of four delays, the
        // third.
        state.counters["repair_request_us_median"] = static_cast<double>(d[d.size() / 2]);
        state.counters["repair_request_us_max"] = static_cast<double>(d.back());
    }
    const auto ka = peer.KeepAliveTimes();
    // Three times are needed for at least two gaps, since each gap lies between neighbours.
    if (ka.size() > 2) {
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < ka.size(); ++i)
            gaps.push_back(ka[i] - ka[i - 1]);
        std::sort(gaps.begin(), gaps.end());
        state.counters["keepalive_ms_median"] = static_cast<double>(gaps[gaps.size() / 2]);
        state.counters["keepalive_ms_max"] = static_cast<double>(gaps.back());
    }
    handler.Detach();
}
BENCHMARK(BM_InputPath)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_OutputPath(benchmark::State& state)
{
    uint8_t ip[4], local[4];
    BenchLoopback(ip);
    KvNetDev::VdtpOutputPeer peer(ip, 1);
    Kvapi::KveOutpHandler handler;
    int port = 0;
    if (!peer.Ok() || handler.Attach(ip, 1, 8388608, 100, 250, 0, local, &port) != KVAPI_OK) {
        state.SkipWithError("no loopback endpoint");
        return;
    }
    peer.SetHost(local, port);
    handler.Start();
    // 8192 is the number of bits in 1024 bytes, which gives 212992000 bits per second and still
    // fits an int.
    handler.SetTsRate(kBenchRate * 8192);
    handler.SetTxControl(Kvapi::KveOutpHandler::kTxHold);
    const std::vector<uint8_t> chunk(1024, 0x47);
    int64_t packets = 0;
    // Set once outside the loop, so the pace carries over from one batch to the next.
    int64_t next = BenchNowUs();
    for (auto _ : state) {
        PaceBatch(next, kBenchBatch, [&] { handler.Write(chunk.data(), 1024); });
        packets += kBenchBatch;
        // Waits up to two seconds for all bytes written since the start, not just this batch. A
        // packet that never arrives therefore makes each later iteration wait the full time too.
        const int64_t until = BenchNowUs() + 2000000;
        while (peer.StreamSize() < static_cast<size_t>(packets) * 1024 && BenchNowUs() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetItemsProcessed(packets);
    state.counters["lost"] = static_cast<double>(packets - static_cast<int64_t>(peer.StreamSize() / 1024));
    state.counters["retransmitted"] = peer.Retransmitted();
    handler.Detach();
}
BENCHMARK(BM_OutputPath)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Time stands still and sleeping returns at once, so the FIFO benchmark measures no waiting.
class BenchClock : public Kvapi::IVdtpClock
{
public:
    uint32_t Ticks() override { return 0; }
    void Sleep(int) override {}
};

// Insert and read with no release delay, against one memcpy of the same bytes.
void BM_RcvFifoInsertRead(benchmark::State& state)
{
    BenchClock clock;
    Kvapi::VdtpPckRcvFifo fifo(clock);
    fifo.Init(8388608, 16, 0, 0);
    const int packets = 1024;
    std::vector<uint8_t> payload(1024, 0x47), out(static_cast<size_t>(packets) * 1024);
    // The sequence number is 16 bits wide and wraps to 0 after 65535, which happens every 64
    // iterations of 1024 packets. first and missing only receive results and are not read here.
    uint16_t seq = 1, first;
    int missing;
    for (auto _ : state) {
        for (int i = 0; i < packets; ++i)
            fifo.Insert(seq++, 0, payload.data(), &first, &missing);
        // Asks for exactly the 1 MiB just inserted, so the FIFO is emptied each time and its load
        // does not grow over the iterations.
        fifo.Read(out.data(), static_cast<int>(out.size()), -1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * packets * 1024);
}
BENCHMARK(BM_RcvFifoInsertRead);

void BM_Memcpy(benchmark::State& state)
{
    // The same 1 MiB per iteration that BM_RcvFifoInsertRead moves, so the two byte rates compare
    // directly.
    const size_t bytes = 1024 * 1024;
    std::vector<uint8_t> in(bytes, 0x47), out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy);

} // namespace

BENCHMARK_MAIN();
