// DVB-T2 demodulator: an 8 MHz 32K 256-QAM 2/3 signal (about 40 Mbit/s) from the
// project's modulator at 30 dB and near the threshold, demodulated with an iteration
// budget of 20 on 1 thread and on 2, 4 and 8 job-queue workers (with workers the
// input stage runs on a thread of its own besides). BM_Demod times a whole run of
// six frames (1.3 s): open, P1 search and acquisition, demodulation and close.
// BM_DemodLocked opens and feeds the first two frames untimed and times the writes of
// the eight that follow: the throughput of a running demodulator. The counter
// "realtime" is seconds of timed signal per second of wall time; the CPU time is the
// writing thread's; "packets" and "damaged" count the packets out in the timed part.
// The cell path of a FEC block (demapping and bit de-interleaving) runs alone in cells
// per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "dsp/chan_est.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_tables.h"
#include "mod/sigmd_mod.h"

namespace {

constexpr double kDemodSampleRate = 64e6 / 7;

/// Samples of a frame: P1, one P2 symbol and 59 data symbols of 32K with guard 1/128.
constexpr size_t kFrameSamples = (59 + 1) * (32768 + dvbt2_guard_samples(32768, 0)) + 2048;

/// Frames of the longest signal the benchmarks demodulate.
constexpr int kDemodMaxFrames = 10;

/// The modulator's output at an SNR for kDemodMaxFrames frames, and where the output of
/// each smaller frame count ends: a run for fewer frames gives the first part of it.
struct T2DemodSignal {
    std::vector<int16_t> x;
    size_t ends[kDemodMaxFrames + 1] = {};
};

const T2DemodSignal& modulated_at(int snr_db)
{
    static std::map<int, T2DemodSignal> made;
    const auto [it, fresh] = made.try_emplace(snr_db);
    T2DemodSignal& sig = it->second;
    if (!fresh)
        return sig;
    std::vector<int16_t>& out = sig.x;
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
        return sig;
    sigmd_mod_set_noise(h, 0, 1, static_cast<float>(snr_db), 1);
    uint8_t pkt[188] = {0x47, 0x01, 0x00, 0x10};
    std::mt19937 rng(1);
    // the modulator hands out whole frames
    int frames = 0;
    for (uint32_t k = 0;; ++k) {
        while (frames < kDemodMaxFrames && out.size() >= 2 * static_cast<size_t>(frames + 1) * kFrameSamples)
            sig.ends[++frames] = out.size();
        if (frames == kDemodMaxFrames)
            break;
        for (int i = 4; i < 188; ++i)
            pkt[i] = static_cast<uint8_t>(rng());
        pkt[3] = static_cast<uint8_t>(0x10 | (k & 15));
        if (sigmd_mod_write(h, 0, pkt, 188) < 188)
            sigmd_mod_write(h, -1, nullptr, 0);
    }
    sigmd_mod_close(h);
    return sig;
}

/// Complex int16 samples of `frames` frames at an SNR, made once per SNR.
const std::vector<int16_t>& signal_at(int snr_db, int frames)
{
    const T2DemodSignal& sig = modulated_at(snr_db);
    if (frames >= kDemodMaxFrames)
        return sig.x;
    static std::map<std::pair<int, int>, std::vector<int16_t>> shorter;
    auto it = shorter.find({snr_db, frames});
    if (it != shorter.end())
        return it->second;
    const auto end = sig.x.begin() + static_cast<std::ptrdiff_t>(sig.ends[frames]);
    return shorter[{snr_db, frames}] = std::vector<int16_t>(sig.x.begin(), end);
}

/// Packets out of a demodulator, counted while `on`.
struct Count {
    uint64_t packets = 0;
    uint64_t damaged = 0;
    bool on = true;
};

/// A demodulator on `threads` with the benchmark's settings, its packets counted in `count`.
sigmd_demod_instance* open_demod(int threads, Count* count)
{
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.h.threads = threads;
    dp.h.sample_rate = static_cast<float>(kDemodSampleRate);
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.ldpc_its_budget = 20;
    dp.h.opaque = count;
    dp.h.write_cb = [](void* o, int, const uint8_t*, int, int flag, const time_stamp*) {
        auto* c = static_cast<Count*>(o);
        if (c->on) {
            ++c->packets;
            c->damaged += flag != 0;
        }
    };
    sigmd_demod_instance* d = sigmd_demod_open(dvbt2_demodulator, &dp);
    sigmd_demod_plp_open(d, 1, 1, 0);
    return d;
}

/// Writes complex samples [from, to) of `x` in pieces of 65536 (256 KiB).
void feed(sigmd_demod_instance* d, const std::vector<int16_t>& x, size_t from, size_t to)
{
    const size_t chunk = 65536;
    for (size_t at = from; at < to; at += chunk) {
        const size_t n = std::min(chunk, to - at);
        sigmd_demod_write(d, x.data() + 2 * at, static_cast<int>(n * 2 * sizeof(int16_t)));
    }
}

void BM_Demod(benchmark::State& state)
{
    const auto& x = signal_at(static_cast<int>(state.range(0)), 6);
    Count count;
    for (auto _ : state) {
        sigmd_demod_instance* d = open_demod(static_cast<int>(state.range(1)), &count);
        feed(d, x, 0, x.size() / 2);
        sigmd_demod_close(d);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(x.size() / 2) / kDemodSampleRate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["packets"] = static_cast<double>(count.packets) / iterations;
    state.counters["damaged"] = static_cast<double>(count.damaged) / iterations;
}
BENCHMARK(BM_Demod)
    ->ArgsProduct({{30, 22}, {1, 3, 5, 9}})
    ->ArgNames({"snr", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Steady state: the writes after the first two frames, by which time the demodulator
// has found the signal and delivers packets. The FEC blocks still in flight when the
// timing starts and stops (at most one interleaving block) roughly cancel out.
void BM_DemodLocked(benchmark::State& state)
{
    const auto& x = signal_at(static_cast<int>(state.range(0)), 10);
    const size_t warm = 2 * kFrameSamples, total = x.size() / 2;
    Count count;
    for (auto _ : state) {
        state.PauseTiming();
        count.on = false;
        sigmd_demod_instance* d = open_demod(static_cast<int>(state.range(1)), &count);
        feed(d, x, 0, warm);
        count.on = true;
        state.ResumeTiming();
        feed(d, x, warm, total);
        state.PauseTiming();
        count.on = false;
        sigmd_demod_close(d);
        state.ResumeTiming();
    }
    if (count.packets == 0)
        state.SkipWithError("no packets in the timed part");
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(total - warm) / kDemodSampleRate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["packets"] = static_cast<double>(count.packets) / iterations;
    state.counters["damaged"] = static_cast<double>(count.damaged) / iterations;
}
BENCHMARK(BM_DemodLocked)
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

// The writing thread's per-symbol kernels on a 32K symbol, portable and vector side by
// side; each vector kernel is checked against the portable one before timing.
const std::pair<const char*, freq_correct_fn> kFreqKernels[] = {
    {"plain", freq_correct_plain},
    {"avx2", freq_correct_avx2},
};

void BM_FreqCorrect(benchmark::State& state)
{
    const auto& k = kFreqKernels[state.range(0)];
    if (state.range(0) > 0 && !(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    const int n = 32768;
    std::vector<sigmd_cf32> x(n), ref;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-3000.0f, 3000.0f);
    for (auto& v : x)
        v = {u(rng), u(rng)};
    ref = x;
    auto y = x;
    freq_correct_plain(ref.data(), n, 1.3e-4, 0.4, true);
    k.second(y.data(), n, 1.3e-4, 0.4, true);
    if (std::memcmp(ref.data(), y.data(), sizeof(sigmd_cf32) * n) != 0) {
        state.SkipWithError("differs from the portable kernel");
        return;
    }
    for (auto _ : state) {
        k.second(x.data(), n, 1.3e-4, 0.4, true);
        benchmark::DoNotOptimize(x.data());
    }
    state.SetLabel(k.first);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FreqCorrect)->DenseRange(0, 1);

const struct {
    const char* name;
    uint32_t needs;
    siso_cells_fn kernel;
} kSisoKernels[] = {
    {"plain", 0, siso_decode_cells},
    {"sse2", SIGMD_CPU_SSE2, siso_decode_cells_sse2},
    {"avx2", SIGMD_CPU_AVX2, siso_decode_cells_avx2},
};

// Every carrier but one in nine holds data; the cells land in a random order.
void BM_SisoEqualise(benchmark::State& state)
{
    const auto& k = kSisoKernels[state.range(0)];
    if ((sigmd_get_cpu_flags() & k.needs) != k.needs) {
        state.SkipWithError("not on this processor");
        return;
    }
    const int carriers = 27841;
    std::vector<sigmd_cf32> chan(carriers), car(carriers);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < carriers; ++i) {
        chan[i] = {u(rng), u(rng)};
        car[i] = {u(rng), u(rng)};
    }
    std::vector<int32_t> data_k;
    for (int i = 0; i < carriers; ++i)
        if (i % 9 != 4)
            data_k.push_back(i);
    const int n = static_cast<int>(data_k.size());
    std::vector<uint16_t> index(data_k.size());
    std::iota(index.begin(), index.end(), 0);
    std::shuffle(index.begin(), index.end(), rng);
    std::vector<eq_cell> out(data_k.size()), ref(data_k.size());
    float sum = 0, ref_sum = 0;
    siso_decode_cells(ref.data(), n, car.data(), data_k.data(), index.data(), chan.data(), &ref_sum);
    k.kernel(out.data(), n, car.data(), data_k.data(), index.data(), chan.data(), &sum);
    if (std::memcmp(ref.data(), out.data(), sizeof(eq_cell) * out.size()) != 0 || sum != ref_sum) {
        state.SkipWithError("differs from the portable kernel");
        return;
    }
    for (auto _ : state) {
        k.kernel(out.data(), n, car.data(), data_k.data(), index.data(), chan.data(), &sum);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(k.name);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SisoEqualise)->DenseRange(0, 2);

// Linear interpolation of a 32K symbol's channel between pilots 24 carriers apart.
void BM_LinearInterp(benchmark::State& state)
{
    const std::pair<const char*, sigmd_detail::chan_linear_segment_fn> kernels[] = {
        {"plain", sigmd_detail::chan_linear_segment_plain},
        {"avx2", sigmd_detail::chan_linear_segment_avx2},
    };
    const auto& k = kernels[state.range(0)];
    if (state.range(0) > 0 && !(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    const int spacing = 24, segments = 27840 / spacing;
    std::vector<sigmd_cf32> pilots(segments + 1), out(27841), ref(27841);
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& p : pilots)
        p = {u(rng), u(rng)};
    auto run = [&](sigmd_detail::chan_linear_segment_fn f, sigmd_cf32* o) {
        for (int j = 0; j < segments; ++j)
            f(o + j * spacing, spacing, pilots[j], pilots[j + 1]);
    };
    run(sigmd_detail::chan_linear_segment_plain, ref.data());
    run(k.second, out.data());
    if (std::memcmp(ref.data(), out.data(), sizeof(sigmd_cf32) * out.size()) != 0) {
        state.SkipWithError("differs from the portable kernel");
        return;
    }
    for (auto _ : state) {
        run(k.second, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(k.first);
    state.SetItemsProcessed(state.iterations() * segments * spacing);
}
BENCHMARK(BM_LinearInterp)->DenseRange(0, 1);

}  // namespace
