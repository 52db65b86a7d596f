// Writing into the USB modulator's transmit ring against a plain memcpy of the same size
// into a buffer of the ring's size. The ring is drained (read position moved to the
// write position) outside the timed part.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Device/Kvu742ModControl.h"
#include "Device/KvuHal.h"
#include "sim/SimHost.h"
#include "sim/SimUsbDevice.h"

namespace {

using namespace Kvapi;

constexpr int kFifo = 0x1000000;

void BM_RingWrite(benchmark::State& state)
{
    KvSim::SimHost host;
    host.SetRecording(false);
    KvSim::SimUsbDevice& dev = KvSim::SimUsbDevice::AddTo(host, 0, {.m_typeNumber = 742});
    KvuHal hal;
    if (hal.AttachDevice(0, 0, 0) != KVAPI_OK) {
        state.SkipWithError("attach failed");
        return;
    }
    Kvu742ModControl mod(&hal);
    if (mod.SetTxControl(2, -1) != KVAPI_OK) {
        state.SkipWithError("no ring");
        return;
    }
    auto* header = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(dev.m_dmaBuffers[0].first));
    const auto size = static_cast<int>(state.range(0));
    std::vector<uint8_t> data(size_t(size), 0x5A);
    for (auto _ : state) {
        int count = 0;
        mod.Write(data.data(), size, &count);
        state.PauseTiming();
        header[0] = header[1];  // the driver took everything
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_RingWrite)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

void BM_Memcpy(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size, 0x5A);
    std::vector<uint8_t> ring(size_t(kFifo) + 4);
    size_t at = 0;
    for (auto _ : state) {
        if (at + size > ring.size())
            at = 0;
        std::memcpy(ring.data() + at, data.data(), size);
        benchmark::ClobberMemory();
        at += size;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

} // namespace

BENCHMARK_MAIN();
