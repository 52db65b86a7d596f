// Throughput of the OFDM input stage, the modulator output stage (channel simulator),
// the channel-estimation interpolator and the estimators, on one core. Kernel variants
// run side by side and are checked against the plain kernel before timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/chan_est.h"
#include "dsp/iftobb.h"
#include "dsp/ofdm_est.h"
#include "dsp/resampler.h"
#include "support/CpuFlagsGuard.h"

namespace {

std::vector<sigmd_cf32> Noise(size_t n, unsigned seed = 1)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

constexpr uint32_t kModes[] = {0, SIGMD_CPU_SET_SSE2, SIGMD_CPU_SET_AVX2};
const char* const kModeNames[] = {"plain", "sse2", "avx2"};

// Pins the kernels of a mode; the guard restores the feature word after the benchmark.
bool Pin(benchmark::State& st, const kvtest::CpuFlagsGuard& guard, int mode)
{
    if (!guard.Pin(kModes[mode])) {
        st.SkipWithError("this processor lacks the kernel");
        return false;
    }
    st.SetLabel(kModeNames[mode]);
    return true;
}

void Discard(void*, const sigmd_cf32* const*, int count)
{
    benchmark::DoNotOptimize(count);
}

// args: input rate (kHz), format, output rate (kHz); input samples per second
void BM_OfdmInput(benchmark::State& st)
{
    const float in_rate = static_cast<float>(st.range(0)) * 1000.0f;
    const int format = static_cast<int>(st.range(1));
    const float out_rate = static_cast<float>(st.range(2)) * 1000.0f;
    ofdm_input_config cfg{in_rate, format, 1, in_rate / 4, out_rate, 1, 0.0f, 1, nullptr, Discard};
    const sigmd::COwned<ofdm_input, &ofdm_input_end> s{ofdm_input_init(&cfg)};
    const int n = 65536;
    const int bytes = n * sigmd_format_bits(format) / 8;
    std::vector<uint8_t> in(bytes);
    std::mt19937 gen(3);
    for (auto& b : in)
        b = static_cast<uint8_t>(gen() & 0x3f);  // small values in every format
    for (auto _ : st)
        benchmark::DoNotOptimize(ofdm_input_write(s.get(), in.data(), bytes));
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_OfdmInput)
    ->Args({18432, SIGMD_FMT_RS16, 6144})     // real IF, decimation and resampling
    ->Args({9500, SIGMD_FMT_CS16, 9142})      // complex int16 read directly by the interpolator
    ->Args({36571, SIGMD_FMT_CF32, 9142})     // fourfold decimation
    ->Args({9142, SIGMD_FMT_CF32, 9142});     // resampling at ratio 1

// A write of 65536 complex int16 samples at the working rate with a tracked offset, as
// a demodulator with workers gives it: arg 0 as one ofdm_input_write, arg 1 in ranges
// of 4096 one after another (the work a write spreads over the workers); input samples
// per second.
struct Outputs {
    std::vector<sigmd_cf32> x;
    bool keep = true;  // off while timed: the callback only sees the pieces
    static void On(void* o, const sigmd_cf32* const* ch, int count)
    {
        auto* v = static_cast<Outputs*>(o);
        if (v->keep)
            v->x.insert(v->x.end(), ch[0], ch[0] + count);
        benchmark::DoNotOptimize(ch[0]);
    }
};

// Converts one write in ranges into out (sized for it); the outputs made.
int WriteInRanges(ofdm_input* s, interp_filter* f, sigmd_cf32* x, sigmd_cf32* out, const void* in, int bytes)
{
    ofdm_input_split w;
    const void* ch[1] = {in};
    ofdm_input_split_begin(s, &w, ch, bytes);
    for (int from = 0; from < w.samples; from += 4096)
        ofdm_input_split_run(s, &w, from, std::min(from + 4096, w.samples), &f, &x, &out);
    ofdm_input_split_end(s, &w);
    return w.outputs;
}

void BM_OfdmInputInRanges(benchmark::State& st)
{
    const float rate = 64e6f / 7;
    const int n = 65536, bytes = 4 * n;
    std::vector<uint8_t> in(bytes);
    std::mt19937 gen(3);
    for (auto& b : in)
        b = static_cast<uint8_t>(gen());
    Outputs whole, split;
    ofdm_input_config a{rate, SIGMD_FMT_CS16, 1, 0.0f, rate, 1, 0.0f, 1, &whole, Outputs::On};
    ofdm_input_config b{rate, SIGMD_FMT_CS16, 1, 0.0f, rate, 1, 0.0f, 1, &split, Outputs::On};
    const sigmd::COwned<ofdm_input, &ofdm_input_end> s{ofdm_input_init(&a)}, t{ofdm_input_init(&b)};
    ofdm_input_set_rate_offset(s.get(), 2e-5f);
    ofdm_input_set_rate_offset(t.get(), 2e-5f);
    const sigmd::COwned<interp_filter, &interp_filter_end> f{interp_filter_copy(t->interp[0])};
    std::vector<sigmd_cf32> x(4096 + OFDM_INPUT_SPLIT_HISTORY);
    split.x.resize(n + 64);
    // checked once: the same samples either way
    ofdm_input_write(s.get(), in.data(), bytes);
    split.x.resize(static_cast<size_t>(WriteInRanges(t.get(), f.get(), x.data(), split.x.data(), in.data(), bytes)));
    if (split.x.size() != whole.x.size() ||
        std::memcmp(split.x.data(), whole.x.data(), sizeof(sigmd_cf32) * whole.x.size()) != 0) {
        st.SkipWithError("the ranges give other samples");
        return;
    }
    split.x.resize(n + 64);
    whole.keep = false;
    for (auto _ : st) {
        if (st.range(0) == 0)
            benchmark::DoNotOptimize(ofdm_input_write(s.get(), in.data(), bytes));
        else
            benchmark::DoNotOptimize(WriteInRanges(t.get(), f.get(), x.data(), split.x.data(), in.data(), bytes));
    }
    st.SetItemsProcessed(st.iterations() * n);
    st.SetLabel(st.range(0) == 0 ? "whole" : "ranges");
}
BENCHMARK(BM_OfdmInputInRanges)->Arg(0)->Arg(1);

void Sink(void*, const void* data, int length, const void*)
{
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
}

using StagePtr = sigmd::COwned<output_stage, &output_stage_end>;

// The channel of a benchmark case (0 identity + noise, 1 six static and shifted echoes,
// 2 three fading paths, 3 the whole simulator), on the kernels pinned now.
StagePtr MakeStage(int channel, void* opaque, output_stage_write_cb callback)
{
    output_stage_config cfg{SIGMD_FMT_CF32, SIGMD_FMT_CS16, 1.0f, opaque, callback, 1, 1, 1, 0, 1};
    StagePtr s{output_stage_init(&cfg)};
    std::vector<sigmd_path> paths;
    if (channel == 0 || channel == 3)
        output_stage_set_noise(s.get(), 0, 1, 20.0f);
    if (channel == 1 || channel == 3) {
        for (int i = 0; i < 6; ++i)
            paths.push_back({i % 2 ? OUTPUT_PATH_SHIFTED : OUTPUT_PATH_STATIC, 40 * i, 0.5f, 0.3f * i, 1e-4f * i, 0});
    }
    if (channel == 2 || channel == 3) {
        paths.push_back({OUTPUT_PATH_CLASSICAL, 0, 1.0f, 0, 0, 1e-5f});
        paths.push_back({OUTPUT_PATH_CLASSICAL, 300, 0.3f, 0, 2e-4f, 1e-3f});
        paths.push_back({OUTPUT_PATH_GAUSSIAN, 700, 0.1f, 0, 0, 2e-4f});
    }
    if (!paths.empty())
        output_stage_set_paths(s.get(), 0, paths.data(), static_cast<int>(paths.size()));
    if (channel == 3) {
        output_stage_set_freq_offset(s.get(), 0, 1e-3f);
        output_stage_set_rate_offset(s.get(), 0, 1, 1e-4f);
    }
    return s;
}

void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(opaque);
    bytes->insert(bytes->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

// Output bytes of two writes of in through a fresh stage on the kernels of flags.
std::vector<uint8_t> StageOutput(const kvtest::CpuFlagsGuard& guard, uint32_t flags, int channel,
                                 const std::vector<sigmd_cf32>& in)
{
    std::vector<uint8_t> bytes;
    guard.Pin(flags);
    const StagePtr s = MakeStage(channel, &bytes, Collect);
    for (int i = 0; i < 2; ++i)
        output_stage_write(s.get(), in.data(), static_cast<int>(in.size()) * 8, nullptr);
    return bytes;
}

// args: channel, kernel mode; class samples per second. Checked once before timing:
// the pinned kernels give the plain kernels' bytes.
void BM_OutputStage(benchmark::State& st)
{
    const kvtest::CpuFlagsGuard guard;
    const int channel = static_cast<int>(st.range(0)), mode = static_cast<int>(st.range(1));
    if (!guard.Has(kModes[mode])) {
        st.SkipWithError("this processor lacks the kernel");
        return;
    }
    const int n = 16384;
    const auto in = Noise(n);
    const std::vector<uint8_t> want = StageOutput(guard, 0, channel, in);
    if (want.empty() || StageOutput(guard, kModes[mode], channel, in) != want) {
        st.SkipWithError("the kernels differ from the plain ones");
        return;
    }
    Pin(st, guard, mode);
    const StagePtr s = MakeStage(channel, nullptr, Sink);
    for (auto _ : st)
        output_stage_write(s.get(), in.data(), n * 8, nullptr);
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_OutputStage)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}});

// args: kernel mode; carriers per second of an 8K DVB-T2 symbol (pilots every 12
// carriers in time, 3 after time interpolation)
void BM_ChanInterpWiener(benchmark::State& st)
{
    const kvtest::CpuFlagsGuard guard;
    if (!Pin(st, guard, static_cast<int>(st.range(0))))
        return;
    using ChanInterpPtr = sigmd::COwned<chan_interp, &chan_interp_end>;
    auto make = [] {  // the kernel is chosen at init
        ChanInterpPtr ci{chan_interp_init(1, 3, 4)};
        chan_interp_set_params(ci.get(), 0.25f, -0.125f, 1584.89f);
        return ci;
    };
    const uint32_t pinned = sigmd_get_cpu_flags();
    sigmd_set_cpu_flags_word(0);
    const ChanInterpPtr plain = make();
    sigmd_set_cpu_flags_word(pinned);
    const ChanInterpPtr ci = make();
    const int k_max = 6816;
    const auto pilots = Noise(k_max / 12 + 3);
    std::vector<sigmd_cf32> out(k_max + 1), check(k_max + 1);
    // the vector kernels must give the plain one's bits
    chan_interp_freq(plain.get(), check.data(), pilots.data(), 0, k_max);
    chan_interp_freq(ci.get(), out.data(), pilots.data(), 0, k_max);
    if (std::memcmp(out.data(), check.data(), sizeof(sigmd_cf32) * out.size()) != 0)
        st.SkipWithError("kernel differs from the plain one");
    for (auto _ : st) {
        chan_interp_freq(ci.get(), out.data(), pilots.data(), 0, k_max);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * (k_max + 1));
}
BENCHMARK(BM_ChanInterpWiener)->Arg(0)->Arg(1)->Arg(2);

// One 8K DVB-T symbol through the scattered-pilot estimator; symbols per second.
void BM_DvbtChanEst(benchmark::State& st)
{
    const dvbt_chan_est_setup cfg{3, 4, 6816, 1, 1, 8192, 688};
    const sigmd::COwned<dvbt_chan_estimator, &dvbt_chan_est_end> s{dvbt_chan_est_init(&cfg)};
    const auto cells = Noise(6817);
    std::vector<sigmd_cf32> est(6817);
    int y = 0, symbol = 0;
    for (auto _ : st) {
        const int count = y == 0 ? 569 : 570;
        sigmd_cf32* slot = dvbt_chan_est_pilots(s.get());
        std::memcpy(slot, cells.data(), sizeof(sigmd_cf32) * count);
        int out_symbol, out_shift;
        benchmark::DoNotOptimize(dvbt_chan_est(s.get(), est.data(), &out_symbol, &out_shift, cells.data(), y, count,
                                               symbol++, 0));
        y = (y + 1) % 4;
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DvbtChanEst);

// args: kernel mode; cells per second
void BM_CellErrorPower(benchmark::State& st)
{
    const int mode = static_cast<int>(st.range(0));
    if (mode == 1 && !(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)) {
        st.SkipWithError("this processor lacks SSE2");
        return;
    }
    const int n = 6048;
    const auto cells = Noise(n);
    std::vector<float> out(n), check(n);
    sigmd_detail::cell_error_power_plain(check.data(), cells.data(), n, 2, 1.0f);
#if defined(__x86_64__) || defined(__i386__)
    auto fn = mode ? sigmd_detail::cell_error_power_sse2 : sigmd_detail::cell_error_power_plain;
#else
    auto fn = sigmd_detail::cell_error_power_plain;
#endif
    fn(out.data(), cells.data(), n, 2, 1.0f);
    if (std::memcmp(out.data(), check.data(), sizeof(float) * n) != 0)
        st.SkipWithError("kernel differs from the plain one");
    st.SetLabel(mode ? "sse2" : "plain");
    for (auto _ : st) {
        fn(out.data(), cells.data(), n, 2, 1.0f);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_CellErrorPower)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
