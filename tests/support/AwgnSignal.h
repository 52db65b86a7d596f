// A signal's mean power and complex Gaussian noise added to it in place, reproducibly
// from a seed (each sample draws its real part, then its imaginary part).
#pragma once

#include <random>
#include <vector>

#include "dsp/fft.h"

namespace kvtest {

inline double MeanPower(const std::vector<sigmd_cf32>& x)
{
    double power = 0;
    for (const sigmd_cf32& v : x)
        power += double(v.re) * v.re + double(v.im) * v.im;
    return x.empty() ? 0.0 : power / static_cast<double>(x.size());
}

inline void AddGaussianNoise(std::vector<sigmd_cf32>& x, double sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(sigma));
    for (sigmd_cf32& v : x) {
        const float nr = noise(rng);
        const float ni = noise(rng);
        v.re += nr;
        v.im += ni;
    }
}

}  // namespace kvtest
