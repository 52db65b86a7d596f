/*
 * Turns raw complex samples into equalised, carrier-corrected symbols. qam_rx_write converts a
 * chunk, resamples it with a step trimmed by the timing loop, then runs timing and acquire over
 * the result in short alternating steps. The state counts up from 0 to 4: skip samples, measure
 * the gain, adapt the equaliser blindly, pull in the carrier, then track with decisions; symbols
 * reach the sink from state 4. All loops share the qam_rx object, and restart sends it back to
 * state 0 while the settings, filter and plots stay. The qam_demod_ functions at the end forward a
 * demodulator's generic calls to its core.
 */
#include "qam/qam_rx.h"

#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dsp/cf32_math.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "qam/qam_eq.h"
#include "qam/qam_round.h"

namespace {

constexpr int kQamRxChunk = 1024;
// The lowest accepted sample rate equals the symbol rate, so 1024 inputs give about 2048 outputs;
// the rest is headroom for the rate trim and the resampler's phase.
constexpr int kResampled = 2560;
constexpr int kQamRxTaps = 24;
constexpr int kFfeRing = kQamRxTaps + 2;  // the previous symbol's window survives two new samples
constexpr int kDfeRing = kQamRxTaps + 1;
constexpr int kQamRxBlock = 256;
// 2^11 entries for one turn, matching the 11 index bits that nco_at leaves after its shift by 21.
constexpr int kNco = 2048;
constexpr double kQamRxRadToNco = 683565275.5764316;  // 2^32 / 2 pi
constexpr double kQamRxMaxRateOffset = 2e-4;

// Counted at two samples per symbol, so this is 25000 symbols; the gain measurement below also
// counts samples, the later limits count symbols.
constexpr int kDiscardSamples = 50000;
constexpr int kPowerSamples = 128;
constexpr int kBlindSymbols = 100000;
constexpr int kAcquireSymbols = 500000;
constexpr int kSettleSymbols = 10000;
constexpr int kMerSymbols = 100000;

// The grid is the odd integers divided by sqrt(energy), with slicer indices -m .. m - 1 per axis:
// m = 4 and energy 42 give the levels -7 .. 7 over sqrt(42). Loop gains are in radians here and
// are scaled to NCO units at init. A row with zero acquisition gains leaves phase and frequency
// untouched in state 3.
struct Constellation {
    int m;
    float energy, radius, threshold;
    double kp_acq, ki_acq, kp_trk, ki_trk;
    float mu;
};

constexpr Constellation kConstellations[6] = {
    {1, 2, 1.0f, 1.0f, 0.3, 3e-4, 0.01, 1e-6, 1e-4},
    {2, 10, 1.32f, 1.3f, 0.3, 3e-4, 0.1, 1e-4, 1e-3},
    {3, 20, 1.31f, 0, 0, 0, 0.1, 1e-4, 1e-3},
    {4, 42, 1.3809524f, 1.3f, 0.3, 3e-4, 0.1, 1e-4, 1e-3},
    {6, 82, 1.3426531f, 1.9f, 0.3, 1e-3, 0.1, 1e-4, 1e-3},
    {8, 170, 1.3952941f, 1.7f, 0.3, 3e-4, 0.1, 1e-4, 1e-3},
};

// An equaliser over a ring whose values are stored twice, so that every window of
// kQamRxTaps values is contiguous.
struct Eq {
    float re[2 * kFfeRing];
    float im[2 * kFfeRing];
    float tap_re[kQamRxTaps];
    float tap_im[kQamRxTaps];
    // Ring size, set once at init; eq_clear must leave it alone because eq_push wraps by it.
    int32_t length;
    // Next slot to fill, 0 .. length - 1.
    int32_t write;
};

// With all taps zero the output is zero, and so is the blind update made from it; the caller must
// set a tap of the forward equaliser before the first step.
void eq_clear(Eq* e)
{
    std::memset(e->re, 0, sizeof e->re);
    std::memset(e->im, 0, sizeof e->im);
    std::memset(e->tap_re, 0, sizeof e->tap_re);
    std::memset(e->tap_im, 0, sizeof e->tap_im);
    e->write = 0;
}

void eq_push(Eq* e, float re, float im)
{
    // With length 26 and write 25 the value lands in slots 25 and 51, and write returns to 0.
    // Leaving out the second copy would break windows that run past the end of the ring.
    const int w = e->write;
    e->re[w] = e->re[w + e->length] = re;
    e->im[w] = e->im[w + e->length] = im;
    e->write = w + 1 == e->length ? 0 : w + 1;
}

// Start of the window of the newest kQamRxTaps values, `back` pushes ago.
int eq_window(const Eq* e, int back)
{
    // With length 26, write 3 and back 0 this is -21, so the window starts at 5 and ends at slot
    // 28, the copy of slot 2, where the newest value went.
    const int s = e->write - back - kQamRxTaps;  // back + kQamRxTaps never exceeds the ring: one turn at most
    return s < 0 ? s + e->length : s;
}

// Adapts the taps with u over the window `back` pushes ago (w += u conj(x)), then
// gives the output over the newest window.
sigmd_cf32 eq_step(Eq* e, sigmd_detail::qam_eq_fn kernel, sigmd_cf32 u, int back)
{
    // The update u was computed from the previous output, so it must be correlated with the window
    // that produced that output, not with the current one.
    const int p = eq_window(e, back), x = eq_window(e, 0);
    const sigmd_detail::qam_eq_view view{e->tap_re, e->tap_im, e->re + p, e->im + p, e->re + x, e->im + x, kQamRxTaps};
    float y[2];
    kernel(&view, u.re, u.im, y);
    return {y[0], y[1]};
}

// A tracking step: both equalisers adapt with u, and the output is their sum.
sigmd_cf32 eq_pair_step(Eq* ffe, Eq* dfe, sigmd_detail::qam_eq_pair_fn kernel, sigmd_cf32 u)
{
    // Since the last output the forward ring took two samples but the feedback ring one decision,
    // hence the different distances back to the previous windows.
    const int fp = eq_window(ffe, 2), fx = eq_window(ffe, 0);
    const int dp = eq_window(dfe, 1), dx = eq_window(dfe, 0);
    const sigmd_detail::qam_eq_view f{ffe->tap_re, ffe->tap_im, ffe->re + fp, ffe->im + fp,
                                      ffe->re + fx, ffe->im + fx, kQamRxTaps};
    const sigmd_detail::qam_eq_view d{dfe->tap_re, dfe->tap_im, dfe->re + dp, dfe->im + dp,
                                      dfe->re + dx, dfe->im + dx, kQamRxTaps};
    float y[2];
    kernel(&f, &d, u.re, u.im, y);
    return {y[0], y[1]};
}

// Nearest integer of a loop correction in NCO units; out-of-range or NaN values
// (from a corrupted input) saturate instead of overflowing the conversion.
int32_t nco_units(double v)
{
    // NaN fails this comparison with itself. It must be caught here, since it would pass both
    // range tests below and reach the conversion.
    if (!(v == v))
        return 0;
    if (v > 2147483647.0)
        return INT32_MAX;
    if (v < -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(qam_rint(v));
}

// qam_rx_loop_frequency, inline for the per-symbol loops.
inline int32_t loop_frequency(int32_t freq, int64_t step)
{
    constexpr int64_t kQamRxPullIn = int64_t(1) << 29, kQamRxTurn = int64_t(1) << 32;
    // Limiting the step first keeps the 64-bit sum from overflowing. The result is still right:
    // 2^32 added to any 32-bit frequency lies beyond the pull-in limit, so it saturates below.
    const int64_t f = freq + (step > kQamRxTurn ? kQamRxTurn : step < -kQamRxTurn ? -kQamRxTurn : step);
    return static_cast<int32_t>(f > kQamRxPullIn ? kQamRxPullIn : f < -kQamRxPullIn ? -kQamRxPullIn : f);
}

// Brings an angle into -pi .. pi; infinity and NaN give 0 so that they cannot stick in the loop
// state. For x = 4, t is 7.14, turns 1.137, and the result 4 - 6.283 = -2.283.
double wrap_pi(double x)
{
    if (!std::isfinite(x))
        return 0;
    const double t = x + M_PI;
    if (t >= 0 && t < 6.2831853)
        return x;  // well inside one turn, without the division: floor would give 0, x - 0 is x
    const double turns = t / (2 * M_PI);
    if (turns >= 0 && turns < 1)
        return x;
    return x - 2 * M_PI * std::floor(turns);
}

} // namespace

struct qam_rx {
    int32_t kind;
    qam_rx_sink sink;
    void* sink_opaque;
    plot_context* plot;
    interp_filter* interp;
    int32_t input_s16;
    int32_t symbol_rate;
    // Input samples per resampled sample: sample rate over twice the symbol rate, before the
    // timing trim.
    double ratio;
    double rate_offset;
    // Input samples taken before the current chunk; the plots use it, and a restart does not reset
    // it.
    int64_t position;
    sigmd_cf32 converted[kQamRxChunk];
    sigmd_cf32 resampled[kResampled];
    int32_t state;
    // Progress within the current state: samples in states 0 and 1, symbols in 2 to 4, where it
    // stops at kSettleSymbols.
    int32_t counter;
    float power;
    float gain;
    // grid
    float clamp_lo, clamp_hi, sqrt_e, slicer_scale, level_step, radius, threshold;
    double kp_acq, ki_acq, kp_trk, ki_trk;
    float mu;
    // timing
    sigmd_cf32 window[4];
    // Samples waiting in window, 0 .. 3 between calls of timing.
    int32_t window_fill;
    sigmd_cf32 avg_a, avg_b;
    // The loop's smoothed copy of the measured timing angle, in radians.
    float psi;
    double integrator;
    // equalisers
    Eq ffe, dfe;
    sigmd_detail::qam_eq_fn eq_kernel;
    sigmd_detail::qam_eq_pair_fn eq_pair_kernel;
    // Step size times error of the last symbol, applied by the next equaliser call; it is also
    // where an overflow of the equaliser is detected.
    sigmd_cf32 update;
    int32_t half;  // samples of the current symbol already in the FFE ring
    // Carrier phase with 2^32 as one turn, so unsigned wrap-around is the wrap of the angle.
    uint32_t phase;
    // Phase advance per symbol in the same units, held within 2^29 either way.
    int32_t freq;
    float mer_sum;
    int32_t mer_count;
    float mer_db;
    int32_t mer_valid;
    sigmd_cf32 block[kQamRxBlock];
    int32_t block_fill;
    sigmd_cf32 nco[kNco];
};

namespace {

// Adding 2^20, half a table step, rounds to the nearest entry; near a full turn the sum wraps, so
// the last half step maps to entry 0.
sigmd_cf32 nco_at(const qam_rx* rx, uint32_t theta)
{
    return rx->nco[((theta + (1u << 20)) >> 21) & (kNco - 1)];
}

// Equaliser rings and taps are not cleared here but when state 1 ends, and gain is overwritten
// there too. mer_db keeps its last value while mer_valid drops to 0.
void restart(qam_rx* rx)
{
    rx->state = 0;
    rx->counter = 0;
    rx->rate_offset = 0;
    rx->avg_a = rx->avg_b = {0, 0};
    rx->window_fill = 0;
    rx->psi = 0;
    rx->integrator = 0;
    rx->update = {0, 0};
    rx->half = 0;
    rx->phase = 0;
    rx->freq = 0;
    rx->mer_sum = 0;
    rx->mer_count = 0;
    rx->mer_valid = 0;
    rx->power = 0;
    rx->block_fill = 0;
}

// The band-edge averages of one window of four samples (two symbols); gives conj(A) B.
sigmd_cf32 timing_average(qam_rx* rx, const sigmd_cf32* w)
{
    const float dr = w[0].re - w[2].re, di = w[0].im - w[2].im;  // s0 - s2
    const float er = w[1].re - w[3].re, ei = w[1].im - w[3].im;  // s1 - s3
    constexpr float kOld = 0.98f, kNew = 0.01999998f;
    // With d = s0 - s2 and e = s1 - s3 these average A = d - je and B = d + je, the window's
    // spectrum at plus and minus a quarter of the sample rate. At two samples per symbol that is
    // half the symbol rate, the edges of the band.
    rx->avg_a = {kOld * rx->avg_a.re + kNew * (dr + ei), kOld * rx->avg_a.im + kNew * (di - er)};
    rx->avg_b = {kOld * rx->avg_b.re + kNew * (dr - ei), kOld * rx->avg_b.im + kNew * (di + er)};
    return cf32_mul_conj(rx->avg_b, rx->avg_a);
}

// The loop step of one window, from the angle of its conj(A) B.
void timing_loop(qam_rx* rx, float angle)
{
    // The difference is wrapped so that an angle passing pi counts as a small step, not as nearly
    // a full turn.
    const double d = wrap_pi(static_cast<double>(angle) - rx->psi);
    rx->psi = static_cast<float>(wrap_pi(rx->psi + rx->integrator + 0.0015934159 * d));
    rx->integrator += 6.347435e-07 * d;
    if (!std::isfinite(rx->integrator))
        rx->integrator = 0;
    // The integrator is itself added up here, so a lasting angle drift keeps moving the resampling
    // rate until the drift stops; the limit is 200 parts per million.
    const double r = rx->rate_offset + 3.183099e-05 * rx->integrator;
    rx->rate_offset = r > kQamRxMaxRateOffset ? kQamRxMaxRateOffset : r < -kQamRxMaxRateOffset ? -kQamRxMaxRateOffset : r;
}

void timing_window(qam_rx* rx, const sigmd_cf32* w)
{
    const sigmd_cf32 c = timing_average(rx, w);
    timing_loop(rx, qam_fast_atan2(c.im, c.re));
}

// Four windows: their angles, which do not depend on the loop, in one vector.
void timing_windows4(qam_rx* rx, const sigmd_cf32* x)
{
#if defined(__SSE2__)
    // The averages are updated window by window, since each depends on the one before. They read
    // nothing that timing_loop writes, so taking all four first gives the same result as
    // alternating.
    alignas(16) float cr[4], ci[4], angle[4];
    for (int k = 0; k < 4; ++k) {
        const sigmd_cf32 c = timing_average(rx, x + 4 * k);
        cr[k] = c.re;
        ci[k] = c.im;
    }
    _mm_store_ps(angle, qam_fast_atan2_x4(_mm_load_ps(ci), _mm_load_ps(cr)));
    for (int k = 0; k < 4; ++k)
        timing_loop(rx, angle[k]);
#else
    for (int k = 0; k < 4; ++k)
        timing_window(rx, x + 4 * k);
#endif
}

// Feeds n samples to the timing loop, whole windows straight from the block.
void timing(qam_rx* rx, const sigmd_cf32* x, int n)
{
    int i = 0;
    // Completes a window left over from the last call. With 3 samples waiting and n = 13, one
    // sample finishes it and three whole windows follow, leaving nothing over.
    while (i < n && rx->window_fill > 0) {
        rx->window[rx->window_fill++] = x[i++];
        if (rx->window_fill == 4) {
            rx->window_fill = 0;
            timing_window(rx, rx->window);
        }
    }
    for (; i + 16 <= n; i += 16)
        timing_windows4(rx, x + i);
    for (; i + 4 <= n; i += 4)
        timing_window(rx, x + i);
    // At most three samples remain, and window_fill is 0 whenever this loop runs.
    for (; i < n; ++i)
        rx->window[rx->window_fill++] = x[i];
}

void blind_symbol(qam_rx* rx)
{
    const sigmd_cf32 y = eq_step(&rx->ffe, rx->eq_kernel, rx->update, 2);
    // Constant-modulus error: positive when the output power is below radius, so the taps grow,
    // and negative above it. With radius 1 and power 0.5, k is 2.5e-5. It ignores phase, which is
    // why it works before the carrier is known.
    const float k = 5e-5f * (rx->radius - (y.re * y.re + y.im * y.im));
    rx->update = {k * y.re, k * y.im};
    if (rx->state == 2) {
        if (++rx->counter >= kBlindSymbols) {
            rx->state = 3;
            rx->counter = 0;
        }
        return;
    }
    rx->phase += static_cast<uint32_t>(rx->freq);
    const sigmd_cf32 z = cf32_mul(y, nco_at(rx, rx->phase));
    // Weak symbols are skipped: the detector below assumes points near the diagonals, which the
    // strong corner points satisfy.
    if (z.re * z.re + z.im * z.im >= rx->threshold) {
        constexpr float kQuarter = static_cast<float>(M_PI / 2);
        const float a = qam_fast_atan2(z.im, z.re);
        // Folds the angle into one quadrant and measures it from the diagonal. For a = 2.5 the
        // floor is 1, leaving 0.929 - 0.785 = 0.144 rad ahead, so the phase is turned back. Which
        // quarter turn the loop settles on stays open.
        const double phi = a - std::floor(a / kQuarter) * kQuarter - M_PI / 4;
        rx->phase -= static_cast<uint32_t>(nco_units(rx->kp_acq * phi));
        // Widened before the negation because the saturated INT32_MIN has no positive 32-bit
        // counterpart.
        rx->freq = loop_frequency(rx->freq, -int64_t{nco_units(rx->ki_acq * phi)});
    }
    // The change to tracking depends on the symbol count alone, not on a lock test.
    if (++rx->counter >= kAcquireSymbols) {
        rx->state = 4;
        rx->counter = 0;
    }
}

// One tracking symbol; true when the sink asked for a restart.
bool track_symbol(qam_rx* rx)
{
    const sigmd_cf32 y = eq_pair_step(&rx->ffe, &rx->dfe, rx->eq_pair_kernel, rx->update);
    rx->phase += static_cast<uint32_t>(rx->freq);
    const sigmd_cf32 rot = nco_at(rx, rx->phase);
    const sigmd_cf32 v = cf32_mul(y, rot);
    const float s = rx->slicer_scale;
    // Maps level (2k + 1) / sqrt(energy) to k. For 16 points v = 0.9 gives 1.581 * 0.9 - 0.5 =
    // 0.923, so k = 1 and the decision is 1.5 * 0.632 = 0.949. Clamping before rounding keeps the
    // value in the rounding's valid range and gives NaN a defined level.
    const float kr = qam_rintf(qam_clampf(s * v.re - 0.5f, rx->clamp_lo, rx->clamp_hi));
    const float ki = qam_rintf(qam_clampf(s * v.im - 0.5f, rx->clamp_lo, rx->clamp_hi));
    const sigmd_cf32 d{(kr + 0.5f) * rx->level_step, (ki + 0.5f) * rx->level_step};
    // Positive when v lags the decision, so the phase is advanced; the sign is opposite to that of
    // phi in blind_symbol.
    const double h = d.im * v.re - d.re * v.im;  // Im(d conj(v))
    rx->phase += static_cast<uint32_t>(nco_units(rx->kp_trk * h));
    rx->freq = loop_frequency(rx->freq, nco_units(rx->ki_trk * h));
    // The equaliser works ahead of the carrier rotation, so the decision is turned back by the
    // same rot that made v; the phase already corrected above must not be used for it.
    const sigmd_cf32 back = cf32_mul_conj(d, rot);  // d e^{-j theta}
    const sigmd_cf32 e{back.re - y.re, back.im - y.im};
    rx->mer_sum += e.re * e.re + e.im * e.im;
    // Error power relative to unit symbol energy, averaged over 100000 symbols: a mean of 0.001
    // reads as 30 dB. The sum then starts afresh.
    if (++rx->mer_count == kMerSymbols) {
        const float mean = rx->mer_sum / kMerSymbols;
        rx->mer_db = mean > 0 ? -10.0f * std::log10(mean) : 200.0f;
        rx->mer_valid = 1;
        rx->mer_sum = 0;
        rx->mer_count = 0;
    }
    rx->update = {rx->mu * e.re, rx->mu * e.im};
    // Pushed after the output was taken, so the feedback part works on past decisions alone.
    eq_push(&rx->dfe, back.re, back.im);
    // The first 10000 tracking symbols train the loops but are not delivered.
    if (rx->counter < kSettleSymbols) {
        ++rx->counter;
        return false;
    }
    // The sink gets the received points v, not the sliced decisions.
    rx->block[rx->block_fill++] = v;
    if (rx->block_fill < kQamRxBlock)
        return false;
    rx->block_fill = 0;
    for (int list = 0; list < 2; ++list)
        for (plot_channel* c = rx->plot->constellations[list]; c; c = c->next)
            sigmd_plot_write_constellation(c, rx->block, kQamRxBlock);
    sigmd_plot_flush(rx->plot, rx->position);
    return rx->sink(rx->sink_opaque, rx->block, kQamRxBlock) != 0;
}

// Runs n resampled samples through the acquisition states; false when the sink
// restarted acquisition (the rest of the samples is dropped).
bool acquire(qam_rx* rx, const sigmd_cf32* x, int n)
{
    for (int i = 0; i < n; ++i) {
        switch (rx->state) {
        case 0:
            // These samples are not used here, but the timing loop already runs on them and can
            // settle.
            if (++rx->counter >= kDiscardSamples) {
                rx->state = 1;
                rx->counter = 0;
                rx->power = 0;
            }
            break;
        case 1:
            rx->power += x[i].re * x[i].re + x[i].im * x[i].im;
            if (++rx->counter < kPowerSamples)
                break;
            rx->counter = 0;
            // The negated test catches zero and NaN, the second one infinity; either would make
            // the gain unusable.
            if (!(rx->power > 0) || !std::isfinite(rx->power)) {
                rx->power = 0;  // silence or a corrupted block: measure again
                break;
            }
            // Reciprocal of the RMS value: a mean power of 0.25 gives a gain of 2. It stays fixed
            // until the next restart, the equaliser taking up later level changes.
            rx->gain = 1.0f / std::sqrt(rx->power / kPowerSamples);
            eq_clear(&rx->ffe);
            eq_clear(&rx->dfe);
            // A single unit tap in the middle makes the equaliser a plain delay at first, giving
            // the blind adaptation a nonzero output to start from.
            rx->ffe.tap_re[kQamRxTaps / 2] = 1.0f;
            rx->half = 0;
            rx->state = 2;
            break;
        default:  // 2, 3 and 4 take symbols
            eq_push(&rx->ffe, x[i].re * rx->gain, x[i].im * rx->gain);
            if (++rx->half < 2)
                break;
            rx->half = 0;
            if (rx->state < 4) {
                blind_symbol(rx);
            } else if (track_symbol(rx)) {
                restart(rx);
                return false;
            }
            // A non-finite tap or sample shows up in the update. Without this check it would
            // spread into the taps and stay there.
            if (!std::isfinite(rx->update.re) || !std::isfinite(rx->update.im)) {
                restart(rx);  // the equaliser overflowed: acquire again
                return false;
            }
            break;
        }
    }
    return true;
}

// Timing and acquisition over n resampled samples, 16 at a time so that the work of the
// two loops overlaps. A restart of acquisition clears the timing loop as well, so
// the samples after it are dropped by both.
void timing_and_acquire(qam_rx* rx, const sigmd_cf32* x, int n)
{
    for (int i = 0; i < n;) {
        // With 3 samples waiting, 13 are taken, which completes four windows exactly.
        const int step = 16 - rx->window_fill;  // the timing windows stay whole after each step
        const int k = n - i < step ? n - i : step;
        timing(rx, x + i, k);
        if (!acquire(rx, x + i, k))
            return;
        i += k;
    }
}

} // namespace

qam_rx* qam_rx_init(const qam_rx_config* config)
{
    if (config->kind < 0 || config->kind > 5 || !config->sink)
        return sigmd_fail_null(SIGMD_E_PARAM, "", "QAM core: unknown constellation kind %d or no sink", config->kind);
    if (config->symbol_rate <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", config->symbol_rate);
    // Written as negated comparisons so that a NaN rate is rejected too; the roll-off test below
    // does the same.
    if (!(config->sample_rate >= static_cast<float>(config->symbol_rate)) ||
        !(config->sample_rate <= 200.0f * static_cast<float>(config->symbol_rate)))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "sample rate %g Hz: 1 .. 200 times the symbol rate %d",
                               static_cast<double>(config->sample_rate), config->symbol_rate);
    if (!(config->roll_off >= 0.0f && config->roll_off <= 1.0f))
        return sigmd_fail_null(SIGMD_E_PARAM, "roll_off", "roll-off %g: 0..1", static_cast<double>(config->roll_off));
    auto* rx = static_cast<qam_rx*>(sigmd_mallocz(sizeof(qam_rx)));
    if (!rx)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the QAM core");
    rx->ratio = static_cast<double>(config->sample_rate) / (2.0 * config->symbol_rate);
    // 0.25 / ratio equals half the symbol rate divided by the sample rate.
    rx->interp = interp_filter_create(1, static_cast<float>(0.25 / rx->ratio), config->roll_off, kaiser_beta(57.64f),
                                      1.0f, 10);
    rx->plot = sigmd_plot_init(config->plot_callback, config->plot_opaque, static_cast<int>(config->sample_rate),
                               static_cast<int>(config->sample_rate));
    if (!rx->interp || !rx->plot) {
        // Works on the half-built object because the zeroed allocation leaves whatever was not
        // created null.
        qam_rx_end(rx);
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the QAM core's filter and plots");
    }
    rx->kind = config->kind;
    rx->sink = config->sink;
    rx->sink_opaque = config->sink_opaque;
    rx->input_s16 = config->input_s16 != 0;
    rx->symbol_rate = config->symbol_rate;
    const Constellation& c = kConstellations[config->kind];
    rx->sqrt_e = std::sqrt(c.energy);
    rx->clamp_lo = static_cast<float>(-c.m);
    rx->clamp_hi = static_cast<float>(c.m - 1);
    rx->slicer_scale = rx->sqrt_e / 2;
    rx->level_step = 2 / rx->sqrt_e;
    rx->radius = c.radius;
    rx->threshold = c.threshold;
    rx->kp_acq = c.kp_acq * kQamRxRadToNco;
    rx->ki_acq = c.ki_acq * kQamRxRadToNco;
    rx->kp_trk = c.kp_trk * kQamRxRadToNco;
    rx->ki_trk = c.ki_trk * kQamRxRadToNco;
    rx->mu = c.mu;
    // Must be set before the first push; restart and eq_clear keep these lengths.
    rx->ffe.length = kFfeRing;
    rx->dfe.length = kDfeRing;
    rx->eq_kernel = sigmd_detail::qam_eq_kernel();
    rx->eq_pair_kernel = sigmd_detail::qam_eq_pair_kernel();
    for (int i = 0; i < kNco; ++i) {
        const double a = 2 * M_PI * i / kNco;
        rx->nco[i] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    restart(rx);
    return rx;
}

void qam_rx_end(qam_rx* rx)
{
    if (!rx)
        return;
    if (rx->interp)
        interp_filter_end(rx->interp);
    if (rx->plot)
        sigmd_plot_end(rx->plot);
    sigmd_free(rx);
}

void qam_rx_write(qam_rx* rx, const void* input, int n_bytes)
{
    if (!input || n_bytes <= 0)
        return;
    const int size = rx->input_s16 ? 4 : 8;
    int n = n_bytes / size;
    const auto* in = static_cast<const uint8_t*>(input);
    while (n > 0) {
        // The limit keeps converted and resampled within their sizes.
        const int chunk = n < kQamRxChunk ? n : kQamRxChunk;
        const sigmd_cf32* x;
        if (rx->input_s16) {
            int16_t tmp[2 * kQamRxChunk];
            // Copied through a local array because the caller's bytes need not be aligned for
            // int16.
            std::memcpy(tmp, in, static_cast<size_t>(chunk) * 4);
            s16_to_float(&rx->converted[0].re, tmp, 2 * chunk);
            x = rx->converted;
        } else {
            cf32_copy_finite(&rx->converted[0].re, in, chunk);
            x = rx->converted;
        }
        sigmd_plot_write_spectrum(rx->plot, x, chunk, rx->position);
        // Fixed for a whole chunk, so timing corrections act from the next chunk on. A positive
        // offset lengthens the step and yields fewer samples.
        const auto step = static_cast<float>(rx->ratio * (1.0 + rx->rate_offset));
        const int made = interp_filter_write_rate(rx->interp, rx->resampled, x, chunk, step, 0);
        timing_and_acquire(rx, rx->resampled, made);
        rx->position += chunk;
        in += static_cast<size_t>(chunk) * size;
        n -= chunk;
    }
}

void qam_rx_get_stats(const qam_rx* rx, qam_rx_stats* stats)
{
    std::memset(stats, 0, sizeof *stats);
    stats->mer_db = rx->mer_db;
    stats->mer_valid = rx->mer_valid;
    // The loop turns against the offset, hence the minus sign. A freq of -2^29 is an eighth of a
    // turn per symbol, or 625000 Hz at 5000000 symbols per second.
    stats->freq_offset_hz = static_cast<float>(-static_cast<double>(rx->freq) * 0x1p-32 * rx->symbol_rate);
    stats->rate_offset = static_cast<float>(rx->rate_offset);
}

plot_channel* qam_rx_plot_open(qam_rx* rx, const plot_request* request)
{
    if (request->type == PLOT_SPECTRUM || (request->type == PLOT_CONSTELLATION && (request->sub == 1 || request->key == 0)))
        return sigmd_plot_chan_open(rx->plot, request);
    return nullptr;
}

void qam_rx_plot_close(qam_rx* rx, plot_channel* channel)
{
    sigmd_plot_chan_close(rx->plot, channel);
}

int32_t qam_rx_loop_frequency(int32_t freq, int64_t step)
{
    return loop_frequency(freq, step);
}

int qam_rx_state(const qam_rx* rx)
{
    return rx->state;
}

int qam_rx_nop(sigmd_demod_instance*)
{
    return 0;
}

int qam_demod_write(sigmd_demod_instance* s, const void* samples, int length)
{
    // Valid because such a demodulator starts with qam_demod_head, whose first member is the
    // instance; core must have been set by then.
    auto* head = reinterpret_cast<qam_demod_head*>(s);
    qam_rx_write(head->core, samples, length);
    // Computed from length and format; qam_rx_write itself reports nothing.
    return sigmd_demod_bytes_taken(length, head->sample_format);
}

plot_channel* qam_demod_plot_open(sigmd_demod_instance* s, const plot_request* request)
{
    return qam_rx_plot_open(reinterpret_cast<qam_demod_head*>(s)->core, request);
}

void qam_demod_plot_close(sigmd_demod_instance* s, plot_channel* channel)
{
    qam_rx_plot_close(reinterpret_cast<qam_demod_head*>(s)->core, channel);
}

// size covers the whole derived demodulator and must be at least that of the head. The caller
// still has to create core.
void* qam_demod_alloc(size_t size, const sigmd_demod_class* dc, const sigmd_demod_params* h)
{
    auto* head = static_cast<qam_demod_head*>(sigmd_mallocz(size));
    if (!head)
        return nullptr;
    head->base.dc = dc;
    head->opaque = h->opaque;
    head->write_cb = h->write_cb;
    head->rate_cb = h->rate_cb;
    head->sample_format = h->sample_format;
    return head;
}
