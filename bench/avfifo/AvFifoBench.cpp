// The media FIFOs' pixel work: the 10-bit repacking beside a copy of the same bytes, a
// video receiver rebuilding 1080p59.94 10-bit frames with repacking from their packets,
// and the video and ST 2022-6 (row and column FEC) transmitters writing whole frames into
// a simulated card's ring (counter x_realtime: frames per second over the frame rate).
// Steady state allocates nothing: frames come back to the interfaces' pools.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AvFifo/St2022.h"
#include "AvFifo/St2110Video.h"
#include "AvFifo/TxFifoImpl.h"
#include "Device/Pcie/PcieDevice.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimNwRecord.h"
#include "sim/SimPcieCard.h"
#include "support/BenchCheck.h"

using namespace Kvapi;
using namespace Kvapi::AvFifo;

namespace {

// Measures the receive and transmit paths a frame at a time on synthetic data, and each path
// proves its result before the timed loop starts. AvbPackets cuts a network-order picture into RTP
// records for the receiver, while AvbPipe and AvbSend give both transmitters the same simulated
// port and the same loop. Work that would distort the figures, such as making new packets or
// emptying the ring, is done while the timer is paused. Sequence numbers come from a counter the
// caller owns, so packets must be fed in the order they were built.
constexpr int kAvbRows = 1080;
// Two pixels take five bytes, so a row is 4800 bytes and a frame 5184000.
constexpr int kAvbRowBytes = 1920 * 5 / 2;
constexpr int kAvbFrameBytes = kAvbRows * kAvbRowBytes;
// A multiple of five, so a cut never falls inside a five-byte group. A frame needs 3651 packets,
// the last with 1000 bytes.
constexpr int kAvbPayload = 1420;

std::vector<uint8_t> AvbFrame()
{
    std::vector<uint8_t> v(static_cast<size_t>(kAvbFrameBytes));
    // The shifted term grows by one every 2048 bytes, so the picture is not one 256-byte pattern
    // over and over and misplaced data shows up.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(i * 37 + (i >> 11));
    return v;
}

void BM_AvFifoCopy(benchmark::State& st)
{
    const std::vector<uint8_t> in = AvbFrame();
    std::vector<uint8_t> out(in.size());
    for (auto _ : st) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kAvbFrameBytes);
}
BENCHMARK(BM_AvFifoCopy);

void BM_AvFifoRepack10(benchmark::State& st)
{
    const std::vector<uint8_t> in = AvbFrame();
    std::vector<uint8_t> out(in.size()), back(in.size());
    // The packing must round trip before it is timed.
    St2110::Repack10HostToNetwork(in.data(), out.data(), in.size() / 5);
    St2110::Repack10NetworkToHost(out.data(), back.data(), in.size() / 5);
    const uint64_t first = uint64_t(in[0]) | uint64_t(in[1]) << 8;
    // A plain copy would pass the round trip too, so the first byte is also checked by hand: in[0]
    // = 0 and in[1] = 37 give a first sample of 0x100, whose top eight bits are 0x40.
    if (back != in || out[0] != uint8_t((first & 0x3FF) >> 2)) {
        st.SkipWithError("10-bit repacking is wrong");
        return;
    }
    for (auto _ : st) {
        St2110::Repack10HostToNetwork(in.data(), out.data(), in.size() / 5);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kAvbFrameBytes);
}
BENCHMARK(BM_AvFifoRepack10);

/// The packets of one frame as the card's records: payloads of 1420 bytes cut across rows.
std::vector<std::vector<uint8_t>> AvbPackets(const std::vector<uint8_t>& network, uint32_t& seq)
{
    std::vector<std::vector<uint8_t>> out;
    int row = 0, e = 0;
    while (row < kAvbRows) {
        std::vector<uint8_t> rtp = {0x80, 96, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
        // The low half of the sequence number goes in the RTP header, the high half right after
        // it: 0x00010002 gives 00 02 here and 00 01 in bytes 12 and 13.
        rtp[2] = uint8_t(seq >> 8);
        rtp[3] = uint8_t(seq);
        rtp[12] = uint8_t(seq >> 24);
        rtp[13] = uint8_t(seq >> 16);
        seq++;
        struct Srd { int length, row, offset; };
        std::vector<Srd> srds;
        int left = kAvbPayload;
        while (left > 0 && row < kAvbRows && srds.size() < 2) {
            const int n = std::min(left, kAvbRowBytes - e);
            // The offset counts pixels while e counts bytes. The fourth packet starts at byte 4260
            // of row 0, pixel 1704, takes the row's last 540 bytes and fills up with 880 from row
            // 1.
            srds.push_back({n, row, e / 5 * 2});
            left -= n;
            e += n;
            if (e == kAvbRowBytes) {
                e = 0;
                row++;
            }
        }
        for (size_t i = 0; i < srds.size(); i++) {
            const Srd& s = srds[i];
            // The top bit of the offset field says that another segment header follows; the pixel
            // data starts after the last header.
            const uint8_t h[6] = {uint8_t(s.length >> 8), uint8_t(s.length), uint8_t(s.row >> 8), uint8_t(s.row),
                                  uint8_t((i + 1 < srds.size() ? 0x80 : 0) | s.offset >> 8), uint8_t(s.offset)};
            rtp.insert(rtp.end(), h, h + 6);
        }
        for (const Srd& s : srds) {
            // Turns the pixel offset back into bytes: 1704 / 2 * 5 = 4260.
            const size_t at = size_t(s.row) * kAvbRowBytes + size_t(s.offset) / 2 * 5;
            rtp.insert(rtp.end(), network.begin() + long(at), network.begin() + long(at) + s.length);
        }
        // The marker bit goes on the frame's last packet alone, as row reaches the row count only
        // when the final byte has been placed.
        if (row == kAvbRows)
            rtp[1] |= 0x80;
        KvSim::SimDatagram d;
        d.m_payload = rtp;
        out.push_back(KvSim::SimNwRxRecord(d));
    }
    return out;
}

void BM_AvFifoVideoRx1080p(benchmark::State& st)
{
    const std::vector<uint8_t> host = AvbFrame();
    std::vector<uint8_t> network(host.size());
    St2110::Repack10HostToNetwork(host.data(), network.data(), host.size() / 5);
    St2110::VideoRx rx(VideoRxPars{2}, 64, 0);
    bool same = true;
    int delivered = 0;
    // Each frame goes straight back to the pool for reuse. One mismatch, in a timed pass or
    // before, leaves same false for good, and it is looked at again after the loop.
    rx.Start(IpPars{}, [&](FrameImpl* f) {
        same = same && f->m_ValidBytes == kAvbFrameBytes && std::memcmp(f->GetBuffer(), host.data(), host.size()) == 0;
        delivered++;
        rx.Pool().Return(f);
        return true;
    });
    uint32_t seq = 0;
    // The first frame teaches the geometry, the second must come back as the source.
    for (int i = 0; i < 2; i++)
        for (const std::vector<uint8_t>& r : AvbPackets(network, seq))
            rx.OnPacket(r.data(), int(r.size()));
    if (delivered != 1 || !same) {
        st.SkipWithError("the receiver did not rebuild the frame");
        return;
    }
    // Sequence numbers continue from frame to frame; each pass resends one frame of them.
    std::vector<std::vector<std::vector<uint8_t>>> frames;
    for (int i = 0; i < 4; i++)
        frames.push_back(AvbPackets(network, seq));
    size_t next = 0;
    for (auto _ : st) {
        for (const std::vector<uint8_t>& r : frames[next])
            rx.OnPacket(r.data(), int(r.size()));
        // After four passes the stored packets are used up. Sending them again would make the
        // sequence numbers jump back, so new ones are built off the clock.
        if (++next == frames.size()) {
            st.PauseTiming();
            for (auto& f : frames)
                f = AvbPackets(network, seq);
            next = 0;
            st.ResumeTiming();
        }
    }
    st.counters["x_realtime"] =
        benchmark::Counter(double(st.iterations()) * 1001.0 / 60000.0, benchmark::Counter::kIsRate);
    if (!same)
        st.SkipWithError("a frame came back different");
}
BENCHMARK(BM_AvFifoVideoRx1080p)->Unit(benchmark::kMillisecond);

/// A transmit pipe of a simulated card's network port, running, with its ring.
struct AvbPipe
{
    AvbPipe()
    {
        KvSim::SimNwConfig config;
        config.m_kindFlags = {{3, 1}, {4, 1}, {5, 2}, {6, 2}};
        m_Card.SetProperty("CAP_IP", 0, 1);
        // The block is handed over to the card, and m_Nw is just a pointer for looking at its
        // pipes and emptying them.
        m_Nw = static_cast<KvSim::SimNwBlock*>(&m_Card.AddBlock(std::make_unique<KvSim::SimNwBlock>(0x300, 0, config)));
        m_Card.AddAfInstance("AF_NW", 0, "", {{"DF_NW_1", "", 46, 0x300}});
        int count = 0, types = 0;
        // A failure here returns with m_Ok still false, which the benchmarks check before they
        // touch the pipe.
        if (PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &types, 5086200015ll, false) !=
                KVAPI_OK ||
            m_Af->Init(20, "", m_Device->GetCoreProxy(), 0) != KVAPI_OK || m_Af->GetPal("", &m_Pipe) != KVAPI_OK ||
            m_Pipe->OpenPipe(2, 3) != KVAPI_OK)
            return;
        int ring = 0;
        m_Ok = m_Pipe->AllocateBuffer(64 << 20, &ring) == KVAPI_OK && m_Pipe->SetOperationalMode(2) == KVAPI_OK;
        m_Id = m_Nw->PipeIds().empty() ? 0 : m_Nw->PipeIds().back();
    }
    ~AvbPipe()
    {
        m_Af.reset();  // the pipe goes before its device
        if (m_Device != nullptr)
            m_Device->Release();
    }
    // Must stay declared before m_Card, whose initializer adds the card to this host.
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0);
    KvSim::SimNwBlock* m_Nw = nullptr;
    Device* m_Device = nullptr;
    std::unique_ptr<KvAf> m_Af = std::make_unique<KvAf>();
    KvPalPipe_Nw* m_Pipe = nullptr;
    int32_t m_Id = 0;
    bool m_Ok = false;
};

/// Sends one frame a pass, the card emptying the ring between passes (not timed).
template <class Tx>
void AvbSend(benchmark::State& st, Tx& tx, AvbPipe& pipe, int bytes, int packets, double frameRate)
{
    // The transmit FIFO's own header builder, for an IPv4 multicast stream.
    TxFifo::Impl headers;
    const uint8_t group[4] = {239, 1, 2, 3};
    std::memcpy(headers.m_Ip.DstIp, group, 4);
    headers.m_Ip.DstPort = 5000;
    headers.m_AlignUnit = 8;
    // The callback refers to headers in this call's stack frame, so tx may send frames only while
    // this function runs.
    tx.StartBase(pipe.m_Pipe, [&headers](int& h, uint8_t* p, int n, int o) { headers.BuildHeaders(h, p, n, o); }, 98);
    FrameImpl* f = tx.Pool().Take(bytes);
    std::memset(f->GetBuffer(), 0x5A, size_t(bytes));
    f->m_ValidBytes = bytes;
    // One frame first: every packet must reach the ring.
    if (!tx.SendFrame(f) || pipe.m_Nw->ConsumeFrames(pipe.m_Id, 64u << 20).size() < size_t(packets)) {
        st.SkipWithError("the frame did not reach the ring whole");
        return;
    }
    for (auto _ : st) {
        // Just the valid byte count is set again; filling the buffer would add a memset to the
        // timed work.
        f = tx.Pool().Take(bytes);
        f->m_ValidBytes = bytes;
        if (!tx.SendFrame(f)) {
            st.SkipWithError("no room in the ring");
            return;
        }
        st.PauseTiming();
        pipe.m_Nw->Consume(pipe.m_Id, 64u << 20);
        st.ResumeTiming();
    }
    st.counters["packets_per_s"] = benchmark::Counter(double(st.iterations()) * packets, benchmark::Counter::kIsRate);
    // 600 frames sent in one timed second against a rate of 59.94 give about 10.
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()) / frameRate, benchmark::Counter::kIsRate);
}

void BM_AvFifoVideoTx1080p(benchmark::State& st)
{
    AvbPipe pipe;
    if (!pipe.m_Ok) {
        st.SkipWithError("no simulated pipe");
        return;
    }
    VideoTxFmtPars f;
    f.FrameFormat = 1;
    f.Width = 1920;
    f.NumRows = 1080;
    f.Rate = {60000, 1001};
    St2110::VideoTx tx(f, 64, 0);
    AvbSend(st, tx, pipe, kAvbFrameBytes, (kAvbFrameBytes + 1419) / 1420, 60000.0 / 1001);
}
BENCHMARK(BM_AvFifoVideoTx1080p)->Unit(benchmark::kMillisecond);

void BM_AvFifoSt2022Tx1080iFec(benchmark::State& st)
{
    AvbPipe pipe;
    if (!pipe.m_Ok) {
        st.SkipWithError("no simulated pipe");
        return;
    }
    St2022::St2022Tx tx(St2022TxPars{68, -1, 2, 10, 10, 0, 0}, 64, 0);
    AvbSend(st, tx, pipe, tx.FrameBytes(), tx.MediaPackets(), 30000.0 / 1001);
}
BENCHMARK(BM_AvFifoSt2022Tx1080iFec)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
