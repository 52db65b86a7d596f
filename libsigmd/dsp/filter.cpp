/*
 * Computes window functions and designs low-pass FIR taps. fir_design is the entry that allocates:
 * it takes either the windowed sinc, or the root-raised-cosine path, where a sampled magnitude
 * goes through an inverse FFT, is cut to length under a Kaiser window and is then normalized. Both
 * paths end with taps that sum to 1, which the final scaling in fir_design relies on.
 */
#include "dsp/filter.h"

#include <cmath>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "dsp/fft.h"

namespace {


// Modified Bessel function I0 by its power series, summed in single precision.
float bessel_i0(float z)
{
    // Each term follows from the one before by the factor (z / 2k)^2. For z = 2 the sum runs 1 + 1
    // + 0.25 + 0.0278 and so on, towards 2.2796; for z = 0 it stops after one pass and returns 1.
    float term = 1.0f, sum = 1.0f;
    const float half = z / 2;
    int k = 1;
    do {
        float t = half / static_cast<float>(k);
        term *= t * t;
        sum += term;
        ++k;
    } while (static_cast<double>(term) >= 1e-21 * static_cast<double>(sum));
    return sum;
}

}  // namespace

void hamming_window(float* w, int n)
{
    const float step = static_cast<float>(2 * kSigmdPi / (n - 1));
    for (int i = 0; i < n; ++i)
        w[i] = static_cast<float>(0.54 - 0.46 * std::cos(static_cast<double>(static_cast<float>(i) * step)));
}

void kaiser_window(float* w, int n, float beta)
{
    if (n < 1)
        return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const float inv_i0 = 1.0f / bessel_i0(beta);
    if (n & 1)
        w[(n - 1) / 2] = 1.0f;
    // e is twice the distance from the centre, which keeps the indices whole for even n too: n = 4
    // gives e = 1 for taps 1 and 2, then e = 3 for taps 0 and 3.
    for (int e = (n & 1) ? 2 : 1; e <= n - 1; e += 2) {
        float r = static_cast<float>(e) / static_cast<float>(n - 1);
        float z = static_cast<float>(std::sqrt(1.0 - static_cast<double>(r) * r) * beta);
        float v = bessel_i0(z) * inv_i0;
        // taps at distance e / 2 from the centre (n - 1) / 2
        int left = (n - 1 - e) / 2, right = (n - 1 + e) / 2;
        w[left] = v;
        w[right] = v;
    }
}

float kaiser_beta(float a)
{
    if (a < 21.0f)
        return 0.0f;
    // Between 21 and 50 dB the fitted curve applies, above it the straight line: 60 dB gives 0.112
    // * 51.3, about 5.75.
    if (a < 50.0f)
        return static_cast<float>(0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0));
    return static_cast<float>(0.112 * (a - 8.7));
}

float kaiser_order(float a)
{
    // At 60 dB this is about 3.63, so a transition width of 0.05 needs an order of about 73.
    return static_cast<float>((a - 7.95) / 14.357078426905355);
}

void fir_design_sinc(float* taps, int n, float fc, float beta)
{
    if (n < 1)
        return;
    kaiser_window(taps, n, beta);
    double sum = 0;
    const bool odd = n & 1;
    // At distance 0 the sinc is 0 / 0, so the centre tap takes its limit 2 fc here and the loop
    // starts at k = 1.
    if (odd) {
        taps[(n - 1) / 2] *= 2 * fc;
        sum += taps[(n - 1) / 2];
    }
    for (int k = odd ? 1 : 0; 2 * k < n; ++k) {
        double d = odd ? k : k + 0.5;
        double mul = std::sin(2 * kSigmdPi * fc * d) / (kSigmdPi * d);
        int left = odd ? (n - 1) / 2 - k : n / 2 - 1 - k;
        int right = n - 1 - left;
        taps[left] = static_cast<float>(taps[left] * mul);
        taps[right] = static_cast<float>(taps[right] * mul);
        // The pair is symmetric, so the left tap counts twice.
        sum += 2.0 * taps[left];
    }
    const float inv = static_cast<float>(1.0 / sum);
    for (int i = 0; i < n; ++i)
        taps[i] *= inv;
}

int fir_design_freq(float* taps, int n, float beta, const float* magnitude, int x)
{
    // x must be even because the mirrored spectrum needs a bin at exactly x / 2.
    if (n < 1 || x < 2 || (x & 1))
        return -1;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> s{static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * x))};
    sigmd::COwned<sigmd_cf32[], &sigmd_free> t{static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * x))};
    sigmd::COwned<float[], &sigmd_free> win{static_cast<float*>(sigmd_malloc(sizeof(float) * n))};
    sigmd::COwned<fft_context, &fft_end> fft{fft_init(x, FFT_FLAG_INVERSE)};
    if (!s || !t || !win || !fft)
        return -1;
    for (int k = 0; k <= x / 2; ++k)
        s[k] = {magnitude[k], 0.0f};
    // A real, even spectrum makes the response real and symmetric, which is why only re is read
    // below. Bins 0 and x / 2 have no mirror image.
    for (int k = 1; k < x / 2; ++k)
        s[x - k] = s[k];
    fft_permute_in(fft.get(), t.get(), s.get());
    fft_calc_inplace(fft.get(), t.get());
    int c, len;
    if (n & 1) {
        len = n;
        c = (n - 1) / 2;
    } else {
        // An even length gets a symmetric design of n - 1 taps followed by a zero tap.
        len = n - 1;
        c = (n - 2) / 2;
        taps[n - 1] = 0.0f;
    }
    kaiser_window(win.get(), len, beta);
    const float scale = static_cast<float>(0.5 / std::sqrt(static_cast<double>(x)));
    for (int i = 0; i < len; ++i) {
        // The response peaks at index 0 and its left half wraps to the end of t. With n = 5 and x
        // = 2048, taps 0 to 4 read 2046, 2047, 0, 1, 2.
        int k = ((x - c + i) % x + x) % x;
        taps[i] = t[k].re * scale * win[i];
    }
    return 0;
}

int fir_design_rrc(float* taps, int n, float fc, float alpha, float beta)
{
    constexpr int kGrid = 2048;
    float mag[kGrid / 2 + 1];
    const double lo = (1.0 - alpha) * fc, hi = (1.0 + alpha) * fc;
    for (int i = 0; i <= kGrid / 2; ++i) {
        double f = static_cast<double>(i) / kGrid;
        double v;
        // With alpha = 0, lo equals hi and the middle branch, which divides by alpha, is not
        // reached. At f = fc that branch gives sqrt(0.5).
        if (f <= lo)
            v = 1.0;
        else if (f < hi)
            v = std::sqrt((1.0 + std::cos(kSigmdPi * (f - lo) / (2.0 * alpha * fc))) / 2.0);
        else
            v = 0.0;
        mag[i] = static_cast<float>(v);
    }
    if (fir_design_freq(taps, n, beta, mag, kGrid) != 0)
        return -1;
    fir_normalize(taps, n);
    return 0;
}

void fir_normalize(float* taps, int n)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += taps[i];
    for (int i = 0; i < n; ++i)
        taps[i] = static_cast<float>(taps[i] / sum);
}

float* fir_design(int type, int m, int l, float cutoff, float rolloff, float beta, float gain)
{
    if ((type != FIR_TYPE_RRC && type != FIR_TYPE_SINC) || m <= 0 || l <= 0)
        return nullptr;
    const int n = m * l;
    auto* taps = static_cast<float*>(sigmd_malloc(sizeof(float) * static_cast<size_t>(n)));
    if (!taps)
        return nullptr;
    // The prototype runs at l times the input rate, so the cutoff shrinks by l.
    const float fc = cutoff / static_cast<float>(l);
    if (type == FIR_TYPE_RRC) {
        if (fir_design_rrc(taps, n, fc, rolloff, beta) != 0) {
            sigmd_free(taps);
            return nullptr;
        }
    } else {
        fir_design_sinc(taps, n, fc, beta);
    }
    // The taps sum to 1 over all l phases, leaving each phase about 1 / l; multiplying by l
    // restores the gain per phase.
    const float scale = static_cast<float>(l) * gain;
    for (int i = 0; i < n; ++i)
        taps[i] *= scale;
    return taps;
}
