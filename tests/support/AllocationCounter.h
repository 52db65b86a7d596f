// Heap allocations counted across a benchmark: linking kv_alloc_counter replaces
// operator new with one that counts every call of the program.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace kvtest {

/// Calls of operator new since the program started.
uint64_t AllocationCount();

/// Counts the allocations from its construction on.
class AllocationMeter
{
public:
    AllocationMeter() : m_start(AllocationCount()) {}

    /// Sets counter name of state to the allocations per iteration so far.
    void Report(benchmark::State& state, const char* name) const
    {
        state.counters[name] =
            benchmark::Counter(double(AllocationCount() - m_start) / double(state.iterations()));
    }

private:
    uint64_t m_start;
};

} // namespace kvtest
