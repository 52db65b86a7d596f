// Unpacking SDR bursts of 8192 samples from a receive stream into a host ring, per width,
// against memcpy of the same output bytes; and the receive interface's Read out of its
// host ring against memcpy of the same pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Bb2/KvBb2RxStream.h"
#include "Demod/SdrBurstUnpacker.h"
#include "Demod/SdrHostRing.h"
#include "Demod/SdrRxFwItf.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimSdrRxFirmware.h"
#include "support/SdrBurstPacking.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

// Size of the stream buffer and also the limit for the packed input, which BM_SdrUnpack keeps
// strictly below it. BM_SdrMemcpy derives the same number of bursts from it.
constexpr int kSdrBenchStream = 8 << 20;
constexpr int kSdrBenchN = 8192;

// One simulated PCIe device with a single receive stream named RxData. The constructor only
// describes the device. Start opens it, and its result must be checked before the stream is used.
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

    // Opens index 0, the slot in which the node was added, and hands the DAL over to the device.
    // The chain stops at the first step that fails, so after false the stream may have no buffer.
    bool Start()
    {
        auto dal = std::make_unique<KvBb2Dal>();
        if (dal->OpenByIndex(0, true) != KVAPI_OK)
            return false;
        device = std::make_unique<KvBb2Device>(std::move(dal));
        return device->Init() == KVAPI_OK && stream.Init(*device, "RxData", 0) == KVAPI_OK &&
               stream.AllocBuffer(kSdrBenchStream) == KVAPI_OK;
    }

    // Declaration order matters here: node is created inside host, and stream is initialised from
    // device. Destruction runs the other way, so the stream goes before the device and the host
    // goes last.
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
    // The fixed seed gives the same samples in each run, so results of separate runs can be
    // compared.
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> iq(kSdrBenchN);
    std::vector<uint8_t> input;
    // Adds bursts while the total stays below the 8 MiB buffer. The strict comparison gives
    // (kSdrBenchStream - 1) / BurstBytes bursts, the count that BM_SdrMemcpy computes directly.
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
    // The output takes 4 bytes per sample pair whatever the packed width, so a burst becomes 4 *
    // 8192 = 32768 bytes. The extra 4096 bytes mean that the ring need not be filled to its last
    // byte.
    std::vector<uint8_t> ringBytes(size_t(bursts) * 4 * kSdrBenchN + 4096);
    SdrHostRing ring;
    SdrBurstUnpacker unpacker;
    // Before timing: one pass delivers every burst, the last one as its samples.
    rig.stream.SetRxControl(1);
    rig.node.StreamFill(rig.stream.Stream(), input.data(), input.size());
    ring.Reset(ringBytes.data(), int(ringBytes.size()));
    unpacker.Init(&rig.stream, &ring, kSdrBenchN, width);
    unpacker.Transfer();
    // iq is overwritten for each burst, so here it still holds the samples of the last one. Only
    // that burst is compared by content; the others are covered by the byte count.
    const std::vector<uint8_t> last = KvTest::SdrUnpacked(iq, width);
    if (ring.Used() != bursts * 4 * kSdrBenchN ||
        std::memcmp(ringBytes.data() + size_t(bursts - 1) * last.size(), last.data(), last.size()) != 0) {
        state.SkipWithError("the unpacked bursts are not the packed samples");
        return;
    }
    for (auto _ : state) {
        // A Transfer uses up the input, so the stream is restarted and refilled, the ring reset
        // and the unpacker initialised again for each pass. All of it happens with the clock
        // stopped, in the same order as the checked pass above.
        state.PauseTiming();
        rig.stream.SetRxControl(0);
        rig.stream.SetRxControl(1);
        rig.node.StreamFill(rig.stream.Stream(), input.data(), input.size());
        ring.Reset(ringBytes.data(), int(ringBytes.size()));
        unpacker.Init(&rig.stream, &ring, kSdrBenchN, width);
        state.ResumeTiming();
        unpacker.Transfer();
        // Makes the compiler treat the written memory as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    // Counts unpacked output, not packed input, so that the rate can be set beside BM_SdrMemcpy at
    // the same width.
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

// The host ring must hold a whole fill of 200 bursts at 4 bytes per sample. With 8 MiB that allows
// at most 10485 samples per burst. BM_SdrReadMemcpy relies on the same limit, since its source
// buffer has this size.
constexpr int kSdrReadBuffer = 8 << 20;
constexpr int kSdrReadPiece = 1 << 20;
constexpr int kSdrReadBursts = 200;

// A receive interface on a simulated port, receiving 16-bit bursts of a ramp.
struct SdrReadRig
{
    SdrReadRig()
    {
        host.SetRecording(false);
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.m_FirmwareWords = {0, 0, 1, 6, 8, 0};
        // The port has to be in the description before the node receives it, and the firmware is
        // then built on the same description and port.
        port = SimAddSdrRxPort(desc, "Port1", 1);
        node.SetDescription(desc);
        firmware = std::make_unique<SimSdrRxFirmware>(node, desc, port);
        // The counter lives in the closure and keeps rising across bursts and fills. It is
        // incremented before use, so the first pairs are (1, -2) and (2, -3); the casts wrap it to
        // 16 bits.
        firmware->SetSource([k = 0]() mutable {
            ++k;
            return std::pair<int16_t, int16_t>(int16_t(k), int16_t(~k));
        });
    }

    // Receiving is switched on last, after the buffer and both rates are set. The equal sample and
    // output rates ask for no rate change, which the pair-by-pair check of the ramp depends on.
    bool Start()
    {
        auto dal = std::make_unique<KvBb2Dal>();
        if (dal->OpenByIndex(0, true) != KVAPI_OK)
            return false;
        device = std::make_unique<KvBb2Device>(std::move(dal));
        return device->Init() == KVAPI_OK &&
               itf.Init(device.get(), port.m_port, true, kSdrReadBuffer) == KVAPI_OK &&
               itf.SetSampleRate(1000000) == KVAPI_OK && itf.SetOutputRate(1000000) == KVAPI_OK &&
               itf.SetRxControl(1) == KVAPI_OK;
    }

    /// Bursts into the host ring; the bytes it then holds.
    int Fill()
    {
        int load = 0;
        // Asks for the load after each single burst instead of producing all 200 at once. Each
        // query overwrites load, so the result is the last reported level and not a sum.
        for (int b = 0; b < kSdrReadBursts; ++b) {
            firmware->Produce(1);
            itf.GetFifoLoad(load);
        }
        return load;
    }

    // The firmware is built from node, desc and port, which are declared before it and so outlive
    // it. The interface is declared last and is destroyed before the device it was initialised
    // with.
    SimHost host;
    SimBb2Device& node = SimBb2Device::AddTo(host, 0);
    SimBb2Desc desc;
    SimSdrRxPort port;
    std::unique_ptr<SimSdrRxFirmware> firmware;
    std::unique_ptr<KvBb2Device> device;
    SdrRxFwItf itf;
};

void BM_SdrRead(benchmark::State& state)
{
    SdrReadRig rig;
    if (!rig.Start()) {
        state.SkipWithError("the simulated receive path does not start");
        return;
    }
    const int bytes = kSdrReadBursts * SdrRxFwItf::SamplesPerBurst * 4;
    std::vector<char> out(static_cast<size_t>(bytes));
    // Before timing: a whole fill comes out as the ramp, pair after pair.
    if (rig.Fill() != bytes || rig.itf.Read(out.data(), bytes) != KVAPI_OK) {
        state.SkipWithError("the ring does not hold the bursts");
        return;
    }
    // Pair k must hold k + 1 and its complement, because the source counts from 1. Both sides are
    // cut to 16 bits, so the comparison also holds after the ramp wraps: 40000 appears as -25536
    // in each.
    for (int k = 0; k < bytes / 4; ++k) {
        int16_t pair[2];
        std::memcpy(pair, out.data() + 4 * size_t(k), 4);
        if (pair[0] != int16_t(k + 1) || pair[1] != int16_t(~(k + 1))) {
            state.SkipWithError("Read does not give the ramp");
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Only the reads are timed. They take out the whole load, so the next fill starts from an
        // empty ring and again fits into out.
        const int load = rig.Fill();
        state.ResumeTiming();
        // Reads in pieces of 1 MiB with a shorter last one: a load of 2.5 MiB would give reads of
        // 1, 1 and 0.5 MiB.
        for (int at = 0; at < load; at += kSdrReadPiece)
            rig.itf.Read(out.data() + at, std::min(kSdrReadPiece, load - at));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// The same pieces copied between two plain buffers.
void BM_SdrReadMemcpy(benchmark::State& state)
{
    const int bytes = kSdrReadBursts * SdrRxFwItf::SamplesPerBurst * 4;
    std::vector<char> from(static_cast<size_t>(kSdrReadBuffer), 0x5A), to(static_cast<size_t>(bytes));
    for (auto _ : state) {
        for (int at = 0; at < bytes; at += kSdrReadPiece)
            std::memcpy(to.data() + at, from.data() + at, size_t(std::min(kSdrReadPiece, bytes - at)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

} // namespace

BENCHMARK(BM_SdrRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdrReadMemcpy)->Unit(benchmark::kMillisecond);
// The argument is the sample width in bits, which the function reads as state.range(0).
BENCHMARK(BM_SdrUnpack)->Arg(16)->Arg(12)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdrMemcpy)->Arg(16)->Arg(12)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
