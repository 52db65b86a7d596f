// The receiver tests' channel, built optimised: they pass whole frames of samples through it
// (see CMakeLists.txt).
#include "Atsc3Signal.h"

namespace atsc3_test {

// Flattened: the distribution and the engine inline here rather than link to an unoptimised
// copy from a test source.
[[gnu::flatten]] void Channel(std::vector<sigmd_cf32>& x, double f, double snr_db, unsigned seed)
{
    double p = 0;
    for (const sigmd_cf32& v : x)
        p += static_cast<double>(v.re) * v.re + static_cast<double>(v.im) * v.im;
    p /= static_cast<double>(x.size() ? x.size() : 1);
    const double sigma = snr_db > 200 ? 0.0 : std::sqrt(p / std::pow(10.0, snr_db / 10.0) / 2.0);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    for (size_t n = 0; n < x.size(); ++n) {
        const std::complex<double> rot = std::polar(1.0, 2.0 * M_PI * f * static_cast<double>(n));
        const std::complex<double> v = std::complex<double>(x[n].re, x[n].im) * rot;
        const double nr = g(rng);
        const double ni = g(rng);
        x[n].re = static_cast<float>(v.real() + sigma * nr);
        x[n].im = static_cast<float>(v.imag() + sigma * ni);
    }
}

}  // namespace atsc3_test
