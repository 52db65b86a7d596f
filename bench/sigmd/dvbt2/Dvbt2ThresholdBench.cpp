// DVB-T2 thresholds in a Gaussian channel: the lowest C/N at which no FEC block of the
// PLP fails (64800-bit blocks, bisected over the library's own loop-back: 2K, 8K or 32K,
// guard 1/32, PP4, BPSK L1), found twice: with the receiver's own channel estimate and with the ideal
// one (the reference-channel mode, the noiseless received signal as the channel). The
// counters: "cn_db" with the receiver's estimate, "ideal_db" with the ideal channel,
// "reference_db" the Gaussian-channel figure of the implementation guidelines (BER 1e-7
// after BCH, ideal channel knowledge), "excess_db" = cn_db - reference_db and
// "estimate_db" = cn_db - ideal_db, the estimate's own cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_enc.h"
#include "support/BenchCheck.h"
#include "support/ThresholdSearch.h"

namespace {

using T2ThresholdMod = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using T2ThresholdDemod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// QPSK, 16-QAM, 64-QAM, 256-QAM by rate 1/2, 3/5, 2/3, 3/4, 4/5, 5/6
constexpr float kT2GaussianReference[4][6] = {
    {1.0f, 2.2f, 3.1f, 4.1f, 4.7f, 5.2f},
    {6.2f, 7.6f, 8.9f, 10.0f, 10.8f, 11.3f},
    {9.9f, 12.0f, 13.5f, 15.1f, 16.1f, 16.8f},
    {13.2f, 16.1f, 17.8f, 20.0f, 21.3f, 22.0f},
};

struct T2Signal {
    std::vector<sigmd_cf32> noisy, clean;
    double rate = 0;
};

// The modulator's output of `packets` packets at cn_db (out), and without noise.
bool T2Modulate(int fft, int qam, int rate, float cn_db, int packets, bool with_clean, T2Signal* out)
{
    dvbt2_plp_params plp{};
    plp.plp_type = 1;
    plp.payload_type = 3;
    plp.mod = qam + 1;
    plp.cod = rate;
    plp.fec_type = 1;
    plp.time_il_length = 1;
    plp.frame_interval = 1;
    dvbt2_params mp{};
    sigmd_mod_default_params(&dvbt2_modulator, &mp);
    mp.h.input_format = 8;
    mp.comp0.bandwidth = 4;
    mp.comp0.fft_mode = fft;
    mp.comp0.guard_interval = 1;
    mp.comp0.pilot_pattern = 4;
    mp.comp0.bwt_ext = 0;
    mp.comp0.l1_mod = 0;  // BPSK: the PLP, not the L1, sets the threshold
    mp.comp0.num_plps = 1;
    mp.comp0.plps = &plp;
    mp.h.output_format = SIGMD_FMT_CF32;
    if (dvbt2_check_params(nullptr, &mp, 1) != 0)
        return false;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    frac64 fs{};
    if (sigmd_mod_get_sample_rate(&dvbt2_modulator, &fs, &mp) != 0)
        return false;
    out->rate = static_cast<double>(fs.num) / static_cast<double>(fs.den);
    std::vector<uint8_t> ts(188 * 64);
    for (int pass = 0; pass < (with_clean ? 2 : 1); ++pass) {
        mp.h.opaque = pass ? &out->clean : &out->noisy;
        mp.h.write_cb = kvtest::AppendSamples;
        T2ThresholdMod mod(sigmd_mod_open(&dvbt2_modulator, &mp));
        if (!mod)
            return false;
        sigmd_mod_set_noise(mod.get(), 0, 1, pass ? 200.0f : cn_db, 1);
        for (int first = 0; first < packets; first += 64) {
            for (int i = 0; i < 64; ++i) {
                uint8_t* p = ts.data() + 188 * i;
                std::memset(p, (first + i) * 37, 188);
                p[0] = 0x47;
                p[1] = 0x01;
                p[2] = 0x00;
                p[3] = static_cast<uint8_t>(0x10 | ((first + i) & 15));
            }
            sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
        }
    }
    return true;
}

uint64_t T2Count(const uint32_t w[2])
{
    return static_cast<uint64_t>(w[1]) << 32 | w[0];
}

// Whether every FEC block after the first quarter of the signal decoded, with at least
// `least` of them.
bool T2ErrorFree(int fft, int qam, int rate, float cn_db, int packets, bool ideal, int least)
{
    T2Signal sig;
    if (!T2Modulate(fft, qam, rate, cn_db, packets, ideal, &sig))
        return false;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(sig.rate);
    dp.h.sample_format = SIGMD_SAMPLE_CF32;
    dp.h.write_cb = [](void*, int, const uint8_t*, int, int, const time_stamp*) {};
    dp.bandwidth = 4;
    dp.freq_interp_type = 1;
    if (ideal) {
        dp.chan_est_mode = 1;
        dp.ref_inputs = 1;
        dp.rate_track_disable = 1;
    }
    T2ThresholdDemod demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    if (!demod || !sigmd_demod_plp_open(demod.get(), 0, 0, 0))
        return false;
    const size_t total = sig.noisy.size(), write = 4096;
    uint64_t blocks0 = 0, failed0 = 0;
    for (size_t at = 0; at + write <= total; at += write) {
        if (at < total / 4 && at + write >= total / 4) {
            dvbt2_demod_info i{};
            dvbt2_demod_get_info(demod.get(), &i);
            if (i.num_plps == 1) {
                blocks0 = T2Count(i.plps[0].stats.blocks);
                failed0 = T2Count(i.plps[0].stats.uncorrectable);
            }
            sigmd_free(i.plps);
        }
        // the received signal, the path received without noise, the path as sent
        const void* streams[3] = {sig.noisy.data() + at, sig.clean.data() + at, sig.clean.data() + at};
        sigmd_demod_write(demod.get(), ideal ? static_cast<const void*>(streams) : sig.noisy.data() + at,
                          static_cast<int>(8 * write));
    }
    dvbt2_demod_info i{};
    dvbt2_demod_get_info(demod.get(), &i);
    bool ok = false;
    if (i.num_plps == 1) {
        const uint64_t blocks = T2Count(i.plps[0].stats.blocks) - blocks0;
        const uint64_t failed = T2Count(i.plps[0].stats.uncorrectable) - failed0;
        ok = blocks >= static_cast<uint64_t>(least) && failed == 0;
    }
    sigmd_free(i.plps);
    return ok;
}

void BM_Dvbt2GaussianThreshold(benchmark::State& st)
{
    const int fft = static_cast<int>(st.range(0)), qam = static_cast<int>(st.range(1)),
              rate = static_cast<int>(st.range(2));
    const bool smoke = kvtest::BenchSmokePass();
    // a short smoke signal in 2K; the larger FFT sizes' frames hold more blocks than
    // that, and the receiver locks only a frame or two into the signal
    const int blocks = smoke && fft == 1 ? 40 : static_cast<int>(st.range(3));
    // packets per 64800-bit block at 5/6, the most a block carries, a quarter skipped and
    // the frames before lock
    const int packets = (blocks * 4 / 3 + 16) * 36;
    const float reference = kT2GaussianReference[qam][rate];
    double found[2] = {0, 0};
    for (auto _ : st) {
        for (int ideal = 0; ideal < 2; ++ideal) {
            found[ideal] = kvtest::BisectPass(
                st, reference - 1.0, reference + 4.0, smoke ? 0 : 7,
                [&](double cn) {
                    return T2ErrorFree(fft, qam, rate, static_cast<float>(cn), packets, ideal != 0, blocks / 2);
                },
                "no error-free reception 4 dB above the reference figure");
            if (found[ideal] < 0)
                return;
        }
    }
    kvtest::ThresholdCounters(st, "cn_db", found[0], reference);
    st.counters["ideal_db"] = found[1];
    st.counters["estimate_db"] = found[0] - found[1];
}
// FFT size (1 2K, 3 8K, 5 32K), constellation (0 QPSK .. 3 256-QAM), rate (0 1/2 .. 5
// 5/6), FEC blocks per point
BENCHMARK(BM_Dvbt2GaussianThreshold)
    ->ArgNames({"fft", "qam", "rate", "blocks"})
    ->Args({1, 0, 0, 120})
    ->Args({1, 0, 3, 120})
    ->Args({1, 1, 0, 120})
    ->Args({1, 1, 3, 120})
    ->Args({1, 2, 2, 120})
    ->Args({1, 2, 5, 120})
    ->Args({1, 3, 3, 120})
    ->Args({3, 0, 0, 120})
    ->Args({3, 1, 3, 120})
    ->Args({3, 3, 3, 120})
    ->Args({5, 1, 3, 120})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
