// Code words per second of the generated LDPC encoders, one core. Each benchmark checks
// its first word against the tests' plain encoders, built from the committed tables.
#include "LdpcDrivers.h"
#include "LdpcReference.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using namespace ldpc_drivers;

namespace {

// The whole parity of one code word: 127 rotations per information circulant and a
// kernel call each.
void BM_DtmbParity(benchmark::State& st)
{
    const DtmbRate& rate = kDtmbRates[st.range(0)];
    std::mt19937_64 rng(1);
    alignas(16) dtmb_ldpc_slot info[48], parity[kDtmbCirculants], rot[127];
    std::vector<ldpc_reference::Circulant> u(rate.k);
    for (int i = 0; i < rate.k; ++i) {
        info[i] = {};
        for (int m = 0; m < kDtmbCirculant; ++m) {
            u[i][m] = rng() & 1;
            DtmbSetBit(info[i], m, u[i][m]);
        }
    }
    DtmbEncode(rate, parity, info, rot);
    const auto want = ldpc_reference::DtmbCode(rate.name).Parity(u);
    for (int j = 0; j < kDtmbCirculants - rate.k; ++j) {
        for (int m = 0; m < kDtmbCirculant; ++m) {
            if (DtmbBit(parity[j], m) != want[j][m]) {
                st.SkipWithError("the parity differs from the plain encoder's");
                return;
            }
        }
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

// Three stages and the placement of the information bits. Every operation is a byte XOR,
// so bytes that carry eight bit-planes encode eight words a call: range(1) 0 feeds one
// bit per byte (a word a call), 1 whole bytes (eight words a call).
void BM_CmmbEncode(benchmark::State& st)
{
    const CmmbRate& rate = kCmmbRates[st.range(0)];
    const bool planes = st.range(1) != 0;
    std::mt19937_64 rng(2);
    std::vector<uint8_t> info(rate.info), codeword(kCmmbN), scratch(kCmmbN);
    for (auto& b : info)
        b = static_cast<uint8_t>(planes ? rng() : rng() & 1);
    const ldpc_reference::CmmbCode code(rate.name);
    CmmbEncode(rate, codeword.data(), info.data(), scratch.data());
    // The checks XOR whole bytes: every plane satisfies them.
    if (code.FailedChecks(codeword.data()) != 0 || (!planes && codeword != code.Encode({info})[0])) {
        st.SkipWithError("the code word differs from the plain encoder's");
        return;
    }
    for (auto _ : st) {
        CmmbEncode(rate, codeword.data(), info.data(), scratch.data());
        benchmark::DoNotOptimize(codeword.data());
        info[0] ^= 1;
    }
    st.SetItemsProcessed(st.iterations() * (planes ? 8 : 1));
    st.SetLabel(std::string(rate.name) + (planes ? ", eight bit-planes" : ", one bit per byte"));
}
BENCHMARK(BM_CmmbEncode)->ArgsProduct({{0, 1}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
