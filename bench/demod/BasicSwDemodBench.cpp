// The transport-stream front's ring writer in the record modes 25 and 0x1000019 and the
// GSE mode 27 beside memcpy of the same output bytes; and one request of every supported
// statistic of a locked DVB-T2 signal (the loop-back type 51), in requests per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Demod/BasicSwDemod.h"
#include "Demod/SoftDemodulation.h"
#include "support/BenchCheck.h"
#include "support/DvbtTestUtil.h"

namespace {

using namespace Kvapi;

constexpr int kBswBenchBlocks = 256;         // blocks per iteration
constexpr int kBswBenchPackets = 64;         // packets per block in the packet modes
constexpr int kBswBenchGse = 4096;           // bytes of one GSE packet

struct BswBenchMode {
    int type;
    int rxMode;
    int inBlock;   // bytes handed over per block
    int outBlock;  // bytes the ring receives per block
};

BswBenchMode BswBenchModeOf(int64_t arg)
{
    switch (arg) {
    case 25: return {9, 25, 188 * kBswBenchPackets, 208 * kBswBenchPackets};
    case 0x1000019: return {9, 0x1000019, 188 * kBswBenchPackets, 212 * kBswBenchPackets};
    default: return {11, 27, kBswBenchGse, kBswBenchGse + 16};
    }
}

KvDemodPars BswBenchPars(int type)
{
    KvDemodPars p;
    p.SetModType(type);
    if (auto* t = p.GetDvbTPars())
        t->m_Bandwidth = 4;
    return p;
}

void BM_BswRingWriter(benchmark::State& state)
{
    const BswBenchMode m = BswBenchModeOf(state.range(0));
    BasicSwDemod d(nullptr, -1, nullptr, nullptr);
    if (d.SetDemodControl(BswBenchPars(m.type), false, 0, 9142857, 1) != KVAPI_OK ||
        d.SetRxMode(m.rxMode) != KVAPI_OK || d.SetRxControl(1) != KVAPI_OK) {
        state.SkipWithError("front did not start");
        return;
    }
    const std::vector<uint8_t> block = dvbt_test::IndexedStream(0, kBswBenchPackets);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    const int inBytes = m.inBlock;
    // Output check: one block gives the record bytes of the mode.
    BasicSwDemod::OnTsData(&d, &sel, block.data(), inBytes, 1, 1);
    std::vector<uint8_t> check(size_t(m.outBlock));
    if (d.GetFifoLoad() != m.outBlock || d.Read(check.data(), m.outBlock) != KVAPI_OK ||
        (m.rxMode == 27 ? std::memcmp(check.data(), "GSEP", 4) != 0
                        : check[size_t(m.outBlock) - 4] != 0x58 || check[size_t(m.outBlock) - 3] != 0xBC)) {
        state.SkipWithError("ring records wrong");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kBswBenchBlocks; ++i)
            BasicSwDemod::OnTsData(&d, &sel, block.data(), inBytes, int64_t(i), 1000);
        state.PauseTiming();
        d.SetRxControl(0);  // empties the ring
        d.SetRxControl(1);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBswBenchBlocks * m.outBlock);
}
BENCHMARK(BM_BswRingWriter)->Arg(25)->Arg(0x1000019)->Arg(27)->UseRealTime();

void BM_BswRingMemcpy(benchmark::State& state)
{
    const BswBenchMode m = BswBenchModeOf(state.range(0));
    const std::vector<uint8_t> block(size_t(m.outBlock), 0x47);
    // The same walk through a ring of the same size as the front's.
    std::vector<uint8_t> ring(size_t(BasicSwDemod::kRingSize));
    size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBswBenchBlocks; ++i) {
            if (at + block.size() > ring.size())
                at = 0;
            std::memcpy(ring.data() + at, block.data(), block.size());
            at += block.size();
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    if (ring[0] != 0x47)
        state.SkipWithError("copy wrong");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBswBenchBlocks * m.outBlock);
}
BENCHMARK(BM_BswRingMemcpy)->Arg(25)->Arg(0x1000019)->Arg(27)->UseRealTime();

// A transport stream for the loop-back modulator, repeated without end.
struct BswBenchTs {
    std::vector<uint8_t> ts = dvbt_test::IndexedStream(0, 4096);
    std::atomic<size_t> pos{0};
    static void Cb(void* opaque, uint8_t* buffer, int max, int* count)
    {
        auto* s = static_cast<BswBenchTs*>(opaque);
        size_t at = s->pos.load();
        if (at >= s->ts.size())
            at = 0;
        const size_t n = std::min(size_t(max), s->ts.size() - at);
        std::memcpy(buffer, s->ts.data() + at, n);
        s->pos = at + n;
        *count = int(n);
    }
};

void BswBenchDiscard(void*, const KvStreamSelPars*, const uint8_t*, int, int64_t, int64_t) {}

void BM_BswStatisticsDvbT2(benchmark::State& state)
{
    BswBenchTs src;
    SoftDemodulation sd(-1, &BswBenchTs::Cb, &src, &BswBenchDiscard, nullptr, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    pars.SetModType(51);
    pars.GetDvbT2MiPars()->m_Bandwidth = 4;
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 16;
    sel.m_Pars[1] = -1;
    if (sd.SetDemodControl(pars, false, 0, 64e6 / 7, 1) != KVAPI_OK || sd.OpenStream(sel) != KVAPI_OK ||
        sd.SetRxControl(1) != KVAPI_OK) {
        state.SkipWithError("loop-back did not start");
        return;
    }
    std::vector<KvStatistic> request;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sd.GetSupportedStatisticsV(request);
        for (KvStatistic& st : request)
            if (st.m_IdXtra[0] == 3)
                st.m_IdXtra[0] = 0;  // PLP 0
        sd.GetStatistics(request);
        int ok = 0;
        for (const KvStatistic& st : request)
            ok += st.m_Result == KVAPI_OK;
        bool locked = false;
        request[0].GetValue(locked);
        // Locked, the L1 decoded and the PLP's MER measured.
        ready = locked && request[5].m_Result == KVAPI_OK && request[1].m_Result == KVAPI_OK && ok >= 10;
    }
    if (!ready) {
        state.SkipWithError("DVB-T2 did not lock");
        sd.SetRxControl(0);
        return;
    }
    for (auto _ : state) {
        sd.GetStatistics(request);
        benchmark::DoNotOptimize(request.data());
    }
    state.counters["requests_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["statistics"] = double(request.size());
    sd.SetRxControl(0);
}
BENCHMARK(BM_BswStatisticsDvbT2)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
