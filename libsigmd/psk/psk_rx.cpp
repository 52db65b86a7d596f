/*
 * Demodulates a QAM signal block by block, from raw samples to derotated symbols handed to a sink.
 * The front end resamples to two samples per symbol while a band-edge timing loop steers the
 * resampling rate; the back end sets the gain, then runs an adaptive equaliser and a carrier loop,
 * blind at first and on decisions later. Both parts can run at once because they work on different
 * buffers: what the front end makes in one block the back end reads in the next, and the sink gets
 * the symbols one block after that. Resets and buffer swaps wait until both parts are finished.
 */
#include "psk/psk_rx.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/job.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dsp/cf32_math.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "psk/psk_eq.h"
#include "qam/qam_round.h"
#include "qam/qam_rx.h"

namespace {

constexpr float kRadToNco = 683565248.0f;  // 2^32 / 2 pi in single precision
// The resampler's step is worked out anew for each chunk of this many input samples, so this
// bounds how late a timing correction takes effect.
constexpr int kChunk = 4096;
// Must stay a multiple of 16: psk_rx_ffe_taps returns it without rounding, and it sizes the tap
// and window arrays.
constexpr int kMaxTaps = 64;
constexpr int kPass = 128;  // symbols per equaliser pass
// Filtering, errors and tap update go in groups of eight symbols: a group is filtered with one set
// of taps and one carrier phase, and both move after it. The kernels' arrays have this fixed
// length.
constexpr int kGroup = 8;
// A job follows the last within a block's work (under a millisecond): threads that
// wait for one poll this long before sleeping, which spares most wake-ups.
constexpr int kSpinUs = 500;

// One row per kind. Each axis has 2 * m levels, energy is the mean power of the points before
// scaling, radius is the squared modulus the blind equaliser aims at, and threshold is the least
// power at which a symbol counts for carrier acquisition.
struct Grid {
    int m;
    float energy, radius, threshold, kp_acq, ki_acq, step;
};

// Row 2 has zero acquisition gains, so its carrier loop stands still until decisions drive it.
constexpr Grid kGrids[6] = {
    {1, 2, 1.0f, 1.0f, 0.3f, 3e-4f, 1.25e-5f},         {2, 10, 1.32f, 1.3f, 0.3f, 3e-4f, 1.25e-4f},
    {3, 20, 1.31f, 0, 0, 0, 1.25e-4f},                 {4, 42, 1.3809524f, 1.3f, 0.3f, 3e-4f, 1.25e-4f},
    {6, 82, 1.3426531f, 1.9f, 0.3f, 0.001f, 1.25e-4f}, {8, 170, 1.3952941f, 1.7f, 0.3f, 3e-4f, 1.25e-4f},
};

} // namespace

// Empties the buffer and makes room for needed samples. Old contents are not carried over when it
// grows, so call it before writing, not to extend.
bool psk_buffer_reserve(psk_buffer* b, int needed)
{
    if (needed > b->capacity) {
        // Grows by at least half to keep reallocations rare: from 1000, a need of 1200 gives 1500
        // and a need of 2000 gives 2000.
        const int size = needed > b->capacity * 3 / 2 ? needed : b->capacity * 3 / 2;
        auto* p = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(size)));
        if (!p)
            return false;
        b->data.reset(p);
        b->capacity = size;
    }
    b->count = 0;
    return true;
}

namespace {

} // namespace

// While a job runs, the front end owns front and samples[ring], the back end owns the other
// samples buffer it reads, symbols[index], and the acquisition, equaliser and carrier fields, and
// the caller's thread owns symbols[index ^ 1], the plots and the sink. A new field must keep to
// one of these owners.
struct psk_rx {
    int32_t symbol_rate;
    float roll_off;
    int32_t input_s16;
    int32_t kind;
    psk_rx_sink sink;
    void* sink_opaque;
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;
    sigmd::CRecord<psk_front, &psk_front_end> front;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> block;
    // Input samples per block; block_fill counts those already there.
    int32_t block_size;
    int32_t block_fill;
    int64_t timestamp;
    psk_buffer samples[3];  // front end output, one block later the back end's input
    psk_buffer symbols[2];
    // The symbol buffer the back end fills; the other one is being delivered.
    int32_t index;
    // The sample buffer the front end fills; of three, so that it writes one the worker
    // read two blocks ago rather than the one it has just let go of.
    int32_t ring;
    // Acquisition.
    int32_t state;
    // Counts samples within the present state: those skipped in state 0, those measured in state
    // 1, and those given to the equaliser from state 2 on.
    int32_t counter;
    float power;
    float gain;
    // Grid.
    float clamp_lo, clamp_hi, sqrt_e, half_sqrt_e, level, radius;
    // Equaliser.
    int32_t taps;
    // The first taps / 2 weigh the even samples, the next taps / 2 the odd ones.
    float w_re[kMaxTaps], w_im[kMaxTaps];
    // Added to the equaliser's output before derotation, and learned in track_pass.
    sigmd_cf32 dc;
    sigmd_cf32 window[kMaxTaps + 254];
    int32_t window_fill;
    // The window scaled by the gain and split up: even real, even imaginary, odd real, odd
    // imaginary.
    float plane[4][PSK_PLANE];
    float mu, leak;
    sigmd_detail::psk_ffe_fn ffe;
    sigmd_detail::psk_adapt_fn adapt;
    sigmd_detail::psk_track_fn terms;
    sigmd_detail::psk_split_fn split;
    // Carrier loop.
    uint32_t theta_c;
    // Derotation in NCO steps per symbol, 2^32 being a full turn, so its sign is opposite to the
    // carrier offset.
    int32_t freq_c;
    float threshold, kp_acq, ki_acq, kp_trk, ki_trk;
    // MER.
    float mer_db;
    int32_t mer_valid;
    float mer_sum;
    int32_t mer_count;
    // Set when the sink asks for a restart, as blown is when the equaliser diverges; process_block
    // acts on both after the job.
    int32_t restart;
    int32_t blown;
    // The front end keeps a pointer to this table, so the object must not move.
    sigmd_cf32 nco[PSK_NCO_SIZE];
    // Last, so that it goes first: its threads are joined before the buffers they fill go.
    sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end> queue;
};

namespace {

sigmd_cf32 nco_at(const psk_rx* rx, uint32_t theta)
{
    return psk_nco_at(rx->nco, theta);
}

// Goes back to state 0. Taps, gain and dc keep their old values until the gain measurement ends
// and back_end sets them again. It clears front end fields too, so no job may be running.
void reset(psk_rx* rx)
{
    rx->state = 0;
    rx->counter = 0;
    psk_front_reset(rx->front.get());
    rx->power = 0;
    rx->window_fill = 0;
    rx->mer_valid = 0;
    rx->mer_sum = 0;
    rx->mer_count = 0;
    rx->theta_c = 0;
    rx->freq_c = 0;
}

sigmd_detail::psk_eq_view eq_view(psk_rx* rx)
{
    // The view points at the arrays in rx, so an update through it changes the taps of the next
    // group.
    return {rx->w_re, rx->w_im, rx->taps, {rx->plane[0], rx->plane[1], rx->plane[2], rx->plane[3]}};
}

// Angle of z within its quadrant, less pi/4: the QPSK phase error.
float quadrant_error(sigmd_cf32 z)
{
    constexpr float kQuarter = static_cast<float>(M_PI / 2);
    const float a = qam_fast_atan2(z.im, z.re);
    // The floor makes negative angles work too: -30 degrees gives -30 + 90 - 45 = 15, and 100
    // degrees gives 100 - 90 - 45 = -35.
    return a - std::floor(a * (2.0f / static_cast<float>(M_PI))) * kQuarter - static_cast<float>(M_PI / 4);
}

// Constant-modulus adaptation: it needs neither decisions nor a carrier, so it can open the
// equaliser first. State 3 adds carrier acquisition on the same outputs, while the taps go on
// adapting without regard to phase.
void blind_pass(psk_rx* rx)
{
    for (int k = 0; k < kPass; k += kGroup) {
        const sigmd_detail::psk_eq_view view = eq_view(rx);
        float yr[kGroup], yi[kGroup], er[kGroup], ei[kGroup];
        rx->ffe(&view, k, yr, yi);
        float f = 0;
        const sigmd_cf32 rot = nco_at(rx, rx->theta_c);
        for (int s = 0; s < kGroup; ++s) {
            const sigmd_cf32 y{yr[s], yi[s]};
            // Pulls the output's power towards radius: with radius 1 and a power of 1.2, c is
            // -2.5e-6 and the taps shrink a little along y.
            const float c = 1.25e-5f * (rx->radius - (y.re * y.re + y.im * y.im));
            er[s] = c * y.re;
            ei[s] = c * y.im;
            if (rx->state == 3) {
                const sigmd_cf32 z = cf32_mul(y, rot);
                // Strong symbols alone are used, as the quadrant error holds for points on the
                // diagonals. In row 1 the scaled powers are 0.2, 1.0 and 1.8, so a threshold of
                // 1.3 passes just the corners.
                if (z.re * z.re + z.im * z.im >= rx->threshold)
                    f += quadrant_error(z);
            }
        }
        if (rx->state == 3) {
            // The frequency is per symbol, hence the factor of eight for a group. The phase is
            // unsigned so that it wraps at a full turn.
            rx->theta_c += static_cast<uint32_t>(kGroup * rx->freq_c) - static_cast<uint32_t>(psk_nearest(f * rx->kp_acq));
            rx->freq_c -= psk_nearest(f * rx->ki_acq);
        }
        rx->adapt(&view, k, er, ei, 1.0f);
    }
}

// Decision-directed adaptation for states 4 and 5. The decisions are turned back by the carrier
// phase before the error is taken, so the taps need not follow the carrier.
void track_pass(psk_rx* rx)
{
    psk_buffer* out = &rx->symbols[rx->index];
    // The loop state in locals: stored through rx, the running sums would wait on the
    // symbol stores each time (the compiler cannot tell them apart).
    const sigmd_detail::psk_slicer slicer{rx->half_sqrt_e, rx->clamp_lo, rx->clamp_hi, rx->level};
    const float mu = rx->mu;
    float mer_sum = rx->mer_sum;
    sigmd_cf32 dc = rx->dc;
    sigmd_cf32* dst = out->data.get() + out->count;
    for (int k = 0; k < kPass; k += kGroup) {
        const sigmd_cf32 rot = nco_at(rx, rx->theta_c);
        const sigmd_detail::psk_eq_view view = eq_view(rx);
        float yr[kGroup], yi[kGroup], er[kGroup], ei[kGroup], se[kGroup], me[kGroup];
        rx->ffe(&view, k, yr, yi);
        // Each symbol's terms first (independent), then the sums in symbol order.
        rx->terms(yr, yi, dc, rot, &slicer, dst + k, se, er, ei, me);
        float s_err = 0;
        sigmd_cf32 e_sum{0, 0};
        for (int s = 0; s < kGroup; ++s) {
            s_err += se[s];
            mer_sum += me[s];
            // Sums the error before mu scales it, since the dc step below applies mu itself.
            e_sum = {e_sum.re + er[s], e_sum.im + ei[s]};
            er[s] *= mu;
            ei[s] *= mu;
        }
        dc = {dc.re + mu * e_sum.re, dc.im + mu * e_sum.im};
        // The errors already contain the step size, and the leak acts once per group rather than
        // once per symbol.
        rx->adapt(&view, k, er, ei, rx->leak);
        // Added here but subtracted in blind_pass: se is positive when the decision is ahead of
        // the symbol, the quadrant error when the symbol is ahead of the diagonal.
        rx->theta_c += static_cast<uint32_t>(kGroup * rx->freq_c) + static_cast<uint32_t>(psk_nearest(s_err * rx->kp_trk));
        rx->freq_c += psk_nearest(s_err * rx->ki_trk);
    }
    rx->mer_sum = mer_sum;
    rx->dc = dc;
    // State 4 writes its symbols as well, but without advancing the count the next pass overwrites
    // them and the sink does not see them.
    if (rx->state == 5)
        out->count += kPass;
    rx->mer_count += kPass;
    // With 128 symbols a pass, this first fires at 100096. State 4 symbols count as well.
    if (rx->mer_count > 99999) {
        const float ratio = rx->mer_sum / static_cast<float>(rx->mer_count);
        // The constellation is scaled to a mean power of 1, so the mean squared error is the ratio
        // itself: 0.01 gives 20 dB. An error of zero would have no finite logarithm.
        rx->mer_db = ratio <= 0 ? 200.0f : -10.0f * std::log10(ratio);
        rx->mer_valid = 1;
        rx->mer_sum = 0;
        rx->mer_count = 0;
    }
}

// Runs on a full window of taps + 254 samples, which is just enough for 128 symbols two samples
// apart. A state change waits for the end of the pass, so one pass never mixes two modes.
void equaliser_pass(psk_rx* rx)
{
    // The whole window goes in as the head and the tail is empty. The head's length must be even
    // because a pair is read from one run or the other.
    const int whole = rx->window_fill & ~1;
    rx->split(rx->plane, rx->window, whole, rx->window + whole, rx->window_fill, rx->taps + 254, rx->gain);
    if (rx->state <= 3)
        blind_pass(rx);
    else
        track_pass(rx);
    // The next symbol's filter starts 256 samples on, so what follows is kept: with 16 taps, 270
    // samples less 256 leave 14.
    std::memmove(rx->window, rx->window + rx->window_fill - (rx->taps - 2), sizeof(sigmd_cf32) * size_t(rx->taps - 2));
    rx->window_fill = rx->taps - 2;
    // Samples to spend in each state, exceeded before moving on. States 0 and 1 do not get here,
    // and no int32 exceeds the last limit, so state 5 lasts until a reset.
    static constexpr int kLimit[6] = {0, 0, 99999, 499999, 9999, 0x7FFFFFFF};
    if (rx->counter > kLimit[rx->state]) {
        ++rx->state;
        rx->counter = 0;
    }
}

// Takes the samples the front end made one block earlier and appends finished symbols to
// symbols[index]. It must not touch the front end, which may be running on another thread.
void back_end(psk_rx* rx)
{
    // The buffer before ring in the cycle of three: ring 0 reads 2, ring 1 reads 0.
    const psk_buffer* in = &rx->samples[(rx->ring + 2) % 3];
    psk_buffer* out = &rx->symbols[rx->index];
    // At most 255 samples beyond the kept history can be waiting from the last block, so the
    // symbols made stay within count / 2 + 128; the rest is slack for the pass being written.
    if (!psk_buffer_reserve(out, (in->count + 1) / 2 + 256))
        return;
    const int capacity = rx->taps + 254;
    for (int i = 0; i < in->count;) {
        switch (rx->state) {
        case 0:
        case 1:
            // Consumes one sample a call and returns true once, on the sample that completes the
            // gain measurement.
            if (psk_agc_step(&rx->state, &rx->counter, &rx->power, &rx->gain, in->data[i++], 50000)) {
                std::memset(rx->w_re, 0, sizeof rx->w_re);
                std::memset(rx->w_im, 0, sizeof rx->w_im);
                // A single tap in the middle of the even half, so the equaliser starts by passing
                // the even samples through, delayed. With 16 taps it is tap 4 of the 8.
                rx->w_re[rx->taps / 4] = 1.0f;
                rx->dc = {0, 0};
            }
            break;
        default: {
            // Takes what the window lacks or what the input still has, whichever is less.
            const int n = capacity - rx->window_fill < in->count - i ? capacity - rx->window_fill : in->count - i;
            std::memcpy(rx->window + rx->window_fill, in->data.get() + i, sizeof(sigmd_cf32) * size_t(n));
            rx->window_fill += n;
            rx->counter += n;
            i += n;
            if (rx->window_fill == capacity)
                equaliser_pass(rx);
            // A blown-up equaliser (corrupted input) starts over, once the front end
            // (which the reset also clears) is done with the block.
            if (!std::isfinite(rx->w_re[0]) || !std::isfinite(rx->dc.re)) {
                // One tap stands for all of them: a NaN error enters the sum of each tap in the
                // group's update.
                rx->blown = 1;
                return;
            }
            break;
        }
        }
    }
}

// Part 0 is the front end, part 1 the back end. They share no buffer, so the order in which they
// run does not matter.
int psk_job(void* arg, int, int part)
{
    auto* rx = static_cast<psk_rx*>(arg);
    if (part == 0)
        psk_front_run(rx->front.get(), &rx->samples[rx->ring], rx->block.get(), rx->block_size);
    else
        back_end(rx);
    return 0;
}

int psk_back_job(void* arg, int, int)
{
    back_end(static_cast<psk_rx*>(arg));
    return 0;
}

// Runs one step of a three-stage pipeline: samples written in block N are resampled now, equalised
// during block N + 1 and delivered during block N + 2.
void process_block(psk_rx* rx)
{
    sigmd_plot_write_spectrum(rx->plot.get(), rx->block.get(), rx->block_size, rx->timestamp);
    // With one worker the back end (the larger part) goes to it and the front end runs
    // here, then the delivery of the previous block (the sink stays on the caller's
    // thread); with more, each part has its own worker.
    const bool split = rx->queue->worker_count == 1;
    sigmd_job_queue* queue = rx->queue.get();
    sigmd_job* job = split ? sigmd_job_start(queue, psk_back_job, rx, 1) : sigmd_job_start(queue, psk_job, rx, 2);
    if (!job) {
        // With no job started, both parts run here one after the other.
        psk_job(rx, 0, 0);
        psk_job(rx, 0, 1);
    } else if (split) {
        psk_job(rx, 0, 0);
    }
    // The back end is writing the other buffer, so this one can be delivered meanwhile.
    psk_buffer* ready = &rx->symbols[rx->index ^ 1];
    if (ready->count > 0) {
        for (int list = 0; list < 2; ++list)
            for (plot_channel* c = rx->plot->constellations[list]; c; c = c->next)
                sigmd_plot_write_constellation(c, ready->data.get(), ready->count);
        sigmd_plot_flush(rx->plot.get(), rx->timestamp);
        if (rx->sink(rx->sink_opaque, ready->data.get(), ready->count) != 0)
            rx->restart = 1;
        // Emptied now, so that these symbols are not delivered twice should the back end fail to
        // reserve the buffer later.
        ready->count = 0;
    }
    // A part that no worker has taken yet (a worker slow to wake) runs here rather than
    // being waited for.
    if (job)
        sigmd_job_help(queue, job);
    // The resets and the index steps below rely on both parts being finished.
    sigmd_job_end(job);
    // Symbols finished before the blow-up stay in their buffer and are still delivered, unlike
    // after a restart.
    if (rx->blown) {
        rx->blown = 0;
        reset(rx);
    }
    if (rx->restart) {
        rx->restart = 0;
        reset(rx);
        // Symbols made before the restart are not delivered.
        rx->symbols[rx->index].count = 0;
    }
    rx->timestamp += rx->block_size;
    rx->block_fill = 0;
    // Symbol and sample buffers must advance together, or the back end would read a buffer the
    // front end is filling.
    rx->index ^= 1;
    rx->ring = rx->ring == 2 ? 0 : rx->ring + 1;
}

} // namespace

// One timing update per 8 samples (4 symbols): band-edge components at +-1/4 of the
// sample rate; their correlation turns with the sampling phase.
namespace {

// The loop's state in locals over a run of groups: kept in the front end between
// groups, each group's dependent chain would also wait on a store and its reload.
struct timing_state {
    sigmd_cf32 us, vs;  // smoothed band-edge components
    uint32_t theta_t;
    int32_t freq_t;
    float rate_offset;
    int32_t hold;
    uint32_t theta_ref;
    float rate_base;
};

// Held timing: rate per cycle of phase off the reference, and its integrator's gain
// (a critically damped loop with a time constant of 20000 updates).
constexpr float kHoldKp = 1.25e-5f;
// The square of kHoldKp. An update spans 4 symbols, so a rate r moves the phase by 4r cycles, and
// critical damping then asks for (4 kHoldKp)^2 = 16 kHoldKi.
constexpr float kHoldKi = 1.5625e-10f;

// The smoothed band-edge components after a group (both variants: the same operations
// lane by lane).
inline void smooth_plain(timing_state& s, const sigmd_cf32* x)
{
    // Picking out a quarter of the sample rate means weights 1, -j, -1, j in turn: real for even
    // samples (A), imaginary for odd ones (B). Eight samples hold two full turns, so the weights
    // start alike in each group, provided the groups follow on without a gap.
    const sigmd_cf32 a{x[0].re - x[2].re + x[4].re - x[6].re, x[0].im - x[2].im + x[4].im - x[6].im};
    const sigmd_cf32 b{x[1].re - x[3].re + x[5].re - x[7].re, x[1].im - x[3].im + x[5].im - x[7].im};
    const sigmd_cf32 u{a.re + b.im, a.im - b.re};  // A - jB
    const sigmd_cf32 v{a.re - b.im, a.im + b.re};  // A + jB
    s.us = {0.98f * s.us.re + 0.01999998f * u.re, 0.98f * s.us.im + 0.01999998f * u.im};
    s.vs = {0.98f * s.vs.re + 0.01999998f * v.re, 0.98f * s.vs.im + 0.01999998f * v.im};
}

#if defined(__SSE2__)
// (A, B) in one register, then (A - jB, A + jB) and their smoothing.
inline void smooth_sse2(timing_state& s, const sigmd_cf32* x)
{
    // Read as plain floats, each load takes two samples, so ab ends up as A.re, A.im, B.re, B.im.
    const float* f = &x[0].re;
    const __m128 ab = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(f), _mm_loadu_ps(f + 4)), _mm_loadu_ps(f + 8)),
                                 _mm_loadu_ps(f + 12));
    const __m128 aa = _mm_movelh_ps(ab, ab);                            // a.re a.im a.re a.im
    const __m128 bb = _mm_shuffle_ps(ab, ab, _MM_SHUFFLE(2, 3, 2, 3));  // b.im b.re b.im b.re
    // plus holds u.re and v.im, minus holds v.re and u.im; the two shuffles below gather them in
    // order.
    const __m128 plus = _mm_add_ps(aa, bb), minus = _mm_sub_ps(aa, bb);
    const __m128 mixed = _mm_shuffle_ps(plus, minus, _MM_SHUFFLE(2, 1, 3, 0));  // + + - -, lanes 0 3 1 2
    const __m128 uv = _mm_shuffle_ps(mixed, mixed, _MM_SHUFFLE(1, 3, 2, 0));     // u.re u.im v.re v.im
    const __m128 old = _mm_setr_ps(s.us.re, s.us.im, s.vs.re, s.vs.im);
    const __m128 now =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.98f), old), _mm_mul_ps(_mm_set1_ps(0.01999998f), uv));
    s.us = {_mm_cvtss_f32(now), _mm_cvtss_f32(_mm_shuffle_ps(now, now, _MM_SHUFFLE(1, 1, 1, 1)))};
    s.vs = {_mm_cvtss_f32(_mm_movehl_ps(now, now)), _mm_cvtss_f32(_mm_shuffle_ps(now, now, _MM_SHUFFLE(3, 3, 3, 3)))};
}
#endif

template <void (*Smooth)(timing_state&, const sigmd_cf32*)>
inline void timing_step(timing_state& s, const sigmd_cf32* nco, const sigmd_cf32* x)
{
    Smooth(s, x);
    // conj(us) * vs: a carrier phase common to both band edges cancels, and the angle left follows
    // the sampling phase.
    const sigmd_cf32 z{s.us.re * s.vs.re + s.us.im * s.vs.im, s.us.re * s.vs.im - s.us.im * s.vs.re};
    const float mag = std::sqrt(z.re * z.re + z.im * z.im);
    // Without a usable angle the loop keeps its last phase, frequency and rate.
    if (!(mag > 0) || !std::isfinite(mag))
        return;
    const sigmd_cf32 c = psk_nco_at(nco, s.theta_t);
    // The sine of the angle between z and the loop's phase; dividing by the magnitude makes it
    // independent of signal level.
    const float e = (z.im * c.re - z.re * c.im) / mag;
    // For e = 0.1 the phase moves by the frequency plus 108920 steps, and the frequency by 43.
    s.theta_t += static_cast<uint32_t>(s.freq_t + psk_nearest(e * 1089203.75f));
    s.freq_t += psk_nearest(e * 433.88861f);
    float r;
    if (s.hold) {
        // Near the threshold the phase loop slips now and then and its frequency with
        // it; a rate that only cancels the drift would keep every slip as a move of the
        // sampling phase, which no frame grid survives.
        const float x = static_cast<float>(static_cast<int32_t>(s.theta_t - s.theta_ref)) * 2.3283064e-10f;
        // x is the phase off the reference in cycles, from -0.5 to 0.5, since the wrapped
        // difference is read as signed. At x = 0.1 the proportional part adds 1.25e-6 to the rate.
        s.rate_base += kHoldKi * x;
        r = s.rate_base + kHoldKp * x;
    } else {
        // The rate accumulates the loop's frequency, so it comes to rest when the phase stops
        // drifting, wherever that phase happens to be.
        r = s.rate_offset + static_cast<float>(s.freq_t) * 7.41123e-15f;
    }
    s.rate_offset = r > PSK_MAX_RATE_OFFSET ? PSK_MAX_RATE_OFFSET : r < -PSK_MAX_RATE_OFFSET ? -PSK_MAX_RATE_OFFSET : r;
}

// One timing update for each of groups runs of 8 samples from x.
template <void (*Smooth)(timing_state&, const sigmd_cf32*)>
void timing_run_t(psk_front* rx, const sigmd_cf32* x, int groups)
{
    // The initialisers follow the order of timing_state's fields; a field moved there must move
    // here.
    timing_state s{rx->us, rx->vs, rx->theta_t, rx->freq_t, rx->rate_offset, rx->hold, rx->theta_ref, rx->rate_base};
    const sigmd_cf32* nco = rx->nco;
    for (int g = 0; g < groups; ++g)
        timing_step<Smooth>(s, nco, x + 8 * g);
    rx->us = s.us;
    rx->vs = s.vs;
    rx->theta_t = s.theta_t;
    rx->freq_t = s.freq_t;
    rx->rate_offset = s.rate_offset;
    // hold and theta_ref are not changed by a step, so they are not written back.
    rx->rate_base = s.rate_base;
}

#if defined(__SSE2__)
constexpr auto timing_run = timing_run_t<smooth_sse2>;
#else
constexpr auto timing_run = timing_run_t<smooth_plain>;
#endif

} // namespace

namespace sigmd_detail {

void psk_timing_group_plain(psk_front* f, const sigmd_cf32* x)
{
    timing_run_t<smooth_plain>(f, x, 1);
}

#if defined(__SSE2__)
void psk_timing_group_sse2(psk_front* f, const sigmd_cf32* x)
{
    timing_run_t<smooth_sse2>(f, x, 1);
}
#endif

} // namespace sigmd_detail

// Resamples a block to two samples per symbol and runs the timing loop over the result in groups
// of eight. Samples short of a group wait in carry for the next chunk or block.
void psk_front_run(psk_front* rx, psk_buffer* out, const sigmd_cf32* block, int size)
{
    // At the lowest sample rate psk_rx_init accepts, one per symbol, each input sample gives two
    // outputs; the 512 are slack.
    if (!psk_buffer_reserve(out, 2 * size + 512))
        return;
    for (int at = 0; at < size; at += kChunk) {
        const int n = size - at < kChunk ? size - at : kChunk;
        // Input samples per output sample, with the offset the timing loop reached in the chunk
        // before.
        const auto step = static_cast<float>(double(rx->ratio) * (1.0 + double(rx->rate_offset)));
        sigmd_cf32* dst = out->data.get() + out->count;
        const int made = interp_filter_write_rate(rx->interp, dst, block + at, n, step, 0);
        if (made <= 0)
            continue;
        out->count += made;
        int i = 0;
        // A group begun earlier is completed first, to keep the timing loop's samples in unbroken
        // order. With 3 carried and 2050 made, 5 complete the group, 255 groups follow and 5 are
        // carried.
        if (rx->carry_count) {
            while (rx->carry_count < 8 && i < made)
                rx->carry[rx->carry_count++] = dst[i++];
            // This chunk was too short to complete the group; all of it is in carry now.
            if (rx->carry_count < 8)
                continue;
            timing_run(rx, rx->carry, 1);
            rx->carry_count = 0;
        }
        const int groups = (made - i) / 8;
        timing_run(rx, dst + i, groups);
        i += 8 * groups;
        for (; i < made; ++i)
            rx->carry[rx->carry_count++] = dst[i];
    }
}


bool psk_front_init(psk_front* f, float sample_rate, int symbol_rate, float roll_off, const sigmd_cf32* nco)
{
    // Input samples per output sample: 6 MHz at 1 million symbols per second gives 3. Then 0.25 /
    // ratio is half the symbol rate as a fraction of the input rate.
    f->ratio = sample_rate / (2.0f * static_cast<float>(symbol_rate));
    f->interp = interp_filter_create(1, 0.25f / f->ratio, roll_off, kaiser_beta(57.64f), 1.0f, 10);
    // Borrowed, not copied: the table must outlive the front end.
    f->nco = nco;
    psk_front_reset(f);
    return f->interp != nullptr;
}

void psk_front_reset(psk_front* f)
{
    f->rate_offset = 0;
    f->carry_count = 0;
    f->us = f->vs = {0, 0};
    f->theta_t = 0;
    f->freq_t = 0;
    // theta_ref and rate_base need no clearing, as psk_front_hold sets both before they are used.
    f->hold = 0;
}

// Fixes the present sampling phase as the one to keep. The offset from it starts at zero, so the
// rate does not jump. Call it between runs, since a run works on its own copy of these fields.
void psk_front_hold(psk_front* f)
{
    f->hold = 1;
    f->theta_ref = f->theta_t;
    f->rate_base = f->rate_offset;
}

void psk_front_end(psk_front* f)
{
    interp_filter_end(f->interp);
    f->interp = nullptr;
}

void psk_nco_table(sigmd_cf32* nco)
{
    for (int i = 0; i < PSK_NCO_SIZE; ++i) {
        const double a = 2 * M_PI * i / PSK_NCO_SIZE;
        nco[i] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
}

namespace sigmd_detail {

void psk_track_terms_plain(const float yr[8], const float yi[8], sigmd_cf32 dc, sigmd_cf32 rot, const psk_slicer* q,
                           sigmd_cf32 z[8], float se[8], float er[8], float ei[8], float me[8])
{
    auto decide = [q](float v) {
        // One clamp after the other (no branch on the random symbols); NaN gives the
        // low end.
        float c = v * q->half_sqrt_e - 0.5f;
        c = c > q->lo ? c : q->lo;
        c = c < q->hi ? c : q->hi;
        // With m = 2 and energy 10, v = 0.9 becomes 0.923, rounds to 1 and gives 1.5 * 0.632 =
        // 0.949, which is 3 / sqrt(10). Larger values are clamped to the same level.
        return (qam_rintf(c) + 0.5f) * q->level;
    };
    for (int s = 0; s < 8; ++s) {
        const sigmd_cf32 y{yr[s] + dc.re, yi[s] + dc.im};
        z[s] = cf32_mul(y, rot);
        const sigmd_cf32 d{decide(z[s].re), decide(z[s].im)};
        // The imaginary part of conj(z) * d, positive when the symbol lags its decision.
        se[s] = z[s].re * d.im - z[s].im * d.re;
        const sigmd_cf32 back{d.re * rot.re + d.im * rot.im, d.im * rot.re - d.re * rot.im};  // d e^{-j phi}
        // The error is taken before derotation, where the taps and dc act.
        er[s] = back.re - y.re;
        ei[s] = back.im - y.im;
        me[s] = er[s] * er[s] + ei[s] * ei[s];
    }
}

#if defined(__SSE2__)
// Four symbols a step, the same operations in the same order as the plain kernel.
void psk_track_terms_sse2(const float yr[8], const float yi[8], sigmd_cf32 dc, sigmd_cf32 rot, const psk_slicer* q,
                          sigmd_cf32 z[8], float se[8], float er[8], float ei[8], float me[8])
{
    const __m128 c = _mm_set1_ps(rot.re), d_s = _mm_set1_ps(rot.im);
    auto decide = [q](__m128 v) {
        // max(a, b) is a > b ? a : b and min(a, b) a < b ? a : b, NaN giving b
        __m128 t = _mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps(q->half_sqrt_e)), _mm_set1_ps(0.5f));
        // t must stay the first operand in both calls, so that NaN ends at the low level as in the
        // plain kernel.
        t = _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(q->lo)), _mm_set1_ps(q->hi));
        // Floats near 12582912 (1.5 * 2^23) are whole numbers, so the addition rounds: 0.923 comes
        // back as 1. Reordering these two operations would undo it.
        t = _mm_sub_ps(_mm_add_ps(t, _mm_set1_ps(12582912.0f)), _mm_set1_ps(12582912.0f));  // as qam_rintf
        return _mm_mul_ps(_mm_add_ps(t, _mm_set1_ps(0.5f)), _mm_set1_ps(q->level));
    };
    for (int s = 0; s < 8; s += 4) {
        const __m128 y_re = _mm_add_ps(_mm_loadu_ps(yr + s), _mm_set1_ps(dc.re));
        const __m128 y_im = _mm_add_ps(_mm_loadu_ps(yi + s), _mm_set1_ps(dc.im));
        const __m128 z_re = _mm_sub_ps(_mm_mul_ps(y_re, c), _mm_mul_ps(y_im, d_s));
        const __m128 z_im = _mm_add_ps(_mm_mul_ps(y_re, d_s), _mm_mul_ps(y_im, c));
        // Interleaves the real and imaginary lanes back into four complex symbols.
        _mm_storeu_ps(&z[s].re, _mm_unpacklo_ps(z_re, z_im));
        _mm_storeu_ps(&z[s + 2].re, _mm_unpackhi_ps(z_re, z_im));
        const __m128 d_re = decide(z_re), d_im = decide(z_im);
        _mm_storeu_ps(se + s, _mm_sub_ps(_mm_mul_ps(z_re, d_im), _mm_mul_ps(z_im, d_re)));
        const __m128 e_re = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(d_re, c), _mm_mul_ps(d_im, d_s)), y_re);
        const __m128 e_im = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(d_im, c), _mm_mul_ps(d_re, d_s)), y_im);
        _mm_storeu_ps(er + s, e_re);
        _mm_storeu_ps(ei + s, e_im);
        _mm_storeu_ps(me + s, _mm_add_ps(_mm_mul_ps(e_re, e_re), _mm_mul_ps(e_im, e_im)));
    }
}
#endif

// Each output is the sum of tap times sample, without conjugation. Symbol k + s reads taps / 2
// plane entries from k + s on, up to 120 + 7 + 31 = 158 for 64 taps.
void psk_ffe_plain(const psk_eq_view* v, int k, float yr[8], float yi[8])
{
    const int half = v->taps / 2;
    for (int s = 0; s < 8; ++s) {
        float re = 0, im = 0;
        for (int i = 0; i < half; ++i) {
            const int n = k + s + i;
            const float er = v->plane[0][n], ei = v->plane[1][n], orr = v->plane[2][n], oi = v->plane[3][n];
            re += v->w_re[i] * er;
            re -= v->w_im[i] * ei;
            re += v->w_re[half + i] * orr;
            re -= v->w_im[half + i] * oi;
            im += v->w_re[i] * ei;
            im += v->w_im[i] * er;
            im += v->w_re[half + i] * oi;
            im += v->w_im[half + i] * orr;
        }
        yr[s] = re;
        yi[s] = im;
    }
}

// Adds the sum of error times conjugated sample to each tap, after the leak. The caller has
// already scaled the errors by its step.
void psk_adapt_plain(const psk_eq_view* v, int k, const float er[8], const float ei[8], float leak)
{
    const int half = v->taps / 2;
    for (int t = 0; t < v->taps; ++t) {
        // The upper half of the taps belongs to the odd samples: of 16 taps, tap 10 reads planes 2
        // and 3 from k + 2.
        const int h = t < half ? 0 : 1;
        const float* xr = v->plane[2 * h] + k + t - h * half;
        const float* xi = v->plane[2 * h + 1] + k + t - h * half;
        float gr = 0, gi = 0;
        for (int s = 0; s < 8; ++s) {
            gr += er[s] * xr[s];
            gr += ei[s] * xi[s];
            gi += ei[s] * xr[s];
            gi -= er[s] * xi[s];
        }
        v->w_re[t] = leak * v->w_re[t] + gr;
        v->w_im[t] = leak * v->w_im[t] + gi;
    }
}

} // namespace sigmd_detail

int psk_rx_ffe_taps(int requested)
{
    if (requested > kMaxTaps)
        return kMaxTaps;  // before the rounding, which would overflow near the int range
    // Rounds up to a multiple of 16, so that half the taps fill whole groups of eight: 17 gives
    // 32, and zero or less gives 16.
    const int l = ((requested + 15) / 16) * 16;
    return l < 16 ? 16 : l;
}

psk_rx* psk_rx_init(const psk_rx_config* config)
{
    // The range checks are written as a negated "in range", so that NaN, which fails every
    // comparison, is rejected as well.
    if (config->kind < 0 || config->kind > 5 || !config->sink ||
        !(config->roll_off >= 0.0f && config->roll_off <= 1.0f))
        return sigmd_fail_null(SIGMD_E_PARAM, "", "PSK core: unknown kind %d, no sink or a roll-off outside 0..1",
                               config->kind);
    if (config->symbol_rate <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", config->symbol_rate);
    if (!(config->sample_rate >= static_cast<float>(config->symbol_rate)) ||
        !(config->sample_rate <= 250.0f * static_cast<float>(config->symbol_rate)))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "sample rate %g Hz: 1 .. 250 times the symbol rate %d",
                               static_cast<double>(config->sample_rate), config->symbol_rate);
    if (!(config->ffe_step >= 0.0f) || !std::isfinite(config->ffe_step))
        return sigmd_fail_null(SIGMD_E_PARAM, "ffe_step", "equaliser step %g: 0 (the default) or more, finite",
                               static_cast<double>(config->ffe_step));
    if (!(config->ffe_leak >= 0.0f) || !std::isfinite(config->ffe_leak))
        return sigmd_fail_null(SIGMD_E_PARAM, "ffe_leak", "equaliser leak %g: 0 or more, finite",
                               static_cast<double>(config->ffe_leak));
    // Owns the object until release at the end, so the early returns below leak nothing.
    sigmd::Made<psk_rx> rx{sigmd::Make<psk_rx>()};
    if (!rx)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the PSK core");
    // The caller's thread counts as one: 3 threads give 2 workers, 1 gives none.
    rx->queue.reset(sigmd_job_queue_init(config->threads > 1 ? config->threads - 1 : 0));
    if (rx->queue)
        sigmd_job_queue_set_spin(rx->queue.get(), kSpinUs);
    psk_nco_table(rx->nco);
    const bool front =
        psk_front_init(rx->front.get(), config->sample_rate, config->symbol_rate, config->roll_off, rx->nco);
    const int fs = static_cast<int>(config->sample_rate);
    // A millisecond of input, but at least 1024 samples: 2.4 MHz gives 2400, 1 MHz gives 1024.
    rx->block_size = fs / 1000 > 1024 ? fs / 1000 : 1024;
    rx->block.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(rx->block_size))));
    rx->plot.reset(sigmd_plot_init(config->plot_callback, config->plot_opaque, fs, fs));
    if (!rx->queue || !front || !rx->block || !rx->plot)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the PSK core's workers, filter or plots");
    rx->symbol_rate = config->symbol_rate;
    rx->roll_off = config->roll_off;
    rx->input_s16 = config->input_s16 != 0;
    rx->kind = config->kind;
    rx->sink = config->sink;
    rx->sink_opaque = config->sink_opaque;
    const Grid& g = kGrids[config->kind];
    // The decision works on level indices from -m to m - 1; adding one half and multiplying by
    // level gives the scaled point.
    rx->clamp_lo = static_cast<float>(-g.m);
    rx->clamp_hi = static_cast<float>(g.m - 1);
    rx->sqrt_e = std::sqrt(g.energy);
    rx->half_sqrt_e = rx->sqrt_e / 2;
    rx->level = 2 / rx->sqrt_e;
    rx->radius = g.radius;
    rx->threshold = g.threshold;
    // The table's gains are per radian; the loop adds NCO steps. The tracking gains below are in
    // steps already.
    rx->kp_acq = g.kp_acq * kRadToNco;
    rx->ki_acq = g.ki_acq * kRadToNco;
    rx->kp_trk = config->kind == 0 ? 854456.5625f : 8544566.0f;
    rx->ki_trk = config->kind == 0 ? 85.44566f : 8544.5654f;
    rx->mu = config->ffe_step != 0 ? config->ffe_step : g.step;
    // Zero leak gives a factor of 1, which leaves the taps undamped.
    rx->leak = 1 - rx->mu * config->ffe_leak;
    rx->taps = psk_rx_ffe_taps(config->ffe_length);
    const bool avx2 = (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) != 0;
    rx->ffe = avx2 ? sigmd_detail::psk_ffe_avx2 : sigmd_detail::psk_ffe_plain;
    rx->adapt = avx2 ? sigmd_detail::psk_adapt_avx2 : sigmd_detail::psk_adapt_plain;
    rx->split = avx2 ? sigmd_detail::psk_split_planes_avx2 : psk_split_planes_pair;
#if defined(__SSE2__)
    rx->terms = sigmd_detail::psk_track_terms_sse2;
#else
    rx->terms = sigmd_detail::psk_track_terms_plain;
#endif
    reset(rx.get());
    return rx.release();
}

void psk_rx_end(psk_rx* rx)
{
    sigmd::Destroy(rx);
}

// Fills the block and processes it each time it is full, so one call may run the sink several
// times or not at all. Bytes short of a whole sample at the end of a call are not kept for the
// next.
void psk_rx_write(psk_rx* rx, const void* data, int nbytes)
{
    const int size = rx->input_s16 ? 4 : 8;
    const int n = nbytes > 0 ? nbytes / size : 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int at = 0; at < n;) {
        const int take = rx->block_size - rx->block_fill < n - at ? rx->block_size - rx->block_fill : n - at;
        if (rx->input_s16)
            s16_to_float(&rx->block[rx->block_fill].re, reinterpret_cast<const int16_t*>(bytes + 4 * size_t(at)),
                         2 * take);
        else
            cf32_copy_finite(&rx->block[rx->block_fill].re, bytes + 8 * size_t(at), take);
        rx->block_fill += take;
        at += take;
        if (rx->block_fill == rx->block_size)
            process_block(rx);
    }
}

void psk_rx_get_stats(const psk_rx* rx, psk_rx_stats* stats)
{
    stats->mer_db = rx->mer_db;
    stats->mer_valid = rx->mer_valid;
    // The sign flips because freq_c undoes the offset: -42949673, a hundredth of a turn per
    // symbol, means +10 kHz at 1 million symbols per second.
    stats->freq_offset_hz =
        static_cast<float>(-double(rx->freq_c) * (1.0 / 4294967296.0) * double(rx->symbol_rate));
    stats->rate_offset = rx->front->rate_offset;
}

void log_append(char** cursor, char* end, const char* format, ...)
{
    if (*cursor >= end)
        return;
    va_list args;
    va_start(args, format);
    const int room = static_cast<int>(end - *cursor);
    const int n = std::vsnprintf(*cursor, size_t(room), format, args);
    va_end(args);
    // vsnprintf returns the length it wanted: with 10 bytes of room and 14 wanted, the cursor
    // moves 9, onto the terminator, and later calls add nothing.
    if (n > 0)
        *cursor += n < room ? n : room - 1;
}

void psk_rx_get_debug_log(const psk_rx* rx, char* text, int size)
{
    if (size <= 0)
        return;
    char* c = text;
    char* end = text + size;
    float norm = 0;
    for (int t = 0; t < rx->taps; ++t)
        norm += rx->w_re[t] * rx->w_re[t] + rx->w_im[t] * rx->w_im[t];
    log_append(&c, end, "agc=%0.3g", double(rx->gain));
    log_append(&c, end, " edge_filter=");
    log_append(&c, end, " (%0.3g %0.3g)", double(rx->front->us.re), double(rx->front->us.im));
    log_append(&c, end, " (%0.3g %0.3g)", double(rx->front->vs.re), double(rx->front->vs.im));
    log_append(&c, end, " sr_rate=%d", rx->front->freq_t);
    log_append(&c, end, " derot_rate=%d", rx->freq_c);
    log_append(&c, end, " ffe_norm=%0.3g", double(std::sqrt(norm)));
    log_append(&c, end, " ffe_dc=(%0.3g %0.3g)", double(rx->dc.re), double(rx->dc.im));
    log_append(&c, end, " ffe=");
    for (int t = 0; t < rx->taps; ++t)
        log_append(&c, end, " (%0.3g %0.3g)", double(rx->w_re[t]), double(rx->w_im[t]));
}

// The first tap of the greatest power, or 0 if all are zero. An index of taps / 2 or more lies in
// the odd half.
int psk_rx_ffe_max_tap(const psk_rx* rx)
{
    int best = 0;
    float best_power = 0;
    for (int t = 0; t < rx->taps; ++t) {
        const float p = rx->w_re[t] * rx->w_re[t] + rx->w_im[t] * rx->w_im[t];
        if (p > best_power) {
            best_power = p;
            best = t;
        }
    }
    return best;
}

void psk_split_planes_pair(float (*plane)[PSK_PLANE], const sigmd_cf32* head, int head_count, const sigmd_cf32* tail,
                           int fill, int samples, float gain)
{
    // Rounded up to whole vectors of eight: 270 samples make 135 pairs, padded to 136.
    const int pairs = (samples / 2 + 7) & ~7;
    for (int n = 0; n < pairs; ++n) {
        // Past the fill there may be no tail at all: no pointer is formed there.
        sigmd_cf32 a{0, 0}, b{0, 0};
        if (2 * n + 1 < fill) {
            // Head and tail are read as one sequence. A pair comes from a single run, so
            // head_count must be even.
            const sigmd_cf32* pair = 2 * n < head_count ? head + 2 * n : tail + (2 * n - head_count);
            a = pair[0];
            b = pair[1];
        }
        plane[0][n] = a.re * gain;
        plane[1][n] = a.im * gain;
        plane[2][n] = b.re * gain;
        plane[3][n] = b.im * gain;
    }
}

plot_channel* psk_plot_open(plot_context* plot, const plot_request* request)
{
    if (request->type == 6 || (request->type == 5 && (request->sub != 0 || request->id == 0)))
        return sigmd_plot_chan_open(plot, request);
    return nullptr;
}

plot_channel* psk_rx_plot_open(psk_rx* rx, const plot_request* request)
{
    return psk_plot_open(rx->plot.get(), request);
}

// State 0 lets settle samples go by, and state 1 measures power over 128 samples. The counter is
// shared by both states, so each one leaves it at zero.
bool psk_agc_step(int32_t* state, int32_t* counter, float* power, float* gain, sigmd_cf32 x, int settle)
{
    if (*state == 0) {
        if (++*counter >= settle) {
            *state = 1;
            *counter = 0;
            *power = 0;
        }
        return false;
    }
    *power += x.re * x.re + x.im * x.im;
    if (++*counter < 128)
        return false;
    *counter = 0;
    // Written so that NaN is caught along with zero; the state stays at 1 and the next 128 samples
    // are tried.
    if (!(*power > 0) || !std::isfinite(*power)) {
        *power = 0;  // silence or a corrupted block: measure again
        return false;
    }
    *gain = 1.0f / std::sqrt(*power / 128.0f);
    *state = 2;
    return true;
}

void psk_rx_plot_close(psk_rx* rx, plot_channel* channel)
{
    sigmd_plot_chan_close(rx->plot.get(), channel);
}
