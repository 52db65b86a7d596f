// DAB mode I with an ensemble filling the CIF (nine EEP 3-A sub-channels of 128
// kbit/s, 864 CU): the modulator from ETI to complex int16 and float and the demodulator with the
// ensemble output, as multiples of real time on one core (x_realtime); the Viterbi
// decoder's decoded bits per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "DabTestUtil.h"
#include "dab/dab_dec.h"
#include "dab/dab_viterbi.h"

using namespace dab_test;

namespace {

// Sub-channel i starts at capacity unit 96 * i, so the nine lie end to end without overlap: the
// last starts at 768 and ends at 864. The 48 counts 8-byte words per 24 ms frame: 48 * 8 = 384
// bytes, or 3072 bits, which is 128 kbit/s.
Ensemble FullEnsemble()
{
    Ensemble e;
    e.mode = 1;
    for (int i = 0; i < 9; ++i)
        e.subs.push_back({i, 96 * i, 0x22, 48, false});
    return e;
}

void Discard(void*, const void*, int, const void*) {}

// The opaque pointer must be a byte vector that outlives the modulator. Lengths are in bytes
// whatever the sample format, so the caller splits the result into samples.
void Append(void* opaque, const void* data, int length, const void*)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + length);
}

std::vector<uint8_t> Modulate(const std::vector<uint8_t>& eti, int format)
{
    std::vector<uint8_t> bytes;
    dab_mod_params p{};
    // The defaults fill the whole structure, so the fields below have to be set after this call.
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = format;
    p.h.write_cb = Append;
    p.h.opaque = &bytes;
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    // If the open fails the vector stays empty, which the caller's size check then rejects.
    if (h)
        sigmd_mod_write(h.get(), 0, eti.data(), static_cast<int>(eti.size()));
    return bytes;
}

// The int16 output is the float output rounded to nearest and saturated, sample for
// sample, over the whole length of four transmission frames.
bool Int16MatchesFloat(const std::vector<uint8_t>& eti)
{
    const std::vector<uint8_t> s16 = Modulate(eti, SIGMD_FMT_CS16);
    const std::vector<uint8_t> f32 = Modulate(eti, SIGMD_FMT_CF32);
    // Sixteen ETI frames of 24 ms last 384 ms, which is 786432 samples at 2.048 MHz.
    constexpr size_t kSamples = 4 * 196608;
    // A complex sample takes 4 bytes as int16 and 8 as float. This test also keeps the indexing in
    // the loop below within both vectors.
    if (s16.size() != kSamples * 4 || f32.size() != kSamples * 8)
        return false;
    bool nonzero = false;
    // Counts real and imaginary parts separately, hence twice the samples.
    for (size_t i = 0; i < 2 * kSamples; ++i) {
        float v;
        int16_t got;
        std::memcpy(&v, &f32[4 * i], 4);
        std::memcpy(&got, &s16[2 * i], 2);
        // Clamping comes before rounding because a value such as 40000 would not fit the int16
        // cast; here it becomes 32767.
        const float clamped = std::min(std::max(v, -32768.0f), 32767.0f);
        if (got != static_cast<int16_t>(std::lrintf(clamped)))
            return false;
        nonzero |= got != 0;
    }
    // Two silent outputs would agree sample for sample, so at least one nonzero value is required.
    return nonzero;
}

// Argument: the output format (complex int16, complex float).
void BM_DabModulator(benchmark::State& state)
{
    Ensemble e = FullEnsemble();
    std::vector<uint8_t> eti;
    for (int f = 0; f < 16; ++f) {
        auto frame = e.Next();
        eti.insert(eti.end(), frame.begin(), frame.end());
    }
    if (!Int16MatchesFloat(eti)) {
        state.SkipWithError("int16 output differs from the float output");
        return;
    }
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = static_cast<int>(state.range(0));
    p.h.write_cb = Discard;
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    int64_t frames = 0;
    for (auto _ : state) {
        sigmd_mod_write(h.get(), 0, eti.data(), static_cast<int>(eti.size()));
        // Each write carries 16 frames of 24 ms, or 0.384 s of signal; the counter divides the
        // summed signal time by the measured time, so 1 means real time.
        frames += 16;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) * 0.024, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DabModulator)->Arg(SIGMD_FMT_CS16)->Arg(SIGMD_FMT_CF32)->Unit(benchmark::kMillisecond);

void Frames(void*, int, const uint8_t*, int, int, const time_stamp*) {}

void BM_DabDemodulatorEti(benchmark::State& state)
{
    // 20 transmission frames of signal, fed round and round
    Ensemble e = FullEnsemble();
    // Declared before the modulator that writes into it, so it is destroyed after it.
    Collected out;
    dab_mod_params p = FloatParams(&out);
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    for (int f = 0; f < 80; ++f) {
        auto frame = e.Next();
        sigmd_mod_write(h.get(), 0, frame.data(), static_cast<int>(frame.size()));
    }
    std::vector<std::complex<float>> signal;
    for (auto& s : out.symbols)
        signal.insert(signal.end(), s.begin(), s.end());
    dab_demod_params dp;
    sigmd_demod_default_params(dab_demodulator, &dp);
    dp.h.write_cb = Frames;
    sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close> d(sigmd_demod_open(dab_demodulator, &dp));
    dab_demod_ensemble_open(d.get(), 1);
    // A complex float sample is 8 bytes, and the write takes its length in bytes.
    const int bytes = static_cast<int>(signal.size() * 8);
    sigmd_demod_write(d.get(), signal.data(), bytes);  // lock and fill the interleavers
    dab_demod_info info;
    dab_demod_get_info(d.get(), &info);
    if (!info.locked)
        state.SkipWithError("no lock");
    int64_t frames = 0;
    for (auto _ : state) {
        sigmd_demod_write(d.get(), signal.data(), bytes);
        frames += 80;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) * 0.024, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DabDemodulatorEti)->Unit(benchmark::kMillisecond);

// Argument 0: the portable kernel, 1: SSE2.
void BM_DabViterbi(benchmark::State& state)
{
    sigmd::COwned<dab_viterbi, &dab_viterbi_end> v(dab_viterbi_init(DAB_MAX_ENTRIES));
    // Replaces the kernel chosen at init, so that each argument times a fixed one.
    v->acs = state.range(0) ? sigmd_detail::dab_acs_sse2 : sigmd_detail::dab_acs_plain;
    dab_conv_tables t;
    dab_conv_enc_tables(&t);
    // 96 blocks of 32 bits are 3072 bits, or 384 bytes, the size of one sub-channel frame above.
    std::vector<uint8_t> pi(96, 8), in(384), out(384);
    // The fixed seed gives both kernels the same input.
    std::mt19937 rng(1);
    for (auto& b : in)
        b = static_cast<uint8_t>(rng());
    // Room for 64 coded bits per block of 32, one per byte, and 12 for the tail: 6156 in all.
    std::vector<uint8_t> coded(96 * 64 + 12);
    const int n = dab_conv_encode(&t, coded.data(), in.data(), pi.data(), 96);
    std::vector<int8_t> soft(static_cast<size_t>(n));
    // Noise-free soft decisions of equal strength: a coded 1 becomes 3 and a 0 becomes -3.
    for (int i = 0; i < n; ++i)
        soft[static_cast<size_t>(i)] = static_cast<int8_t>(coded[static_cast<size_t>(i)] ? 3 : -3);
    for (auto _ : state) {
        dab_conv_decode(v.get(), out.data(), soft.data(), pi.data(), 96, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bits, 3072 per iteration, not the soft values read.
    state.counters["bits"] = benchmark::Counter(static_cast<double>(state.iterations()) * 96 * 32, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DabViterbi)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
