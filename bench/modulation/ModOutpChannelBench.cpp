// The modulator channel's Write of 64 KiB beside what it stands on, on a simulated classic
// card: on the hardware-modulator path beside the card HAL's TxWrite to the same port, on the
// engine path beside the engine's own Write. Each first checks that what it wrote arrived
// unchanged: at the card's sink, or, through the engine, as the library's own samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Modulation/ModOutpChannel.h"
#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "core/owned.h"
#include "mod/sigmd_mod.h"
#include "modulation/ModClassicCard.h"
#include "sim/SimHost.h"
#include "support/BenchCheck.h"
#include "support/TsPackets.h"

namespace {

using namespace Kvapi;

constexpr int kBenchModWrite = 65536;

/// The port's transmit sink: keeps what arrives until told to stop; then, as a card's DMA
/// would, copies each transfer into the card's memory and keeps nothing.
struct BenchModSink
{
    std::mutex lock;
    bool keep = true;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> memory = std::vector<uint8_t>(kBenchModWrite);
    size_t total = 0;
    void Take(const uint8_t* p, size_t n)
    {
        std::lock_guard<std::mutex> g(lock);
        total += n;
        if (keep)
            bytes.insert(bytes.end(), p, p + n);
        else
            std::memcpy(memory.data(), p, std::min(n, memory.size()));
    }
    std::vector<uint8_t> Kept()
    {
        std::lock_guard<std::mutex> g(lock);
        return bytes;
    }
    size_t Total()
    {
        std::lock_guard<std::mutex> g(lock);
        return total;
    }
    void StopKeeping()
    {
        std::lock_guard<std::mutex> g(lock);
        keep = false;
        bytes.clear();
    }
};

/// A simulated classic card with one modulator port, attached through the public channel.
struct BenchModCard
{
    BenchModCard(const kvtest::ModClassicPortDesc& port, int64_t serial) : card(KvSim::SimKvaCard::AddTo(host, 0))
    {
        kvtest::DescribeModClassicPort(card, port, serial);
        card.SetTxSink(0, [this](uint64_t, uint8_t* b, size_t n) { sink.Take(b, n); });
    }
    bool Attach() { return kvtest::MakeModClassicDevice(kv, stage) && ch.Attach(&kv, 1, false) == KVAPI_OK && ch.Mod(); }

    KvSim::SimHost host;
    KvSim::SimKvaCard& card;
    std::shared_ptr<kvtest::ModClassicStage> stage = std::make_shared<kvtest::ModClassicStage>();
    kvtest::ModClassicDevice kv;
    BenchModSink sink;
    kvtest::ModClassicChannel ch;
};

// The 934 design's DVB-S at 4.7 Mbit/s on its own modulator.
const kvtest::ModClassicPortDesc kBenchMod934 = {
    934, 934, 934, 1, {"CAP_TX_DVBS", "CAP_ADJLVL", "CAP_MUTE"},
    {{"MOD_SAMPRATE_HW_ABSMIN", 1000000}, {"MOD_SAMPRATE_HW_MIN", 1000000},
     {"MOD_SAMPRATE_HW_ABSMAX", 30000000}, {"MOD_SAMPRATE_HW_MAX", 30000000}},
    {}};

void BenchModWriteHw(benchmark::State& st, bool channel)
{
    BenchModCard c(kBenchMod934, 9340000021);
    ModOutpChannel* mod = c.Attach() ? c.ch.Mod() : nullptr;
    // No description names the flag that sends DVB-S to the port's own modulator.
    if (mod != nullptr)
        mod->Pars().m_HwHasModulator = true;
    const bool started = mod != nullptr && c.ch.SetModControl(0, 0, 0, -1) == KVAPI_OK &&
                         c.ch.SetTsRateBps(4700000) == KVAPI_OK && c.ch.SetTxControl(3) == KVAPI_OK &&
                         mod->ModPath() == 2;
    if (!kvtest::BenchCheck(st, started, "the hardware path does not start"))
        return;
    // The channel's own HAL, the first the card made for the port.
    IKvHal* hal = nullptr;
    {
        std::lock_guard<std::mutex> g(c.stage->lock);
        hal = c.stage->channelHals.empty() ? nullptr : c.stage->channelHals.front();
    }
    if (!kvtest::BenchCheck(st, hal != nullptr, "no channel HAL"))
        return;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(kBenchModWrite / 188 + 1);
    auto write = [&] { return channel ? c.ch.Write(ts.data(), kBenchModWrite) : hal->TxWrite(ts.data(), kBenchModWrite, nullptr); };
    const bool arrived = write() == KVAPI_OK && c.sink.Kept() == std::vector<uint8_t>(ts.begin(), ts.begin() + kBenchModWrite);
    if (!kvtest::BenchCheck(st, arrived, "the card's sink does not hold the bytes written"))
        return;
    c.sink.StopKeeping();
    for (auto _ : st)
        if (write() != KVAPI_OK) {
            st.SkipWithError("a write failed");
            break;
        }
    st.SetBytesProcessed(st.iterations() * kBenchModWrite);
}

void BM_HwHalTxWrite(benchmark::State& st) { BenchModWriteHw(st, false); }
BENCHMARK(BM_HwHalTxWrite)->UseRealTime();

void BM_HwChannelWrite(benchmark::State& st) { BenchModWriteHw(st, true); }
BENCHMARK(BM_HwChannelWrite)->UseRealTime();

struct BenchModBytes
{
    std::vector<uint8_t> bytes;
    static void Take(void* opaque, const void* data, int length, const void*)
    {
        auto* b = static_cast<BenchModBytes*>(opaque);
        const auto* p = static_cast<const uint8_t*>(data);
        b->bytes.insert(b->bytes.end(), p, p + length);
    }
};

/// Until the engine has taken all its input and the card has seen nothing new for `polls`
/// polls 0.5 ms apart (bounded).
bool BenchModDrained(SwModEngine& engine, BenchModSink& sink, int polls)
{
    size_t last = 0;
    for (int k = 0, still = 0; k < 10000; ++k) {
        int a = 0, b = 0, d = 0, e = 0;
        engine.GetBufferStatusNow(a, b, d, e);
        const size_t now = sink.Total();
        still = a == 0 && now == last && now > 0 ? still + 1 : 0;
        last = now;
        if (still == polls)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

bool BenchModSmoke() { return std::getenv("KV_BENCH_SMOKE") != nullptr; }
int64_t BenchModEngineIterations() { return BenchModSmoke() ? 2 : 300; }

// The 5394 with 64-QAM annex B: the engine modulates, the card HAL takes its samples.
void BenchModWriteEngine(benchmark::State& st, bool channel)
{
    BenchModCard c(kvtest::Mod5394Port(), 5394000021);
    ModOutpChannel* mod = c.Attach() ? c.ch.Mod() : nullptr;
    const bool started = mod != nullptr && c.ch.SetModControl(6, 3, 0, -1) == KVAPI_OK &&
                         c.ch.SetRfControl(474000000.0) == KVAPI_OK && c.ch.SetTxControl(2) == KVAPI_OK &&
                         mod->ModPath() == 1;
    if (!kvtest::BenchCheck(st, started, "the engine path does not start"))
        return;
    SwModEngine& engine = mod->Engine();
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(16 * kBenchModWrite / 188);
    auto write = [&](const uint8_t* p) {
        return channel ? c.ch.Write(p, kBenchModWrite) : engine.Write(p, kBenchModWrite, 0);
    };

    // Two writes, the channel's and the engine's: the card receives the library's own
    // samples for those bytes.
    BenchModBytes own;
    {
        ModPars ref;
        kvtest::Mod5394Pars(ref);
        ModLibPars* lib = ref.SetModControl(6, 3, 0, -1, nullptr) == KVAPI_OK ? ref.GetLibPars() : nullptr;
        if (!kvtest::BenchCheck(st, lib != nullptr, "no library parameters"))
            return;
        auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
        h->opaque = &own;
        h->write_cb = BenchModBytes::Take;
        sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> m(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
        if (!kvtest::BenchCheck(st, bool(m), "the library modulator does not open"))
            return;
        for (int n = 0; n < 2 * kBenchModWrite; n += 188 * 40)
            sigmd_mod_write(m.get(), 0, ts.data() + n, std::min(188 * 40, 2 * kBenchModWrite - n));
    }
    const bool written = c.ch.Write(ts.data(), kBenchModWrite) == KVAPI_OK &&
                         engine.Write(ts.data() + kBenchModWrite, kBenchModWrite, 0) == KVAPI_OK;
    const bool drained = written && BenchModDrained(engine, c.sink, 20);
    const std::vector<uint8_t> sent = c.sink.Kept();
    const bool same = drained && sent.size() > own.bytes.size() / 2 && sent.size() <= own.bytes.size() &&
                      std::memcmp(sent.data(), own.bytes.data(), sent.size()) == 0;
    if (!kvtest::BenchCheck(st, same, "the card did not receive the library's samples for the bytes written")) {
        c.ch.SetTxControl(1);
        return;
    }
    c.sink.StopKeeping();

    // Each write lands in an empty input FIFO of an engine at rest: the wait is not timed.
    // Outside the smoke pass the FIFO's whole ring is written once first.
    size_t at = 2 * size_t(kBenchModWrite);
    auto next = [&] {
        const bool rest = BenchModDrained(engine, c.sink, 4);
        if (at + kBenchModWrite > ts.size())
            at = 0;
        at += kBenchModWrite;
        return rest;
    };
    for (int k = 0; k < (BenchModSmoke() ? 0 : 160); ++k)
        if (!next() || write(ts.data() + at - kBenchModWrite) != KVAPI_OK) {
            st.SkipWithError("the engine did not take its input");
            c.ch.SetTxControl(1);
            return;
        }
    for (auto _ : st) {
        st.PauseTiming();
        const bool rest = next();
        st.ResumeTiming();
        if (!rest || write(ts.data() + at - kBenchModWrite) != KVAPI_OK) {
            st.SkipWithError("the engine did not take its input");
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * kBenchModWrite);
    c.ch.SetTxControl(1);
}

void BM_EngineOwnWrite(benchmark::State& st) { BenchModWriteEngine(st, false); }
BENCHMARK(BM_EngineOwnWrite)->Iterations(BenchModEngineIterations())->UseRealTime();

void BM_EngineChannelWrite(benchmark::State& st) { BenchModWriteEngine(st, true); }
BENCHMARK(BM_EngineChannelWrite)->Iterations(BenchModEngineIterations())->UseRealTime();

} // namespace

BENCHMARK_MAIN();
