// The library's FFT against single-precision FFTW (FFTW_MEASURE plans made once;
// estimated in the checking pass), same input, in one binary, plan kind against plan
// kind: out of place (natural order in and out, input untouched) and in place (FFTW's
// in-place plan against the demodulators' way: digit-reversal permutation into the work
// buffer, then the in-place pass). The permutation alone runs beside a memcpy of the same
// bytes.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/fft.h"
#include "support/BenchCheck.h"

namespace {

void Noise(sigmd_cf32* p, int n)
{
    std::mt19937 gen(1);
    std::normal_distribution<float> d;
    for (int i = 0; i < n; ++i)
        p[i] = {d(gen), d(gen)};
}

using FftPtr = sigmd::COwned<fft_context, &fft_end>;
using Buffer = sigmd::COwned<sigmd_cf32[], &sigmd_free>;

Buffer NewBuffer(int n)
{
    return Buffer{static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n))};
}

class SigmdOutOfPlace {
public:
    explicit SigmdOutOfPlace(int n) : m_ctx(fft_init(n, FFT_FLAG_OUT_OF_PLACE)), m_in(NewBuffer(n)), m_out(NewBuffer(n))
    {
        Noise(m_in.get(), n);
    }
    void Run() { fft_calc(m_ctx.get(), m_out.get(), m_in.get(), nullptr); }
    const sigmd_cf32* Out() const { return m_out.get(); }

private:
    FftPtr m_ctx;
    Buffer m_in, m_out;
};

class SigmdInPlace {
public:
    explicit SigmdInPlace(int n) : m_ctx(fft_init(n, 0)), m_in(NewBuffer(n)), m_out(NewBuffer(n))
    {
        Noise(m_in.get(), n);
    }
    void Run()
    {
        fft_permute_in(m_ctx.get(), m_out.get(), m_in.get());
        fft_calc_inplace(m_ctx.get(), m_out.get());
    }
    const sigmd_cf32* Out() const { return m_out.get(); }

private:
    FftPtr m_ctx;
    Buffer m_in, m_out;
};

// The in-place plan transforms its own output again on every run: the values overflow
// to inf and NaN after a few dozen runs, which costs the vector units nothing (no
// data-dependent branches, no denormals), so the time stays that of finite data.
template <bool InPlace>
class Fftw {
public:
    explicit Fftw(int n)
    {
        m_in = fftwf_alloc_complex(n);
        m_out = InPlace ? m_in : fftwf_alloc_complex(n);
        // The checking pass times nothing: its plans are estimated (measuring them is
        // most of that pass's time).
        m_plan = fftwf_plan_dft_1d(n, m_in, m_out, FFTW_FORWARD, kvtest::BenchSmokePass() ? FFTW_ESTIMATE : FFTW_MEASURE);
        Noise(reinterpret_cast<sigmd_cf32*>(m_in), n);  // after planning, which overwrites
    }
    ~Fftw()
    {
        fftwf_destroy_plan(m_plan);
        if (!InPlace)
            fftwf_free(m_out);
        fftwf_free(m_in);
    }
    void Run() { fftwf_execute(m_plan); }
    const sigmd_cf32* Out() const { return reinterpret_cast<const sigmd_cf32*>(m_out); }

private:
    fftwf_complex* m_in;
    fftwf_complex* m_out;
    fftwf_plan m_plan;
};
using FftwOutOfPlace = Fftw<false>;
using FftwInPlace = Fftw<true>;

// Checked once per size before timing: both sides give the same spectrum.
template <class Fft>
void CheckAgainstFftw(int n)
{
    Fft ours(n);
    FftwOutOfPlace ref(n);
    ours.Run();
    ref.Run();
    double err = 0, pow = 0;
    for (int i = 0; i < n; ++i) {
        std::complex<double> a(ours.Out()[i].re, ours.Out()[i].im), b(ref.Out()[i].re, ref.Out()[i].im);
        err += std::norm(a - b);
        pow += std::norm(b);
    }
    if (!(std::sqrt(err / pow) <= 1e-5)) {
        std::fprintf(stderr, "FFT of size %d differs from FFTW\n", n);
        std::abort();
    }
}

template <class Fft>
void BM_Fft(benchmark::State& st)
{
    const int n = static_cast<int>(st.range(0));
    if constexpr (!std::is_same_v<Fft, FftwOutOfPlace>)
        CheckAgainstFftw<Fft>(n);
    Fft fft(n);
    for (auto _ : st) {
        fft.Run();
        benchmark::DoNotOptimize(fft.Out());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// The permutation against a memcpy between the same two aligned buffers; checked once
// against the scatter by the context's own table.
void BM_Permute(benchmark::State& st, bool permute)
{
    const int n = static_cast<int>(st.range(0));
    const FftPtr ctx{fft_init(n, 0)};
    const Buffer in = NewBuffer(n), out = NewBuffer(n);
    Noise(in.get(), n);
    std::vector<sigmd_cf32> want(n);
    for (int i = 0; i < n; ++i)
        want[fft_get_perm(ctx.get())[i]] = in[i];
    fft_permute_in(ctx.get(), out.get(), in.get());
    if (std::memcmp(out.get(), want.data(), sizeof(sigmd_cf32) * n) != 0) {
        st.SkipWithError("the permutation differs from the table's");
        return;
    }
    for (auto _ : st) {
        if (permute)
            fft_permute_in(ctx.get(), out.get(), in.get());
        else
            std::memcpy(out.get(), in.get(), sizeof(sigmd_cf32) * n);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
    st.SetBytesProcessed(st.iterations() * n * static_cast<int64_t>(sizeof(sigmd_cf32)));
}

// The sizes the standards use.
#define SIZES                                                                                                  \
    Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(16384)->Arg(32768)->Arg(3780)->Arg(6912)->Arg(1152)->Arg(704) \
        ->Arg(448)->Arg(108)
BENCHMARK_CAPTURE(BM_Permute, Memcpy, false)->SIZES;
BENCHMARK_CAPTURE(BM_Permute, Permute, true)->SIZES;
BENCHMARK_TEMPLATE(BM_Fft, FftwInPlace)->SIZES;
BENCHMARK_TEMPLATE(BM_Fft, SigmdInPlace)->SIZES;
BENCHMARK_TEMPLATE(BM_Fft, FftwOutOfPlace)->SIZES;
BENCHMARK_TEMPLATE(BM_Fft, SigmdOutOfPlace)->SIZES;

}  // namespace

BENCHMARK_MAIN();
