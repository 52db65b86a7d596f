// An output check before a benchmark's timing loop: a wrong result ends the benchmark with
// an error, which fails its "bench" test.
#pragma once

#include <benchmark/benchmark.h>

namespace kvtest {

/// False (and the benchmark ended with the message) when ok is false.
inline bool BenchCheck(benchmark::State& state, bool ok, const char* what)
{
    if (!ok)
        state.SkipWithError(what);
    return ok;
}

} // namespace kvtest
