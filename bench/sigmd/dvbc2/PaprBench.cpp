// Peak-to-average power reduction on one 32K symbol (27265 active carriers at 64/7 MHz).
// "realtime" is air time processed per second: tone reservation should stay above 4
// (a quarter of the symbol's air time), ACE above 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "dvbt2/dvbt2_tables.h"
#include "mod/papr.h"
#include "support/BenchCheck.h"

namespace {

// kSpan is the distance from the first active carrier to the last, so loops over the carriers
// include it and visit kSpan + 1 cells.
constexpr int kN = 32768, kSpan = 27264;
// 32768 samples at 64/7 MHz last 3.584 ms.
constexpr double kAirTime = kN / (64e6 / 7);  // the useful part, without guard interval

// Returns the largest squared magnitude, which orders peaks as the magnitude would without a
// square root; an empty vector gives 0.
float PeakPower(const std::vector<sigmd_cf32>& x)
{
    float peak = 0;
    for (const sigmd_cf32& c : x)
        peak = std::max(peak, c.re * c.re + c.im * c.im);
    return peak;
}

// Builds a spectrum with random ±1 in both parts of each active cell, so a cell has power 2, and
// zeros outside. If reserved is not null, the reserved tones are cleared and their bins appended
// to it. The fixed seed gives the same cells on each call.
std::vector<sigmd_cf32> Cells(std::vector<int>* reserved)
{
    std::mt19937 gen(1);
    std::vector<sigmd_cf32> cells(kN, sigmd_cf32{0, 0});
    // Centres the active carriers: 16384 - 13632 = 2752 is the first bin and 30016 the last.
    const int first = kN / 2 - kSpan / 2;
    for (int k = 0; k <= kSpan; ++k)
        cells[first + k] = {gen() & 1 ? 1.0f : -1.0f, gen() & 1 ? 1.0f : -1.0f};
    if (reserved) {
        const dvbt2_carrier_list& l = dvbt2_rc_data[5];
        for (int i = 0; i < l.count; ++i) {
            // The table positions count from the first active carrier, so they are shifted to bins
            // of the full transform.
            const int bin = first + dvbt2_rc_positions[l.first + i];
            cells[bin] = {0, 0};
            reserved->push_back(bin);
        }
    }
    return cells;
}

void BM_ToneReservation(benchmark::State& st)
{
    std::vector<int> tones;
    auto spectrum = Cells(&tones);
    sigmd::COwned<fft_context, &fft_end> fft(fft_init(kN, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE));
    std::vector<sigmd_cf32> symbol(kN), x(kN);
    fft_calc(fft.get(), symbol.data(), spectrum.data(), nullptr);
    // With no scaling in the transform, the mean power of a time sample is the sum of the cell
    // powers, about 2 * 27264, so the rms is about 233.5. The reducer gets twice that, about 467.
    const float rms = std::sqrt(2.0f * kSpan);
    sigmd::COwned<papr_tr, &papr_tr_end> tr(papr_tr_init(kN, static_cast<int>(tones.size()), tones.data(),
                                                          2.0f * rms, 10, 10.0f, 1));
    x = symbol;
    papr_tr_process(tr.get(), x.data());
    if (!kvtest::BenchCheck(st, PeakPower(x) < PeakPower(symbol), "tone reservation left the peak"))
        return;
    for (auto _ : st) {
        // The reduction works in place, so each iteration starts again from the untouched symbol;
        // otherwise later ones would process an already reduced signal. The copy is part of the
        // measured time.
        std::memcpy(x.data(), symbol.data(), sizeof(sigmd_cf32) * kN);
        papr_tr_process(tr.get(), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    // One iteration handles one symbol, so it adds one kAirTime of signal.
    st.counters["realtime"] = benchmark::Counter(st.iterations() * kAirTime, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToneReservation)->Unit(benchmark::kMillisecond);

void BM_Ace(benchmark::State& st)
{
    const auto cells = Cells(nullptr);
    // Two words per cell, one each for the real and imaginary part. They are all ones for active
    // cells, but stay zero for inactive ones and for each bin divisible by 12.
    std::vector<uint32_t> mask(2 * kN, 0);
    for (int i = 0; i < kN; ++i)
        if (cells[i].re != 0 && i % 12 != 0)
            mask[2 * i] = mask[2 * i + 1] = 0xFFFFFFFFu;
    const int oversampling = static_cast<int>(st.range(0));
    // Takes the same level of twice the rms as the tone reservation benchmark.
    sigmd::COwned<papr_ace, &papr_ace_end> ace(
        papr_ace_init(kN, 2.0f * std::sqrt(2.0f * kSpan), 2.0f, 1.4f, oversampling));
    std::vector<sigmd_cf32> x(kN);
    x = cells;
    papr_ace_process(ace.get(), x.data(), mask.data());
    {
        // ACE works on the time-domain peak of the symbol: compare the transforms.
        sigmd::COwned<fft_context, &fft_end> fft(fft_init(kN, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE));
        std::vector<sigmd_cf32> in = cells, before(kN), after(kN);
        fft_calc(fft.get(), before.data(), in.data(), nullptr);
        fft_calc(fft.get(), after.data(), x.data(), nullptr);
        if (!kvtest::BenchCheck(st, PeakPower(after) < PeakPower(before), "ACE left the peak"))
            return;
    }
    for (auto _ : st) {
        // ACE overwrites its cells, so the original spectrum is restored before each pass.
        std::memcpy(x.data(), cells.data(), sizeof(sigmd_cf32) * kN);
        papr_ace_process(ace.get(), x.data(), mask.data());
        benchmark::DoNotOptimize(x.data());
    }
    st.counters["realtime"] = benchmark::Counter(st.iterations() * kAirTime, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ace)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
