// The classic card HAL on the simulated card: register access through the HAL against a
// plain volatile access to the same mapped window, and the DMA read and transmit write of
// 64 KiB to 1 MiB against memcpy of the same sizes. The simulated DMA engine copies
// between the caller's buffer and a card buffer of the same size, so the transfer figures
// are memcpy plus what the HAL and the request path add.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Device/Kva/KvaHal.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

constexpr int kRx = 0x200;
constexpr int kTx = 0x100;
constexpr size_t kMaxBlock = 1 << 20;

struct Card
{
    Card()
    {
        host.SetRecording(false);
        card.SetProperty("REGISTERS_RX", 0, kRx);
        card.SetProperty("REGISTERS_TX", 0, kTx);
        card.SetProperty("DMA_MEM_ALIGNMENT", 0, 128);
        card.SetRxSource(0, [this](uint64_t, uint8_t* bytes, size_t n) {
            std::memcpy(bytes, cardBuffer.data(), n);
        });
        card.SetTxSink(0, [this](uint64_t, uint8_t* bytes, size_t n) {
            std::memcpy(cardBuffer.data(), bytes, n);
        });
        ok = hal.AttachDevice(0, 0, 0) == KVAPI_OK;
        // The FIFO always holds more than a block: every read goes by DMA.
        card.Reg(kRx + 24) = 16u << 20;
    }
    SimHost host;
    SimKvaCard& card = SimKvaCard::AddTo(host, 0);
    std::vector<uint8_t> cardBuffer = std::vector<uint8_t>(kMaxBlock, 0x5A);
    KvaHal hal;
    bool ok = false;
};

void BM_RegReadHal(benchmark::State& state)
{
    Card c;
    if (!c.ok) {
        state.SkipWithError("attach failed");
        return;
    }
    uint32_t v = 0;
    for (auto _ : state) {
        c.hal.ReadRxRegister(8, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RegReadHal);

void BM_RegReadVolatile(benchmark::State& state)
{
    Card c;
    volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(c.card.Window() + kRx + 8);
    for (auto _ : state) {
        uint32_t v = *word;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RegReadVolatile);

void BM_RegWriteHal(benchmark::State& state)
{
    Card c;
    if (!c.ok) {
        state.SkipWithError("attach failed");
        return;
    }
    uint32_t v = 0;
    for (auto _ : state)
        c.hal.WriteRxRegister(8, ++v);
    benchmark::ClobberMemory();
}
BENCHMARK(BM_RegWriteHal);

void BM_RegWriteVolatile(benchmark::State& state)
{
    Card c;
    volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(c.card.Window() + kRx + 8);
    uint32_t v = 0;
    for (auto _ : state)
        *word = ++v;
}
BENCHMARK(BM_RegWriteVolatile);

// One block per iteration through a transfer of the HAL.
template <class Transfer>
void Blocks(benchmark::State& state, Transfer transfer)
{
    Card c;
    const int length = int(state.range(0));
    alignas(64) static uint8_t buffer[kMaxBlock];
    if (!c.ok) {
        state.SkipWithError("attach failed");
        return;
    }
    int count = 0;
    for (auto _ : state) {
        if (transfer(c.hal, buffer, length, &count) != KVAPI_OK || count != length) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void BM_RxRead(benchmark::State& state)
{
    Blocks(state, [](KvaHal& hal, uint8_t* b, int n, int* count) { return hal.RxRead(b, n, count); });
}
BENCHMARK(BM_RxRead)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

void BM_TxWrite(benchmark::State& state)
{
    Blocks(state, [](KvaHal& hal, uint8_t* b, int n, int* count) { return hal.TxWrite(b, n, count); });
}
BENCHMARK(BM_TxWrite)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

void BM_Memcpy(benchmark::State& state)
{
    const size_t length = size_t(state.range(0));
    std::vector<uint8_t> from(kMaxBlock, 0x5A);
    alignas(64) static uint8_t buffer[kMaxBlock];
    for (auto _ : state) {
        std::memcpy(buffer, from.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(64 << 10, 1 << 20);

} // namespace

BENCHMARK_MAIN();
