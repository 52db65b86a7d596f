// Random data for tests with large frames and signals. Test code is built unoptimised,
// where the standard engines and distributions cost more than the code under test.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvtest {

/// splitmix64: 64 random bits a step from any seed.
struct SplitMix64
{
    uint64_t state;

    uint64_t operator()()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in (0, 1].
    double Uniform() { return (static_cast<double>((*this)() >> 11) + 1.0) * 0x1p-53; }
    /// Two independent Gaussians of unit variance (Box-Muller).
    void Gaussians(double& a, double& b)
    {
        const double r = std::sqrt(-2.0 * std::log(Uniform()));
        const double t = 2.0 * M_PI * Uniform();
        a = r * std::cos(t);
        b = r * std::sin(t);
    }
};

/// Random bytes, eight a step; keep masks each 64-bit little-endian word (the tail too).
inline void FillRandom(uint8_t* p, size_t bytes, SplitMix64& g, uint64_t keep = ~0ull)
{
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        const uint64_t v = g() & keep;
        std::memcpy(p + i, &v, 8);
    }
    for (uint64_t v = g() & keep; i < bytes; ++i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

} // namespace kvtest
