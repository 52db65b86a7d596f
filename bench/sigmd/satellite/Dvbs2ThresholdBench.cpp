// DVB-S2 near its thresholds, over the library's own loop-back (shaped output, Gaussian
// noise at Es/N0, 1 Msym/s, 20 ppm clock and 100 Hz carrier offset, 50 LDPC iterations):
// - BM_Dvbs2GaussianThreshold: the lowest Es/N0 at which no frame fails from the start of
//   the signal to its end (normal frames, bisected to 0.02 dB). Counters: "esn0_db",
//   "reference_db" the quasi-error-free figure of the standard's AWGN table (normal frames,
//   pilots off, ideal synchronisation), "excess_db" their difference.
// - BM_Dvbs2LongRun: many frames at one Es/N0; "frames" decoded, "failed" of them,
//   "lost_locks" times the receiver left the locked state after it first got there.
// The smoke pass of CI checks a short run 3 dB above the reference figure and skips the rest.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_tables.h"
#include "support/BenchCheck.h"
#include "support/ThresholdSearch.h"

namespace {

using S2ThresholdMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using S2ThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

constexpr int kS2SymbolRate = 1000000;
constexpr int kS2Iterations = 50;

// Es/N0 in dB for quasi-error-free reception, normal frames, by MODCOD 1..28.
constexpr float kS2Reference[29] = {
    0.0f,   -2.35f, -1.24f, -0.30f, 1.00f,  2.23f,  3.10f,  4.03f,  4.68f,  5.18f,
    6.20f,  6.42f,  5.50f,  6.62f,  7.91f,  9.35f,  10.69f, 10.98f, 8.97f,  10.21f,
    11.03f, 11.61f, 12.89f, 13.13f, 12.73f, 13.64f, 14.28f, 15.69f, 16.05f,
};

struct S2Run {
    int64_t frames = 0, failed = 0, lost_locks = 0;
};

void S2Forward(void* opaque, const void* data, int length, const void*)
{
    sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), data, length);
}

// `frames` frames' worth of packets through the channel at es_n0_db into a receiver.
bool S2RunLink(int modcod, int pilots, float es_n0_db, int64_t frames, S2Run* out)
{
    const int row = 2 * modcod;
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.h.shaping = 1;
    mp.symbol_rate = kS2SymbolRate;
    mp.modcod = row;
    mp.pilots = pilots;
    frac64 rate{};
    if (sigmd_mod_get_sample_rate(&dvbs2_modulator, &rate, &mp) != 0)
        return false;
    const double fs = double(rate.num) / double(rate.den);
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs);
    dp.h.write_cb = [](void*, int, const uint8_t*, int, int, const time_stamp*) {};
    dp.symbol_rate = kS2SymbolRate;
    dp.ldpc_max_iterations = kS2Iterations;
    S2ThresholdDemod demod(sigmd_demod_open(dvbs2_demodulator, &dp));
    if (!demod)
        return false;
    mp.h.opaque = demod.get();
    mp.h.write_cb = S2Forward;
    S2ThresholdMod mod(sigmd_mod_open(&dvbs2_modulator, &mp));
    if (!mod)
        return false;
    sigmd_mod_set_noise(mod.get(), 0, 1, es_n0_db, 1);
    if (sigmd_mod_set_freq_offset(mod.get(), 0, static_cast<float>(100.0 / fs)) != 0 ||
        sigmd_mod_set_rate_offset(mod.get(), 0, 1, 20e-6f) != 0)
        return false;
    const int data = dvbs2_modcod_bbframe_bytes(nullptr, row, pilots, 0) - 10;
    const int64_t packets = frames * data / 188;
    std::vector<uint8_t> ts(188 * 64);
    bool locked = false;
    for (int64_t first = 0; first < packets; first += 64) {
        for (int i = 0; i < 64; ++i) {
            uint8_t* p = ts.data() + 188 * i;
            std::memset(p, static_cast<int>((first + i) * 29), 188);
            p[0] = 0x47;
            p[1] = 0x01;
            p[2] = 0x00;
            p[3] = static_cast<uint8_t>(0x10 | ((first + i) & 15));
        }
        sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
        dvbs2_demod_info info{};
        dvbs2_demod_get_info(demod.get(), &info);
        if (locked && !info.locked)
            ++out->lost_locks;
        locked = info.locked != 0;
    }
    dvbs2_demod_info info{};
    dvbs2_demod_get_info(demod.get(), &info);
    out->frames = info.fec.frames;
    out->failed = info.fec.frames_failed;
    return true;
}

// No failed frame, and the receiver decoded at least half of what was sent after its
// acquisition (about 1.25 million symbols).
bool S2ErrorFree(int modcod, int pilots, float es_n0_db, int frames)
{
    S2Run run;
    if (!S2RunLink(modcod, pilots, es_n0_db, frames, &run))
        return false;
    int length = 0;
    dvbs2_modcod_info(&length, 2 * modcod, pilots, 0);
    return run.failed == 0 && run.frames >= (frames - 1250000 / length) / 2;
}

void BM_Dvbs2GaussianThreshold(benchmark::State& st)
{
    const int modcod = static_cast<int>(st.range(0)), pilots = static_cast<int>(st.range(1));
    const bool smoke = kvtest::BenchSmokePass();
    int length = 0;
    dvbs2_modcod_info(&length, 2 * modcod, pilots, 0);
    const int frames = smoke ? 1250000 / length + 8 : 1250000 / length + static_cast<int>(st.range(2));
    const float reference = kS2Reference[modcod];
    const double found = kvtest::SearchThreshold(
        st, reference - 0.5, reference + (smoke ? 3.0 : 1.5), smoke ? 0 : 7,
        [&](double es_n0) { return S2ErrorFree(modcod, pilots, static_cast<float>(es_n0), frames); },
        "frames fail above the reference figure");
    if (found < 0)
        return;
    kvtest::ThresholdCounters(st, "esn0_db", found, reference);
    st.counters["iterations"] = kS2Iterations;
}
// MODCOD, pilots, frames per point after acquisition
BENCHMARK(BM_Dvbs2GaussianThreshold)
    ->ArgNames({"modcod", "pilots", "frames"})
    ->Args({1, 0, 200})
    ->Args({1, 1, 200})
    ->Args({4, 0, 200})
    ->Args({7, 0, 200})
    ->Args({11, 0, 200})
    ->Args({12, 0, 200})
    ->Args({14, 0, 200})
    ->Args({17, 0, 200})
    ->Args({18, 0, 200})
    ->Args({19, 0, 200})
    ->Args({23, 0, 200})
    ->Args({24, 0, 200})
    ->Args({28, 0, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_Dvbs2LongRun(benchmark::State& st)
{
    const int modcod = static_cast<int>(st.range(0)), pilots = static_cast<int>(st.range(1));
    const float es_n0_db = static_cast<float>(st.range(2)) / 100.0f;
    const bool smoke = kvtest::BenchSmokePass();
    int length = 0;
    dvbs2_modcod_info(&length, 2 * modcod, pilots, 0);
    const int64_t frames = smoke ? 1250000 / length + 8 : st.range(3);
    S2Run run;
    for (auto _ : st) {
        run = S2Run{};
        // The smoke pass only checks the run decodes at all, 3 dB higher.
        if (!kvtest::BenchCheck(st, S2RunLink(modcod, pilots, smoke ? es_n0_db + 3.0f : es_n0_db, frames, &run),
                                "the link could not be set up"))
            return;
        if (smoke && !kvtest::BenchCheck(st, run.frames > 0 && run.failed == 0, "frames fail 3 dB higher"))
            return;
    }
    st.counters["frames"] = double(run.frames);
    st.counters["failed"] = double(run.failed);
    st.counters["lost_locks"] = double(run.lost_locks);
    st.counters["esn0_db"] = es_n0_db;
}
// MODCOD, pilots, Es/N0 in hundredths of a dB, frames
BENCHMARK(BM_Dvbs2LongRun)
    ->ArgNames({"modcod", "pilots", "esn0", "frames"})
    ->Args({1, 0, -175, 100000})
    ->Args({1, 1, -110, 100000})
    ->Args({1, 1, -195, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
