// ISDB-T modulator on one core: 6 MHz, mode 3, guard 1/16, layer A 1 segment QPSK 1/2
// (partial reception), layer B 12 segments 64-QAM 7/8, complex int16 out. "realtime" is
// the signal time produced per second of run time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/owned.h"
#include "isdbt/isdbt_mod.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

constexpr double kSampleRate = 512e6 / 63;

void BM_IsdbtModulate(benchmark::State& st)
{
    uint64_t samples = 0;
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    p.h.input_format = SIGMD_FMT_TS188;
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.opaque = &samples;
    p.h.write_cb = [](void* o, const void*, int length, const void*) { *static_cast<uint64_t*>(o) += length / 4; };
    p.layer_config = {0, 3, 1, 1, {{1, 1, 0, 0}, {12, 3, 4, 0}, {}}};
    ModHandle h(sigmd_mod_open(&isdbt_modulator, &p));
    if (!h) {
        st.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> ts(188 * 64);
    for (size_t i = 0; i < ts.size(); i += 188) {
        ts[i] = 0x47;
        for (size_t k = 1; k < 188; ++k)
            ts[i + k] = static_cast<uint8_t>(i * 31 + k);
    }
    size_t offset[2] = {};
    for (auto _ : st) {
        // Each layer takes what it can; the refused rest waits for the next pass.
        for (int s = 0; s < 2; ++s) {
            const int n = sigmd_mod_write(h.get(), s, ts.data() + offset[s], static_cast<int>(ts.size() - offset[s]));
            offset[s] = (offset[s] + static_cast<size_t>(n > 0 ? n : 0)) % ts.size();
        }
    }
    st.counters["realtime"] = benchmark::Counter(static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsdbtModulate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
BENCHMARK_MAIN();
