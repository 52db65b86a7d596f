/*
 * Receives VSB, from complex samples to decoded segments. atsc_write shifts each chunk in
 * frequency, resamples it to the symbol rate and passes groups of four to rate_freq_tracking,
 * which steers the shift and the resampling step of the next chunk. acquire then takes the symbols
 * one at a time through start delay, gain measurement, blind equalisation and tracking. In
 * track_symbol the equalised symbols find segment sync, then field sync and, after a settling
 * time, feed the error decoder. Failures set reset_request, which acquire answers at the next
 * symbol by starting over.
 */
#include "vsb/atsc_dec.h"

#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "qam/qam_round.h"
#include "qam/qam_rx.h"
#include "vsb/atsc_eq.h"
#include "vsb/atsc_fec.h"
#include "vsb/vsb_common.h"

namespace {

// 4.5 MHz times 684 / 286, the ATSC symbol rate.
constexpr double kSymbolRate = 10762237.762237763;
constexpr int kAtscDecChunk = 64;
constexpr int kAtscDecMaxTaps = 256;
// Four segments of 832 symbols plus the four sync symbols of a fifth.
constexpr int kSearch = 3332;
constexpr int kAtscDecBlindSymbols = 1000000;
constexpr int kAtscDecSettleSymbols = 999999;
// Compared only when the search ring wraps, so the search gives up after 390 turns, 1,299,480
// symbols or about 0.12 s.
constexpr int kSearchLimit = 1297919;
// More than the 313 segments of a field, so a field sync passes by within one search.
constexpr int kFieldSearchSegments = 400;
constexpr int kSnrSymbols = 500000;
// The levels +-1, +-3, +-5 and +-7 have the mean square (1 + 9 + 25 + 49) / 4 = 21; the equaliser
// works on them divided by its root. kSlicer is half of kRms, and kStep is 2 / kRms, the distance
// between two levels.
constexpr float kRms = 4.582576f;  // sqrt(21)
constexpr float kSlicer = 2.291288f;
constexpr float kStep = 0.4364358f;
// Mean fourth power over the squared mean power of the eight levels, 777 / 441: the constant of
// the blind error.
constexpr float kRadius = 1.7619047f;
constexpr float kSync = 1.0910894f;  // 5 / sqrt(21)
// Radians per input sample, about 100 kHz at the default sample rate.
constexpr float kMaxOmega = 0.08763159f;
// The carrier loop waits this many groups after a reset: until then the pilot average
// holds the start of the signal more than the pilot, and its phase steps threw the
// frequency tens of kilohertz off, which a pilot notched by an echo never pulled back.
constexpr int32_t kCarrierWaitGroups = 20000;
constexpr double kAtscDecMaxRateOffset = 1e-4;
// The taps adapt after every known symbol, after every fourth data symbol while
// tracking and every second one in the blind start; the symbols between only filter.
constexpr int32_t kTrackAdaptEvery = 4;
constexpr int32_t kBlindAdaptEvery = 2;

// The input ring holds the windows and, ahead of them, the rest of the block being
// worked through: written well before a window reads them, no load waits on a store.
constexpr int kAtscDecAhead = 4 + 4 * kAtscDecChunk;
constexpr int kAtscDecInputRing = kAtscDecMaxTaps + 1 + kAtscDecAhead;

// Decision-feedback equaliser: n complex taps w over the received symbols, m real taps d over the
// decisions z, and a bias. Both rings are stored twice in a row, so that a window is one
// contiguous run wherever it starts.
struct Equaliser {
    int32_t n, reference, m;
    float x_re[2 * kAtscDecInputRing], x_im[2 * kAtscDecInputRing];
    // Room for the n + 1 inputs that the previous and the newest window span, and for a full block
    // written ahead; a shorter ring would overwrite inputs still to be read.
    int32_t x_length;  // n + 1 + kAtscDecAhead
    int32_t x_write;
    int32_t x_ahead;  // written, not yet in a window
    float w_re[kAtscDecMaxTaps], w_im[kAtscDecMaxTaps];
    float z[2 * (kAtscDecMaxTaps + 1)];
    int32_t z_write;
    float z_new;  // the newest decision, in the ring only after the next output
    float d[kAtscDecMaxTaps];
    float bias;
};

void ring_push(float* a, float* b, int length, int32_t* write, float va, float vb)
{
    const int w = *write;
    a[w] = a[w + length] = va;
    if (b)
        b[w] = b[w + length] = vb;
    *write = w + 1 == length ? 0 : w + 1;
}

// Start of the run of taps values that ends back places before write. With write 2, length 10 and
// 4 taps it is 8, and the run 8..11 reads slots 0 and 1 from the second copy.
int window(int write, int length, int taps, int back)
{
    int s = write - back - taps;
    while (s < 0)
        s += length;
    return s;
}

// The next input into its window.
int next_input(Equaliser* e)
{
    // The position just past the oldest waiting input: with x_write 10 and three waiting it is 8,
    // which takes in slot 7.
    const int end = e->x_write - --e->x_ahead;
    return end < 0 ? end + e->x_length : end;
}

// The inputs x[0 .. count) ahead of the windows.
void write_ahead(Equaliser* e, float gain, const sigmd_cf32* x, int count)
{
    for (int i = 0; i < count; ++i)
        ring_push(e->x_re, e->x_im, e->x_length, &e->x_write, gain * x[i].re, gain * x[i].im);
    e->x_ahead += count;
}

// One symbol: adapt with the previous windows, then the output over the newest.
float eq_kernel(Equaliser* e, sigmd_detail::atsc_eq_fn step, float u, float v)
{
    // The bias adapts like a tap whose input is the constant 1, so it can take up the constant
    // offset that the pilot leaves in the symbols.
    e->bias += u;
    const int end = next_input(e), dl = e->m + 1;
    const int fp = window(end, e->x_length, e->n, 1), fs = window(end, e->x_length, e->n, 0);
    const int dp = window(e->z_write, dl, e->m, 0), ds = window(e->z_write + 1, dl, e->m, 0);
    const sigmd_detail::atsc_eq_view view{e->w_re, e->w_im, e->x_re + fp, e->x_im + fp, e->x_re + fs,
                                          e->x_im + fs, e->n,    e->d,        e->z + dp,    e->z + ds,
                                          e->m,  e->z_new};
    return step(&view, u, v, e->bias);
}

// One symbol without adapting: the output over the newest windows.
float eq_output(Equaliser* e, sigmd_detail::atsc_eq_filter_fn filter)
{
    const int fs = window(next_input(e), e->x_length, e->n, 0), ds = window(e->z_write + 1, e->m + 1, e->m, 0);
    const sigmd_detail::atsc_eq_view view{e->w_re, e->w_im, nullptr, nullptr,   e->x_re + fs, e->x_im + fs,
                                          e->n,    e->d,    nullptr, e->z + ds, e->m,         e->z_new};
    return filter(&view, e->bias);
}

// x limited to lo .. hi, NaN giving lo, without a branch: the value broadcast in its
// register (a zeroed vector of it costs the decision chain a round trip through an
// integer register).
float slicer_clamp(float x, float lo, float hi)
{
#if defined(__SSE2__)
    return _mm_cvtss_f32(_mm_min_ps(_mm_max_ps(_mm_set1_ps(x), _mm_set1_ps(lo)), _mm_set1_ps(hi)));
#else
    return qam_clampf(x, lo, hi);
#endif
}

float wrap_half(float x)  // x - pi rint(x / pi)
{
    if (std::fabs(x) < 1.5707f)
        return x;  // the usual case, without the division: the rounded quotient is 0 and x - 0 is x
    if (!std::isfinite(x))
        return 0;
    return x - static_cast<float>(M_PI) * qam_rintf(x / static_cast<float>(M_PI));
}

float atsc_dec_wrap_pi(double x)
{
    if (!std::isfinite(x))
        return 0;
    const double t = x + M_PI;
    if (t >= 0 && t < 6.2831853)
        return static_cast<float>(x);  // well inside one turn: floor would give 0
    return static_cast<float>(x - 2 * M_PI * std::floor(t / (2 * M_PI)));
}

struct AtscDemod {
    // Must stay the first member: the class functions cast the instance pointer to AtscDemod.
    sigmd_demod_instance base;
    plot_context* plot;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t input_s16;
    int32_t vsb_mode;
    float level_scale;  // 16-VSB: its sync symbols are +-9, trained as +-5
    double ratio;
    float sample_rate;
    interp_filter* interp;
    sigmd_cf32 in[kAtscDecChunk];
    sigmd_cf32 out[4 + 4 * kAtscDecChunk];  // carried samples first
    int32_t carried;
    int64_t position;
    int32_t start_delay;
    // acquisition
    int32_t state;
    int32_t counter;
    float power;
    float gain;
    // loops
    sigmd_cf32 pilot, edge;
    int32_t carrier_wait;  // groups before the carrier loop starts
    float theta_prev;
    float omega;
    float phasor[2];
    float psi;
    double integrator;
    double rate_offset;
    float u, v;
    Equaliser eq;
    sigmd_detail::atsc_eq_fn eq_step;
    sigmd_detail::atsc_eq_filter_fn eq_filter;
    int32_t eq_skip;     // data symbols since the taps last adapted
    int32_t eq_trained;  // the pending error is a known symbol's
    // synchronisation
    int32_t sync;
    int32_t polarity;
    float out_gain;
    int32_t segment;  // -1 field sync, 0..311 data
    int32_t index;
    float search[kSearch];
    int32_t search_write;
    int32_t search_count;
    int32_t field_search;
    int64_t settle;
    float seg[VSB_SEGMENT];
    // quality
    double err_sum;
    int32_t err_count;
    float snr_db;
    int32_t snr_valid;
    int32_t reset_request;
    atsc_fec* fec;
};

// The gain, the taps and the equaliser rings are not touched here; acquire sets them anew once the
// power has been measured again.
void atsc_reset(AtscDemod* s)
{
    s->state = 0;
    s->counter = 0;
    s->power = 0;
    s->pilot = s->edge = {0, 0};
    s->carrier_wait = kCarrierWaitGroups;
    s->theta_prev = 0;
    s->omega = 0;
    s->phasor[0] = 1;
    s->phasor[1] = 0;
    s->psi = 0;
    s->integrator = 0;
    s->rate_offset = 0;
    s->u = s->v = 0;
    s->eq_skip = 0;
    s->eq_trained = 0;
    s->err_sum = 0;
    s->err_count = 0;
    s->snr_db = 0;
    s->snr_valid = 0;
    s->sync = 0;
    s->polarity = 0;
    s->out_gain = kRms;
    s->segment = 0;
    s->index = 0;
    std::memset(s->search, 0, sizeof s->search);
    s->search_write = 0;
    s->search_count = 0;
    s->field_search = 0;
    s->settle = 0;
    s->reset_request = 0;
    s->carried = 0;
    atsc_fec_reset(s->fec);
}

void clear_equaliser(AtscDemod* s)
{
    Equaliser& e = s->eq;
    std::memset(e.x_re, 0, sizeof e.x_re);
    std::memset(e.x_im, 0, sizeof e.x_im);
    std::memset(e.w_re, 0, sizeof e.w_re);
    std::memset(e.w_im, 0, sizeof e.w_im);
    std::memset(e.z, 0, sizeof e.z);
    std::memset(e.d, 0, sizeof e.d);
    e.x_write = e.z_write = 0;
    e.z_new = 0;
    e.x_ahead = 0;
    e.bias = 0;
    // With no tap set the output would be 0, and so would the blind error y * (kRadius - y * y),
    // which could then never move the taps.
    e.w_re[e.reference] = 1.0f;
}

// Multiplying by 1, j, -1, -j over a group shifts the spectrum by a quarter of the symbol rate, in
// place, so acquire sees the shifted symbols too. The plain sum then picks out the pilot at zero
// frequency, the alternating sum the band edge half a symbol rate away. Samples must come in whole
// groups, or the rotation would lose its place.
void rate_freq_tracking(AtscDemod* s, sigmd_cf32* x, int count)
{
    for (int k = 0; k + 4 <= count; k += 4) {
        sigmd_cf32* g = x + k;
        g[1] = {-g[1].im, g[1].re};
        g[2] = {-g[2].re, -g[2].im};
        g[3] = {g[3].im, -g[3].re};
        constexpr float kOld = 0.995f, kNew = 0.004999995f;
        s->pilot = {kOld * s->pilot.re + kNew * (g[0].re + g[1].re + g[2].re + g[3].re),
                    kOld * s->pilot.im + kNew * (g[0].im + g[1].im + g[2].im + g[3].im)};
        s->edge = {kOld * s->edge.re + kNew * (g[0].re - g[1].re + g[2].re - g[3].re),
                   kOld * s->edge.im + kNew * (g[0].im - g[1].im + g[2].im - g[3].im)};
        const float theta = qam_fast_atan2(s->pilot.im, s->pilot.re);
        const float beta = qam_fast_atan2(s->edge.im, s->edge.re);
        if (s->carrier_wait > 0) {
            --s->carrier_wait;
        } else {
            // Mostly a frequency loop on the phase step per group, with a weak pull of the phase
            // itself towards 0 or pi. Either is a resting point, so the signal may come out
            // inverted; the segment-sync search finds out which.
            float w = s->omega - (0.004f * wrap_half(theta - s->theta_prev) + 1e-6f * wrap_half(theta));
            s->omega = w > kMaxOmega ? kMaxOmega : w < -kMaxOmega ? -kMaxOmega : w;
        }
        // Kept up during the wait as well, so that the first step used is a true one-group
        // difference.
        s->theta_prev = theta;
        // A sampling-rate error makes the phase between the two band edges turn. psi follows that
        // phase, integrator its speed, and rate_offset keeps adding up integrator until the
        // turning stops.
        const float e = wrap_half(theta - beta - s->psi);
        s->psi = atsc_dec_wrap_pi(0.00050265482 * e + s->psi + s->integrator);
        s->integrator += 6.3165467e-08 * e;
        const double r = s->rate_offset + 2e-06 * s->integrator;
        s->rate_offset = r > kAtscDecMaxRateOffset ? kAtscDecMaxRateOffset : r < -kAtscDecMaxRateOffset ? -kAtscDecMaxRateOffset : r;
    }
}

void segment_end(AtscDemod* s)
{
    switch (s->sync) {
    case 1: {
        float corr = 0;
        for (int j = 0; j < 511; ++j)
            corr += static_cast<float>(2 * vsb_pn511[j] - 2) * s->seg[4 + j];
        if (corr >= 2000.0f) {
            s->segment = 0;
            s->settle = 0;
            s->sync = 2;
        } else if (++s->field_search >= kFieldSearchSegments) {
            // The ring is emptied so that old symbols cannot match again, but search_count runs
            // on, and repeated false finds still end in a reset.
            std::memset(s->search, 0, sizeof s->search);
            s->search_write = 0;
            s->out_gain = kRms;
            s->polarity = 0;
            s->sync = 0;
        }
        return;
    }
    case 2:
        s->segment = s->segment == VSB_SEGMENTS_PER_FIELD - 1 ? -1 : s->segment + 1;
        // The decoder is opened only at a field start. A field has 313 * 832 = 260,416 symbols, so
        // the limit is first exceeded after four fields, at 1,041,664 symbols.
        if (s->settle > kAtscDecSettleSymbols && s->segment == 0)
            s->sync = 3;
        return;
    case 3: {
        sigmd_cf32 cells[VSB_SEGMENT];
        for (int k = 0; k < VSB_SEGMENT; ++k)
            cells[k] = {s->seg[k] / kRms, 0};
        for (int list = 0; list < 2; ++list)
            for (plot_channel* c = s->plot->constellations[list]; c; c = c->next)
                sigmd_plot_write_constellation(c, cells, VSB_SEGMENT);
        sigmd_plot_flush(s->plot, s->position);
        if (s->segment >= 0) {
            if (s->vsb_mode == 0)
                atsc_trellis_segment(s->fec, s->seg + 4, s->segment);
            else
                atsc_plain_segment(s->fec, s->vsb_mode, s->seg + 4);
            if (atsc_fec_reset_requested(s->fec))
                s->reset_request = 1;
        }
        s->segment = s->segment == VSB_SEGMENTS_PER_FIELD - 1 ? -1 : s->segment + 1;
        return;
    }
    default:
        return;
    }
}

// Segment-sync search: the sign pattern + - - + (or inverted) ending at this symbol,
// at the same place in the four segments before.
void search_segment_sync(AtscDemod* s, float c)
{
    const int w = s->search_write;
    s->search[w] = c;
    s->search_write = w + 1 == kSearch ? 0 : w + 1;
    if (s->search_write == 0) {
        s->search_count += kSearch;
        if (s->search_count > kSearchLimit) {
            s->reset_request = 1;
            return;
        }
    }
    int inversion = -1;
    // Zeros match neither pattern, so an empty ring cannot lock before four whole segments and one
    // more sync are in it. Adding 2 * kSearch keeps the index from going negative: the oldest
    // symbol looked at is w - 3328 - 3, down to -3331.
    for (int seg = 0; seg < 5; ++seg) {
        const int end = w - VSB_SEGMENT * seg;
        float v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = s->search[(end - 3 + k + 2 * kSearch) % kSearch];
        int inv;
        if (v[0] > 0 && v[1] < 0 && v[2] < 0 && v[3] > 0)
            inv = 0;
        else if (v[0] < 0 && v[1] > 0 && v[2] > 0 && v[3] < 0)
            inv = 1;
        else
            return;
        if (inversion >= 0 && inv != inversion)
            return;
        inversion = inv;
    }
    s->sync = 1;
    // The last symbol of the pattern had index 3, so the next one belongs at 4.
    s->index = 4;
    s->segment = 0;
    s->field_search = 0;
    s->polarity = inversion;
    s->out_gain = inversion ? -kRms : kRms;
}

// The error of one symbol adapts the taps at the start of the next, against the windows that
// produced it, which is why u and v are kept in between.
void track_symbol(AtscDemod* s)
{
    Equaliser& e = s->eq;
    float y;
    if (!s->eq_trained && ++s->eq_skip < kTrackAdaptEvery) {
        y = eq_output(&e, s->eq_filter);
    } else {
        s->eq_skip = 0;
        y = eq_kernel(&e, s->eq_step, s->u, s->v);
    }
    ring_push(e.z, nullptr, e.m + 1, &e.z_write, e.z_new, 0);
    s->eq_trained = 1;
    const float sign = s->polarity ? -1.0f : 1.0f;
    float t, fstep = 1e-4f, dstep = 1e-4f;
    if (s->sync >= 1 && s->index < 4) {
        constexpr float kPattern[4] = {1, -1, -1, 1};
        // The equaliser keeps the received polarity; the known targets and out_gain are turned
        // over instead. Data levels are symmetric and need no sign.
        t = sign * kPattern[s->index] * kSync;
        fstep = 2e-4f;
    } else if (s->sync >= 2 && s->segment == -1 && s->index >= 4 && s->index <= 514) {
        t = sign * (vsb_pn511[s->index - 4] ? kSync : -kSync);
        // Until as many symbols of this segment have passed as the longer filter holds, the
        // feedback ring may still contain decisions on data. After that both steps are larger:
        // with 96 and 24 taps, from index 96 to 514.
        if (s->index < (e.n > e.m ? e.n : e.m)) {
            fstep = 2e-4f;
        } else {
            fstep = dstep = 0.001f;
        }
    } else if (s->vsb_mode == 4) {
        // sixteen levels +-1 .. +-15 in units where the sync symbols read +-9
        s->eq_trained = 0;
        // Level 15 gives (15 - 1) / 2 = 7 and level -15 gives -8, hence the limits; 2k + 1 turns
        // the index back into the level.
        float k = qam_rintf((kRms * s->level_scale * y - 1.0f) * 0.5f);
        k = qam_clampf(k, -8.0f, 7.0f);
        t = (2.0f * k + 1.0f) / (kRms * s->level_scale);
    } else {
        s->eq_trained = 0;
        // Level 3 arrives as 3 / 4.583 = 0.6547; the index is 1.5 + 0.5 = 2 and the target (2 -
        // 0.5) * 0.4364 = 0.6547 again. Levels -7 and 7 have the indices -3 and 4.
        float k = qam_rintf(kSlicer * y + 0.5f);
        k = slicer_clamp(k, -3.0f, 4.0f);
        t = (k - 0.5f) * kStep;
    }
    const float err = t - y;
    s->u = fstep * err;
    s->v = dstep * err;
    e.z_new = t;
    s->err_sum += static_cast<double>(err) * err;
    if (++s->err_count == kSnrSymbols) {
        // One NaN or infinite error makes the whole sum non-finite, so this test also notices an
        // equaliser that has diverged.
        if (!std::isfinite(s->err_sum)) {
            s->snr_valid = 0;
            s->reset_request = 1;
        } else {
            const double mean = s->err_sum / kSnrSymbols;
            s->snr_db = mean > 0 ? static_cast<float>(-10.0 * std::log10(mean)) : 200.0f;
            s->snr_valid = 1;
        }
        s->err_sum = 0;
        s->err_count = 0;
    }
    const float c = s->out_gain * s->level_scale * y;
    if (s->sync == 0) {
        search_segment_sync(s, c);
        return;
    }
    ++s->settle;
    s->seg[s->index] = c;
    if (++s->index == VSB_SEGMENT) {
        s->index = 0;
        segment_end(s);
    }
}

// Runs the rotated symbols through the acquisition states; false after a reset.
bool acquire(AtscDemod* s, const sigmd_cf32* x, int n)
{
    for (int i = 0; i < n; ++i) {
        // The rest of the block is dropped. atsc_reset has set carried to 0, and the false result
        // keeps atsc_write from storing a new value there.
        if (s->reset_request) {
            atsc_reset(s);
            return false;
        }
        switch (s->state) {
        case 0:
            // Counted in symbols while the carrier and rate loops already run, which gives them
            // time to settle before the equaliser starts.
            if (++s->counter >= s->start_delay) {
                s->state = 1;
                s->counter = 0;
                s->power = 0;
            }
            break;
        case 1:
            s->power += x[i].re * x[i].re + x[i].im * x[i].im;
            if (++s->counter < 256)
                break;
            s->counter = 0;
            if (!(s->power > 0) || !std::isfinite(s->power)) {
                s->power = 0;
                break;
            }
            s->gain = 1.3899423f / std::sqrt(s->power / 256);
            clear_equaliser(s);
            s->state = 2;
            break;
        case 2: {
            Equaliser& e = s->eq;
            // The whole rest of the block goes in at once; the waiting count then falls by one per
            // symbol and reaches 0 at the end of the block.
            if (e.x_ahead == 0)
                write_ahead(&e, s->gain, x + i, n - i);
            float y;
            if (++s->eq_skip < kBlindAdaptEvery) {
                y = eq_output(&e, s->eq_filter);
            } else {
                s->eq_skip = 0;
                y = eq_kernel(&e, s->eq_step, s->u, 0);
            }
            // Needs no decision: an output at level 7, 1.5275, has y * y = 2.333 and is pushed
            // down, one at level 3 has 0.4286 and is pushed up. Nothing is pushed into the
            // decision ring in this state, so it stays zero.
            s->u = 1e-4f * y * (kRadius - y * y);
            if (!std::isfinite(s->u)) {
                s->reset_request = 1;
                break;
            }
            if (++s->counter >= kAtscDecBlindSymbols) {
                s->state = 3;
                s->u = s->v = 0;
            }
            break;
        }
        default:
            if (s->eq.x_ahead == 0)
                write_ahead(&s->eq, s->gain, x + i, n - i);
            track_symbol(s);
            break;
        }
    }
    return true;
}

void atsc_default_params(void* params)
{
    auto* p = static_cast<atsc_demod_params*>(params);
    p->h.threads = 1;
    p->h.sample_rate = 7174825.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->vsb_mode = 0;
    p->ffe_length = 96;
    p->dfe_length = 24;
    p->start_delay_ms = 50;
}

int round_up8(int v)
{
    // Anything beyond the longest filter rounds to beyond it; no rounding near the int range.
    return v <= 0 ? 0 : v > 512 ? 512 : (v + 7) / 8 * 8;
}

void atsc_close(sigmd_demod_instance* s1)
{
    auto* s = reinterpret_cast<AtscDemod*>(s1);
    if (s->interp)
        interp_filter_end(s->interp);
    if (s->plot)
        sigmd_plot_end(s->plot);
    atsc_fec_end(s->fec);
    sigmd_free(s);
}

sigmd_demod_instance* atsc_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const atsc_demod_params*>(params);
    const double ratio = static_cast<double>(p->h.sample_rate) / kSymbolRate;
    if (p->h.sample_format != SIGMD_SAMPLE_CS16 && p->h.sample_format != SIGMD_SAMPLE_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_format", "sample format %d: complex only (1 or 2)",
                               p->h.sample_format);
    if (p->vsb_mode < 0 || p->vsb_mode > 4)
        return sigmd_fail_null(SIGMD_E_PARAM, "vsb_mode", "vsb_mode %d: 0..4", p->vsb_mode);
    // Written so that a NaN rate fails too. The lower limit also bounds the resampler output: 64 /
    // 0.4 = 160 symbols per chunk, against room for 256 behind the carried ones.
    if (!(ratio >= 0.4 && ratio < 100.0))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "sample rate %g Hz: 0.4 .. 100 times the symbol rate",
                               static_cast<double>(p->h.sample_rate));
    if (p->start_delay_ms < 0 || p->start_delay_ms > 100000)
        return sigmd_fail_null(SIGMD_E_PARAM, "start_delay_ms", "start delay %d ms: 0..100000", p->start_delay_ms);
    auto* s = static_cast<AtscDemod*>(sigmd_mallocz(sizeof(AtscDemod)));
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the VSB receiver");
    s->base.dc = dc;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->rate_cb = p->h.rate_cb;
    s->input_s16 = p->h.sample_format == SIGMD_SAMPLE_CS16;
    s->vsb_mode = p->vsb_mode;
    s->level_scale = p->vsb_mode == 4 ? 9.0f / 5.0f : 1.0f;
    s->ratio = ratio;
    s->sample_rate = p->h.sample_rate;
    // About 10762 symbols per millisecond; the largest delay, 1,076,200,000 symbols, still fits in
    // 32 bits.
    s->start_delay = p->start_delay_ms * 10762;
    s->plot = sigmd_plot_init(p->h.plot_cb, p->h.opaque, static_cast<int>(p->h.sample_rate),
                              static_cast<int>(p->h.sample_rate));
    s->interp = interp_filter_create(1, static_cast<float>(0.25 / ratio), 0.1152f, kaiser_beta(57.64f), 1.0f, 10);
    s->fec = atsc_fec_init(p->vsb_mode == 0 ? 312 : 156 * p->vsb_mode, p->h.opaque, p->h.write_cb, p->h.rate_cb);
    if (!s->plot || !s->interp || !s->fec) {
        atsc_close(&s->base);
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the VSB receiver's filter, plots and decoders");
    }
    // Both lengths end up as multiples of 8 from 16 to 256. The default 96 stays and starts with
    // tap 80 set; 5 becomes 16 with tap 8, and 500 becomes 256 with tap 240.
    int n = round_up8(p->ffe_length), ref;
    if (n < 9) {
        n = 16;
        ref = 8;
    } else if (n > 248 && n != 256) {
        n = 256;
        ref = 240;
    } else {
        ref = n < 25 ? n / 2 : n - 16;
    }
    int m = round_up8(p->dfe_length);
    if (m > 248 && m != 256)
        m = 256;
    else if (m < 9)
        m = 16;
    s->eq.n = n;
    s->eq.reference = ref;
    s->eq.m = m;
    s->eq.x_length = n + 1 + kAtscDecAhead;
    s->eq_step = sigmd_detail::atsc_eq_kernel();
    s->eq_filter = sigmd_detail::atsc_eq_filter_kernel();
    atsc_reset(s);
    return &s->base;
}

int atsc_write(sigmd_demod_instance* s1, const void* input, int n_bytes)
{
    auto* s = reinterpret_cast<AtscDemod*>(s1);
    if (!input || n_bytes <= 0)
        return 0;
    const int size = s->input_s16 ? 4 : 8;
    int n = n_bytes / size;
    const int taken = n * size;
    const auto* in = static_cast<const uint8_t*>(input);
    while (n > 0) {
        const int chunk = n < kAtscDecChunk ? n : kAtscDecChunk;
        if (s->input_s16) {
            int16_t tmp[2 * kAtscDecChunk];
            std::memcpy(tmp, in, static_cast<size_t>(chunk) * 4);
            s16_to_float(&s->in[0].re, tmp, 2 * chunk);
        } else {
            std::memcpy(s->in, in, static_cast<size_t>(chunk) * 8);
            // A single NaN would never leave the running averages of the pilot and the band edge,
            // so a bad sample becomes zero.
            for (int k = 0; k < chunk; ++k)
                if (!std::isfinite(s->in[k].re) || !std::isfinite(s->in[k].im))
                    s->in[k] = {0, 0};
        }
        sigmd_plot_write_spectrum(s->plot, s->in, chunk, s->position);
        // omega and the resampling step stay fixed within a chunk; phasor carries the rotation on
        // into the next one.
        vec_freq_shift(&s->in[0].re, &s->in[0].re, chunk, s->omega, s->phasor);
        const auto step = static_cast<float>(s->ratio * (1.0 + s->rate_offset));
        const int made = interp_filter_write_rate(s->interp, s->out + s->carried, s->in, chunk, step, 0);
        const int total = s->carried + (made > 0 ? made : 0);
        // Up to three symbols wait, not yet rotated, for the next chunk; the four extra places in
        // out are for them.
        const int groups = total & ~3;
        rate_freq_tracking(s, s->out, groups);
        if (acquire(s, s->out, groups)) {
            s->carried = total - groups;
            std::memmove(s->out, s->out + groups, sizeof(sigmd_cf32) * static_cast<size_t>(s->carried));
        }
        s->position += chunk;
        in += static_cast<size_t>(chunk) * size;
        n -= chunk;
    }
    return taken;
}

plot_channel* atsc_plot_open(sigmd_demod_instance* s1, const plot_request* request)
{
    auto* s = reinterpret_cast<AtscDemod*>(s1);
    if (request->type == PLOT_SPECTRUM || (request->type == PLOT_CONSTELLATION && (request->sub == 1 || request->key == 0)))
        return sigmd_plot_chan_open(s->plot, request);
    return nullptr;
}

void atsc_plot_close(sigmd_demod_instance* s1, plot_channel* channel)
{
    sigmd_plot_chan_close(reinterpret_cast<AtscDemod*>(s1)->plot, channel);
}

const sigmd_demod_class atsc_class = {
    sizeof(atsc_demod_params), atsc_default_params, atsc_open,      atsc_write,      nullptr, atsc_close,
    qam_rx_nop,                nullptr,             nullptr,        atsc_plot_open, atsc_plot_close,
};

} // namespace

const sigmd_demod_class* const atsc_demodulator = &atsc_class;

void atsc_demod_get_info(sigmd_demod_instance* s1, atsc_demod_info* info)
{
    sigmd_assert(s1->dc == atsc_demodulator);
    const auto* s = reinterpret_cast<const AtscDemod*>(s1);
    atsc_fec_counters c{};
    atsc_fec_get_counters(s->fec, &c);
    info->locked = c.locked;
    info->rs_blocks = c.rs_blocks;
    info->rs_uncorrectable = c.rs_uncorrectable;
    info->rs_corrected_bytes = c.rs_corrected_bytes;
    info->rs_corrected_bits = c.rs_corrected_bits;
    info->snr_db = s->snr_db;
    info->snr_valid = s->snr_valid;
    // omega is the correction applied, so the offset has the opposite sign: 0.001 at 7,174,825 Hz
    // reads as about -1142 Hz.
    info->freq_offset_hz = static_cast<float>(-s->omega / (2 * M_PI) * s->sample_rate);
    info->rate_offset = static_cast<float>(-s->rate_offset);
}

// Gives the lengths in use after the rounding in atsc_open, which may differ from those asked for.
void atsc_demod_get_taps(sigmd_demod_instance* s1, int32_t out[3])
{
    const auto* s = reinterpret_cast<const AtscDemod*>(s1);
    out[0] = s->eq.n;
    out[1] = s->eq.reference;
    out[2] = s->eq.m;
}

void atsc_demod_get_state(sigmd_demod_instance* s1, int32_t out[2])
{
    const auto* s = reinterpret_cast<const AtscDemod*>(s1);
    out[0] = s->state;
    out[1] = s->sync;
}
