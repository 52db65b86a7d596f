// The peak search over a 65,536-bin complex spectrum: the AVX form beside the portable one.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Demod/VecKernels.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

constexpr int kBins = 65536;

// Returns a 32-byte aligned pointer into storage, so storage must stay alive and unresized while
// it is used. The 8 extra floats are the 32 bytes that rounding up may need: an address ending in
// 0x10 moves on by 16 bytes, or 4 floats.
float* AlignedSpectrum(std::vector<float>& storage)
{
    storage.assign(2 * kBins + 8, 0.0f);
    auto p = reinterpret_cast<uintptr_t>(storage.data());
    float* x = reinterpret_cast<float*>((p + 31) & ~uintptr_t(31));
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (int i = 0; i < 2 * kBins; ++i)
        x[i] = d(rng);
    return x;
}

template <bool kAvx>
void BM_FindPeak(benchmark::State& st)
{
    // Must come before the AVX kernels are called, since a processor without AVX cannot execute
    // them.
    if (kAvx && !VecDetail::HasAvx()) {
        st.SkipWithError("no AVX on this processor");
        return;
    }
    std::vector<float> storage;
    const float* x = AlignedSpectrum(storage);
    const auto& k = kAvx ? VecDetail::AvxKernels() : VecDetail::PortableKernels();
    int i1 = 0, i2 = 0;
    float m1 = 0, m2 = 0;
    k.m_FindPeak(x, kBins, &i1, &m1);
    VecDetail::PortableKernels().m_FindPeak(x, kBins, &i2, &m2);
    // Requires exactly equal floats, not close ones: both forms must pick the same bin and compute
    // the same bits.
    if (!kvtest::BenchCheck(st, i1 == i2 && m1 == m2, "the forms disagree"))
        return;
    for (auto _ : st) {
        int index = 0;
        float peak = 0;
        k.m_FindPeak(x, kBins, &index, &peak);
        benchmark::DoNotOptimize(index);
        benchmark::DoNotOptimize(peak);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kBins);
}

} // namespace

BENCHMARK_TEMPLATE(BM_FindPeak, true);
BENCHMARK_TEMPLATE(BM_FindPeak, false);

BENCHMARK_MAIN();
