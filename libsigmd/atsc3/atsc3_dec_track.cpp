// Timing, phase and sampling-rate tracking of the ATSC 3.0 receiver.
#include "atsc3/atsc3_dec_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dsp/filter.h"

namespace {

constexpr int kTrackMaxCarriers = 27649;
constexpr int kTrackMaxLag = 100;
constexpr int kTrackMaxStep = 2;
constexpr float kTrackMaxRate = 1e-4f;

// The impulse response's strongest lag within +-100 samples, clamped to +-2: the
// window's move for the next symbol. The estimate and the response go to the plots.
int track_timing(atsc3_demod_ctx* s, const atsc3_rx_geom& r, const sigmd_cf32* h)
{
    atsc3_track* t = &s->track;
    const int fft = r.g.fft, n = 8192 << fft, noc = r.g.noc, step = 4 >> fft;
    const int64_t time = s->input->count;
    sigmd_plot_write_freq_response(s->plot.get(), 0, h, time, n, noc);
    std::memset(t->buf.get(), 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
    for (int k = 0; k < noc; ++k) {
        const float w = t->window[k * step];
        t->buf[k] = {h[k].re * w, h[k].im * w};
    }
    fft_calc(t->ifft[fft].get(), t->out.get(), t->buf.get(), nullptr);
    sigmd_plot_write_impulse(s->plot.get(), 0, t->out.get(), time, n);
    int best = 0;
    float peak = -1.0f;
    for (int j = -kTrackMaxLag; j <= kTrackMaxLag; ++j) {
        const sigmd_cf32 v = t->out[(j + n) & (n - 1)];
        const float p = v.re * v.re + v.im * v.im;
        if (p > peak) {
            peak = p;
            best = j;
        }
    }
    return std::clamp(best, -kTrackMaxStep, kTrackMaxStep);
}

}  // namespace

int atsc3_track_init(atsc3_track* t)
{
    *t = {};
    for (int f = 0; f < 3; ++f)
        t->ifft[f].reset(fft_init(8192 << f, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_INVERSE));
    t->buf = atsc3_alloc<sigmd_cf32>(32768);
    t->out = atsc3_alloc<sigmd_cf32>(32768);
    t->prev = atsc3_alloc<sigmd_cf32>(kTrackMaxCarriers);
    t->window = atsc3_alloc<float>(kTrackMaxCarriers);
    if (!t->ifft[0] || !t->ifft[1] || !t->ifft[2] || !t->buf || !t->out || !t->prev || !t->window)
        return -1;
    hamming_window(t->window.get(), kTrackMaxCarriers);
    return 0;
}

int atsc3_track_take(atsc3_track* t, int gap)
{
    t->gap = gap;
    t->applied = t->correction;
    t->correction = 0;
    return t->applied;
}

void atsc3_track_symbol(atsc3_demod_ctx* s, const atsc3_rx_geom& r, const sigmd_cf32* y, const sigmd_cf32* h)
{
    atsc3_track* t = &s->track;
    const atsc3_symbol_geom& g = r.g;
    // A new geometry follows the first preamble symbol and starts each subframe.
    const bool subframe_start = s->sub_index >= 0 && s->sym_index == 0;
    if (subframe_start || (s->sub_index < 0 && s->pre_index == 1))
        t->prev_valid = 0;
    if (subframe_start)
        t->correction = track_timing(s, r, h);
    const int n = g.cp_base;
    const int fft_n = 8192 << g.fft;
    // Symbols further apart than a symbol (time-aligned frames) would leave the phase
    // step ambiguous: such a pair only refreshes the stored values.
    if (t->prev_valid && t->prev_n == n && t->applied == 0 && n > 1 && t->gap <= fft_n + s->gi) {
        const double centre = (g.noc - 1) / 2.0;
        double sum_t = 0, sum_xt = 0, sum_xx = 0;
        for (int i = 0; i < n; ++i) {
            const int k = g.cp[i];
            const sigmd_cf32 a = y[k], b = t->prev[i];
            const double d = std::atan2(static_cast<double>(a.im) * b.re - static_cast<double>(a.re) * b.im,
                                        static_cast<double>(a.re) * b.re + static_cast<double>(a.im) * b.im);
            const double x = k - centre;
            sum_t += d;
            sum_xt += x * d;
            sum_xx += x * x;
        }
        // The phase advances over the whole distance between the symbols' starts.
        const double len = 2.0 * M_PI * (fft_n + s->gi + t->gap);
        s->freq += sum_t / n / len;
        const double slope = sum_xx > 0 ? sum_xt / sum_xx : 0.0;
        const double rate = s->rate_correction - 0.5 * slope * fft_n / len;
        s->rate_correction = std::clamp(static_cast<float>(rate), -kTrackMaxRate, kTrackMaxRate);
        ofdm_input_set_rate_offset(s->input.get(), s->rate_correction);
    }
    for (int i = 0; i < n; ++i)
        t->prev[i] = y[g.cp[i]];
    t->prev_n = n;
    t->prev_valid = 1;
}
