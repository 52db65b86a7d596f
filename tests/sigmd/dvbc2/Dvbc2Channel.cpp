// The demodulator tests' channel, built optimised (see CMakeLists.txt).
#include "Dvbc2Channel.h"

#include <cmath>
#include <cstddef>

#include "support/FastRandom.h"

namespace dvbc2_test {

// Flattened: the noise generator inlines here rather than link to an unoptimised copy from
// a test source.
[[gnu::flatten]] std::vector<sigmd_cf32> Channel(const std::vector<sigmd_cf32>& in, float snr_db, double carriers,
                                                 float echo_db, int echo_delay)
{
    std::vector<sigmd_cf32> x = in;
    if (echo_db != 0) {
        const float g = std::pow(10.0f, echo_db / 20.0f);
        for (size_t i = static_cast<size_t>(echo_delay); i < x.size(); ++i)
            x[i] = {x[i].re + g * in[i - static_cast<size_t>(echo_delay)].re,
                    x[i].im + g * in[i - static_cast<size_t>(echo_delay)].im};
    }
    double power = 0;
    for (const sigmd_cf32& v : x)
        power += double(v.re) * v.re + double(v.im) * v.im;
    power /= static_cast<double>(x.size());
    const double sigma = snr_db > 0 ? std::sqrt(power * std::pow(10.0, -snr_db / 10.0) * 3409.0 / 4096.0 / 2.0) : 0.0;
    kvtest::SplitMix64 noise{98};
    std::vector<sigmd_cf32> y(x.size());
    sigmd_cf32* out = y.data();
    const sigmd_cf32* s = x.data();
    for (size_t i = 0; i < x.size(); ++i) {
        double c = 1, sn = 0;
        if (carriers != 0) {
            const double ph = 2.0 * M_PI * carriers / 4096.0 * static_cast<double>(i % (4096 * 1000));
            c = std::cos(ph), sn = std::sin(ph);
        }
        double nr = 0, ni = 0;
        if (sigma > 0)
            noise.Gaussians(nr, ni);
        out[i] = {static_cast<float>(s[i].re * c - s[i].im * sn + sigma * nr),
                  static_cast<float>(s[i].re * sn + s[i].im * c + sigma * ni)};
    }
    return y;
}

}  // namespace dvbc2_test
