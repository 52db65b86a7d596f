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
#include "support/ThresholdSearch.h"

namespace {

using ThresholdMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using ThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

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
kvtest::ErrorCount RunAt(int mode, int constellation, int rate, float cn_db, int frames)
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
    mp.h.write_cb = kvtest::AppendSamples;
    ThresholdMod mod(sigmd_mod_open(&dvbt_modulator, &mp));
    kvtest::ErrorCount run;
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

void BM_DvbtGaussianThreshold(benchmark::State& st)
{
    const int mode = static_cast<int>(st.range(0)), constellation = static_cast<int>(st.range(1)),
              rate = static_cast<int>(st.range(2));
    const bool smoke = kvtest::BenchSmokePass();
    const int frames = smoke ? 2 : static_cast<int>(st.range(3));
    const float reference = kvtest::kInnerCodeGaussianCn[constellation][rate];
    const double found = kvtest::SearchThreshold(
        st, reference - 0.5, reference + 3.0, smoke ? 1 : 8,
        kvtest::RatioBelow(2e-4, [&](double cn) { return RunAt(mode, constellation, rate, static_cast<float>(cn), frames); }),
        "no error-free reception 3 dB above the reference figure");
    if (found >= 0)
        kvtest::ThresholdCounters(st, "cn_db", found, reference);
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
    ->Args({2, 1, 0, 6})
    ->Args({2, 1, 2, 6})
    ->Args({2, 2, 1, 6})
    ->Args({2, 2, 2, 6})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
