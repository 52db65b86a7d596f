// Host modulation beside its references, measured in one run: the IQ packing per format
// beside memcpy of the same samples, and the whole engine (rings, library, packing,
// writes to a port that drains at once) beside the same modulator driven by a plain loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "Modulation/SwModPacker.h"
#include "core/owned.h"
#include "mod/sigmd_mod.h"
#include "modulation/SwModTestDevice.h"
#include "modulation/SwModUnpacker.h"
#include "support/AllocationCounter.h"
#include "support/BenchCheck.h"
#include "support/TsPackets.h"

namespace {

using namespace Kvapi;

// Times IQ packing and a complete DVB-T modulation path, each beside a simpler reference. Each
// benchmark first does its work once outside the timing and passes the result to BenchCheck,
// returning early when it is wrong, so a figure stands only for work that gave output. The packing
// pair shares one sample generator and counts samples. The two DVB-T runs share one parameter set
// and a quarter second of packets, and report x_real_time by the same formula. The engine must be
// opened, held, primed with one pass and sent before its timed passes, then held and closed.
constexpr int kBenchSwModBlocks = 64;

std::vector<int16_t> BenchSwModSamples(size_t count)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 6000.0);
    std::vector<int16_t> s(2 * count);
    for (auto& v : s) {
        const double x = g(rng);
        // The clamp comes before the cast because converting a double outside the int16_t range is
        // undefined. With a deviation of 6000 the limits lie about 5.5 deviations out, so clipping
        // is rare.
        v = int16_t(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
    }
    return s;
}

void BM_PackIqBlock(benchmark::State& st)
{
    const int code = int(st.range(0));
    SwModFormat f;
    SwModPacker::FormatOf(code, f);
    SwModPacker packer;
    packer.Prepare(code);
    const std::vector<int16_t> in = BenchSwModSamples(size_t(f.m_BlockSamples) * kBenchSwModBlocks);
    std::vector<uint8_t> out(size_t(f.m_BlockBytes) * kBenchSwModBlocks);
    auto run = [&] {
        // The input offset counts int16_t values, two per sample, while the output offset counts
        // bytes. Block b therefore starts at value 2 * b * m_BlockSamples and at byte b *
        // m_BlockBytes.
        for (int b = 0; b < kBenchSwModBlocks; ++b)
            packer.PackIqBlock(in.data() + 2 * size_t(b) * size_t(f.m_BlockSamples), out.data() + size_t(b) * size_t(f.m_BlockBytes),
                               f.m_BlockSamples, code, false, 0);
    };
    run();
    const kvtest::SwModTestBlock blk = kvtest::SwModTestUnpack(out.data(), code);
    bool ok = blk.syncOk;
    for (int k = 0; ok && k < f.m_BlockSamples; ++k)
        ok = blk.i[size_t(k)] == kvtest::SwModTestQuantize(in[2 * size_t(k)], f.m_Bits) &&
             blk.q[size_t(k)] == kvtest::SwModTestQuantize(in[2 * size_t(k) + 1], f.m_Bits);
    if (!kvtest::BenchCheck(st, ok, "the packed block does not read back"))
        return;
    for (auto _ : st) {
        run();
        // Together these two calls make the packed bytes count as used, so the compiler cannot
        // drop the stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are IQ pairs here and in BM_PackMemcpy, which makes the two rates comparable although
    // the block sizes may differ.
    st.SetItemsProcessed(st.iterations() * int64_t(f.m_BlockSamples) * kBenchSwModBlocks);
}
BENCHMARK(BM_PackIqBlock)->DenseRange(1, 12);

// The same samples copied as they are: the 16-bit formats' reference.
void BM_PackMemcpy(benchmark::State& st)
{
    // 2040 * 64 gives 130560 samples, or 522240 bytes at two 16-bit values each.
    const size_t samples = 2040 * size_t(kBenchSwModBlocks);
    const std::vector<int16_t> in = BenchSwModSamples(samples);
    std::vector<int16_t> out(in.size());
    std::memcpy(out.data(), in.data(), in.size() * 2);
    if (!kvtest::BenchCheck(st, out == in, "the copy differs"))
        return;
    for (auto _ : st) {
        std::memcpy(out.data(), in.data(), in.size() * 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * int64_t(samples));
}
BENCHMARK(BM_PackMemcpy);

// DVB-T 8 MHz, 8K, 64-QAM, rate 1/2, guard 1/32.
void BenchSwModDvbT(ModPars& mp)
{
    mp.SetModControl(9, 0, 4 + 0x30 + 0x100 + 0x2000 + 0x20000, -1, nullptr);
    mp.m_HwIqFormats = 1 << 5;
}

struct BenchSwModCount
{
    int64_t bytes = 0;
    static void Take(void* opaque, const void*, int length, const void*)
    {
        static_cast<BenchSwModCount*>(opaque)->bytes += length;
    }
};

// The reference: the library modulator written in 16384-byte pieces, its output counted.
void BM_PlainLoopDvbT(benchmark::State& st)
{
    ModPars mp;
    BenchSwModDvbT(mp);
    const double tsByteRate = mp.GetTsByteRate(0).ToDouble();
    // Bytes per second over 188 gives packets per second, and a quarter of that is kept. A rate of
    // 2256000 would give 12000 packets per second and so 3000 packets. The cast drops any
    // fraction.
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(uint32_t(tsByteRate / 188 / 4));  // 0.25 s
    ModLibPars* lib = mp.GetLibPars();
    BenchSwModCount count;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    // The callback and its context go into the parameter block that sigmd_mod_open receives, so
    // they must be set before that call. count is declared ahead of mod and so outlives the handle
    // that refers to it.
    h->opaque = &count;
    h->write_cb = BenchSwModCount::Take;
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    if (!kvtest::BenchCheck(st, bool(mod), "the modulator does not open"))
        return;
    auto feed = [&] {
        // The last piece is cut to what remains, so the read never runs past the end of ts.
        for (size_t at = 0; at < ts.size(); at += 16384)
            sigmd_mod_write(mod.get(), 0, ts.data() + at, int(std::min<size_t>(16384, ts.size() - at)));
    };
    feed();
    if (!kvtest::BenchCheck(st, count.bytes > 0, "the modulator gives no samples"))
        return;
    for (auto _ : st)
        feed();
    st.SetBytesProcessed(st.iterations() * int64_t(ts.size()));
    // Seconds of signal per iteration times the iterations, which kIsRate divides by the elapsed
    // time. A 0.25 s stream modulated in 10 ms shows as 25.
    st.counters["x_real_time"] = benchmark::Counter(double(ts.size()) / tsByteRate * double(st.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLoopDvbT)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine, from the caller's write to the port, on its own threads.
void BM_EngineDvbT(benchmark::State& st)
{
    ModPars mp;
    BenchSwModDvbT(mp);
    const double tsByteRate = mp.GetTsByteRate(0).ToDouble();
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(uint32_t(tsByteRate / 188 / 4));
    kvtest::SwModTestClock clock;
    // A port that keeps no copy and drains at once.
    struct Discard : kvtest::SwModTestControl
    {
        using SwModTestControl::SwModTestControl;
        KVAPI_RESULT Write(const uint8_t*, int length, int*) override
        {
            bytes += length;
            return KVAPI_OK;
        }
        KVAPI_RESULT GetFifoLoad(int& load) override
        {
            // A load of zero reports an empty FIFO at each query, so the port itself gives the
            // engine no reason to wait.
            load = 0;
            return KVAPI_OK;
        }
        // Atomic because the engine's threads add to it while the benchmark thread polls it.
        std::atomic<int64_t> bytes{0};
    } port(clock);
    SwModEngine engine;
    if (!kvtest::BenchCheck(st, engine.Open(&clock, nullptr, &port, &mp, false, 8 << 20, 4 << 20) == KVAPI_OK,
                            "the engine does not open"))
        return;
    engine.EnterHold();
    auto pass = [&] {
        engine.Write(ts.data(), int(ts.size()), 0);
        // Starts at 1 so that the status is read at least once. The pass ends when this first
        // value reaches zero; the other three are ignored. Polling every 200 microseconds can
        // lengthen a pass by about one sleep.
        int a = 1, b, c, d;
        while (a > 0) {
            engine.GetBufferStatusNow(a, b, c, d);
            if (a > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    pass();
    // Output may trail the emptied input, so the first bytes get up to 100 sleeps of 10 ms, about
    // one second.
    for (int k = 0; k < 100 && port.bytes.load() == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!kvtest::BenchCheck(st, port.bytes.load() > 0, "nothing reached the port")) {
        engine.Close();
        return;
    }
    engine.Send();
    // Created after the priming pass, so allocations made while starting up stay out of the count.
    kvtest::AllocationMeter allocations;
    for (auto _ : st)
        pass();
    allocations.Report(st, "allocs");
    st.SetBytesProcessed(st.iterations() * int64_t(ts.size()));
    st.counters["x_real_time"] = benchmark::Counter(double(ts.size()) / tsByteRate * double(st.iterations()),
                                                    benchmark::Counter::kIsRate);
    engine.Hold();
    engine.Close();
}
// Real time matters here because the work runs on the engine's threads while the calling thread
// mostly sleeps.
BENCHMARK(BM_EngineDvbT)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
