/*
 * Computes how strongly fresh pilot estimates should move their running averages, and what turn or
 * window shift all carriers share. Difference powers go through pilot_avg_stats_add and
 * pilot_avg_step to the gain; the state stays with the caller.
 */
#include "dsp/pilot_avg.h"

#include <algorithm>
#include <cmath>

#include "dsp/chan_est.h"

namespace {

constexpr double kMinGain = 1.0 / 16;
constexpr double kStatsGain = 1.0 / 256;
constexpr int kStatsReady = 8;

}  // namespace

void pilot_avg_stats_add(pilot_avg_stats* st, double d1, double d2, int n)
{
    if (n <= 0)
        return;
    // A plain mean over the first 256 symbols, then an exponential one with weight 1/256.
    const double w = std::max(kStatsGain, 1.0 / (st->count + 1));
    st->d1 += w * (d1 / n - st->d1);
    st->d2 += w * (d2 / n - st->d2);
    st->count = std::min(st->count + 1, 1 << 20);
}

double pilot_avg_step(const pilot_avg_stats* st)
{
    if (st->count < kStatsReady)
        return PILOT_AVG_STEP_UNKNOWN;
    // Solves d1 = 2 r + q and d2 = 2 r + 2 q: 2.5 and 3 give q = 0.5, r = 1. An r near zero or
    // negative would make the ratio meaningless, hence the limit.
    const double q = std::max(0.0, st->d2 - st->d1);
    const double r = (2 * st->d1 - st->d2) / 2;
    return r > 0.05 * st->d1 ? q / r : PILOT_AVG_STEP_UNKNOWN;
}

float pilot_avg_gain(float* var, double step)
{
    const double pred = static_cast<double>(*var) + step;
    // The update of *var holds for any gain, including one raised to the floor. From *var = 1 with
    // step 0 the gains run 1/2, 1/3 and on down to 1/16.
    const double a = std::max(kMinGain, pred / (pred + 1));
    *var = static_cast<float>((1 - a) * (1 - a) * pred + a * a);
    return static_cast<float>(a);
}

sigmd_cf32 pilot_avg_common_turn(const sigmd_cf32* avg, int spacing, const int32_t* carriers, const sigmd_cf32* v,
                                 int n)
{
    double re = 0, im = 0;
    for (int i = 0; i < n; ++i) {
        const sigmd_cf32 a = avg[carriers[i] / spacing], x = v[i];
        re += static_cast<double>(x.re) * a.re + static_cast<double>(x.im) * a.im;
        im += static_cast<double>(x.im) * a.re - static_cast<double>(x.re) * a.im;
    }
    const double m = std::hypot(re, im);
    if (!(m > 0))
        return {1.0f, 0.0f};
    return {static_cast<float>(re / m), static_cast<float>(im / m)};
}

int pilot_avg_common_shift(const sigmd_cf32* avg, int spacing, const int32_t* carriers, const sigmd_cf32* v, int n,
                           int fft_n, int max)
{
    if (n < 2 || fft_n <= 0)
        return 0;
    // Candidates fft_n / period apart score alike: with 2048 and 16, c and c + 128 cannot be told
    // apart.
    const double period = carriers[1] - carriers[0];
    int best = 0;
    double best_m = -1;
    for (int c = -max; c <= max; ++c) {
        // carrier k turned back by exp(-j 2 pi c k / fft_n), stepped from carrier to carrier
        const double w = -2.0 * M_PI * c / fft_n;
        const double sr = std::cos(w * period), si = std::sin(w * period);
        double zr = std::cos(w * carriers[0]), zi = std::sin(w * carriers[0]);
        double re = 0, im = 0;
        for (int i = 0; i < n; ++i) {
            const sigmd_cf32 a = avg[carriers[i] / spacing], x = v[i];
            const double cr = static_cast<double>(x.re) * a.re + static_cast<double>(x.im) * a.im;
            const double ci = static_cast<double>(x.im) * a.re - static_cast<double>(x.re) * a.im;
            re += cr * zr - ci * zi;
            im += cr * zi + ci * zr;
            const double t = zr * sr - zi * si;
            zi = zr * si + zi * sr;
            zr = t;
        }
        const double m = re * re + im * im;
        // Ties go to the smaller move, so all-zero input ends at 0.
        if (m > best_m || (m == best_m && std::abs(c) < std::abs(best))) {
            best_m = m;
            best = c;
        }
    }
    return best;
}

void pilot_avg_turn(sigmd_cf32* x, int n, sigmd_cf32 z)
{
    phasor_rotate(x, x, n, z.re, z.im, sigmd_cf32{1.0f, 0.0f});
}
