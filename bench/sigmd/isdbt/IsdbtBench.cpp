// ISDB-T on one core: 6 MHz, mode 3, guard 1/16, layer A 1 segment QPSK 1/2 (partial
// reception), layer B 12 segments 64-QAM 7/8. The modulator to complex int16; the
// demodulator with its layer decoding on the writing thread or on a second one, its
// front end alone (no output open) and the Viterbi decoding of its layers alone.
// "realtime" is the signal time handled per second of run time (above 1: faster than
// real time).
#include <benchmark/benchmark.h>

#include <vector>

#include "support/BenchCheck.h"
#include "fec/viterbi.h"
#include "isdbt/isdbt_dec.h"

#include "core/owned.h"
#include "isdbt/isdbt_mod.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;
using Viterbi = sigmd::COwned<viterbi_dec, &viterbi_end>;

constexpr double kSampleRate = 512e6 / 63;
constexpr isdbt_layer_config kConfig = {0, 3, 1, 1, {{1, 1, 0, 0}, {12, 3, 4, 0}, {}}};
constexpr int kFrameSamples = 204 * (8192 + 512);

// Whole OFDM frames of the signal (complex float): the layers carry no time
// interleaving, so playing them in a loop costs only a few packets at each joint.
const std::vector<sigmd_cf32>& Signal()
{
    static const std::vector<sigmd_cf32> signal = [] {
        std::vector<sigmd_cf32> out;
        isdbt_mod_params p{};
        sigmd_mod_default_params(&isdbt_modulator, &p);
        // the symbol output and input this code reads (the defaults give complex samples)
        p.h.input_format = SIGMD_FMT_TS204;
        p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
        p.h.input_format = SIGMD_FMT_TS188;
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.level = 1.0f;
        p.h.opaque = &out;
        p.h.write_cb = [](void* o, const void* data, int length, const void*) {
            auto* v = static_cast<std::vector<sigmd_cf32>*>(o);
            const auto* x = static_cast<const sigmd_cf32*>(data);
            v->insert(v->end(), x, x + length / 8);
        };
        p.layer_config = kConfig;
        ModHandle h(sigmd_mod_open(&isdbt_modulator, &p));
        std::vector<uint8_t> ts(188 * 64);
        for (size_t i = 0; i < ts.size(); ++i)
            ts[i] = i % 188 ? static_cast<uint8_t>(i * 7 + i / 188) : 0x47;
        size_t offset[2] = {};
        while (h && out.size() < 4u * kFrameSamples)
            for (int s = 0; s < 2; ++s) {
                const int n = sigmd_mod_write(h.get(), s, ts.data() + offset[s], static_cast<int>(ts.size() - offset[s]));
                offset[s] = (offset[s] + static_cast<size_t>(n > 0 ? n : 0)) % ts.size();
            }
        // drop the first frame, whose layers started from their prefill
        out.erase(out.begin(), out.begin() + kFrameSamples);
        out.resize(3u * kFrameSamples);
        return out;
    }();
    return signal;
}

struct Counts {
    uint64_t packets = 0;
    uint64_t flagged = 0;
};

// threads 0: the front end alone, no output open.
void DemodRun(benchmark::State& st, int threads)
{
    const std::vector<sigmd_cf32>& x = Signal();
    Counts counts;
    isdbt_demod_params p{};
    sigmd_demod_default_params(isdbt_demodulator, &p);
    p.h.threads = threads > 0 ? threads : 1;
    p.h.opaque = &counts;
    p.h.write_cb = [](void* o, int, const uint8_t*, int, int flag, const time_stamp*) {
        auto* c = static_cast<Counts*>(o);
        ++c->packets;
        c->flagged += static_cast<uint64_t>(flag);
    };
    Demod d(sigmd_demod_open(isdbt_demodulator, &p));
    if (!d || (threads > 0 && !sigmd_demod_plp_open(d.get(), 0, 0, 0))) {
        st.SkipWithError("open failed");
        return;
    }
    constexpr int kChunk = 8704;  // one symbol
    size_t at = 0;
    auto feed = [&] {
        sigmd_demod_write(d.get(), x.data() + at, kChunk * 8);
        at += kChunk;
        if (at + kChunk > x.size())
            at = 0;
    };
    // lock first: three frames
    for (int i = 0; i < 3 * 204; ++i)
        feed();
    isdbt_demod_info info;
    isdbt_demod_get_info(d.get(), &info);
    if (!info.tmcc_locked) {
        st.SkipWithError("no lock");
        return;
    }
    uint64_t samples = 0;
    for (auto _ : st) {
        feed();
        samples += kChunk;
    }
    st.counters["realtime"] = benchmark::Counter(static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsRate);
    if (threads > 0) {
        st.counters["packets"] = static_cast<double>(counts.packets);
        st.counters["flagged"] = static_cast<double>(counts.flagged);
    }
}

void BM_IsdbtDemodulate(benchmark::State& st)
{
    DemodRun(st, static_cast<int>(st.range(0)));
}
BENCHMARK(BM_IsdbtDemodulate)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(3.0))->UseRealTime();

// The Viterbi decoding of one symbol's soft bits of both layers, in blocks of two
// packets.
void BM_IsdbtViterbiShare(benchmark::State& st)
{
    struct LayerLoad {
        int rate;
        int bits;  // soft bits per symbol
    };
    const LayerLoad loads[2] = {{0, 1 * 384 * 2}, {4, 12 * 384 * 6}};
    Viterbi v[2] = {Viterbi(viterbi_init(0)), Viterbi(viterbi_init(4))};
    std::vector<uint64_t> decisions(3260);
    std::vector<int8_t> soft(6543);
    for (size_t i = 0; i < soft.size(); ++i)
        soft[i] = static_cast<int8_t>((i * 7919 % 13) - 6);
    double carry[2] = {};
    uint64_t symbols = 0;
    uint8_t area[409];
    for (auto _ : st) {
        for (int l = 0; l < 2; ++l) {
            const int per_block = viterbi_punct_len(v[l].get(), 3264, 0);
            carry[l] += static_cast<double>(loads[l].bits) / per_block;
            for (; carry[l] >= 1; carry[l] -= 1) {
                int phase = 0, bits = 0, errors = 0;
                area[0] = area[204] = area[408] = 0x47;
                viterbi_decode_block(v[l].get(), area, soft.data(), per_block, &phase, 2, decisions.data(), &bits,
                                     &errors, loads[l].rate);
            }
        }
        ++symbols;
    }
    st.counters["realtime"] =
        benchmark::Counter(static_cast<double>(symbols) * 8704 / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsdbtViterbiShare)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(2.0));

void BM_IsdbtModulate(benchmark::State& st)
{
    uint64_t samples = 0;
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    p.h.input_format = SIGMD_FMT_TS188;
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.opaque = &samples;
    p.h.write_cb = [](void* o, const void*, int length, const void*) { *static_cast<uint64_t*>(o) += length / 4; };
    p.layer_config = kConfig;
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
BENCHMARK(BM_IsdbtModulate)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(2.0));

}  // namespace
BENCHMARK_MAIN();
