// The demodulator tests' channel, built optimised (see CMakeLists.txt).
#include "Dvbc2Channel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "support/FastRandom.h"

namespace dvbc2_test {

// Flattened: the noise generator inlines here rather than link to an unoptimised copy from
// a test source.
[[gnu::flatten]] std::vector<sigmd_cf32> Channel(std::span<const sigmd_cf32> in, float snr_db, double carriers,
                                                 float echo_db, int echo_delay)
{
    // The input itself unless an echo is added: the signals are whole frames.
    std::vector<sigmd_cf32> echoed;
    std::span<const sigmd_cf32> x = in;
    // Zero stands for no echo, so one as strong as the signal cannot be requested; -20 dB gives g
    // = 0.1. The sum reads in, not echoed, which keeps it a single echo instead of a feedback
    // chain. echo_delay must not be negative.
    if (echo_db != 0) {
        echoed.assign(in.begin(), in.end());
        const float g = std::pow(10.0f, echo_db / 20.0f);
        for (size_t i = static_cast<size_t>(echo_delay); i < echoed.size(); ++i)
            echoed[i] = {echoed[i].re + g * in[i - static_cast<size_t>(echo_delay)].re,
                         echoed[i].im + g * in[i - static_cast<size_t>(echo_delay)].im};
        x = echoed;
    }
    double power = 0;
    for (const sigmd_cf32& v : x)
        power += double(v.re) * v.re + double(v.im) * v.im;
    power /= static_cast<double>(x.size());
    // Sigma belongs to one component: the final halving splits the noise power between re and im.
    // An SNR of 0 or below turns the noise off.
    const double sigma = snr_db > 0 ? std::sqrt(power * std::pow(10.0, -snr_db / 10.0) * 3409.0 / 4096.0 / 2.0) : 0.0;
    // The seed is fixed, so equal calls get equal noise.
    kvtest::SplitMix64 noise{98};
    std::vector<sigmd_cf32> y(x.size());
    sigmd_cf32* out = y.data();
    const sigmd_cf32* s = x.data();
    for (size_t i = 0; i < x.size(); ++i) {
        double c = 1, sn = 0;
        if (carriers != 0) {
            // Wrapping the index keeps the angle small enough for precision. It is seamless only
            // if carriers * 1000 is whole: 0.25 carriers make exactly 250 turns in 4096000
            // samples.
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

// Half-band filter, Kaiser window (beta 7, about 70 dB): passes 0.21 and stops 0.29 of
// the input rate, so neither neighbour band folds onto the kept half.
[[gnu::flatten]] std::vector<sigmd_cf32> MixAndHalve(const std::vector<sigmd_cf32>& in, int carriers, int fft_size)
{
    constexpr int kHalf = 31;  // odd taps each side
    // Power series of the modified Bessel function I0: each term is the previous one times (x /
    // 2k) squared.
    const auto bessel0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 30; ++k) {
            term *= (x / (2 * k)) * (x / (2 * k));
            sum += term;
        }
        return sum;
    };
    const double beta = 7.0;
    float taps[kHalf / 2 + 1];  // tap 2i + 1
    // Only offsets 1, 3 ... 31 are stored, 16 in all: the other taps are zero except the centre,
    // 0.5. Before windowing, offset 1 gives 1/pi and offset 3 gives -1/(3 pi).
    for (int i = 0; i <= kHalf / 2; ++i) {
        const int n = 2 * i + 1;
        const double r = static_cast<double>(n) / (kHalf + 1);
        const double w = bessel0(beta * std::sqrt(1 - r * r)) / bessel0(beta);
        taps[i] = static_cast<float>(std::sin(M_PI * n / 2) / (M_PI * n) * w);
    }
    std::vector<sigmd_cf32> turn(static_cast<size_t>(fft_size));
    for (int k = 0; k < fft_size; ++k) {
        // A whole number of carriers repeats every fft_size samples, so one table serves the
        // entire signal. The product is 64-bit against overflow, and a negative shift leaves a
        // negative remainder with the right angle.
        const double ph = 2.0 * M_PI * static_cast<double>((int64_t(carriers) * k) % fft_size) / fft_size;
        turn[static_cast<size_t>(k)] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
    }
    std::vector<sigmd_cf32> x(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const sigmd_cf32 t = turn[i % static_cast<size_t>(fft_size)];
        x[i] = {in[i].re * t.re - in[i].im * t.im, in[i].re * t.im + in[i].im * t.re};
    }
    std::vector<sigmd_cf32> y(x.size() / 2);
    const size_t n = x.size();
    for (size_t m = 0; m < y.size(); ++m) {
        const size_t c = 2 * m;
        float re = 0.5f * x[c].re, im = 0.5f * x[c].im;
        for (int i = 0; i <= kHalf / 2; ++i) {
            const size_t d = static_cast<size_t>(2 * i + 1);
            // Samples beyond either end count as zero. The comparison must guard the subtraction,
            // which is unsigned and would wrap.
            const sigmd_cf32 a = c >= d ? x[c - d] : sigmd_cf32{0, 0};
            const sigmd_cf32 b = c + d < n ? x[c + d] : sigmd_cf32{0, 0};
            re += taps[i] * (a.re + b.re);
            im += taps[i] * (a.im + b.im);
        }
        y[m] = {re, im};
    }
    return y;
}

}  // namespace dvbc2_test
