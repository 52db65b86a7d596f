// Generic modulator paths on one core. Each benchmark reports "realtime": the output
// rate sustained divided by the output sample rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/BenchCheck.h"
#include "core/owned.h"
#include "mod/iq_mod.h"
#include "mod/multi_mod.h"
#include "mod/sigmd_mod.h"

namespace {

using Handle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

// A class that hands what is written straight to its output: symbols (format 3, asking
// for root-raised-cosine shaping) or complex float samples with OFDM geometry.
struct SourceParams {
    sigmd_mod_header h;
    // A fraction, so that 64/7 MHz is held exactly as 64000000 over 7.
    frac64 rate;
};

struct Source {
    void* opaque;
    sigmd_mod_write_cb write_cb;
};

// Copies only the opaque pointer and the callback out of the parameters; SourceClose frees the
// instance.
void* SourceOpen(const void* p)
{
    auto* s = static_cast<const SourceParams*>(p);
    return new Source{s->h.opaque, s->h.write_cb};
}

int SourceWrite(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<Source*>(instance);
    // Passes the caller's buffer on without a copy, inside the write call, and reports all of it
    // as consumed.
    s->write_cb(s->opaque, data, length, nullptr);
    return length;
}

void SourceClose(void* instance)
{
    delete static_cast<Source*>(instance);
}

// kSymbols lists this in two callback slots, so both get the same rate; kSamples lists it once.
int SourceRate(frac64* out, const void* p)
{
    *out = static_cast<const SourceParams*>(p)->rate;
    return 0;
}

// 42 is the mean energy of a 64-QAM grid with odd coordinates up to 7, so the scale comes to about
// 154.3.
void SourceShape(shaping* out, const void*)
{
    *out = {1, 0.15f, 1000.0f / std::sqrt(42.0f)};
}

void SourceGeometry(const void*, ofdm_params* out)
{
    *out = {8192, 256, 0.83f};
}

const sigmd_mod_class kSymbols = {
    sizeof(SourceParams), {7}, {3, 2, 1}, nullptr, SourceOpen, SourceWrite, SourceClose, SourceRate, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, SourceRate, SourceShape,
};

const sigmd_mod_class kSamples = {
    sizeof(SourceParams), {7}, {2, 1}, nullptr, SourceOpen, SourceWrite, SourceClose, SourceRate, nullptr,
    nullptr, nullptr, nullptr, SourceGeometry, nullptr, nullptr, nullptr,
};

struct Counter {
    int64_t bytes = 0;
    static void Take(void* opaque, const void* data, int length, const void*)
    {
        // Keeps the compiler from treating the output as unused; only the length is recorded.
        benchmark::DoNotOptimize(data);
        static_cast<Counter*>(opaque)->bytes += length;
    }
};

double Rate(const frac64& f)
{
    return static_cast<double>(f.num) / static_cast<double>(f.den);
}

// samples / rate is the signal time in seconds, and kIsRate divides it by the measured time: 20e6
// samples at 10 MHz are 2 s, so a run of 0.5 s reports 4.
void Report(benchmark::State& st, int64_t samples, double rate)
{
    st.SetItemsProcessed(samples);
    st.counters["realtime"] = benchmark::Counter(static_cast<double>(samples) / rate, benchmark::Counter::kIsRate);
}

// Checked before timing: four writes of `units` input units through a second handle give
// the output rate's share of samples, short of at most the filters' delay (under 128).
template <class Params>
bool FollowsTheRate(const sigmd_mod_class* cls, Params p, const void* data, int bytes, double units, double ratio)
{
    Counter counted;
    p.h.opaque = &counted;
    p.h.write_cb = Counter::Take;
    // Declared after the counter its callback writes to, so it closes first. The parameters came
    // by value, so the caller's callback is untouched.
    Handle h(sigmd_mod_open(cls, &p));
    if (!h)
        return false;
    for (int i = 0; i < 4; ++i)
        sigmd_mod_write(h.get(), 0, data, bytes);
    // A complex sample takes 4 bytes in format 1 and 8 in format 2.
    const double got = static_cast<double>(counted.bytes / (p.h.output_format == 1 ? 4 : 8));
    const double want = 4 * units * ratio;
    // The margin above covers rounding only. For the resampler, 4 * 8192 units at ratio 1.09375
    // want 35840 samples, so 35712 to 35841 pass.
    return got <= want + 1 && got >= want - 128;
}

// Unit variance in each component. The fixed seed makes equal arguments give equal signals, so
// both two-channel benchmarks process the same input.
std::vector<sigmd_cf32> Noise(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

// 64-QAM symbols at 6.89 Msym/s through the symbol map and the 4/3 RRC interpolator.
void BM_ShapedChain(benchmark::State& st)
{
    Counter out;
    SourceParams p;
    sigmd_mod_default_params(&kSymbols, &p);
    p.h.input_format = 7;
    p.h.output_format = static_cast<int>(st.range(0));
    p.h.opaque = &out;
    p.h.write_cb = Counter::Take;
    p.rate = {6890000, 1};
    frac64 rate;
    // No sample rate is requested here, so the one the library chooses is needed for both the
    // check and the report.
    sigmd_mod_get_sample_rate(&kSymbols, &rate, &p);
    Handle h(sigmd_mod_open(&kSymbols, &p));
    std::vector<uint8_t> sym(8192);
    std::mt19937 gen(1);
    // One byte is one symbol, each nibble from 4 to 11, which makes 64 values: a low nibble of 4
    // and a high one of 11 give 0xB4.
    for (auto& s : sym)
        s = static_cast<uint8_t>((4 + gen() % 8) | (4 + gen() % 8) << 4);
    if (!kvtest::BenchCheck(st, h && FollowsTheRate(&kSymbols, p, sym.data(), static_cast<int>(sym.size()),
                                                    static_cast<double>(sym.size()), Rate(rate) / Rate(p.rate)),
                            "the shaped output does not follow the sample rate"))
        return;
    for (auto _ : st)
        sigmd_mod_write(h.get(), 0, sym.data(), static_cast<int>(sym.size()));
    // The check counts into its own counter, so out.bytes holds the timed writes alone.
    Report(st, out.bytes / (p.h.output_format == 1 ? 4 : 8), Rate(rate));
}
BENCHMARK(BM_ShapedChain)->Arg(2)->Arg(1);

// Complex int16 samples at 64/7 MHz resampled to 10 MHz.
void BM_IqModulator(benchmark::State& st)
{
    Counter out;
    iq_mod_params p;
    sigmd_mod_default_params(&iq_modulator, &p);
    p.h.output_format = static_cast<int>(st.range(0));
    p.h.level = 0.5f;
    // This is the output rate. The input rate stays at the class default, which the check below
    // takes as 64/7 MHz.
    p.h.sample_rate = {10000000, 1};
    p.h.opaque = &out;
    p.h.write_cb = Counter::Take;
    Handle h(sigmd_mod_open(&iq_modulator, &p));
    // 8192 complex samples as interleaved int16 pairs: size() * 2 is the length in bytes, size() /
    // 2 the number of samples.
    std::vector<int16_t> in(2 * 8192);
    std::mt19937 gen(2);
    for (auto& v : in)
        v = static_cast<int16_t>(gen());
    if (!kvtest::BenchCheck(st, h && FollowsTheRate(&iq_modulator, p, in.data(), static_cast<int>(in.size() * 2),
                                                    static_cast<double>(in.size() / 2), 10e6 / (64e6 / 7)),
                            "the resampled output does not follow the sample rate"))
        return;
    for (auto _ : st)
        sigmd_mod_write(h.get(), 0, in.data(), static_cast<int>(in.size() * 2));
    Report(st, out.bytes / (p.h.output_format == 1 ? 4 : 8), 10e6);
}
BENCHMARK(BM_IqModulator)->Arg(2)->Arg(1);

// Two 64/7 MHz channels at -4 and +4 MHz: the multi-channel class, and the same two
// channel handles summed by a plain loop; the difference is the mix.
struct Pair {
    SourceParams p[2];
    // Each entry points into p of the same object, so a Pair must stay where it was built while
    // its channels are in use.
    multi_mod_channel channels[2];
    frac64 common;
    Pair()
    {
        for (int i = 0; i < 2; ++i) {
            sigmd_mod_default_params(&kSamples, &p[i]);
            p[i].h.input_format = 7;
            p[i].rate = {64000000, 7};
            channels[i] = {&kSamples, &p[i], i == 0 ? -4000000 : 4000000};
        }
    }
};

void BM_MultiMix(benchmark::State& st)
{
    Pair pair;
    Counter out;
    multi_mod_params p;
    sigmd_mod_default_params(&multi_modulator, &p);
    p.h.output_format = 2;
    p.h.opaque = &out;
    p.h.write_cb = Counter::Take;
    p.channel_count = 2;
    p.channels = pair.channels;
    frac64 rate;
    sigmd_mod_get_sample_rate(&multi_modulator, &rate, &p);
    Handle h(sigmd_mod_open(&multi_modulator, &p));
    const auto x = Noise(4096, 3);
    for (auto _ : st)
        for (int s = 0; s < 2; ++s)
            sigmd_mod_write(h.get(), s, x.data(), 8 * 4096);
    Report(st, out.bytes / 8, Rate(rate));
}
BENCHMARK(BM_MultiMix);

struct AddLoop {
    std::vector<sigmd_cf32> sum;
    // Next index to write in sum for each channel. Samples at or beyond a channel's fill hold at
    // most the other channel's contribution.
    size_t fill[2] = {0, 0};
    // Both handles share this object, so the benchmark sets the channel before each write for Take
    // to know whose samples arrive.
    int channel = 0;
    int64_t delivered = 0;
    static void Take(void* opaque, const void* data, int length, const void*)
    {
        auto* a = static_cast<AddLoop*>(opaque);
        auto* in = static_cast<const sigmd_cf32*>(data);
        size_t& f = a->fill[a->channel];
        for (int i = 0; i < length / 8; ++i, ++f) {
            a->sum[f].re += in[i].re;
            a->sum[f].im += in[i].im;
        }
    }
    // Only the samples both channels have reached are complete. With fills of 5000 and 4900, 4900
    // are delivered, the last 100 move to the front and the fills become 100 and 0.
    void Drain()
    {
        const size_t n = std::min(fill[0], fill[1]), top = std::max(fill[0], fill[1]);
        benchmark::DoNotOptimize(sum.data());
        delivered += static_cast<int64_t>(n);
        // the lead of the faster channel moves to the front
        std::copy(sum.begin() + static_cast<std::ptrdiff_t>(n), sum.begin() + static_cast<std::ptrdiff_t>(top),
                  sum.begin());
        // Take adds to what is there, so everything behind the moved lead must be zero again
        // before the next round.
        std::fill(sum.begin() + static_cast<std::ptrdiff_t>(top - n), sum.begin() + static_cast<std::ptrdiff_t>(top),
                  sigmd_cf32{0, 0});
        fill[0] -= n;
        fill[1] -= n;
    }
};

void BM_PlainAddLoop(benchmark::State& st)
{
    Pair pair;
    multi_mod_params mp;
    sigmd_mod_default_params(&multi_modulator, &mp);
    mp.channel_count = 2;
    mp.channels = pair.channels;
    frac64 rate;
    // Only the rate is asked of the multi-channel class, so that both loops produce output at the
    // same rate.
    sigmd_mod_get_sample_rate(&multi_modulator, &rate, &mp);
    AddLoop add;
    // Take indexes this directly, so it must be sized before the first write and hold a round's
    // output plus the carried lead.
    add.sum.assign(65536, sigmd_cf32{0, 0});
    Handle h[2];
    for (int i = 0; i < 2; ++i) {
        SourceParams q = pair.p[i];
        q.h.output_format = 2;
        q.h.sample_rate = rate;
        // Each channel handle shifts its own signal to its offset, which leaves only the addition
        // to AddLoop.
        q.h.if_freq = pair.channels[i].offset;
        q.h.opaque = &add;
        q.h.write_cb = AddLoop::Take;
        h[i].reset(sigmd_mod_open(&kSamples, &q));
    }
    const auto x = Noise(4096, 3);
    for (auto _ : st) {
        for (int s = 0; s < 2; ++s) {
            add.channel = s;
            sigmd_mod_write(h[s].get(), 0, x.data(), 8 * 4096);
        }
        // Runs once both channels have written; after the first alone, nothing new would be
        // complete.
        add.Drain();
    }
    // Counts summed samples once, not per channel, which keeps the figure comparable with
    // BM_MultiMix.
    Report(st, add.delivered, Rate(rate));
}
BENCHMARK(BM_PlainAddLoop);

}  // namespace

BENCHMARK_MAIN();
