/*
 * Simulates the channel between a modulator and its receivers. Each write goes into one history
 * per class output; every receiver signal is then built from noise plus the echo paths of its
 * links, given a frequency offset, a tone and a rate offset if set, and handed to the callback.
 * Work runs in rounds of at most 1024 samples, with even counts because the phasor kernels make
 * two samples per step; an odd sample waits in the history. Fading paths multiply the delayed
 * signal by gains made in blocks from filtered noise. The setters change state that the next round
 * reads, without a lock.
 */
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/rng.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "dsp/cic.h"
#include "dsp/filter.h"
#include "dsp/iftobb.h"
#include "dsp/resampler.h"

namespace {

// The past moves back to the front only when the buffer is full, so one move of about 8192 samples
// serves 131072 - 8192 = 122880 new ones.
constexpr int kHistory = 131072;
// Equal to OUTPUT_MAX_DELAY: rounds start at index 8192 or later, so the longest delay still reads
// inside the buffer. It has to stay even, as rounds start on even indices.
constexpr int kPast = 8192;
// The work, scratch, coefficient and link buffers hold this many samples, and kRateRoom is derived
// from it.
constexpr int kRound = 1024;
// A rate factor down to 0.99 turns a round (plus the interpolator's history) into
// at most this many samples.
constexpr int kRateRoom = 1036;
constexpr int kCoefBlock = 4096;
// The test against it is a strict greater-than, so with full rounds the pair is recomputed after 8
// x 1024 = 8192 samples.
constexpr int kPhasorResync = 8191;

// Doppler filter of the classical spectrum: (b1, b2, a1, a2) per section, peaking at
// 0.2 cycles per sample of its own rate.
constexpr float kClassical[7 * 4] = {
    0.9832322f,   0.13953808f, -0.60134822f,  0.48938674f,   //
    -0.58056307f, 0.99977166f, -0.42846078f,  0.24612477f,   //
    -0.50498098f, 0.99986529f, -0.63050157f,  0.93502188f,   //
    0.20534423f,  0.98691529f, -0.096351027f, -0.060828835f, //
    1.2667005f,   0.93699896f, -0.64949214f,  0.80427855f,   //
    -0.60545731f, 0.9999882f,  -0.61939961f,  0.99895173f,   //
    -0.29077223f, 0.9983297f,  -0.62124139f,  0.98111826f,
};
// Filter gain that gives the classical process unit power, and the same scaled to
// 16000 for the integer CIC stages, whose final gain divides it out again.
constexpr float kClassicalGain = 0.01996994f;
constexpr float kClassicalCicGain = 319.51904f;
constexpr float kCicScale = 16000.0f;

// ---------------------------------------------------------------------------
// Phasor

void phasor_sync(phasor* p)
{
    // The accumulator counts in 1/2^32 of a cycle: 0x40000000 is a quarter cycle, so phi = pi/2. A
    // double holds any 32-bit count exactly, which a float would not.
    const double phi = static_cast<double>(p->acc) * kSigmdTwoPi / 4294967296.0;
    const double theta = static_cast<double>(p->inc) * kSigmdTwoPi / 4294967296.0;
    const double a = p->amplitude;
    // The amplitude is part of the pair, so the kernels never apply it themselves. The second
    // value is one sample step ahead of the first.
    p->pair[0] = {static_cast<float>(a * std::cos(phi)), static_cast<float>(a * std::sin(phi))};
    p->pair[1] = {static_cast<float>(a * std::cos(phi + theta)), static_cast<float>(a * std::sin(phi + theta))};
    p->counter = 0;
}

// Maps a fraction of a cycle to the 32-bit phase scale. Negative values wrap through the integer
// casts: -0.25 gives -1073741824, which becomes 3221225472, or 0.75 of a cycle, the same angle.
uint32_t cycles_to_u32(double cycles)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(std::llrint(cycles * 4294967296.0)));
}

void phasor_init(phasor* p, float amplitude, float freq, float phase)
{
    p->amplitude = amplitude;
    // remainder folds the frequency into -0.5 .. 0.5 cycles per sample, so the scaled value fits a
    // 64-bit integer for any finite argument.
    p->inc = cycles_to_u32(std::remainder(static_cast<double>(freq), 1.0));
    p->acc = cycles_to_u32(std::remainder(static_cast<double>(phase) / kSigmdTwoPi, 1.0));
    const double theta = static_cast<double>(p->inc) * kSigmdTwoPi / 4294967296.0;
    p->rot = {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
    p->rot2 = {static_cast<float>(std::cos(2 * theta)), static_cast<float>(std::sin(2 * theta))};
    phasor_sync(p);
}

// After the kernel has rotated the pair over n samples: keep the exact phase and put
// the pair back on it now and then, so the phase never drifts.
void phasor_advance(phasor* p, int n)
{
    // Unsigned overflow drops whole cycles only, so the angle stays exact however long the stream
    // runs. n must be the count the kernel was just given.
    p->acc += static_cast<uint32_t>(n) * p->inc;
    p->counter += n;
    if (p->counter > kPhasorResync)
        phasor_sync(p);
}

// ---------------------------------------------------------------------------
// Plain kernels; the vector ones compute every value with the same operations.

void cmac_const_plain(sigmd_cf32* out, const sigmd_cf32* in, int n, float gr, float gi)
{
    for (int i = 0; i < n; ++i) {
        const float re = in[i].re * gr - in[i].im * gi;
        const float im = in[i].im * gr + in[i].re * gi;
        out[i].re += re;
        out[i].im += im;
    }
}

void cmac_plain(sigmd_cf32* out, const sigmd_cf32* in, const sigmd_cf32* c, int n)
{
    for (int i = 0; i < n; ++i) {
        const float re = in[i].re * c[i].re - in[i].im * c[i].im;
        const float im = in[i].im * c[i].re + in[i].re * c[i].im;
        out[i].re += re;
        out[i].im += im;
    }
}

// Each value of the pair makes every second sample and is then turned by rot2, which is two sample
// steps. n must be even: a last odd sample would not be written.
void phasor_run_plain(phasor* p, sigmd_cf32* out, const sigmd_cf32* in, int n, int mac)
{
    sigmd_cf32 q[2] = {p->pair[0], p->pair[1]};
    const sigmd_cf32 r = p->rot2;
    for (int i = 0; i + 1 < n; i += 2) {
        for (int k = 0; k < 2; ++k) {
            float re = q[k].re, im = q[k].im;
            if (in) {
                // The input is copied before the store, so out may be the same array as in; the
                // frequency offset relies on this.
                const sigmd_cf32 x = in[i + k];
                re = x.re * q[k].re - x.im * q[k].im;
                im = x.im * q[k].re + x.re * q[k].im;
            }
            if (mac) {
                out[i + k].re += re;
                out[i + k].im += im;
            } else {
                out[i + k].re = re;
                out[i + k].im = im;
            }
            const float nr = q[k].re * r.re - q[k].im * r.im;
            const float ni = q[k].im * r.re + q[k].re * r.im;
            q[k] = {nr, ni};
        }
    }
    p->pair[0] = q[0];
    p->pair[1] = q[1];
}

// ---------------------------------------------------------------------------
// Fading generators

}  // namespace

// Source of one path's complex gain over time. Noise is shaped by the Doppler filter at a low
// rate, then raised to the sample rate by up and, for slow fading, by chain. coef holds the
// finished block and coef_pos the next value to hand out; both counts start at zero, so the first
// take fills the block.
struct fading_gen {
    mt_rng* rng;  // the stage's
    int32_t noise_block;
    sigmd_cf32* noise;
    iir_cascade* iir;  // classical spectrum
    resampler* up;     // x2 after the classical filter, or the Gaussian filter itself
    int32_t filter_out;  // most samples one filter run yields
    interp_chain* chain;
    int32_t chain_units;
    sigmd_cf32* coef;
    int32_t coef_len;
    int32_t coef_pos;
};

namespace {

// One block of noise through the Doppler filter; returns the samples written to out.
int fading_filter_run(fading_gen* f, sigmd_cf32* out)
{
    mt_rng_gauss(f->rng, &f->noise[0].re, 2 * f->noise_block);
    if (f->iir)
        iir_cascade_process(f->iir, f->noise, f->noise, f->noise_block);
    if (f->up)
        return resampler_write(f->up, out, f->noise, f->noise_block);
    // Reached by the classical spectrum at factor 1, where the filter already runs at the sample
    // rate.
    std::memcpy(out, f->noise, sizeof(sigmd_cf32) * f->noise_block);
    return f->noise_block;
}

// The chain pulls its input through this. A run may write filter_out samples whatever count says,
// so the buffer needs at least that room; fading_create gives the chain the same number.
int fading_source(void* context, sigmd_cf32* buffer, int count)
{
    auto* f = static_cast<fading_gen*>(context);
    sigmd_assert(count >= f->filter_out);
    return fading_filter_run(f, buffer);
}

// Also runs on a half-built generator: fading_create zeroes the struct first, so members not
// reached yet are null. The random generator belongs to the stage and is left alone.
void fading_end(fading_gen* f)
{
    if (!f)
        return;
    interp_chain_end(f->chain);
    if (f->iir)
        iir_cascade_end(f->iir);
    resampler_end(f->up);
    sigmd_free(f->noise);
    sigmd_free(f->coef);
    sigmd_free(f);
}

// Picks a low rate at which the Doppler filter can run and the interpolation that leads from there
// to the sample rate. The amplitude is applied once: in the Doppler filter when no CIC follows,
// otherwise in the chain's final gain.
fading_gen* fading_create(const sigmd_path& path, mt_rng* rng)
{
    sigmd::COwned<fading_gen, &fading_end> f{static_cast<fading_gen*>(sigmd_mallocz(sizeof(fading_gen)))};
    if (!f)
        return nullptr;
    f->rng = rng;
    const float amp = path.amplitude;
    const float fd = path.doppler;
    int factor;      // interpolation after the Doppler filter
    long cic = 1;    // CIC interpolation after that
    bool ok = true;
    if (path.type == OUTPUT_PATH_CLASSICAL) {
        float d;
        // 0.2 / 2e-10 = 1e9, split into 2 x 500000000. Slower fading, a Doppler of zero included,
        // is held at this limit, which also keeps the division below away from zero.
        if (fd < 2e-10f) {
            factor = 2;
            cic = 500000000;
            d = kClassicalCicGain;
        } else {
            const double e = fd > 0.2f ? 1.0 : 0.2 / fd;
            // The filter peaks at 0.2 cycles per sample of its own rate, so 0.2 / fd is the total
            // interpolation. For fd = 0.001 that is 200: factor 2 and a CIC ratio of 100.
            const long b = std::lround(e);
            if (b <= 2) {
                factor = static_cast<int>(b);
                d = kClassicalGain * amp;
            } else {
                factor = 2;
                // b = 3 gives cic = 1, a total of 2; no chain follows then, so the amplitude has
                // to go into the filter gain.
                cic = b / 2;
                d = cic == 1 ? kClassicalGain * amp : kClassicalCicGain;
            }
        }
        f->iir = iir_cascade_init(kClassical, 7, d);
        ok = f->iir != nullptr;
        if (ok && factor == 2) {
            f->up = resampler_create(FIR_TYPE_SINC, 0.5f, 0.0f, kaiser_beta(31.37f), 1.0f, 32, 1, 2, 0);
            ok = f->up != nullptr;
        }
    } else {
        // c is the standard deviation of the Doppler power spectrum in cycles per sample.
        double c = fd / 2.0;
        float big_d;
        if (c < 3e-11) {
            big_d = 1000000064.0f;
            c = 3e-11;
        } else {
            big_d = static_cast<float>(0.03 / c);
        }
        // The branches keep c x factor, the width at the noise rate, at 0.0225 or more, so that 32
        // taps per phase can span the Gaussian. A doppler of 0.001 gives c = 0.0005, cic = 60 and
        // a width of 0.03; a doppler of 0.02 gives c = 0.01, factor 4 and a width of 0.04.
        if (c <= 0.0075) {
            cic = std::lround(big_d);
            factor = 1;
            // The taps are laid out at the rate before the CIC, where the spectrum is cic times
            // wider.
            c = static_cast<double>(cic) * c;
        } else if (c >= 0.0225) {
            factor = 1;
        } else if (c >= 0.01125) {
            factor = 2;
        } else {
            factor = 4;
        }
        const int taps = 32 * factor;
        auto* proto = static_cast<float*>(sigmd_malloc(sizeof(float) * taps));
        ok = proto != nullptr;
        if (ok) {
            // norm makes the squared taps sum to about factor, so each of the factor phases has
            // unit energy; 0.7071 then leaves half the power to each of the real and imaginary
            // parts. 11313.708 is 0.7071 x 16000, which the chain's gain divides out again.
            const double norm = std::sqrt(2.0 * std::sqrt(kSigmdTwoPi) * c * factor);
            const double scale = cic == 1 ? 0.70710677 * amp : 11313.708;
            for (int i = 0; i < taps; ++i) {
                const double x = (i - taps / 2) * kSigmdTwoPi * c;
                proto[i] = static_cast<float>(norm * std::exp(-x * x) * scale);
            }
            f->up = resampler_init(proto, 32, 1, factor, 0);
            sigmd_free(proto);
            ok = f->up != nullptr;
        }
    }
    // 4096, 2048 or 1024 noise samples for factor 1, 2 or 4, so a run yields about 4096 samples in
    // each case.
    f->noise_block = factor == 1 ? kCoefBlock : (kCoefBlock / factor) & ~1;
    // a run yields at most factor x (pending input + block) samples
    f->filter_out = factor * (f->noise_block + 64);
    f->noise = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * f->noise_block));
    const int coef_room = f->filter_out > kCoefBlock ? f->filter_out : kCoefBlock;
    f->coef = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * coef_room));
    ok = ok && f->noise && f->coef;
    if (ok && cic > 1) {
        int stages, ratio;
        // One to three equal stages, none above a ratio of 1000. The product may miss cic
        // slightly: 500000000 becomes three stages of 794, together 500566184.
        if (cic <= 1000) {
            stages = 1;
            ratio = static_cast<int>(cic);
        } else if (cic <= 1000000) {
            stages = 2;
            ratio = static_cast<int>(std::lround(std::sqrt(static_cast<double>(cic))));
        } else {
            stages = 3;
            ratio = static_cast<int>(std::lround(std::cbrt(static_cast<double>(cic))));
        }
        const int ratios[3] = {ratio, ratio, ratio};
        f->chain = interp_chain_init(stages, ratios, 4, amp / kCicScale, fading_source, f.get(), f->filter_out);
        // Keeps ratio x units within the 4096 samples that coef has room for: a ratio of 794 gives
        // 5, made even as 4.
        f->chain_units = (kCoefBlock / ratio) & ~1;
        ok = f->chain != nullptr && f->chain_units > 0;
    }
    return ok ? f.release() : nullptr;
}

// Replaces the whole block, so it may run only once every coefficient has been taken.
void fading_refill(fading_gen* f)
{
    f->coef_pos = 0;
    if (f->chain) {
        f->coef_len = interp_chain_read(f->chain, f->coef, f->chain_units);
        return;
    }
    // the interpolator yields nothing until it holds a filter's span
    do
        f->coef_len = fading_filter_run(f, f->coef);
    while (f->coef_len == 0);
}

// Copies the next n fading coefficients into out.
void fading_take(fading_gen* f, sigmd_cf32* out, int n)
{
    while (n > 0) {
        if (f->coef_pos >= f->coef_len) {
            fading_refill(f);
            // A generator that yields nothing leaves the path silent for the rest of the request;
            // without the return this loop would not end.
            if (f->coef_len <= 0) {
                std::memset(out, 0, sizeof(sigmd_cf32) * n);
                return;
            }
        }
        int k = f->coef_len - f->coef_pos;
        if (k > n)
            k = n;
        std::memcpy(out, f->coef + f->coef_pos, sizeof(sigmd_cf32) * k);
        f->coef_pos += k;
        out += k;
        n -= k;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage

namespace {

// The phasor and the generator live on between rounds, so a path continues without a jump at round
// boundaries.
struct path_state {
    sigmd_path path;
    phasor ph;  // type 1, and fading paths with a shift
    fading_gen* fading;
};

// Connects one transmitter to one receiver. With no paths it carries nothing. identity marks a
// lone static path of unit gain, no delay and no phase, which lets the round add the history
// directly.
struct link_state {
    path_state paths[OUTPUT_MAX_PATHS];
    int32_t count;
    int32_t identity;
    sigmd_cf32* buffer;  // with raw outputs
};

enum { NOISE_NONE = 0, NOISE_WHITE = 1, NOISE_BURSTS = 2 };

struct receiver_state {
    int32_t noise_type;
    // Used for white noise and, with bursts, for the idle and gap stretches.
    float base_dev;
    float burst_dev;
    int32_t bursts;
    int32_t burst_len;
    int32_t gap_len;
    int32_t idle_len;
    int32_t state;  // 0 idle, 1 burst, 2 gap
    // Samples left in the present state; it carries over from round to round, so bursts may be
    // longer than a round.
    int32_t left;
    int32_t bursts_left;
    int32_t freq_on;
    phasor freq;
    int32_t cw_on;
    phasor cw;
    interp_filter* rate;
    float rate_factor;
    sigmd_cf32* rate_buffer;  // kRateRoom
    sigmd_cf32* work;         // kRound
    int16_t* s16;             // kRateRoom complex
};

}  // namespace

struct output_stage {
    void* opaque;
    output_stage_write_cb callback;
    float level;
    int32_t output_format;
    int32_t N, T, K, raw;
    sigmd_cf32** history;
    // Receiver signals: N / T groups of T transmitters, each group heard by K receivers.
    int32_t n;
    receiver_state* rx;
    link_state* links;
    // Receiver signals first, then, with raw, the N x K link signals and the N class outputs. The
    // pointers lead into stage buffers that later rounds overwrite, so the callback has to copy
    // what it wants to keep.
    const void** items;
    // Shared by the noise and all fading paths, so the order in which receivers and paths draw
    // from it is part of the result for a given seed.
    mt_rng* rng;
    // Where the next input sample goes, common to all N histories. Between writes it lies in 8192
    // .. 131070.
    int32_t position;
    const sigmd_detail::output_kernels* kernels;
    sigmd_cf32* coef;     // kRound: a path's fading coefficients for one round
    sigmd_cf32* scratch;  // kRound
};

const sigmd_detail::output_kernels* sigmd_detail::output_kernels_plain()
{
    static const output_kernels k = {cmac_const_plain, cmac_plain, phasor_run_plain};
    return &k;
}

namespace {

const sigmd_detail::output_kernels* pick_kernels()
{
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t flags = sigmd_get_cpu_flags();
    if (flags & SIGMD_CPU_AVX2)
        return sigmd_detail::output_kernels_avx2();
    if (flags & SIGMD_CPU_SSE2)
        return sigmd_detail::output_kernels_sse2();
#endif
    return sigmd_detail::output_kernels_plain();
}

int link_count(const output_stage* s)
{
    return s->N * s->K;
}

// Frees the generators of the first count entries, so count must cover exactly the paths built so
// far.
void clear_paths(link_state* lk)
{
    for (int i = 0; i < lk->count; ++i)
        fading_end(lk->paths[i].fading);
    lk->count = 0;
    lk->identity = 0;
}

// Noise power is level^2 x 10^(-snr / 10), shared equally by the real and imaginary parts, hence
// the division by 2. Level 1 at 20 dB gives sqrt(0.01 / 2) = 0.0707 for each.
float deviation(float level, float snr_db)
{
    return level * static_cast<float>(std::sqrt(std::pow(10.0, -snr_db / 10.0) / 2.0));
}

// Called when the present state has run out. With bursts = 2 the cycle is idle, burst, gap, burst,
// idle: no gap follows the last burst.
void burst_next(receiver_state* r)
{
    switch (r->state) {
    case 0:
        r->state = 1;
        r->bursts_left = r->bursts;
        r->left = r->burst_len;
        break;
    case 1:
        if (--r->bursts_left > 0) {
            r->state = 2;
            r->left = r->gap_len;
        } else {
            r->state = 0;
            r->left = r->idle_len;
        }
        break;
    default:
        r->state = 1;
        r->left = r->burst_len;
        break;
    }
}

// Overwrites w instead of adding to it; with noise off it clears the buffer for the links to add
// into.
void make_noise(output_stage* s, receiver_state* r, sigmd_cf32* w, int h)
{
    float* v = &w[0].re;
    switch (r->noise_type) {
    case NOISE_WHITE:
        mt_rng_gauss(s->rng, v, 2 * h);
        vec_scale_f32(v, 2 * h, v, r->base_dev);
        break;
    case NOISE_BURSTS:
        for (int i = 0; i < h;) {
            // A loop because states of zero length are passed over. It ends because
            // output_stage_set_noise_bursts refuses a burst and an idle length that are both zero.
            while (r->left <= 0)
                burst_next(r);
            const int k = h - i < r->left ? h - i : r->left;
            mt_rng_gauss(s->rng, v + 2 * i, 2 * k);
            vec_scale_f32(v + 2 * i, 2 * k, v + 2 * i, r->state == 1 ? r->burst_dev : r->base_dev);
            r->left -= k;
            i += k;
        }
        break;
    default:
        std::memset(w, 0, sizeof(sigmd_cf32) * h);
        break;
    }
}

// Adds every path of the link, each reading the transmitter at its delay.
void apply_paths(output_stage* s, link_state* lk, const sigmd_cf32* in, sigmd_cf32* dest, int h)
{
    const sigmd_detail::output_kernels* k = s->kernels;
    for (int i = 0; i < lk->count; ++i) {
        path_state* ps = &lk->paths[i];
        const sigmd_path& p = ps->path;
        // Stays inside the history, since in lies at index 8192 or later and
        // output_stage_set_paths limits the delay to 8192.
        const sigmd_cf32* src = in - p.delay;
        switch (p.type) {
        case OUTPUT_PATH_STATIC: {
            const float gr = static_cast<float>(p.amplitude * std::cos(static_cast<double>(p.phase)));
            const float gi = static_cast<float>(p.amplitude * std::sin(static_cast<double>(p.phase)));
            k->cmac_const(dest, src, h, gr, gi);
            break;
        }
        case OUTPUT_PATH_SHIFTED:
            k->phasor_run(&ps->ph, dest, src, h, 1);
            phasor_advance(&ps->ph, h);
            break;
        default:
            fading_take(ps->fading, s->coef, h);
            if (p.shift != 0.0f) {
                // cmac adds to its output, so scratch must start at zero. The faded signal is
                // needed on its own here, to be turned by the shift before it joins dest.
                std::memset(s->scratch, 0, sizeof(sigmd_cf32) * h);
                k->cmac(s->scratch, src, s->coef, h);
                k->phasor_run(&ps->ph, dest, s->scratch, h, 1);
                phasor_advance(&ps->ph, h);
            } else {
                k->cmac(dest, src, s->coef, h);
            }
            break;
        }
    }
}

// Receivers and links over the h samples (h even) from history position g.
void process_round(output_stage* s, int g, int h)
{
    const sigmd_detail::output_kernels* k = s->kernels;
    const int nk = link_count(s);
    int delivered = h;
    for (int j = 0; j < s->n; ++j) {
        receiver_state* r = &s->rx[j];
        sigmd_cf32* w = r->work;
        // The order counts: noise fills w, the links add to it, the frequency offset turns the
        // sum, and the tone comes after that so the offset does not move it. The rate offset is
        // last and acts on everything.
        make_noise(s, r, w, h);
        for (int m = 0; m < s->T; ++m) {
            // Each receiver owns T consecutive links and reads its own group's transmitters. With
            // N = 4, T = 2, K = 2, receiver 3 has links 6 and 7 and hears class outputs 2 and 3.
            const int l = j * s->T + m;
            link_state* lk = &s->links[l];
            const sigmd_cf32* in = s->history[m + s->T * (j / s->K)] + g;
            const sigmd_cf32* signal = in;
            // Raw delivery needs each link by itself, so the paths go to the link's buffer before
            // the sum; an identity link is delivered straight from the history.
            if (s->raw) {
                if (!lk->identity) {
                    std::memset(lk->buffer, 0, sizeof(sigmd_cf32) * h);
                    apply_paths(s, lk, in, lk->buffer, h);
                    signal = lk->buffer;
                }
                vec_add_f32(&w[0].re, 2 * h, &w[0].re, &signal[0].re);
                s->items[s->n + l] = signal;
            } else if (lk->identity) {
                vec_add_f32(&w[0].re, 2 * h, &w[0].re, &in[0].re);
            } else {
                apply_paths(s, lk, in, w, h);
            }
        }
        if (r->freq_on) {
            k->phasor_run(&r->freq, w, w, h, 0);
            phasor_advance(&r->freq, h);
        }
        if (r->cw_on) {
            k->phasor_run(&r->cw, w, nullptr, h, 1);
            phasor_advance(&r->cw, h);
        }
        const sigmd_cf32* out = w;
        int count = h;
        // The factor is input samples per output: 0.99 turns a full round into about 1034 samples,
        // 1.01 into about 1014.
        if (r->rate) {
            count = interp_filter_write_rate(r->rate, r->rate_buffer, w, h, r->rate_factor, 0);
            out = r->rate_buffer;
            if (count < 0)
                count = 0;
        }
        // The last receiver's count stands for all of them: a rate offset is accepted only with a
        // single receiver, and otherwise each count is h.
        delivered = count;
        if (s->output_format == SIGMD_FMT_CS16) {
            float_to_s16(r->s16, &out[0].re, 2 * count);
            s->items[j] = r->s16;
        } else {
            s->items[j] = out;
        }
    }
    if (s->raw)
        for (int i = 0; i < s->N; ++i)
            s->items[s->n + nk + i] = s->history[i] + g;
    if (delivered <= 0)
        return;
    const int bytes = delivered * (s->output_format == SIGMD_FMT_CS16 ? 4 : 8);
    if (s->n == 1 && !s->raw)
        s->callback(s->opaque, s->items[0], bytes, nullptr);
    else
        s->callback(s->opaque, s->items, bytes, nullptr);
}

}  // namespace

output_stage* output_stage_init(const output_stage_config* config)
{
    const output_stage_config& c = *config;
    // N must be a multiple of T because the outputs are split into groups of T. The product of N
    // and K is taken in 64 bits, so the limit is tested before anything can overflow.
    if (c.input_format != SIGMD_FMT_CF32 || (c.output_format != SIGMD_FMT_CS16 && c.output_format != SIGMD_FMT_CF32) ||
        c.outputs <= 0 || c.tx_count <= 0 || c.rx_count <= 0 || c.outputs % c.tx_count != 0 || !c.callback ||
        static_cast<int64_t>(c.outputs) * c.rx_count > (1 << 20))
        return nullptr;
    sigmd::COwned<output_stage, &output_stage_end> s{static_cast<output_stage*>(sigmd_mallocz(sizeof(output_stage)))};
    if (!s)
        return nullptr;
    s->opaque = c.opaque;
    s->callback = c.callback;
    s->level = c.level;
    s->output_format = c.output_format;
    s->N = c.outputs;
    s->T = c.tx_count;
    s->K = c.rx_count;
    s->raw = c.raw ? 1 : 0;
    s->n = (s->N / s->T) * s->K;
    // The zeroed samples below this index serve as the past, so delayed paths read silence until
    // enough input has arrived.
    s->position = kPast;
    s->kernels = pick_kernels();
    const int nk = link_count(s.get());
    s->history = static_cast<sigmd_cf32**>(sigmd_mallocz(sizeof(sigmd_cf32*) * s->N));
    s->rx = static_cast<receiver_state*>(sigmd_mallocz(sizeof(receiver_state) * s->n));
    s->links = static_cast<link_state*>(sigmd_mallocz(sizeof(link_state) * nk));
    s->items = static_cast<const void**>(sigmd_mallocz(sizeof(void*) * (s->n + 2 * nk + s->N)));
    s->rng = mt_rng_init(c.seed);
    s->coef = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kRound));
    s->scratch = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kRound));
    bool ok = s->history && s->rx && s->links && s->items && s->rng && s->coef && s->scratch;
    for (int i = 0; ok && i < s->N; ++i) {
        s->history[i] = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * kHistory));
        ok = s->history[i] != nullptr;
    }
    for (int j = 0; ok && j < s->n; ++j) {
        receiver_state* r = &s->rx[j];
        r->work = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kRound));
        r->s16 = static_cast<int16_t*>(sigmd_malloc(sizeof(int16_t) * 2 * kRateRoom));
        ok = r->work && r->s16;
    }
    for (int l = 0; ok && l < nk; ++l) {
        if (s->raw) {
            s->links[l].buffer = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kRound));
            ok = s->links[l].buffer != nullptr;
        }
    }
    // Returning here runs output_stage_end on the partly built stage; the zeroed struct and arrays
    // tell it what was allocated.
    if (!ok)
        return nullptr;
    // Receiver k of a group hears transmitter k of its group.
    for (int j = 0; j < s->n; ++j) {
        // When a group has more receivers than transmitters, the extra ones start without a path:
        // T = 1, K = 2 leaves receiver 1 with no signal until its paths are set.
        const int m = j % s->K;
        if (m >= s->T)
            continue;
        link_state* lk = &s->links[j * s->T + m];
        lk->count = 1;
        lk->identity = 1;
        lk->paths[0].path = sigmd_path{OUTPUT_PATH_STATIC, 0, 1.0f, 0.0f, 0.0f, 0.0f};
    }
    return s.release();
}

void output_stage_end(output_stage* s)
{
    if (!s)
        return;
    if (s->links)
        for (int l = 0; l < link_count(s); ++l) {
            clear_paths(&s->links[l]);
            sigmd_free(s->links[l].buffer);
        }
    if (s->rx)
        for (int j = 0; j < s->n; ++j) {
            receiver_state* r = &s->rx[j];
            if (r->rate)
                interp_filter_end(r->rate);
            sigmd_free(r->rate_buffer);
            sigmd_free(r->work);
            sigmd_free(r->s16);
        }
    if (s->history)
        for (int i = 0; i < s->N; ++i)
            sigmd_free(s->history[i]);
    mt_rng_end(s->rng);
    sigmd_free(s->history);
    sigmd_free(s->rx);
    sigmd_free(s->links);
    sigmd_free(s->items);
    sigmd_free(s->coef);
    sigmd_free(s->scratch);
    sigmd_free(s);
}

// The callback may run several times in one write, or not at all if a single sample is left
// waiting. Bytes beyond the last whole 8-byte sample are dropped, and the timing argument is not
// passed on.
void output_stage_write(void* stage, const void* data, int length, const void*)
{
    auto* s = static_cast<output_stage*>(stage);
    if (length < 8)
        return;
    const int samples = length / 8;
    const void* single[1] = {data};
    const auto* inputs = reinterpret_cast<const sigmd_cf32* const*>(s->N == 1 ? single : data);
    for (int done = 0; done < samples;) {
        int f = samples - done;
        if (f > kRound)
            f = kRound;
        // Never drops to zero: position is at most 131070 here, so two samples or more still fit.
        if (f > kHistory - s->position)
            f = kHistory - s->position;
        for (int i = 0; i < s->N; ++i)
            std::memcpy(s->history[i] + s->position, inputs[i] + done, sizeof(sigmd_cf32) * f);
        // even counts only: an odd sample waits for the next round
        const int g = s->position & ~1;
        // From position 8192 a write of 5 gives h = 4 and leaves one sample waiting at 8196; a
        // following write of 3 gives g = 8196 and h = 4. An odd start with 1023 new samples gives
        // h = 1024, so the round buffers suffice.
        const int h = ((s->position + f) & ~1) - g;
        if (h > 0)
            process_round(s, g, h);
        s->position += f;
        done += f;
        if (s->position > kHistory - 2) {
            // keep the past the delays reach, and a waiting odd sample with it
            const int keep = kPast + (s->position & 1);
            // The distance moved is even, so a waiting odd sample lands on index 8192, where the
            // next round begins.
            for (int i = 0; i < s->N; ++i)
                std::memmove(s->history[i], s->history[i] + (s->position - keep), sizeof(sigmd_cf32) * keep);
            s->position = keep;
        }
    }
}

int output_stage_set_noise(output_stage* s, int receiver, int enable, float snr_db)
{
    if (receiver < 0 || receiver >= s->n || (enable && !std::isfinite(snr_db)))
        return -1;
    receiver_state* r = &s->rx[receiver];
    if (enable) {
        r->noise_type = NOISE_WHITE;
        r->base_dev = deviation(s->level, snr_db);
    } else {
        r->noise_type = NOISE_NONE;
    }
    return 0;
}

int output_stage_set_noise_bursts(output_stage* s, int receiver, float snr_burst_db, float snr_base_db, int bursts,
                                  int burst_len, int gap_len, int idle_len)
{
    // The upper limits leave room for the + 1 in the rounding below.
    if (receiver < 0 || receiver >= s->n || bursts < 0 || burst_len < 0 || gap_len < 0 || idle_len < 0 ||
        burst_len > INT32_MAX - 1 || gap_len > INT32_MAX - 1 || idle_len > INT32_MAX - 1 ||
        !std::isfinite(snr_burst_db) || !std::isfinite(snr_base_db))
        return -1;
    // Rounds up to even, 5 to 6, so state changes fall on even samples, as the rounds do.
    const int burst = (burst_len + 1) & ~1, gap = (gap_len + 1) & ~1, idle = (idle_len + 1) & ~1;
    if (burst + idle == 0)
        return -1;  // the state machine could never move on
    receiver_state* r = &s->rx[receiver];
    r->noise_type = NOISE_BURSTS;
    r->burst_dev = deviation(s->level, snr_burst_db);
    r->base_dev = deviation(s->level, snr_base_db);
    r->bursts = bursts;
    r->burst_len = burst;
    r->gap_len = gap;
    r->idle_len = idle;
    r->state = 0;
    r->left = idle;
    r->bursts_left = 0;
    return idle;
}

int output_stage_set_paths(output_stage* s, int link, const sigmd_path* paths, int count)
{
    if (link < 0 || link >= link_count(s) || count < 0 || count > OUTPUT_MAX_PATHS || (count > 0 && !paths))
        return -1;
    // The whole list is checked before the old paths are cleared, so a rejected list leaves the
    // link as it was.
    for (int i = 0; i < count; ++i) {
        const sigmd_path& p = paths[i];
        if (p.type < 0 || p.type > OUTPUT_PATH_GAUSSIAN || p.delay < 0 || p.delay > OUTPUT_MAX_DELAY ||
            !std::isfinite(p.amplitude) || !std::isfinite(p.phase) || !std::isfinite(p.shift) ||
            !std::isfinite(p.doppler))
            return -1;
    }
    link_state* lk = &s->links[link];
    clear_paths(lk);
    for (int i = 0; i < count; ++i) {
        path_state* ps = &lk->paths[i];
        ps->path = paths[i];
        ps->fading = nullptr;
        // A shifted path keeps its amplitude and phase in the phasor. The others get a unit
        // phasor: a static path applies its gain itself, and a fading path has the amplitude in
        // its coefficients.
        if (paths[i].type == OUTPUT_PATH_SHIFTED)
            phasor_init(&ps->ph, paths[i].amplitude, paths[i].shift, paths[i].phase);
        else
            phasor_init(&ps->ph, 1.0f, paths[i].shift, 0.0f);
        if (paths[i].type >= OUTPUT_PATH_CLASSICAL) {
            ps->fading = fading_create(paths[i], s->rng);
            if (!ps->fading) {
                // The failed entry has no generator, so only the i paths built before it are
                // counted and freed.
                lk->count = i;
                clear_paths(lk);
                return -1;
            }
        }
        lk->count = i + 1;
    }
    // The comparisons are exact: an amplitude of 0.999 already takes the general route through
    // apply_paths.
    lk->identity = count == 1 && paths[0].type == OUTPUT_PATH_STATIC && paths[0].delay == 0 &&
                   paths[0].amplitude == 1.0f && paths[0].phase == 0.0f;
    return 0;
}

int output_stage_get_paths(const output_stage* s, int link, sigmd_path* out, int capacity)
{
    if (link < 0 || link >= link_count(s))
        return -1;
    const link_state* lk = &s->links[link];
    if (capacity < lk->count)
        return -1;
    for (int i = 0; i < lk->count; ++i)
        out[i] = lk->paths[i].path;
    return lk->count;
}

int output_stage_set_freq_offset(output_stage* s, int receiver, float freq)
{
    if (receiver < 0 || receiver >= s->n || !std::isfinite(freq))
        return -1;
    receiver_state* r = &s->rx[receiver];
    if (freq == 0.0f) {
        r->freq_on = 0;
        return 0;
    }
    // Changing an active offset carries the running phase over, so the signal does not jump.
    // phasor_init has built the pair for phase 0, hence the second phasor_sync below.
    const uint32_t keep = r->freq_on ? r->freq.acc : 0;
    phasor_init(&r->freq, 1.0f, freq, 0.0f);
    r->freq.acc = keep;
    phasor_sync(&r->freq);
    r->freq_on = 1;
    return 0;
}

int output_stage_set_rate_offset(output_stage* s, int receiver, int enable, float offset)
{
    // The interpolator changes the number of samples in a round, while one callback gives a single
    // length for all its signals.
    if (s->n != 1 || s->raw || receiver != 0)
        return -1;
    receiver_state* r = &s->rx[0];
    if (!enable) {
        if (r->rate)
            interp_filter_end(r->rate);
        r->rate = nullptr;
        sigmd_freep(&r->rate_buffer);
        return 0;
    }
    // The negated range test refuses NaN as well. The lower end is the rate kRateRoom is sized
    // for.
    if (!(offset >= -0.01f && offset <= 0.01f))
        return -1;
    // An interpolator already running keeps its held samples and only the factor changes. A new
    // one is handed to the stage only after both allocations succeed.
    if (!r->rate) {
        sigmd::COwned<interp_filter, &interp_filter_end> rate{
            interp_filter_create_lowpass(32, 0.5f, kaiser_beta(57.64f))};
        sigmd::COwned<sigmd_cf32[], &sigmd_free> buffer{
            static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kRateRoom))};
        if (!rate || !buffer)
            return -1;
        r->rate = rate.release();
        r->rate_buffer = buffer.release();
    }
    r->rate_factor = 1.0f + offset;
    return 0;
}

int output_stage_set_cw(output_stage* s, int receiver, int enable, float freq, float level_db)
{
    if (receiver < 0 || receiver >= s->n || (enable && (!std::isfinite(freq) || !std::isfinite(level_db))))
        return -1;
    receiver_state* r = &s->rx[receiver];
    // The level is in decibels of amplitude, so -20 gives 0.1 of the stage's level. Each enabling
    // call restarts the tone at phase 0.
    if (enable)
        phasor_init(&r->cw, s->level * static_cast<float>(std::pow(10.0, level_db / 20.0)), freq, 0.0f);
    r->cw_on = enable ? 1 : 0;
    return 0;
}
