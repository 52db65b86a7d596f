// The software multi-PLP modulator beside the same library modulator driven by a plain
// loop, in one run: DVB-T2 8 MHz 32K with two PLPs, the same input to both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Modulation/ModPars.h"
#include "Modulation/MplpSwMod.h"
#include "core/owned.h"
#include "mod/sigmd_mod.h"
#include "support/AllocationCounter.h"
#include "support/BenchCheck.h"
#include "support/TsPackets.h"

namespace {

using namespace Kvapi;

// 8 MHz, 32K, PP7, two 256-QAM PLPs sharing the frame, one TS FIFO each.
KvDvbT2Pars BenchMplpRecord()
{
    KvDvbT2Pars rec;
    rec.Init(2);
    rec.m_NumPlps = 2;
    for (int i = 0; i < 2; i++) {
        rec.m_Plps[size_t(i)].m_Id = 1 + i;
        rec.m_PlpInputs[size_t(i)].Init(i, 0);
    }
    for (int n = 120; n > 0; n--) {
        rec.m_Plps[0].m_NumBlocks = rec.m_Plps[1].m_NumBlocks = n;
        if (rec.CheckValidity() == KVAPI_OK)
            break;
    }
    return rec;
}

struct BenchMplpInput
{
    KvDvbT2Pars rec = BenchMplpRecord();
    double byteRate = 0;  // per PLP
    std::vector<uint8_t> ts;

    bool Prepare()
    {
        ModPars mp;
        if (rec.CheckValidity() != KVAPI_OK || mp.SetModControl(11, -1, -1, -1, &rec) != KVAPI_OK)
            return false;
        byteRate = mp.GetTsByteRate(0).ToDouble();
        ts = kvtest::IndexedPackets(uint32_t(byteRate / 188 / 4));  // 0.25 s per PLP
        return byteRate > 0;
    }
};

void BenchMplpCounters(benchmark::State& st, const BenchMplpInput& in, int64_t outBytes)
{
    // Output per input: both sides must modulate the same bytes into the same samples.
    st.counters["out_per_in"] = double(outBytes) / double(st.iterations() * int64_t(2 * in.ts.size()));
    st.SetBytesProcessed(st.iterations() * int64_t(2 * in.ts.size()));
    st.counters["x_real_time"] =
        benchmark::Counter(double(in.ts.size()) / in.byteRate * double(st.iterations()), benchmark::Counter::kIsRate);
}

struct BenchMplpCount
{
    std::atomic<int64_t> bytes{0};
    static void Take(void* opaque, const void*, int length, const void*)
    {
        static_cast<BenchMplpCount*>(opaque)->bytes += length;
    }
    static bool Sink(void* opaque, const MplpOutputMsg* msg)
    {
        static_cast<BenchMplpCount*>(opaque)->bytes += int64_t(msg->m_NumSamples) * 4;
        return true;
    }
};

// The reference: both PLPs written in turn in 16-packet pieces, the output counted.
void BM_MplpPlainLoopDvbT2(benchmark::State& st)
{
    BenchMplpInput in;
    if (!kvtest::BenchCheck(st, in.Prepare(), "the record is not valid"))
        return;
    ModPars mp;
    mp.SetModControl(11, -1, -1, -1, &in.rec);
    ModLibPars* lib = mp.GetLibPars();
    if (!kvtest::BenchCheck(st, lib != nullptr, "no library parameters"))
        return;
    BenchMplpCount count;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &count;
    h->write_cb = BenchMplpCount::Take;
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    if (!kvtest::BenchCheck(st, bool(mod), "the modulator does not open"))
        return;
    auto feed = [&] {
        size_t at[2] = {0, 0};
        while (at[0] < in.ts.size() || at[1] < in.ts.size())
            for (int s = 0; s < 2; s++) {
                if (at[s] >= in.ts.size())
                    continue;
                const int n = int(std::min<size_t>(188 * 16, in.ts.size() - at[s]));
                const int taken = sigmd_mod_write(mod.get(), s, in.ts.data() + at[s], n);
                at[s] += size_t(taken > 0 ? taken : 0);
            }
    };
    feed();
    if (!kvtest::BenchCheck(st, count.bytes > 0, "the modulator gives no samples"))
        return;
    const int64_t before = count.bytes.load();
    for (auto _ : st)
        feed();
    BenchMplpCounters(st, in, count.bytes.load() - before);
}
BENCHMARK(BM_MplpPlainLoopDvbT2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The modulator: both FIFOs written, drained by its worker into a counting sink.
void BM_MplpSwModDvbT2(benchmark::State& st)
{
    BenchMplpInput in;
    if (!kvtest::BenchCheck(st, in.Prepare(), "the record is not valid"))
        return;
    BenchMplpCount count;
    MplpSwMod mod;
    mod.SetModControl(11, &in.rec, -1);
    mod.SetOutput(&BenchMplpCount::Sink, &count);
    if (!kvtest::BenchCheck(st, mod.Start() == KVAPI_OK, "the modulator does not start"))
        return;
    // In the steady state the FIFOs stay full: each pass waits until the worker made room
    // for another 0.25 s of both PLPs, so a pass takes what modulating it takes.
    auto pass = [&] {
        for (int s = 0; s < 2; s++)
            mod.WriteData(s, in.ts.data(), int(in.ts.size()));
    };
    for (int k = 0; k < 4; k++)
        pass();
    for (int k = 0; k < 500 && count.bytes.load() == 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!kvtest::BenchCheck(st, count.bytes > 0, "the modulator gives no samples")) {
        mod.Stop();
        return;
    }
    kvtest::AllocationMeter allocations;
    const int64_t before = count.bytes.load();
    for (auto _ : st)
        pass();
    allocations.Report(st, "allocs");
    BenchMplpCounters(st, in, count.bytes.load() - before);
    mod.Stop();
}
BENCHMARK(BM_MplpSwModDvbT2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
