// The compressed-SDI marker scan over a chunk of 675,000 words without markers, against a
// plain loop that tests every word.
#include <benchmark/benchmark.h>

#include <vector>

#include "Channel/Base/NonIpInpChannel.h"

namespace {

using namespace Kvapi;

constexpr int kWords = 675000;

std::vector<uint32_t> Chunk()
{
    std::vector<uint32_t> w(kWords);
    for (int i = 0; i < kWords; ++i)
        w[size_t(i)] = uint32_t(i) & 0x1FFFF;  // never all 18 low bits set
    w.back() = 0x3FFFF;  // one marker at the very end
    return w;
}

void BM_ScanFrame(benchmark::State& st)
{
    const std::vector<uint32_t> w = Chunk();
    for (auto _ : st) {
        int s = 0, e = 0;
        NonIpInpChannel::ScanFrame(w.data(), 0, kWords, 1, true, &s, &e);
        benchmark::DoNotOptimize(e);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kWords * 4);
}

void BM_PlainWordLoop(benchmark::State& st)
{
    const std::vector<uint32_t> w = Chunk();
    for (auto _ : st) {
        int e = -1;
        for (int i = 0; i < kWords; ++i) {
            if ((w[size_t(i)] & 0x3FFFF) == 0x3FFFF) {
                e = i;
                break;
            }
        }
        benchmark::DoNotOptimize(e);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kWords * 4);
}

} // namespace

BENCHMARK(BM_ScanFrame);
BENCHMARK(BM_PlainWordLoop);

BENCHMARK_MAIN();
