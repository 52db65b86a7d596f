// DAB thresholds in a Gaussian channel, mode I: the C/N (over the signal bandwidth) at
// which a sub-channel's bit error ratio after the Viterbi decoder (its bytes against the
// bytes sent) falls to 2e-4, and at which the FIC loses at most one FIB in a hundred,
// bisected over the library's own loop-back. One ensemble carries UEP 64 kbit/s level 3
// and EEP 1-A .. 4-A at 64 kbit/s. "cn_db" is the figure found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "DabTestUtil.h"
#include "dab/dab_dec.h"
#include "dsp/iftobb.h"
#include "support/BenchCheck.h"
#include "support/ThresholdSearch.h"

using namespace dab_test;

namespace {

using ThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

constexpr int kFic = 5;             // the row that measures the FIC
constexpr int kLockCifs = 56;       // search, lock and the time de-interleaver's fill
constexpr int kCifSamples = 49152;  // 24 ms at 2.048 MHz
constexpr int kDelayCifs = 15;      // from a CIF sent to its bytes out

// As the ensemble sends them (FIG 0/1) and as the receiver opens them.
const std::vector<EnsembleSub> kSubs = {
    {0, 0, 0x12, 24, 0}, {1, 48, 0x20, 24, 0}, {2, 144, 0x21, 24, 0}, {3, 208, 0x22, 24, 0}, {4, 256, 0x23, 24, 0},
};
constexpr dab_subch_params kOpen[5] = {
    {0, 0, 3, 64, 0, 0}, {48, 1, 1, 64, 0, 0}, {144, 1, 2, 64, 0, 0}, {208, 1, 3, 64, 0, 0}, {256, 1, 4, 64, 0, 0},
};

using Outputs = std::map<int, std::vector<std::vector<uint8_t>>>;

int64_t BitsApart(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    int64_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return n + 8 * static_cast<int64_t>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

uint64_t Count(const uint32_t (&c)[2])
{
    return static_cast<uint64_t>(c[1]) << 32 | c[0];
}

// Bit errors of sub-channel `row` (or FIB errors, row kFic) over `cifs` CIFs after the lock;
// an echo of `echo_db` (0: none) `delay` samples after the main path.
kvtest::ErrorCount RunAt(int row, float cn_db, int cifs, int delay = 0, float echo_db = 0)
{
    Ensemble e;
    e.mode = 1;
    e.subs = kSubs;
    std::vector<sigmd_cf32> signal;
    dab_mod_params mp{};
    sigmd_mod_default_params(&dab_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.h.opaque = &signal;
    mp.h.write_cb = kvtest::AppendSamples;
    kvtest::ErrorCount run;
    {
        ModHandle mod(sigmd_mod_open(&dab_modulator, &mp));
        if (!mod)
            return run;
        sigmd_mod_set_noise(mod.get(), 0, 1, cn_db, 1);
        if (delay > 0) {
            const sigmd_path paths[2] = {{OUTPUT_PATH_STATIC, 0, 1, 0, 0, 0},
                                         {OUTPUT_PATH_STATIC, delay,
                                          std::pow(10.0f, echo_db / 20), 1.0f, 0, 0}};
            sigmd_mod_set_paths(mod.get(), 0, paths, 2);
        }
        for (int f = 0; f < kLockCifs + cifs + kDelayCifs; ++f) {
            const auto eti = e.Next();
            sigmd_mod_write(mod.get(), 0, eti.data(), static_cast<int>(eti.size()));
        }
    }
    Outputs outputs;
    dab_demod_params dp{};
    sigmd_demod_default_params(dab_demodulator, &dp);
    dp.h.opaque = &outputs;
    dp.h.write_cb = [](void* o, int id, const uint8_t* data, int length, int, const time_stamp*) {
        (*static_cast<Outputs*>(o))[id].emplace_back(data, data + length);
    };
    ThresholdDemod demod(sigmd_demod_open(dab_demodulator, &dp));
    if (!demod || (row != kFic && !dab_demod_plp_open(demod.get(), row, &kOpen[row])))
        return run;
    const size_t head = std::min(signal.size(), static_cast<size_t>(kLockCifs) * kCifSamples);
    dab_demod_info before{}, after{};
    sigmd_demod_write(demod.get(), signal.data(), static_cast<int>(8 * head));
    dab_demod_get_info(demod.get(), &before);
    const size_t skip = outputs[row].size();
    sigmd_demod_write(demod.get(), signal.data() + head, static_cast<int>(8 * (signal.size() - head)));
    dab_demod_get_info(demod.get(), &after);
    if (row == kFic) {
        run.bits = static_cast<int64_t>(Count(after.fibs) - Count(before.fibs));
        run.errors = static_cast<int64_t>(Count(after.fib_errors) - Count(before.fib_errors));
        run.locked = after.locked && run.bits > 0;
        return run;
    }
    // the sent CIF of the first output: the nearest in bits
    const std::vector<std::vector<uint8_t>>& got = outputs[row];
    if (got.size() <= skip)
        return run;
    size_t start = 0;
    int64_t best = -1;
    for (size_t f = 0; f < e.data.size(); ++f) {
        const int64_t d = BitsApart(got[0], e.data[f][static_cast<size_t>(row)]);
        if (best < 0 || d < best) {
            best = d;
            start = f;
        }
    }
    const int64_t cif_bits = 8 * static_cast<int64_t>(e.data[0][static_cast<size_t>(row)].size());
    for (size_t k = skip; k < got.size(); ++k) {
        const size_t f = start + k;
        run.errors += f < e.data.size() ? BitsApart(got[k], e.data[f][static_cast<size_t>(row)]) : cif_bits / 2;
        run.bits += cif_bits;
    }
    // CIFs of the measured span the receiver never gave out (but the last, which may still
    // be in its filters) count half their bits wrong
    const int64_t sent = static_cast<int64_t>(signal.size() / kCifSamples);
    const int64_t expected = sent - kDelayCifs - static_cast<int64_t>(start + skip);
    const int64_t missing = expected - static_cast<int64_t>(got.size() - skip) - 1;
    if (missing > 0) {
        run.errors += missing * cif_bits / 2;
        run.bits += missing * cif_bits;
    }
    run.locked = after.locked != 0;
    return run;
}

// Arguments: the row (UEP 3, EEP 1-A .. 4-A, the FIC), the C/N that must decode (dB, ten
// times over), CIFs per point.
void BM_DabGaussianThreshold(benchmark::State& st)
{
    const int row = static_cast<int>(st.range(0));
    const double high = static_cast<double>(st.range(1)) / 10.0;
    const bool smoke = kvtest::BenchSmokePass();
    const int cifs = smoke ? 8 : static_cast<int>(st.range(2));
    const double found = kvtest::SearchThreshold(
        st, high - 8.0, high, smoke ? 0 : 8,
        kvtest::RatioBelow(row == kFic ? 1e-2 : 2e-4, [&](double cn) { return RunAt(row, static_cast<float>(cn), cifs); }),
        "no error-free reception at the row's high end");
    if (found >= 0)
        st.counters["cn_db"] = found;
}
BENCHMARK(BM_DabGaussianThreshold)
    ->ArgNames({"row", "high10", "cifs"})
    ->Args({0, 120, 400})
    ->Args({1, 100, 400})
    ->Args({2, 110, 400})
    ->Args({3, 120, 400})
    ->Args({4, 140, 400})
    ->Args({kFic, 100, 400})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The same over a static two-path channel, mode I (guard 504 samples); the noise is set
// against the main path alone (the two paths together carry 1.8 dB more with a -3 dB echo,
// 3 dB more with a 0 dB one). Arguments: the row, the echo's delay (samples) and level (dB,
// ten times over), the C/N that must decode (ten times over), CIFs per point.
void BM_DabEchoThreshold(benchmark::State& st)
{
    const int row = static_cast<int>(st.range(0));
    const int delay = static_cast<int>(st.range(1));
    const float echo_db = static_cast<float>(st.range(2)) / 10.0f;
    const double high = static_cast<double>(st.range(3)) / 10.0;
    const bool smoke = kvtest::BenchSmokePass();
    const int cifs = smoke ? 8 : static_cast<int>(st.range(4));
    const double found = kvtest::SearchThreshold(
        st, high - 16.0, high, smoke ? 0 : 8,
        kvtest::RatioBelow(row == kFic ? 1e-2 : 2e-4,
                           [&](double cn) { return RunAt(row, static_cast<float>(cn), cifs, delay, echo_db); }),
        "no error-free reception at the row's high end");
    if (found >= 0)
        st.counters["cn_db"] = found;
}
BENCHMARK(BM_DabEchoThreshold)
    ->ArgNames({"row", "delay", "echo10", "high10", "cifs"})
    ->Args({4, 100, -30, 200, 200})
    ->Args({4, 300, -30, 200, 200})
    ->Args({4, 450, -30, 200, 200})
    ->Args({1, 300, -30, 100, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
