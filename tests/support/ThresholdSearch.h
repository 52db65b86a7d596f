// C/N thresholds of the receivers' benchmarks: the lowest C/N at which a run over the
// library's own loop-back passes (an error ratio below a target, or no failed block),
// found by bisection.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsp/fft.h"

namespace kvtest {

/// Bits compared and bits in error of one run; a run that never locked counts as all wrong.
struct ErrorCount {
    int64_t bits = 0;
    int64_t errors = 0;
    bool locked = false;

    double Ratio() const
    {
        return locked && bits > 0 ? static_cast<double>(errors) / static_cast<double>(bits) : 1.0;
    }
};

/// Modulator output callback: appends the complex-float samples to the
/// std::vector<sigmd_cf32> that opaque points to.
inline void AppendSamples(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<sigmd_cf32>*>(opaque);
    const auto* x = static_cast<const sigmd_cf32*>(data);
    v->insert(v->end(), x, x + length / 8);
}

/// The C/N (dB) found in [lo, hi]: pass(hi) must hold (otherwise the benchmark ends with
/// `what` and the result is negative), then `steps` halvings keep the upper end passing.
/// pass(cn_db) returns a bool.
template <class Pass>
double BisectPass(benchmark::State& st, double lo, double hi, int steps, Pass&& pass, const char* what)
{
    if (!pass(hi)) {
        st.SkipWithError(what);
        return -1.0;
    }
    for (int step = 0; step < steps; ++step) {
        const double mid = 0.5 * (lo + hi);
        (pass(mid) ? hi : lo) = mid;
    }
    return hi;
}

/// A benchmark's timing loop around BisectPass: the C/N found, negative when the benchmark
/// ended with `what`.
template <class Pass>
double SearchThreshold(benchmark::State& st, double lo, double hi, int steps, Pass&& pass, const char* what)
{
    double found = -1.0;
    for (auto _ : st)
        if ((found = BisectPass(st, lo, hi, steps, pass, what)) < 0)
            break;
    return found;
}

/// The pass test of a run that counts errors: its ratio below target. run(cn_db) returns an
/// ErrorCount.
template <class Run>
auto RatioBelow(double target, Run run)
{
    return [target, run](double cn_db) { return run(cn_db).Ratio() < target; };
}

/// The counters of a threshold beside its reference figure: `name` the C/N found,
/// "reference_db" and "excess_db" their difference.
inline void ThresholdCounters(benchmark::State& st, const char* name, double found, double reference)
{
    st.counters[name] = found;
    st.counters["reference_db"] = reference;
    st.counters["excess_db"] = found - reference;
}

/// C/N (dB) of BER 2e-4 after the Viterbi decoder in a Gaussian channel for the inner
/// code and mapping DVB-T and ISDB-T share: QPSK, 16-QAM, 64-QAM by rate 1/2 .. 7/8.
inline constexpr float kInnerCodeGaussianCn[3][5] = {
    {3.1f, 4.9f, 5.9f, 6.9f, 7.7f},
    {8.8f, 11.1f, 12.5f, 13.5f, 13.9f},
    {14.4f, 16.5f, 18.0f, 19.3f, 20.1f},
};

} // namespace kvtest
