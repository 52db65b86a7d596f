// DVB-T thresholds in a Gaussian channel: the C/N at which the bit error ratio after
// the Viterbi decoder (the RS decoder's corrected bits) falls to 2e-4, bisected over the
// library's own loop-back (guard 1/4), beside the reference figures of the standard. The
// counters: "cn_db" found, "reference_db", "excess_db" the difference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/owned.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt/dvbt_mod.h"
#include "support/BenchCheck.h"

namespace {

using ThresholdMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using ThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// Gaussian channel, BER 2e-4 after Viterbi: QPSK, 16-QAM, 64-QAM by rate 1/2 .. 7/8
constexpr float kGaussianReference[3][5] = {
    {3.1f, 4.9f, 5.9f, 6.9f, 7.7f},
    {8.8f, 11.1f, 12.5f, 13.5f, 13.9f},
    {14.4f, 16.5f, 18.0f, 19.3f, 20.1f},
};

struct ThresholdRun {
    int64_t bits = 0;
    int64_t errors = 0;
    bool locked = false;
};

std::vector<uint8_t> ThresholdPackets(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> s(188 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = s.data() + 188 * static_cast<size_t>(i);
        p[0] = 0x47;
        for (int k = 1; k < 188; ++k)
            p[k] = static_cast<uint8_t>((first + i) * 37 + k * 3);
    }
    return s;
}

// Bit errors after the Viterbi decoder over `frames` frames once two have passed.
ThresholdRun RunAt(int mode, int constellation, int rate, float cn_db, int frames)
{
    dvbt_mod_params mp{};
    sigmd_mod_default_params(&dvbt_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.tx_mode = mode;
    mp.constellation = constellation;
    mp.code_rate_hp = rate;
    mp.guard_interval = 3;
    std::vector<sigmd_cf32> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = [](void* o, const void* data, int length, const void*) {
        auto* v = static_cast<std::vector<sigmd_cf32>*>(o);
        const auto* x = static_cast<const sigmd_cf32*>(data);
        v->insert(v->end(), x, x + length / 8);
    };
    ThresholdMod mod(sigmd_mod_open(&dvbt_modulator, &mp));
    ThresholdRun run;
    if (!mod)
        return run;
    sigmd_mod_set_noise(mod.get(), 0, 1, cn_db, 1);
    const size_t frame = 68 * static_cast<size_t>((2048 << mode) + (512 << mode));
    const size_t total = static_cast<size_t>(frames + 2) * frame;
    for (uint32_t first = 0; signal.size() < total; first += 64) {
        const auto ts = ThresholdPackets(first, 64);
        sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    }
    dvbt_demod_params dp{};
    sigmd_demod_default_params(dvbt_demodulator, &dp);
    dp.h.sample_rate = 64e6f / 7;
    dp.h.write_cb = [](void*, int, const uint8_t*, int, int, const time_stamp*) {};
    ThresholdDemod demod(sigmd_demod_open(dvbt_demodulator, &dp));
    if (!demod || !sigmd_demod_plp_open(demod.get(), 0, 0, 0))
        return run;
    dvbt_demod_info before{}, after{};
    sigmd_demod_write(demod.get(), signal.data(), static_cast<int>(8 * 2 * frame));
    dvbt_demod_get_info(demod.get(), &before);
    sigmd_demod_write(demod.get(), signal.data() + 2 * frame, static_cast<int>(8 * (total - 2 * frame)));
    dvbt_demod_get_info(demod.get(), &after);
    const int64_t packets = dvb_outer_count(after.ts.packets) - dvb_outer_count(before.ts.packets);
    const int64_t lost = dvb_outer_count(after.ts.rs_uncorrectable) - dvb_outer_count(before.ts.rs_uncorrectable);
    // a packet the RS decoder gave up on had more than 8 bytes in error
    run.errors = dvb_outer_count(after.ts.rs_corrected_bits) - dvb_outer_count(before.ts.rs_corrected_bits) + 32 * lost;
    run.bits = 1632 * packets;
    run.locked = after.ts.locked && packets > 0;
    return run;
}

double Ber(const ThresholdRun& r)
{
    return r.locked && r.bits > 0 ? static_cast<double>(r.errors) / static_cast<double>(r.bits) : 1.0;
}

void BM_DvbtGaussianThreshold(benchmark::State& st)
{
    const int mode = static_cast<int>(st.range(0)), constellation = static_cast<int>(st.range(1)),
              rate = static_cast<int>(st.range(2));
    const bool smoke = kvtest::BenchSmokePass();
    const int frames = smoke ? 2 : static_cast<int>(st.range(3));
    const float reference = kGaussianReference[constellation][rate];
    double lo = reference - 0.5, hi = reference + 3.0;
    for (auto _ : st) {
        if (!kvtest::BenchCheck(st, Ber(RunAt(mode, constellation, rate, static_cast<float>(hi), frames)) < 2e-4,
                                "no error-free reception 3 dB above the reference figure"))
            return;
        for (int step = 0; step < (smoke ? 1 : 8); ++step) {
            const double mid = 0.5 * (lo + hi);
            (Ber(RunAt(mode, constellation, rate, static_cast<float>(mid), frames)) < 2e-4 ? hi : lo) = mid;
        }
    }
    st.counters["cn_db"] = hi;
    st.counters["reference_db"] = reference;
    st.counters["excess_db"] = hi - reference;
}
// mode (0 2K, 2 8K), constellation, rate, frames per point
BENCHMARK(BM_DvbtGaussianThreshold)
    ->ArgNames({"mode", "qam", "rate", "frames"})
    ->Args({0, 0, 0, 20})
    ->Args({0, 0, 2, 20})
    ->Args({0, 1, 0, 20})
    ->Args({0, 1, 2, 20})
    ->Args({0, 2, 1, 20})
    ->Args({0, 2, 4, 20})
    ->Args({2, 0, 0, 6})
    ->Args({2, 1, 2, 6})
    ->Args({2, 2, 1, 6})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
