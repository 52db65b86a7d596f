// Writing into the USB modulator's transmit ring against plain memcpy into a block of the
// ring's size (page-aligned, the 16 MiB area behind the 24-byte header), walked the same
// way: the position moves on by each write and wraps at the area's end, splitting a write
// that crosses it. On both sides the reader catches up at once after every write (one
// store), so the ring never fills.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Device/Kvu/Kvu742ModControl.h"
#include "Device/Kvu/KvuHal.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"
#include "sim/SimHost.h"
#include "sim/SimUsbDevice.h"

namespace {

using namespace Kvapi;

constexpr uint32_t kArea = uint32_t(Kvu742ModControl::MaxFifoBytes) + 4;
constexpr size_t kBlock = Kvu742ModControl::HeaderBytes + size_t(kArea);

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
    auto* header = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(dev.m_dmaBuffers[0].first));
    const auto size = static_cast<int>(state.range(0));
    std::vector<uint8_t> data(size_t(size), 0x5A);
    for (auto _ : state) {
        int count = 0;
        mod.Write(data.data(), size, &count);
        header[0] = header[1];  // the driver took everything
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_RingWrite)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

struct AlignedDeleter
{
    void operator()(uint8_t* p) const { AlignedFree(p); }
};

void BM_Memcpy(benchmark::State& state)
{
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(size, 0x5A);
    std::unique_ptr<uint8_t, AlignedDeleter> block(
        static_cast<uint8_t*>(AlignedAlloc(XpGetPageSize(), kBlock)));
    if (!block) {
        state.SkipWithError("no memory");
        return;
    }
    std::memset(block.get(), 0, Kvu742ModControl::HeaderBytes);
    uint8_t* area = block.get() + Kvu742ModControl::HeaderBytes;
    volatile uint32_t position[2] = {0, 0};  // read, write
    for (auto _ : state) {
        uint32_t w = position[1];
        if (w + size < kArea) {
            std::memcpy(area + w, data.data(), size);
            w += size;
        } else {
            const uint32_t first = kArea - w;
            std::memcpy(area + w, data.data(), first);
            std::memcpy(area, data.data() + first, size - first);
            w = size - first;
        }
        position[1] = w;
        position[0] = position[1];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

} // namespace

BENCHMARK_MAIN();
