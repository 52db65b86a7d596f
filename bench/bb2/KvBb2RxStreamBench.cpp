// Copying waiting bytes out of a receive stream's ring (one driver status request and
// the copy) against plain memcpy of the same sizes between buffers laid out alike.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Bb2/KvBb2RxStream.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

constexpr int kRing = 4 << 20;

// A device with one receive stream whose ring holds more than the largest read.
struct Receiver
{
    Receiver()
    {
        host.SetRecording(false);
        SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.m_FirmwareWords = {0, 0, 1, 6, 8, 0};
        desc.AddStream(desc.AddBlock("Rx", "IqBurstFifo"), "RxIq", 1);
        node.SetDescription(desc);
    }

    /// Receiving, with the ring full of a known pattern.
    bool Start()
    {
        auto dal = std::make_unique<KvBb2Dal>();
        if (dal->OpenByIndex(0, true) != KVAPI_OK)
            return false;
        device = std::make_unique<KvBb2Device>(std::move(dal));
        if (device->Init() != KVAPI_OK || stream.Init(*device, "RxIq", 0) != KVAPI_OK ||
            stream.AllocBuffer(kRing) != KVAPI_OK || stream.SetRxControl(1) != KVAPI_OK)
            return false;
        std::vector<uint8_t> data(kRing - 1);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 13);
        return node.StreamFill(stream.Stream(), data.data(), data.size()) == data.size();
    }

    SimHost host;
    SimBb2Device& node = SimBb2Device::AddTo(host, 0);
    std::unique_ptr<KvBb2Device> device;
    KvBb2RxStream stream;  // released before the device it reads from
};

void BM_RxStreamRead(benchmark::State& state)
{
    Receiver r;
    if (!r.Start()) {
        state.SkipWithError("the simulated stream does not start");
        return;
    }
    const int bytes = int(state.range(0));
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    // Check once that the copy is the ring's content.
    if (r.stream.Read(out.data(), bytes) != KVAPI_OK || out[size_t(bytes - 1)] != uint8_t((bytes - 1) * 13)) {
        state.SkipWithError("read gave other bytes");
        return;
    }
    for (auto _ : state) {
        r.stream.Read(out.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// The same copy from a page-aligned source as large as the ring into a destination made
// as the reader's is: how the two buffers lie against each other changes what memcpy costs.
void BM_Memcpy(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0));
    auto* ring = static_cast<uint8_t*>(AlignedAlloc(4096, kRing));
    if (ring == nullptr) {
        state.SkipWithError("no memory");
        return;
    }
    std::memset(ring, 0x5A, kRing);
    std::vector<uint8_t> out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), ring, bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    AlignedFree(ring);
}

BENCHMARK(BM_RxStreamRead)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

} // namespace

BENCHMARK_MAIN();
