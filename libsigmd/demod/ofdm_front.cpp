/*
 * Holds the steps that OFDM receivers share between raw samples and tracked carriers. The
 * acquisition loop cuts the input into symbol windows and passes each admitted one to the
 * receiver's callback. The other functions derotate and transform a window, find the coarse
 * frequency, move the detector's window, vote on carrier phases and track pilots. They share the
 * ofdm_front_phase: the coarse and tracking steps correct its frequency, and the next transform
 * applies it.
 */
#include "demod/ofdm_front.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dsp/cf32_math.h"
#include "dsp/corr_detect.h"
#include "dsp/ofdm_est.h"

namespace {

constexpr float kMaxRateOffset = 1e-4f;

double wrap_phase(double x)
{
    // Removes the nearest whole number of turns, leaving about -pi..pi: 7.0 becomes 0.717. Without
    // it the phase would grow with running time and lose precision.
    return x - 2 * kSigmdPi * std::nearbyint(x / (2 * kSigmdPi));
}

}  // namespace

ofdm_input* ofdm_front_input(const sigmd_demod_params* h, double fs, void* opaque, ofdm_input_cb callback)
{
    ofdm_input_config in{};
    in.in_rate = h->sample_rate;
    in.format = h->sample_format;
    in.n_channels = 1;
    in.if_freq = h->if_freq;
    in.out_rate = static_cast<float>(fs);
    in.resample = 1;
    in.opaque = opaque;
    in.callback = callback;
    return ofdm_input_init(&in);
}

std::nullptr_t ofdm_front_input_refused(const sigmd_demod_params* h, double fs)
{
    return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate",
                           "no input stage from %g Hz to the working rate %g Hz (rates too far apart, or no memory)",
                           static_cast<double>(h->sample_rate), fs);
}

corr_detect* ofdm_front_detector(int n1)
{
    corr_detect_config cfg{};
    cfg.count = 3;
    for (int m = 0; m < 3; ++m) {
        const int n = n1 << m;
        cfg.candidate[m].fft_size = n;
        cfg.candidate[m].guard_count = 4;
        for (int g = 0; g < 4; ++g) {
            // The shift runs from 5 down to 2: for n = 8192 the guards are 256, 512, 1024 and
            // 2048.
            cfg.candidate[m].guard[g] = n >> (5 - g);
            cfg.candidate[m].code[g] = 4 * m + g;
        }
    }
    cfg.period = 1000000;
    cfg.window = 250000;
    return corr_detect_init(&cfg);
}

void ofdm_front_fft(const fft_context* fft, sigmd_cf32* spectrum, sigmd_cf32* work, const sigmd_cf32* block, int n,
                    int guard, int shift, ofdm_front_phase* ph)
{
    // The extra half cycle per sample moves the spectrum by n / 2 bins, so zero frequency lands in
    // the middle bin.
    const double phi = -2 * kSigmdPi * (ph->freq + 0.5);
    const int w = (guard / 2) & ~1;
    const int lead = guard - w;  // window samples before the useful part
    // the phase follows the input: a symbol moved by dropped samples starts later
    ph->phase = wrap_phase(ph->phase + (w - shift) * phi);
    float phasor[2] = {static_cast<float>(std::cos(ph->phase)), static_cast<float>(std::sin(ph->phase))};
    // The guard repeats the symbol's end, so its last lead samples can stand in for the final lead
    // useful ones. For n = 2048 and guard 64, block[32..63] goes to work[2016..2047] and
    // block[64..2079] to work[0..2015]. The pieces are taken in time order because they share one
    // running phasor.
    vec_freq_shift(&work[n - lead].re, &block[w].re, lead, static_cast<float>(phi), phasor);
    vec_freq_shift(&work[0].re, &block[guard].re, n - lead, static_cast<float>(phi), phasor);
    // Together with the step to w above, this advances the phase by guard + n - shift, the
    // distance between successive blocks.
    ph->phase = wrap_phase(ph->phase + (guard - w + n) * phi);
    fft_permute_in(fft, spectrum, work);
    fft_calc_inplace(fft, spectrum);
}

int ofdm_front_coarse(ofdm_coarse_freq* coarse, const sigmd_cf32* spectrum, int bin0, int n, ofdm_front_phase* ph)
{
    const int c = ofdm_coarse_freq_search(coarse, spectrum);
    if (c == -2)
        return -1;
    // Other negative results mean the search needs more symbols; ph stays as it was.
    if (c < 0)
        return 0;
    // Added, not assigned, as the spectrum was already derotated by freq. Three bins at n = 2048
    // make 3 / 2048 cycles per sample.
    ph->freq += static_cast<double>(c - bin0) / n;
    return 1;
}

int ofdm_front_delay(dvbt_chan_estimator* estimator, const sigmd_cf32* h, int k, int n, plot_context* plot,
                     int64_t time, corr_detect* detector, int limit)
{
    const sigmd_cf32* impulse = nullptr;
    int delay = dvbt_chan_est_delay(estimator, h, &impulse);
    sigmd_plot_write_freq_response(plot, 0, h, time, n, k);
    if (impulse)
        sigmd_plot_write_impulse(plot, 0, impulse, time, n);
    delay = std::clamp(delay, -limit, limit);
    corr_detect_set_param(detector, delay);
    return delay;
}

int ofdm_front_follow(const dvbt_chan_estimator* estimator, int n, corr_detect* detector, int limit, int dead_band)
{
    if (!estimator->arc_valid)
        return 0;
    // arc_delay is a fraction of the symbol: 0.01 at n = 2048 gives -20 samples, which a limit of
    // 10 cuts to -10.
    const int delay = std::clamp(-static_cast<int>(std::lrint(estimator->arc_delay * n)), -limit, limit);
    // small offsets the guard absorbs; moving for them costs more than it brings
    if (std::abs(delay) < dead_band)
        return 0;
    corr_detect_set_param(detector, delay);
    return delay;
}

int ofdm_front_vote(const sigmd_cf32* base, const uint16_t* pos, sigmd_cf32* prev, int count, int shift, int n,
                    int bin0)
{
    int votes = 0;
    for (int i = 0; i < count; ++i) {
        const sigmd_cf32 x = base[pos[i]];
        sigmd_cf32 p = prev[i];
        if (shift != 0) {
            // The product is formed in 64 bits and reduced modulo n, which keeps the angle within
            // one turn: shift 10 at bin 300 of 2048 gives 3000, then 952.
            const int64_t bin = (static_cast<int64_t>(shift) * (pos[i] + bin0)) % n;
            const double a = 2 * kSigmdPi * static_cast<double>(bin) / n;
            const float c = static_cast<float>(std::cos(a)), sn = static_cast<float>(std::sin(a));
            p = {p.re * c + p.im * sn, p.im * c - p.re * sn};  // p e^-ja
        }
        // The sign of Re(x p*) tells whether the phase moved by less than a quarter turn; zero
        // counts as kept. Of 17 carriers, 12 kept and 5 turned give 7.
        votes += x.re * p.re + x.im * p.im >= 0 ? 1 : -1;
        // Stored as received, without the ramp, since the next call turns it by its own shift.
        prev[i] = x;
    }
    return votes;
}

int ofdm_front_track(ofdm_pilot_track* tracker, ofdm_input* input, const sigmd_cf32* base, int shift,
                     ofdm_front_phase* ph, float* rate_offset, float* mer_db, float* noise, float freq_gain)
{
    float df = 0, dc = 0;
    ofdm_pilot_track_update(tracker, &df, &dc, base, shift, 0.0f);
    if (!std::isfinite(df) || !std::isfinite(dc))
        df = dc = 0;  // a broken input must not reach the resampler
    ph->freq += freq_gain * df;
    // the step corrects the offset this symbol was resampled with: a correction still
    // on its way (later in the same write) is not added twice
    *rate_offset = std::clamp(input->applied_rate_offset + dc, -kMaxRateOffset, kMaxRateOffset);
    ofdm_input_set_rate_offset(input, *rate_offset);
    return ofdm_pilot_track_get_mer(tracker, mer_db, noise);
}

void ofdm_front_acquire(corr_detect* detector, plot_context* plot, int64_t time, const sigmd_cf32* x, int count,
                        void* receiver, const ofdm_front_steps& steps)
{
    sigmd_plot_write_spectrum(plot, x, count, time);
    // Ends only when the detector has consumed everything, so several symbols may come out of one
    // call.
    while (count > 0) {
        const sigmd_cf32* block = nullptr;
        const int used = corr_detect_process(detector, &block, x, count);
        x += used;
        count -= used;
        if (!block)
            continue;
        // Asked before every symbol. After a restart the loop goes on with the samples that are
        // left.
        if (!steps.admit(receiver)) {
            steps.restart(receiver);
            continue;
        }
        steps.symbol(receiver, block);
    }
}
