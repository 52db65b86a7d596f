// Time averaging of OFDM pilot estimates that return every few symbols at the same
// carriers. Each carrier's average follows the channel as a random walk, with a Kalman
// gain from the average's error power and the walk's step per repeat, both in units of
// one raw estimate's noise r. The step q and r come from the raw estimates alone: a
// carrier's difference to its raw estimate one repeat before has the power 2 r + q, to
// the one two repeats before 2 r + 2 q. A channel that moves fast beside the noise keeps
// the gain near 1, each symbol on its own pilots.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

/// Running means of those two difference powers over the symbols.
struct pilot_avg_stats {
    double d1, d2;
    int32_t count;  ///< symbols in the means (saturating)
};

/// One symbol's sums of n carriers' difference powers enter the means.
void pilot_avg_stats_add(pilot_avg_stats* st, double d1, double d2, int n);
/// The walk's step per repeat in units of r; PILOT_AVG_STEP_UNKNOWN until measured.
double pilot_avg_step(const pilot_avg_stats* st);
/// A step not measured yet: each estimate is taken as it comes.
inline constexpr double PILOT_AVG_STEP_UNKNOWN = 1e3;
/// One repeat of an average with error power *var (units of r, updated): its gain.
float pilot_avg_gain(float* var, double step);
/// A mode without averaging may take averages of pilots this many repeats old while the
/// step stays below this.
inline constexpr double PILOT_AVG_HELD_STEP = 0.25;
/// The error power of an average not started yet.
inline constexpr float PILOT_AVG_UNSET = 1e6f;

/// The common phase turn of n raw estimates v at the given carriers against their
/// averages (the average of carrier k at avg[k / spacing]), as a unit phasor ((1, 0) when
/// there is nothing to measure): what the channel turned as a whole since, which the
/// caller takes into every average and raw history (pilot_avg_turn) so that they walk
/// without it.
sigmd_cf32 pilot_avg_common_turn(const sigmd_cf32* avg, int spacing, const int32_t* carriers, const sigmd_cf32* v,
                                 int n);
/// The whole-sample move of an FFT window of size fft_n, within -max .. max, that best
/// explains the same estimates against their averages (the carriers spaced evenly): the
/// one whose phase slope brings them together most coherently. 0 when nothing fits
/// better.
int pilot_avg_common_shift(const sigmd_cf32* avg, int spacing, const int32_t* carriers, const sigmd_cf32* v, int n,
                           int fft_n, int max);
/// x[0 .. n) turned by the unit phasor z.
void pilot_avg_turn(sigmd_cf32* x, int n, sigmd_cf32 z);

/// The raw estimate *v at one carrier enters its average avg with gain a and becomes it;
/// h1, h2 hold the carrier's last two raw estimates. With stats set, its difference
/// powers to them are added to *d1, *d2.
inline void pilot_avg_carrier(sigmd_cf32* avg, sigmd_cf32* h1, sigmd_cf32* h2, sigmd_cf32* v, float a, bool stats,
                              double* d1, double* d2)
{
    const sigmd_cf32 raw = *v;
    if (stats) {
        const float r1 = raw.re - h1->re, i1 = raw.im - h1->im;
        const float r2 = raw.re - h2->re, i2 = raw.im - h2->im;
        *d1 += r1 * r1 + i1 * i1;
        *d2 += r2 * r2 + i2 * i2;
    }
    *h2 = *h1;
    *h1 = raw;
    *avg = {avg->re + a * (raw.re - avg->re), avg->im + a * (raw.im - avg->im)};
    *v = *avg;
}
