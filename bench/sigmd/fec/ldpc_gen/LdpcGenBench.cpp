// Code words per second of the generated LDPC encoders, one core.
#include "LdpcDrivers.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace ldpc_drivers;

namespace {

// The whole parity of one code word: 127 rotations per information circulant and a
// kernel call each.
void BM_DtmbParity(benchmark::State& st)
{
    const DtmbRate& rate = kDtmbRates[st.range(0)];
    std::mt19937_64 rng(1);
    alignas(16) dtmb_ldpc_slot info[48], parity[35], rot[127];
    for (int i = 0; i < rate.k; ++i) {
        for (auto& b : info[i].bytes)
            b = static_cast<uint8_t>(rng());
        info[i].bytes[0] &= 0xFE;  // spare bit
    }
    for (auto _ : st) {
        DtmbEncode(rate, parity, info, rot);
        benchmark::DoNotOptimize(parity);
        info[0].bytes[1] ^= 1;  // a new word each time
    }
    st.SetItemsProcessed(st.iterations());
    st.SetLabel(rate.name);
}
BENCHMARK(BM_DtmbParity)->DenseRange(0, 2);

// Three stages and the placement of the information bits.
void BM_CmmbEncode(benchmark::State& st)
{
    const CmmbRate& rate = kCmmbRates[st.range(0)];
    std::mt19937_64 rng(2);
    std::vector<uint8_t> info(rate.info), codeword(kCmmbN), scratch(kCmmbN);
    for (auto& b : info)
        b = rng() & 1;
    for (auto _ : st) {
        CmmbEncode(rate, codeword.data(), info.data(), scratch.data());
        benchmark::DoNotOptimize(codeword.data());
        info[0] ^= 1;
    }
    st.SetItemsProcessed(st.iterations());
    st.SetLabel(rate.name);
}
BENCHMARK(BM_CmmbEncode)->DenseRange(0, 1);

} // namespace

BENCHMARK_MAIN();
