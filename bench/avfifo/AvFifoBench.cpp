// The media FIFOs' pixel work: the 10-bit repacking beside a copy of the same bytes, and
// a video receiver rebuilding 1080p59.94 10-bit frames with repacking from their packets
// (counter x_realtime: frames per second over the frame rate). Steady state allocates
// nothing: frames come back to the receiver's pool.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AvFifo/St2110Video.h"
#include "sim/SimNwRecord.h"
#include "support/BenchCheck.h"

using namespace Kvapi;
using namespace Kvapi::AvFifo;

namespace {

constexpr int kAvbRows = 1080;
constexpr int kAvbRowBytes = 1920 * 5 / 2;
constexpr int kAvbFrameBytes = kAvbRows * kAvbRowBytes;
constexpr int kAvbPayload = 1420;

std::vector<uint8_t> AvbFrame()
{
    std::vector<uint8_t> v(static_cast<size_t>(kAvbFrameBytes));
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
            const uint8_t h[6] = {uint8_t(s.length >> 8), uint8_t(s.length), uint8_t(s.row >> 8), uint8_t(s.row),
                                  uint8_t((i + 1 < srds.size() ? 0x80 : 0) | s.offset >> 8), uint8_t(s.offset)};
            rtp.insert(rtp.end(), h, h + 6);
        }
        for (const Srd& s : srds) {
            const size_t at = size_t(s.row) * kAvbRowBytes + size_t(s.offset) / 2 * 5;
            rtp.insert(rtp.end(), network.begin() + long(at), network.begin() + long(at) + s.length);
        }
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

} // namespace
BENCHMARK_MAIN();
