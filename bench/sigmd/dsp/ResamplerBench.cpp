// Rational resampler and interpolation filter throughput on one core, in complex
// input samples per second.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "core/owned.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "support/CpuFlagsGuard.h"

namespace {

// The generator is seeded with the same constant on each call, so equal n gives equal samples and
// results can be compared between runs.
std::vector<sigmd_cf32> Noise(int n)
{
    std::mt19937 gen(1);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

using ResamplerPtr = sigmd::COwned<resampler, &resampler_end>;

// The callers' order is d, u, m, while resampler_create takes m before d and u. About u samples
// come out for d samples in, so d 5 and u 6 turn 5 inputs into 6 outputs. A flags value of 1
// selects the generic loop, 0 the unrolled kernels.
ResamplerPtr MakeResampler(int d, int u, int m, int flags)
{
    return ResamplerPtr{resampler_create(FIR_TYPE_RRC, 0.5f, 0.2f, 7.0f, 1.0f, m, d, u, flags)};
}

// Checked once before timing: the unrolled kernels give what the generic loop gives,
// over two calls so that the second starts from the history the first left.
bool AgreesWithGeneric(int d, int u, int m, const std::vector<sigmd_cf32>& in, size_t room)
{
    // Both instances are created here, so the check leaves the history of the timed resampler
    // untouched.
    const ResamplerPtr fast = MakeResampler(d, u, m, 0), plain = MakeResampler(d, u, m, 1);
    std::vector<sigmd_cf32> a(room), b(room);
    // The 3 extra samples make the two calls uneven: 8192 inputs split into 4099 and 4093. As 4099
    // is no multiple of 5, 7 or 15, the first call ends inside a group of d inputs for those
    // ratios.
    const int half = static_cast<int>(in.size()) / 2 + 3;
    for (int call = 0; call < 2; ++call) {
        const sigmd_cf32* x = in.data() + (call ? half : 0);
        const int count = call ? static_cast<int>(in.size()) - half : half;
        const int na = resampler_write(fast.get(), a.data(), x, count);
        const int nb = resampler_write(plain.get(), b.data(), x, count);
        // The counts must match before the outputs are compared index by index, and an empty
        // output counts as a failure because it would prove nothing.
        if (na != nb || na <= 0)
            return false;
        double err = 0, pow = 0;
        for (int i = 0; i < na; ++i) {
            err += std::norm(std::complex<double>(a[i].re - b[i].re, a[i].im - b[i].im));
            pow += std::norm(std::complex<double>(b[i].re, b[i].im));
        }
        // The error power may be at most 1e-10 of the generic output's power, which is -100 dB.
        // Written as a negated comparison, so that a NaN in either output also fails.
        if (!(err <= 1e-10 * pow))
            return false;
    }
    return true;
}

// args: d, u, m, generic flag
void BM_Resampler(benchmark::State& st)
{
    const int d = static_cast<int>(st.range(0)), u = static_cast<int>(st.range(1));
    const int m = static_cast<int>(st.range(2)), flags = static_cast<int>(st.range(3));
    const ResamplerPtr r = MakeResampler(d, u, m, flags);
    const int n = 8192;
    auto in = Noise(n);
    // Room for 1024 inputs more than one call passes, plus 64 outputs. The product is formed in
    // size_t before the division: 5 to 6 gives 9216 * 6 / 5 + 64 = 11123.
    std::vector<sigmd_cf32> out(static_cast<size_t>(n + 1024) * u / d + 64);
    if (!AgreesWithGeneric(d, u, m, in, out.size())) {
        st.SkipWithError("the unrolled kernels differ from the generic loop");
        return;
    }
    for (auto _ : st) {
        int made = resampler_write(r.get(), out.data(), in.data(), n);
        benchmark::DoNotOptimize(made);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts inputs, not outputs, so a ratio with a large u does more work per counted item.
    st.SetItemsProcessed(st.iterations() * n);
    st.SetLabel(flags ? "generic" : "unrolled");
}
BENCHMARK(BM_Resampler)
    ->Args({5, 6, 24, 0})
    ->Args({5, 6, 24, 1})
    ->Args({1, 4, 32, 0})
    ->Args({1, 4, 32, 1})
    ->Args({1, 2, 16, 0})
    ->Args({15, 14, 32, 0})
    ->Args({7, 13, 24, 0});

void BM_InterpFilter(benchmark::State& st)
{
    const int m = static_cast<int>(st.range(0));
    const sigmd::COwned<interp_filter, &interp_filter_end> f{interp_filter_create_lowpass(m, 0.45f, 7.0f)};
    const int n = 8192;
    auto in = Noise(n);
    // The rate is the input step per output: 8192 / 0.7324 is about 11185 outputs, well within the
    // 16448 allocated.
    std::vector<sigmd_cf32> out(n * 2 + 64);
    for (auto _ : st) {
        int made = interp_filter_write_rate(f.get(), out.data(), in.data(), n, 0.7324f, 0);
        benchmark::DoNotOptimize(made);
    }
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_InterpFilter)->Arg(10)->Arg(16)->Arg(24);

// The interpolation kernels side by side (their outputs are equal bit for bit, checked
// by the unit tests): args kernel (0 plain, 1 SSE3, 2 AVX2), m, ratio in 1/10000. The
// receivers' front ends run m 10 at 0.6667 (4/3 samples per symbol in, 2 out).
void BM_InterpKernel(benchmark::State& st)
{
    // Indexed by the first benchmark argument; kNames must keep the same order.
    static const uint32_t kFlags[] = {0, SIGMD_CPU_SET_SSE2 | SIGMD_CPU_SSE3, SIGMD_CPU_SET_AVX2 | SIGMD_CPU_SSE3};
    static const char* const kNames[] = {"plain", "SSE3", "AVX2"};
    const int kernel = static_cast<int>(st.range(0)), m = static_cast<int>(st.range(1));
    const float ratio = static_cast<float>(st.range(2)) / 10000.0f;
    // Must outlive the timing loop, and the flags are pinned before the filter is created so that
    // creation and writes see the same set.
    kvtest::CpuFlagsGuard guard;
    if (!guard.Pin(kFlags[kernel])) {
        st.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    const sigmd::COwned<interp_filter, &interp_filter_end> f{interp_filter_create_lowpass(m, 0.45f, 7.0f)};
    const int n = 8192;
    auto in = Noise(n);
    // Sized from the ratio, since its smallest value needs the most room: 0.25 gives 32768
    // outputs, 1.5 only 5461.
    std::vector<sigmd_cf32> out(static_cast<size_t>(n / ratio) + 64);
    int64_t outputs = 0;
    for (auto _ : st) {
        int made = interp_filter_write_rate(f.get(), out.data(), in.data(), n, ratio, 0);
        outputs += made;
        benchmark::DoNotOptimize(made);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are outputs here, unlike in BM_InterpFilter, so runs at different ratios compare by
    // the cost of one output.
    st.SetItemsProcessed(outputs);
    st.SetLabel(kNames[kernel]);
}
BENCHMARK(BM_InterpKernel)->ArgsProduct({{0, 1, 2}, {10, 24}, {6667, 2500, 15000}});

}  // namespace

BENCHMARK_MAIN();
