// The I/Q packetizer against the sample rate it must keep up with: ATSC 3.0 at 9.216 MHz.
#include "Channel/Mplp/IqTsPacketizer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Kvapi::IqTsPacketizer;

// Feeds one block of random I/Q pairs through the packetizer again and again and copies each
// finished packet out. The packetizer decides how many samples it takes per call and lives on from
// pass to pass, so the inner loop advances by its count and not by a fixed step.
constexpr double kAtsc3SampleRate = 9216000.0;

void BM_IqTsPacketizer(benchmark::State& st)
{
    const int mode = int(st.range(0));
    const int samples = 1 << 16;
    std::vector<int16_t> iq(2 * samples);
    std::mt19937 rng(1);
    for (auto& v : iq)
        v = int16_t(std::uniform_int_distribution<int>(-32768, 32767)(rng));
    IqTsPacketizer p;
    if (p.Init(mode, 1000000, 0x100) != KVAPI_OK) {
        st.SkipWithError("Init failed");
        return;
    }
    // Room for 1093 packets, enough as long as a packet uses up at least 60 samples.
    std::vector<uint8_t> ring(size_t(samples) / 60 * 188 + 188);
    for (auto _ : st) {
        size_t out = 0;
        int at = 0;
        while (at < samples) {
            // Cleared before each call: a packet that is still null afterwards means the samples
            // were taken without completing one.
            int taken = 0;
            const uint8_t* packet = nullptr;
            p.Packetize(&iq[2 * size_t(at)], samples - at, &taken, &packet);
            at += taken;
            if (packet) {
                std::copy(packet, packet + 188, ring.begin() + ptrdiff_t(out));
                out += 188;
            }
        }
        benchmark::DoNotOptimize(ring.data());
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * samples);
    st.counters["xRealTime"] = benchmark::Counter(double(st.iterations()) * samples / kAtsc3SampleRate,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IqTsPacketizer)->Arg(0)->Arg(1);

} // namespace
