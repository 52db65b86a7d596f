// ISDB-T thresholds in a Gaussian channel: the C/N (over the occupied bandwidth) at which
// the bit error ratio after the Viterbi decoder (the RS decoder's corrected bits) falls to
// 2e-4, bisected over the library's own loop-back: 6 MHz, guard 1/8, one layer of 13
// segments. The inner code and mapping are DVB-T's, so "reference_db" is DVB-T's Gaussian
// figure of the same constellation and rate; "cn_db" found, "excess_db" the difference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/owned.h"
#include "isdbt/isdbt_dec.h"
#include "isdbt/isdbt_mod.h"
#include "support/BenchCheck.h"
#include "support/ThresholdSearch.h"
#include "support/TsPackets.h"

namespace {

using ThresholdMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using ThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

uint64_t Count(const uint32_t (&c)[2])
{
    return static_cast<uint64_t>(c[1]) << 32 | c[0];
}

// Bit errors after the Viterbi decoder over `frames` frames once `warm` have passed
// (the time interleaver's delay among them). modulation 1 QPSK .. 3 64-QAM.
kvtest::ErrorCount RunAt(int mode, int modulation, int rate, int interleave, float cn_db, int frames, int warm)
{
    isdbt_mod_params mp{};
    sigmd_mod_default_params(&isdbt_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.input_format = SIGMD_FMT_TS204;
    mp.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    mp.h.input_format = SIGMD_FMT_TS188;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.layer_config = {0, mode, 2, 0, {{13, modulation, rate, interleave}, {}, {}}};
    std::vector<sigmd_cf32> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = kvtest::AppendSamples;
    ThresholdMod mod(sigmd_mod_open(&isdbt_modulator, &mp));
    kvtest::ErrorCount run;
    if (!mod)
        return run;
    sigmd_mod_set_noise(mod.get(), 0, 1, cn_db, 1);
    const int n = 2048 << (mode - 1);
    const size_t frame = 204 * static_cast<size_t>(n + n / 8);
    const size_t total = static_cast<size_t>(frames + warm) * frame;
    for (uint32_t first = 0; signal.size() < total;) {
        const auto ts = kvtest::IndexedPackets(first, 64);
        const int taken = sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
        if (taken <= 0)
            return run;
        first += static_cast<uint32_t>(taken / 188);
    }
    isdbt_demod_params dp{};
    sigmd_demod_default_params(isdbt_demodulator, &dp);
    dp.h.write_cb = [](void*, int, const uint8_t*, int, int, const time_stamp*) {};
    ThresholdDemod demod(sigmd_demod_open(isdbt_demodulator, &dp));
    if (!demod || !sigmd_demod_plp_open(demod.get(), 0, 0, 0))
        return run;
    isdbt_demod_info before{}, after{};
    const size_t head = static_cast<size_t>(warm) * frame;
    sigmd_demod_write(demod.get(), signal.data(), static_cast<int>(8 * head));
    isdbt_demod_get_info(demod.get(), &before);
    sigmd_demod_write(demod.get(), signal.data() + head, static_cast<int>(8 * (total - head)));
    isdbt_demod_get_info(demod.get(), &after);
    const isdbt_demod_layer_stats& b = before.layer_stats[0];
    const isdbt_demod_layer_stats& a = after.layer_stats[0];
    const int64_t packets = static_cast<int64_t>(Count(a.packets) - Count(b.packets));
    const int64_t lost = static_cast<int64_t>(Count(a.rs_uncorrectable) - Count(b.rs_uncorrectable));
    // a packet the RS decoder gave up on had more than 8 bytes in error
    run.errors = static_cast<int64_t>(Count(a.rs_corrected_bits) - Count(b.rs_corrected_bits)) + 32 * lost;
    run.bits = 1632 * packets;
    run.locked = after.tmcc_locked && a.ts_locked && packets > 0;
    return run;
}

void BM_IsdbtGaussianThreshold(benchmark::State& st)
{
    const int mode = static_cast<int>(st.range(0)), modulation = static_cast<int>(st.range(1)),
              rate = static_cast<int>(st.range(2)), interleave = static_cast<int>(st.range(3));
    const bool smoke = kvtest::BenchSmokePass();
    const int frames = smoke ? 1 : static_cast<int>(st.range(4));
    // the lock takes about two mode-3 frames
    const int warm = (interleave > 0 ? 3 : 2) << (3 - mode);
    const float reference = kvtest::kInnerCodeGaussianCn[modulation - 1][rate];
    const double found = kvtest::SearchThreshold(
        st, reference - 0.5, reference + 3.0, smoke ? 0 : 6,
        kvtest::RatioBelow(
            2e-4, [&](double cn) { return RunAt(mode, modulation, rate, interleave, static_cast<float>(cn), frames, warm); }),
        "no error-free reception 3 dB above the reference figure");
    if (found >= 0)
        kvtest::ThresholdCounters(st, "cn_db", found, reference);
}
// mode, modulation (1 QPSK, 2 16-QAM, 3 64-QAM), rate (0 1/2 .. 4 7/8), interleaving code,
// frames per point
BENCHMARK(BM_IsdbtGaussianThreshold)
    ->ArgNames({"mode", "qam", "rate", "il", "frames"})
    ->Args({3, 1, 0, 0, 4})
    ->Args({3, 2, 0, 0, 4})
    ->Args({3, 3, 2, 0, 2})
    ->Args({3, 3, 4, 2, 2})
    ->Args({1, 2, 0, 0, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
