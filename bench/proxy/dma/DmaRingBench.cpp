// The DMA rings moving blocks through the simulated card (the library's ring access
// objects on one side, the card's own thread on the other) against plain memcpy of the
// same block sizes: between two fixed buffers, and into or out of a buffer as large as the
// ring, walked the way the ring is. Every buffer is page-aligned, as the ring is, so that
// both sides copy between the same alignments. Allocations are counted per call: the ring
// path should make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "support/AllocationCounter.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

constexpr int kAfDma = 7;
constexpr int kRingBlocks = 16;

// A card with one DMA path; the ring and the card's own FIFO hold 16 blocks each.
// Staged: the card's thread copies the data through the card's FIFO, so it competes with
// the library's copy for the memory and depends on being scheduled. Otherwise the card
// moves only its offset and keeps up with every request (a DMA engine that costs the host
// nothing), so the figure is the library's side alone.
struct Card
{
    Card(int block, bool staged)
    {
        host.SetRecording(false);
        SimCdmacConfig config;
        config.m_fifoSize = uint32_t(block) * kRingBlocks;
        config.m_throughFifo = staged;
        config.m_keepsUp = !staged;
        dma = card.AddDmaChannel(0, config).m_cdmac;
        core.Open(0, true);
        ok = af.InitUnnamed(kAfDma, &core, 0) == KVAPI_OK;
    }
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    SimCdmac* dma = nullptr;
    KvPcieProxyCORE core;
    KvAf af;
    bool ok = false;
};

// A zeroed page-aligned buffer.
class Buffer
{
public:
    explicit Buffer(size_t bytes)
        : m_bytes(bytes), m_data(static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)))
    {
        if (!m_data)
            std::abort();
        std::memset(m_data.get(), 0, bytes);
    }
    uint8_t* data() const { return m_data.get(); }
    size_t size() const { return m_bytes; }
    bool operator==(const Buffer& other) const
    {
        return m_bytes == other.m_bytes && std::memcmp(data(), other.data(), m_bytes) == 0;
    }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    size_t m_bytes;
    std::unique_ptr<uint8_t, Free> m_data;
};

Buffer Pattern(int bytes)
{
    Buffer v{size_t(bytes)};
    SimStreamPattern(0, v.data(), size_t(bytes));
    return v;
}

uint64_t g_retries = 0;

// Retries a transfer the ring has no room or data for yet; false after the time-out.
template <class F>
bool Retry(F transfer)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const KVAPI_RESULT r = transfer();
        if (r == KVAPI_OK)
            return true;
        if (r != KVAPI_E_INVALID_SIZE || std::chrono::steady_clock::now() > deadline)
            return false;
        // The card is a few microseconds behind: wait for it without giving the CPU away.
        if (++g_retries % 1024 == 0)
            std::this_thread::yield();
        else
            __builtin_ia32_pause();
    }
}

void Report(benchmark::State& st, const kvtest::AllocationMeter& allocations)
{
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
    allocations.Report(st, "allocs/call");
    st.counters["retries"] = benchmark::Counter(double(g_retries) / double(st.iterations()));
    g_retries = 0;
}

void BM_TxRing(benchmark::State& st, bool staged)
{
    const int block = int(st.range(0));
    Card c(block, staged);
    KvPalCDMAC_Tx* tx = nullptr;
    if (!c.ok || c.af.GetPal("", &tx) != KVAPI_OK || tx->AllocateBuffer(block * kRingBlocks) != KVAPI_OK ||
        tx->SetTxControl(3) != KVAPI_OK) {
        st.SkipWithError("no transmit ring");
        return;
    }
    const Buffer src = Pattern(block);
    // Once before timing: the card must receive exactly what was written.
    std::atomic<bool> same{false};
    c.dma->SetTxSink([&](uint64_t offset, uint8_t* bytes, size_t count) {
        same = offset == 0 && count == size_t(block) &&
               std::memcmp(bytes, src.data(), count) == 0;
    });
    if (!Retry([&] { return tx->Write(src.data(), block); }) ||
        !Retry([&] {
            int offset = 0;  // asking for the card's offset lets a card that keeps up move
            tx->GetDriverReadOffset(&offset);
            return c.dma->StreamBytes() == uint64_t(block) ? KVAPI_OK : KVAPI_E_INVALID_SIZE;
        }) ||
        !same) {
        st.SkipWithError("the card received something else");
        return;
    }
    c.dma->SetTxSink(nullptr);

    const kvtest::AllocationMeter allocations;
    for (auto _ : st)
        if (!Retry([&] { return tx->Write(src.data(), block); }))
            st.SkipWithError("write failed");
    Report(st, allocations);
    tx->SetTxControl(1);
}

void BM_RxRing(benchmark::State& st, bool staged)
{
    const int block = int(st.range(0));
    Card c(block, staged);
    KvPalCDMAC_Rx* rx = nullptr;
    if (!c.ok || c.af.GetPal("", &rx) != KVAPI_OK || rx->AllocateBuffer(block * kRingBlocks) != KVAPI_OK) {
        st.SkipWithError("no receive ring");
        return;
    }
    // The card replays what it holds: its FIFO (staged) or the ring (direct), one block of
    // the pattern at its start.
    const Buffer want = Pattern(block);
    c.dma->SetRxSource(nullptr);
    uint8_t* ring = nullptr;
    rx->GetBuffer(&ring);
    std::memcpy(staged ? c.dma->FifoView() : ring, want.data(), size_t(block));
    Buffer dst{size_t(block)};
    if (rx->SetRxControl(1) != KVAPI_OK || !Retry([&] { return rx->Read(dst.data(), block); }) ||
        dst != want) {
        st.SkipWithError("the reader received something else");
        return;
    }

    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        if (!Retry([&] { return rx->Read(dst.data(), block); }))
            st.SkipWithError("read failed");
        benchmark::DoNotOptimize(dst.data());
    }
    Report(st, allocations);
    rx->SetRxControl(0);
}

void BM_Memcpy(benchmark::State& st)
{
    const int block = int(st.range(0));
    const Buffer src = Pattern(block);
    Buffer dst(src.size());
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), size_t(block));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Report(st, allocations);
}

// The same copies into or out of a buffer as large as a ring, one block further each
// time: the memory the transmit and the receive ring walk through.
void BM_MemcpyRing(benchmark::State& st, bool intoRing)
{
    const int block = int(st.range(0));
    Buffer fixed = Pattern(block);
    Buffer ring{size_t(block) * kRingBlocks};
    size_t at = 0;
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        if (intoRing)
            std::memcpy(ring.data() + at, fixed.data(), size_t(block));
        else
            std::memcpy(fixed.data(), ring.data() + at, size_t(block));
        benchmark::DoNotOptimize(ring.data());
        benchmark::DoNotOptimize(fixed.data());
        benchmark::ClobberMemory();
        at = (at + size_t(block)) % ring.size();
    }
    Report(st, allocations);
}

BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_MemcpyRing, Into, true)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_MemcpyRing, From, false)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_TxRing, Library, false)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RxRing, Library, false)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_TxRing, Staged, true)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RxRing, Staged, true)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
