// Helpers shared by the OFDM-area tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "core/utils.h"
#include "dsp/fft.h"
#include "support/CpuFlagsGuard.h"

namespace ofdm_test {

using cd = std::complex<double>;

using kvtest::CpuFlagsGuard;
using kvtest::HasCpu;

inline std::vector<sigmd_cf32> Noise(size_t n, unsigned seed, float sigma = 1.0f)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<sigmd_cf32> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

inline cd ToC(sigmd_cf32 v)
{
    return {v.re, v.im};
}

inline sigmd_cf32 ToF(cd v)
{
    return {static_cast<float>(v.real()), static_cast<float>(v.imag())};
}

/// Tone e^(j 2 pi f n + phase) for n = 0 .. count - 1, computed in double.
inline std::vector<sigmd_cf32> Tone(size_t count, double f, double amplitude = 1.0, double phase = 0.0)
{
    std::vector<sigmd_cf32> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = ToF(std::polar(amplitude, 2 * M_PI * f * static_cast<double>(i) + phase));
    return v;
}

/// Least-squares fit of a tone of known frequency over y[skip ..]: the complex
/// amplitude, and the power of what remains once it is removed, relative to it (dB).
struct ToneFit {
    cd amplitude;
    double residual_db;
};

inline ToneFit FitTone(const std::vector<sigmd_cf32>& y, size_t skip, double f)
{
    cd acc = 0;
    size_t n = 0;
    for (size_t i = skip; i < y.size(); ++i, ++n)
        acc += ToC(y[i]) * std::polar(1.0, -2 * M_PI * f * static_cast<double>(i));
    const cd a = acc / static_cast<double>(n);
    double rest = 0;
    for (size_t i = skip; i < y.size(); ++i)
        rest += std::norm(ToC(y[i]) - a * std::polar(1.0, 2 * M_PI * f * static_cast<double>(i)));
    return {a, 10 * std::log10(rest / static_cast<double>(n) / std::norm(a))};
}

/// Mean frequency of a tone in cycles per sample from its phase steps.
inline double MeasuredFrequency(const std::vector<sigmd_cf32>& y, size_t skip)
{
    cd acc = 0;
    for (size_t i = skip; i + 1 < y.size(); ++i)
        acc += ToC(y[i + 1]) * std::conj(ToC(y[i]));
    return std::arg(acc) / (2 * M_PI);
}

}  // namespace ofdm_test
