// DVB-T2 demodulator: an 8 MHz 32K 256-QAM 2/3 signal (about 40 Mbit/s) from the
// project's modulator at 30 dB and near the threshold, demodulated with an iteration
// budget of 20 on 1 thread and on 2, 4 and 8 job-queue workers (with workers the
// input stage runs on a thread of its own besides). The counter "realtime" is
// seconds of signal per second of wall time; the CPU time is the writing thread's. The cell path of a FEC
// block (demapping and bit de-interleaving) runs alone in cells per second.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_tables.h"
#include "mod/sigmd_mod.h"

namespace {

constexpr double kSampleRate = 64e6 / 7;

/// Complex int16 samples of a few frames at an SNR, made once per SNR.
const std::vector<int16_t>& signal_at(int snr_db)
{
    static std::map<int, std::vector<int16_t>> cache;
    auto it = cache.find(snr_db);
    if (it != cache.end())
        return it->second;
    std::vector<int16_t>& out = cache[snr_db];
    dvbt2_params p;
    sigmd_mod_default_params(&dvbt2_modulator, &p);
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.level = 3000.0f;
    p.h.multi_output = 1;
    p.h.opaque = &out;
    p.h.write_cb = [](void* o, const void* d, int n, const void*) {
        auto* v = static_cast<std::vector<int16_t>*>(o);
        const auto* s = static_cast<const int16_t*>(d);
        v->insert(v->end(), s, s + n / 2);
    };
    auto& c = p.comp0;
    c.fft_mode = 5;
    c.guard_interval = 0;
    c.pilot_pattern = 7;
    c.bwt_ext = 1;
    c.num_data_symbols = 59;
    c.l1_mod = 2;
    dvbt2_plp_params plp{};
    plp.plp_id = 1;
    plp.plp_type = 1;
    plp.payload_type = 3;
    plp.mod = 4;
    plp.cod = 2;
    plp.fec_type = 1;
    plp.rotation = 1;
    plp.time_il_length = 3;
    plp.frame_interval = 1;
    plp.group_id = 1;
    plp.num_blocks = 189;
    c.num_plps = 1;
    c.plps = &plp;
    sigmd_mod_handle* h = sigmd_mod_open(&dvbt2_modulator, &p);
    if (!h)
        return out;
    sigmd_mod_set_noise(h, 0, 1, static_cast<float>(snr_db), 1);
    uint8_t pkt[188] = {0x47, 0x01, 0x00, 0x10};
    std::mt19937 rng(1);
    // five frames of about 2 million samples
    for (uint32_t k = 0; out.size() < 2ull * 5 * 1990000; ++k) {
        for (int i = 4; i < 188; ++i)
            pkt[i] = static_cast<uint8_t>(rng());
        pkt[3] = static_cast<uint8_t>(0x10 | (k & 15));
        if (sigmd_mod_write(h, 0, pkt, 188) < 188)
            sigmd_mod_write(h, -1, nullptr, 0);
    }
    sigmd_mod_close(h);
    return out;
}

void BM_Demod(benchmark::State& state)
{
    const auto& x = signal_at(static_cast<int>(state.range(0)));
    uint64_t packets = 0, damaged = 0;
    for (auto _ : state) {
        dvbt2_demod_params dp{};
        sigmd_demod_default_params(dvbt2_demodulator, &dp);
        dp.h.threads = static_cast<int>(state.range(1));
        dp.h.sample_rate = static_cast<float>(kSampleRate);
        dp.h.sample_format = SIGMD_SAMPLE_CS16;
        dp.ldpc_its_budget = 20;
        struct Count {
            uint64_t* packets;
            uint64_t* damaged;
        } count{&packets, &damaged};
        dp.h.opaque = &count;
        dp.h.write_cb = [](void* o, int, const uint8_t*, int, int flag, const time_stamp*) {
            auto* c = static_cast<Count*>(o);
            ++*c->packets;
            *c->damaged += flag != 0;
        };
        sigmd_demod_instance* d = sigmd_demod_open(dvbt2_demodulator, &dp);
        sigmd_demod_plp_open(d, 1, 1, 0);
        const int chunk = 65536;
        for (size_t at = 0; at < x.size(); at += 2 * chunk) {
            const size_t n = std::min<size_t>(2 * chunk, x.size() - at);
            sigmd_demod_write(d, x.data() + at, static_cast<int>(n * 2));
        }
        sigmd_demod_close(d);
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(x.size() / 2) / kSampleRate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
    state.counters["damaged"] = static_cast<double>(damaged) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Demod)
    ->ArgsProduct({{30, 22}, {1, 3, 5, 9}})
    ->ArgNames({"snr", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Demapping (derotate-and-slice) and bit de-interleaving of one 256-QAM 64800-bit block.
void BM_CellPath(benchmark::State& state)
{
    const int n = 8100;
    std::vector<float> cells(2 * n), w(n + 1, 1e-6f);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-20000.0f, 20000.0f);
    for (auto& v : cells)
        v = u(rng);
    std::vector<int8_t> soft(64800), out(64800);
    const int* twist;
    const int* demux;
    dvbt2_get_table_pair(&twist, &demux, 4, 1, 2);
    for (auto _ : state) {
        demap_rot(soft.data(), cells.data(), w.data(), n, 4, 1);
        bit_deinterleave(out.data(), soft.data(), 16, 8100, twist, demux);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cells"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CellPath);

}  // namespace
