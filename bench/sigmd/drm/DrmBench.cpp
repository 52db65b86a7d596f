// DRM modulator on one core. "realtime" is the signal time produced per second of run
// time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "drm/drm_enc.h"
#include "drm/drm_tables.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

struct Count {
    int64_t bytes = 0;
};

void Counted(void* opaque, const void*, int length, const void*)
{
    static_cast<Count*>(opaque)->bytes += length;
}

void PutItem(std::vector<uint8_t>& out, const char* name, uint32_t bits, const std::vector<uint8_t>& value)
{
    out.insert(out.end(), name, name + 4);
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
}

// One super frame of mode A, spectrum occupancy 3, 64-QAM at protection level 1,
// short interleaving: one stream of part B bytes that fill about 95 % of the frame.
std::vector<std::vector<uint8_t>> SuperFrame(int stream_bytes)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 3; ++f) {
        std::vector<uint8_t> w;
        PutItem(w, "robm", 8, {0});
        // identity f, spectrum occupancy 3, short interleaving, 64-QAM, SDC mode 0
        const uint32_t ch = uint32_t(f) << 21 | 3u << 17 | 1u << 16;
        PutItem(w, "fac_", 72, {uint8_t(ch >> 16), uint8_t(ch >> 8), uint8_t(ch), 0, 0, 0, 0, 0, 0});
        if (f == 0)
            PutItem(w, "sdc_", 8 * 40, std::vector<uint8_t>(40, 0x5A));
        PutItem(w, "sdci", 8 * 4,
                {uint8_t(1), uint8_t(0), uint8_t(stream_bytes >> 8), uint8_t(stream_bytes)});
        std::vector<uint8_t> data(static_cast<size_t>(stream_bytes));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 37 + f);
        PutItem(w, "str0", 8 * static_cast<uint32_t>(data.size()), data);
        frames.push_back(w);
    }
    return frames;
}

// arg 0 oversampling
void BM_DrmMod(benchmark::State& state)
{
    drm_mod_params p{};
    sigmd_mod_default_params(&drm_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.oversampling = static_cast<int>(state.range(0));
    Count out;
    int errors = 0;
    p.h.opaque = &out;
    p.h.write_cb = Counted;
    p.error_opaque = &errors;
    p.error_cb = [](void* o, const char*) { ++*static_cast<int*>(o); };
    ModHandle h(sigmd_mod_open(&drm_modulator, &p));
    if (!h) {
        state.SkipWithError("open failed");
        return;
    }
    // 64-QAM level 1 rates 2/3, 3/4, 5/6 (R 0.6 overall): about 0.6 x 6 bits a cell.
    const int bytes = drm_spectra[0][3].n_mux * 36 / 80 * 95 / 100;
    const auto sf = SuperFrame(bytes);
    for (auto _ : state)
        for (const auto& w : sf)
            sigmd_mod_write(h.get(), 0, w.data(), static_cast<int>(w.size()));
    if (errors)
        state.SkipWithError("frames refused");
    const double seconds = double(out.bytes / 8) / (48000.0 * p.oversampling);
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrmMod)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
