// Throughput in Gbit/s of input, and the memcpy of the same bytes that the
// stream benchmarks stand beside.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

/// Bytes per second and "Gbit/s" of the input each iteration consumed.
inline void SetInputRate(benchmark::State& st, size_t bytes)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
    st.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(st.iterations() * bytes) * 8e-9, benchmark::Counter::kIsRate);
}

/// memcpy of the input into a buffer of its size.
inline void MemcpyInput(benchmark::State& st, const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out(in.size());
    for (auto _ : st) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetInputRate(st, in.size());
}
