// Unpacking SDR bursts of 8192 samples from a receive stream into a host ring, per width,
// against memcpy of the same output bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Bb2/KvBb2RxStream.h"
#include "Demod/SdrBurstUnpacker.h"
#include "Demod/SdrHostRing.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "support/SdrBurstPacking.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

constexpr int kSdrBenchStream = 8 << 20;
constexpr int kSdrBenchN = 8192;

struct SdrBenchRig
{
    SdrBenchRig()
    {
        host.SetRecording(false);
        SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.m_FirmwareWords = {0, 0, 1, 6, 8, 0};
        desc.AddStream(desc.AddBlock("Rx", "IqBurstFifo"), "RxData", 1);
        node.SetDescription(desc);
    }

    bool Start()
    {
        auto dal = std::make_unique<KvBb2Dal>();
        if (dal->OpenByIndex(0, true) != KVAPI_OK)
            return false;
        device = std::make_unique<KvBb2Device>(std::move(dal));
        return device->Init() == KVAPI_OK && stream.Init(*device, "RxData", 0) == KVAPI_OK &&
               stream.AllocBuffer(kSdrBenchStream) == KVAPI_OK;
    }

    SimHost host;
    SimBb2Device& node = SimBb2Device::AddTo(host, 0);
    std::unique_ptr<KvBb2Device> device;
    KvBb2RxStream stream;
};

void BM_SdrUnpack(benchmark::State& state)
{
    const int width = int(state.range(0));
    SdrBenchRig rig;
    if (!rig.Start()) {
        state.SkipWithError("the simulated stream does not start");
        return;
    }
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> iq(kSdrBenchN);
    std::vector<uint8_t> input;
    while (input.size() + size_t(SdrBurstUnpacker::BurstBytes(kSdrBenchN, width)) < size_t(kSdrBenchStream)) {
        for (auto& [i, q] : iq) {
            const uint32_t a = rng();
            i = a & ((1u << width) - 1);
            q = (a >> 16) & ((1u << width) - 1);
        }
        const std::vector<uint8_t> burst = KvTest::SdrPackBurst(iq, width);
        input.insert(input.end(), burst.begin(), burst.end());
    }
    const int bursts = int(input.size()) / SdrBurstUnpacker::BurstBytes(kSdrBenchN, width);
    std::vector<uint8_t> ringBytes(size_t(bursts) * 4 * kSdrBenchN + 4096);
    SdrHostRing ring;
    SdrBurstUnpacker unpacker;
    for (auto _ : state) {
        state.PauseTiming();
        rig.stream.SetRxControl(0);
        rig.stream.SetRxControl(1);
        rig.node.StreamFill(rig.stream.Stream(), input.data(), input.size());
        ring.Reset(ringBytes.data(), int(ringBytes.size()));
        unpacker.Init(&rig.stream, &ring, kSdrBenchN, width);
        state.ResumeTiming();
        unpacker.Transfer();
        benchmark::ClobberMemory();
    }
    if (ring.Used() != bursts * 4 * kSdrBenchN)
        state.SkipWithError("not every burst arrived");
    state.SetBytesProcessed(int64_t(state.iterations()) * bursts * 4 * kSdrBenchN);
}

// The output bytes of one pass over the stream, copied.
void BM_SdrMemcpy(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int bursts = (kSdrBenchStream - 1) / SdrBurstUnpacker::BurstBytes(kSdrBenchN, width);
    const size_t bytes = size_t(bursts) * 4 * kSdrBenchN;
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes + 4096);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

} // namespace

BENCHMARK(BM_SdrUnpack)->Arg(16)->Arg(12)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdrMemcpy)->Arg(16)->Arg(12)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
