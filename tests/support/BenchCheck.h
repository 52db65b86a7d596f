// An output check before a benchmark's timing loop: a wrong result ends the benchmark with
// an error, which fails its "bench" test.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace kvtest {

/// True in the single checking pass that CTest runs (KV_BENCH_SMOKE set by kv_benchmark):
/// benchmarks that fix their own time or iterations then run one short pass too.
inline bool BenchSmokePass()
{
    const char* v = std::getenv("KV_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && *v != '0';
}

/// A benchmark's own minimum time, or the shortest one in the checking pass.
inline double BenchMinTime(double seconds)
{
    return BenchSmokePass() ? 1e-9 : seconds;
}

/// A benchmark's own iteration count, or one in the checking pass.
inline int64_t BenchIterations(int64_t n)
{
    return BenchSmokePass() ? 1 : n;
}

/// False (and the benchmark ended with the message) when ok is false.
inline bool BenchCheck(benchmark::State& state, bool ok, const char* what)
{
    if (!ok)
        state.SkipWithError(what);
    return ok;
}

} // namespace kvtest
