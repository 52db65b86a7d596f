// The library's FFT against single-precision FFTW (FFTW_MEASURE plans made once),
// same input, natural order in and out, in one binary.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/fft.h"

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

class SigmdFft {
public:
    explicit SigmdFft(int n) : m_ctx(fft_init(n, FFT_FLAG_OUT_OF_PLACE)), m_in(NewBuffer(n)), m_out(NewBuffer(n))
    {
        Noise(m_in.get(), n);
    }
    void Run() { fft_calc(m_ctx.get(), m_out.get(), m_in.get(), nullptr); }
    const sigmd_cf32* Out() const { return m_out.get(); }

private:
    FftPtr m_ctx;
    Buffer m_in, m_out;
};

// The demodulators' way: digit-reversal permutation, then the in-place pass.
class SigmdFftInPlace {
public:
    explicit SigmdFftInPlace(int n) : m_ctx(fft_init(n, 0)), m_in(NewBuffer(n)), m_out(NewBuffer(n))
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

class FftwFft {
public:
    explicit FftwFft(int n)
    {
        m_in = fftwf_alloc_complex(n);
        m_out = fftwf_alloc_complex(n);
        m_plan = fftwf_plan_dft_1d(n, m_in, m_out, FFTW_FORWARD, FFTW_MEASURE);
        Noise(reinterpret_cast<sigmd_cf32*>(m_in), n);  // after planning, which overwrites
    }
    ~FftwFft()
    {
        fftwf_destroy_plan(m_plan);
        fftwf_free(m_in);
        fftwf_free(m_out);
    }
    void Run() { fftwf_execute(m_plan); }
    const sigmd_cf32* Out() const { return reinterpret_cast<const sigmd_cf32*>(m_out); }

private:
    fftwf_complex* m_in;
    fftwf_complex* m_out;
    fftwf_plan m_plan;
};

// Checked once per size before timing: both sides give the same spectrum.
template <class Fft>
void CheckAgainstFftw(int n)
{
    Fft ours(n);
    FftwFft ref(n);
    ours.Run();
    ref.Run();
    double err = 0, pow = 0;
    for (int i = 0; i < n; ++i) {
        std::complex<double> a(ours.Out()[i].re, ours.Out()[i].im), b(ref.Out()[i].re, ref.Out()[i].im);
        err += std::norm(a - b);
        pow += std::norm(b);
    }
    if (std::sqrt(err / pow) > 1e-5) {
        std::fprintf(stderr, "FFT of size %d differs from FFTW\n", n);
        std::abort();
    }
}

template <class Fft>
void BM_Fft(benchmark::State& st)
{
    const int n = static_cast<int>(st.range(0));
    if constexpr (!std::is_same_v<Fft, FftwFft>)
        CheckAgainstFftw<Fft>(n);
    Fft fft(n);
    for (auto _ : st) {
        fft.Run();
        benchmark::DoNotOptimize(fft.Out());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
}

#define SIZES Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(32768)->Arg(3780)->Arg(6912)
BENCHMARK_TEMPLATE(BM_Fft, FftwFft)->SIZES;
BENCHMARK_TEMPLATE(BM_Fft, SigmdFft)->SIZES;
BENCHMARK_TEMPLATE(BM_Fft, SigmdFftInPlace)->SIZES;

}  // namespace

BENCHMARK_MAIN();
