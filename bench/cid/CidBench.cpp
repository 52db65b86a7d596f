// The carrier-ID receiver's hot paths: the analyser step (window product, 4096-point FFT,
// peak) beside FFTW's 4096-point transform, a full acquisition pass, the demodulator's code
// period and the 25,000,000 samples-per-second input conversion.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "../../tests/cid/CidAir.h"
#include "Demod/CidAcquisition.h"
#include "Demod/CidDemodulator.h"
#include "Demod/CidEventQueue.h"
#include "Demod/CidKernels.h"
#include "Demod/CidSampleBuffer.h"
#include "Demod/CidSampleInput.h"
#include "Demod/FftPlan.h"
#include "Demod/FirFilter.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

// Measures the stages of the carrier-ID receiver: one analyser step beside an FFTW transform of
// the same length, a whole acquisition pass, one tracking demodulator and the input conversion.
// The acquisition and demodulator runs fill a CidSampleBuffer from a synthetic signal, start the
// object's own thread work and poll until it is done, reporting the time themselves. Each
// benchmark also checks a known answer, such as a tone's bin or a carrier frequency, so a fast but
// wrong result is not reported as a speed.
constexpr int kN = 4096;
constexpr int kToneBin = 700;

// A window of the code times a tone in bin kToneBin: the despread spectrum's line.
std::vector<float> CodedTone(const std::vector<float>& replica)
{
    std::vector<float> v(size_t(2 * kN));
    for (int k = 0; k < kN; ++k) {
        const double w = 2.0 * M_PI * kToneBin * k / kN;
        // The even element of each replica pair multiplies both parts of the tone, so the code
        // acts as a real factor and multiplying by it again in the window leaves the bare tone.
        v[size_t(2 * k)] = float(std::cos(w)) * replica[size_t(2 * k)];
        v[size_t(2 * k + 1)] = float(std::sin(w)) * replica[size_t(2 * k)];
    }
    return v;
}

void BM_CidAnalyserStep(benchmark::State& st)
{
    const std::vector<float> replica = CidPrbsChips(true);
    FirFilter window;
    window.SetCoefficients(int(replica.size()), replica.data());
    const std::vector<float> tone = CodedTone(replica);
    for (float x : tone)
        window.Push(x);
    FftPlan fft;
    if (!kvtest::BenchCheck(st, fft.Create(kN, false) == KVAPI_OK, "no plan"))
        return;
    const CidKernels& k = CidBestKernels();
    // One step takes a single complex sample: both halves are pushed, the window product goes
    // straight into the plan's input as 2 * kN interleaved floats, and the peak search reads the
    // plan's output. The order matters, as each stage reads what the one before it left.
    auto step = [&](float i, float q, float* mag, int32_t* bin) {
        window.Push(i);
        window.Push(q);
        k.m_Window(window.Window(), window.Coefficients(), &fft.Input()[0].re, 2 * kN);
        (void)fft.Execute();
        k.m_Peak(&fft.Output()[0].re, kN, mag, bin);
    };
    // The window is the tone again after a whole code: the line is back in its bin.
    float mag = 0;
    int32_t bin = -1;
    for (int s = 0; s < kN; ++s)
        step(tone[size_t(2 * s)], tone[size_t(2 * s + 1)], &mag, &bin);
    // With code and window aligned, 4096 samples of amplitude 1 add in phase, so the peak must be
    // 4096 to within 1, in bin 700.
    if (!kvtest::BenchCheck(st, bin == kToneBin && std::fabs(mag - kN) < 1.0f, "the line is not found"))
        return;
    int s = 0;
    for (auto _ : st) {
        step(tone[size_t(2 * s)], tone[size_t(2 * s + 1)], &mag, &bin);
        // The tone has 700 whole cycles in 4096 samples, so wrapping to the start continues it
        // without a phase jump.
        s = (s + 1) % kN;
        benchmark::DoNotOptimize(mag);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CidAnalyserStep);

void BM_Fftw4096(benchmark::State& st)
{
    fftwf_complex* in = fftwf_alloc_complex(kN);
    fftwf_complex* out = fftwf_alloc_complex(kN);
    // Planning with FFTW_MEASURE overwrites both arrays, so the input is filled only afterwards.
    fftwf_plan plan = fftwf_plan_dft_1d(kN, in, out, FFTW_FORWARD, FFTW_MEASURE);
    for (int k = 0; k < kN; ++k) {
        const double w = 2.0 * M_PI * kToneBin * k / kN;
        in[k][0] = float(std::cos(w));
        in[k][1] = float(std::sin(w));
    }
    fftwf_execute(plan);
    if (kvtest::BenchCheck(st, std::fabs(out[kToneBin][0] - kN) < 1.0f, "FFTW's line is not found")) {
        for (auto _ : st) {
            fftwf_execute(plan);
            benchmark::DoNotOptimize(out[0][0]);
        }
        st.SetItemsProcessed(st.iterations());
    }
    // Reached after a failed check too, so the plan and arrays are released on both paths.
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_Fftw4096);

struct CidNoDemods : ICidDemodHistory
{
    std::map<int, CidHistoryEntry> HistoryAt(int) override { return {}; }
};

void FillBuffer(CidSampleBuffer& buffer, cidtest::Air& air, int blocks)
{
    std::vector<int16_t> s(size_t(2 * 20480));
    for (int i = 0; i < blocks; ++i) {
        air.Fill(s.data(), 20480);
        (void)buffer.WriteInt16(s.data(), int(s.size()));
    }
}

// One pass of 1,638,400 samples with its eight analyser threads, wall time.
void BM_CidPass(benchmark::State& st)
{
    cidtest::Air air(1792000, {{15000.0, 2.0f, 7000}}, 0.01);
    for (auto _ : st) {
        CidSampleBuffer buffer;
        // 82 blocks of 20,480 make 1,679,360 samples, 40,960 more than the pass needs.
        FillBuffer(buffer, air, 82);
        CidEventQueue q;
        CidNoDemods none;
        CidAcquisition acq;
        (void)acq.Init(&q, &buffer, &none);
        const auto t0 = std::chrono::steady_clock::now();
        (void)acq.Start();
        // Polling every 5 ms can add about that much to the measured time, little against a pass
        // over most of a second of signal.
        while (acq.State() != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<int> ids;
        acq.GetSignals(ids);
        (void)acq.Stop();
        if (!kvtest::BenchCheck(st, ids.size() == 1, "the transmitter is not found"))
            return;
        st.SetIterationTime(s);
    }
    // A pass covers 1638400 / 1792000 = 0.914 s of signal; divided by the measured time, a value
    // above 1 means faster than real time.
    st.counters["x_realtime"] = benchmark::Counter(1638400.0 / 1792000.0 * double(st.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CidPass)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Code periods tracked per second of wall time by one demodulator thread.
void BM_CidDemodulator(benchmark::State& st)
{
    constexpr int kPeriods = 200;
    cidtest::Air air(1792000, {{-3000.0, 2.0f, 0}}, 0.01);
    double cpu = 0;
    for (auto _ : st) {
        CidSampleBuffer buffer;
        buffer.SetFrozen(false);
        // 200 * 32768 / 20480 + 2 = 322 blocks, two more than the 200 periods fill, so the whole
        // capture is in the buffer before the demodulator starts.
        FillBuffer(buffer, air, kPeriods * 32768 / 20480 + 2);
        CidEventQueue q;
        CidDemodulator d(1, &q, &buffer);
        // The generator's code starts at sample 0; the filters delay it by 9 samples.
        const int start = 32768 - 9;
        const auto t0 = std::chrono::steady_clock::now();
        // std::clock counts the processor time of all threads in the process, so the sleeping poll
        // loop adds little to it.
        const std::clock_t c0 = std::clock();
        (void)d.Start(start, -3000.0 + 220.0);
        CidHistoryEntry e;
        // The awaited position lies 196 periods after the start, leaving the last four as a margin
        // before the end of the data.
        const int last = start + (kPeriods - 4) * 32768;
        // State 0 also ends the wait, so a demodulator that has stopped cannot hang the benchmark;
        // the check below then judges the result.
        while (!d.GetHistory(last, e) && d.State() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;  // the demodulator thread's, nearly all
        const KvCidDemodStatus status = d.GetStatus();
        (void)d.Stop();
        // The expected -2780 is the start frequency, -3000 + 220: the loop has to hold it within 2
        // and never lose the code.
        if (!kvtest::BenchCheck(st, std::fabs(status.m_Frequency - (-2780.0)) < 2.0 && d.LossCount() == 0,
                                "the demodulator does not follow the carrier"))
            return;
        st.SetIterationTime(s);
    }
    // Signal seconds per second, the capture included: of wall time on this (shared)
    // machine, and of processor time, which is what one free core would give.
    const double signal = (kPeriods - 4) * 32768.0 / 1792000.0 * double(st.iterations());
    st.counters["x_realtime"] = benchmark::Counter(signal, benchmark::Counter::kIsRate);
    st.counters["x_realtime_cpu"] = cpu > 0 ? signal / cpu : 0.0;
}
BENCHMARK(BM_CidDemodulator)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 20,480 pairs at 25,000,000 samples per second: decimation, resampling and the write.
void BM_CidInput25M(benchmark::State& st)
{
    CidSampleBuffer buffer;
    buffer.SetFrozen(false);
    CidSampleInput input;
    if (!kvtest::BenchCheck(st, input.ConfigureExternal(nullptr, 25000000, &buffer) == KVAPI_OK, "no input"))
        return;
    std::vector<int16_t> pairs(size_t(2 * 20480));
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> u(-8000, 8000);
    for (auto& v : pairs)
        v = int16_t(u(rng));
    input.Convert(pairs.data(), 20480);
    int id = -1;
    (void)buffer.AddReader(0, &id);
    int64_t floats = 0;
    buffer.GetReadState(id, nullptr, &floats);
    (void)buffer.RemoveReader(id);
    // 20480 * 1792000 / 25000000 = 1468.006 output pairs, so 1468 or 1469 are accepted, counted as
    // two floats each.
    if (!kvtest::BenchCheck(st, floats == 2 * 1468 || floats == 2 * 1469, "wrong output count"))
        return;
    for (auto _ : st) {
        input.Convert(pairs.data(), 20480);
        // The reset is kept out of the timing and gives the next conversion an emptied buffer to
        // write to.
        st.PauseTiming();
        buffer.Reset();
        buffer.SetFrozen(false);
        st.ResumeTiming();
    }
    st.counters["x_realtime"] =
        benchmark::Counter(20480.0 / 25e6 * double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CidInput25M)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
