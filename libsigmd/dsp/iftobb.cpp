#include "dsp/iftobb.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/filter.h"
#include "dsp/filter_chain.h"
#include "dsp/resampler.h"

namespace {

constexpr int MAX_CHANNELS = OFDM_INPUT_MAX_CHANNELS;
constexpr int kPiece = 1024;
constexpr int kInterpTaps = 10;
constexpr float kStopBandDb = 57.64f;

// The effective ratio may leave the set one by this factor either way before the
// work buffers could overflow; the callers' offsets stay far inside it.
constexpr float kRatioSlack = 2.0f;

void write_interp(ofdm_input* s, const void* const* in, int count, bool float_input);

// The interpolators' ratio for the next write: the tracked offset applied, clamped.
float interp_rate(const ofdm_input* s)
{
    float rate = s->ratio * (1.0f + s->rate_offset);
    const float lowest = s->ratio / kRatioSlack, highest = s->ratio * kRatioSlack;
    if (!(rate >= lowest))
        rate = lowest;
    else if (rate > highest)
        rate = highest;
    return rate;
}

// Input samples per piece handed to the callback.
int piece_length(const ofdm_input* s, float rate)
{
    // outputs of a piece: at most (history + piece) / rate + 1
    int piece = kPiece;
    if (s->interp[0]) {
        const double fit = (s->work_size - 2) * static_cast<double>(rate) - kInterpTaps;
        if (fit < piece)
            piece = fit < 1 ? 1 : static_cast<int>(fit);
    }
    return piece;
}

void decimator_output(void* opaque, const void* data, int count, int)
{
    const void* chans[1] = {data};
    write_interp(static_cast<ofdm_input*>(opaque), chans, count, true);
}

// Runs count samples per channel through the interpolators (or the int16 conversion)
// in pieces that fit the work buffers, and hands each piece to the callback.
void write_interp(ofdm_input* s, const void* const* in, int count, bool float_input)
{
    const int channels = s->config.n_channels;
    const bool scale = s->config.normalize && s->gain != 1.0f;
    if (!s->interp[0] && !s->int16_input && !scale) {
        s->config.callback(s->config.opaque, reinterpret_cast<const sigmd_cf32* const*>(in), count);
        return;
    }
    const sigmd_cf32* out[MAX_CHANNELS];
    for (int c = 0; c < channels; ++c)
        out[c] = s->work[c];
    for (int done = 0; done < count;) {
        // the callback may move the offset: each piece takes the one in force, so the
        // receiver's clock loop acts within a piece however long the write is
        const float rate = interp_rate(s);
        const int piece = piece_length(s, rate);
        s->applied_rate_offset = s->rate_offset;
        const int k = count - done < piece ? count - done : piece;
        int len1 = 0;
        for (int c = 0; c < channels; ++c) {
            const void* src = float_input || !s->int16_input
                                  ? static_cast<const void*>(static_cast<const sigmd_cf32*>(in[c]) + done)
                                  : static_cast<const void*>(static_cast<const int16_t*>(in[c]) + 2 * done);
            int buffer_len;
            if (s->interp[c]) {
                buffer_len = interp_filter_write_rate(s->interp[c], s->work[c], src, k, rate,
                                                      !float_input && s->int16_input);
            } else if (!float_input && s->int16_input) {
                s16_to_float(&s->work[c][0].re, static_cast<const int16_t*>(src), 2 * k);
                buffer_len = k;
            } else {
                std::memcpy(s->work[c], src, sizeof(sigmd_cf32) * k);
                buffer_len = k;
            }
            if (c == 0)
                len1 = buffer_len;
            sigmd_assert(buffer_len == len1);
        }
        done += k;
        if (len1 <= 0)
            continue;
        if (scale)
            for (int c = 0; c < channels; ++c)
                vec_scale_f32(&s->work[c][0].re, 2 * len1, &s->work[c][0].re, s->gain);
        s->config.callback(s->config.opaque, out, len1);
    }
}

bool known_format(int format)
{
    return format == SIGMD_FMT_CS16 || format == SIGMD_FMT_CF32 || format == SIGMD_FMT_RS16 ||
           format == SIGMD_FMT_RF32;
}

}  // namespace

int ofdm_input_get_decim(float x)
{
    return x >= 8.0f ? 8 : x >= 4.0f ? 4 : 2;
}

ofdm_input* ofdm_input_init(const ofdm_input_config* config)
{
    const ofdm_input_config& c = *config;
    if (!known_format(c.format) || !c.callback || !(c.in_rate > 0.0f) || !(c.out_rate > 0.0f) ||
        !std::isfinite(c.in_rate) || !std::isfinite(c.out_rate) || !std::isfinite(c.if_freq) ||
        !(c.bandwidth >= 0.0f && c.bandwidth <= 1.0f))
        return nullptr;
    sigmd::COwned<ofdm_input, &ofdm_input_end> s{static_cast<ofdm_input*>(sigmd_mallocz(sizeof(ofdm_input)))};
    if (!s)
        return nullptr;
    s->config = c;
    s->real_input = c.format == SIGMD_FMT_RS16 || c.format == SIGMD_FMT_RF32;
    s->ratio = c.in_rate / c.out_rate;
    s->gain = (c.format == SIGMD_FMT_CS16 || c.format == SIGMD_FMT_RS16) ? 1.0f / 32767.0f : 1.0f;
    const float beta = kaiser_beta(kStopBandDb);
    bool make_interp;
    float cutoff;
    if (s->ratio >= 2.0f || s->real_input) {
        sigmd_assert(s->config.n_channels == 1);
        s->decim = ofdm_input_get_decim(s->ratio);
        s->ratio /= static_cast<float>(s->decim);
        s->decim_shift = c.format == SIGMD_FMT_CF32 ? 3 : c.format == SIGMD_FMT_RS16 ? 1 : 2;
        sigmd_filter_params fp{SIGMD_FILTER_PUSH_SAMPLES, c.format, s.get(), decimator_output};
        s->decimator = sigmd_filter_init(&fp);
        bool ok = s->decimator != nullptr;
        if (ok && s->real_input)
            ok = sigmd_filter_add_freq_shift(s->decimator, 1.0f, -c.if_freq / c.in_rate, 0.0f) != nullptr;
        else if (ok && c.format == SIGMD_FMT_CS16)
            ok = sigmd_filter_add_convert(s->decimator, SIGMD_FMT_CF32) != nullptr;
        static const float kCutoffs8[] = {0.142f, 0.15f, 0.213f};
        const float* cut = s->decim == 8 ? kCutoffs8 : s->decim == 4 ? kCutoffs8 + 1 : kCutoffs8 + 2;
        const int stages = s->decim == 8 ? 3 : s->decim == 4 ? 2 : 1;
        for (int i = 0; ok && i < stages; ++i)
            ok = sigmd_filter_add_fir(s->decimator, FIR_TYPE_SINC, cut[i], 0.0f, beta, 1.0f, 16, 2, 1, 0) != nullptr;
        if (!ok || sigmd_filter_start(s->decimator) != 0)
            return nullptr;
        s->interp_shift = 3;
        make_interp = c.resample || s->real_input;
        cutoff = 0.5f;
    } else {
        s->int16_input = c.format == SIGMD_FMT_CS16;
        s->interp_shift = c.format == SIGMD_FMT_CS16 ? 2 : 3;
        make_interp = c.resample != 0;
        cutoff = c.bandwidth > 0.0f ? c.bandwidth / 2 : 0.5f;
    }
    sigmd_assert(s->config.n_channels >= 1 && s->config.n_channels <= MAX_CHANNELS);
    if (make_interp && !(s->ratio * kRatioSlack < 128.0f))
        return nullptr;  // beyond what the interpolator can step
    s->work_size = 1536;
    if (make_interp) {
        const double need = (kPiece + kInterpTaps) * kRatioSlack / s->ratio + 4;
        if (need > s->work_size)
            s->work_size = static_cast<int32_t>(std::ceil(need));
    }
    const bool scale = c.normalize && s->gain != 1.0f;
    for (int ch = 0; ch < c.n_channels; ++ch) {
        if (make_interp) {
            s->interp[ch] = interp_filter_create_lowpass(kInterpTaps, cutoff / s->ratio, beta);
            if (!s->interp[ch])
                return nullptr;
        }
        if (make_interp || s->int16_input || scale) {
            s->work[ch] = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * s->work_size));
            if (!s->work[ch])
                return nullptr;
        }
    }
    return s.release();
}

int ofdm_input_write(ofdm_input* s, const void* data, int length)
{
    const void* chans[1] = {data};
    return ofdm_input_push(s, chans, length);
}

int ofdm_input_push(ofdm_input* s, const void* const* channels, int length)
{
    if (length <= 0)
        return 0;
    int samples;
    if (s->decimator) {
        samples = length >> s->decim_shift;
        sigmd_filter_write(s->decimator, channels[0], samples);
    } else {
        samples = length >> s->interp_shift;
        if (samples > 0)
            write_interp(s, channels, samples, false);
    }
    s->count += samples;
    return samples;
}

// ---------------------------------------------------------------------------
// A write cut into ranges
//
// Output i of a write (0 the first the write makes) lies at 2^-24 sample units
// position + i step from the first held sample: its window starts at sample
// (position + i step) >> 24 of the held samples followed by the write's, and the
// interpolator makes it once its m samples and the next output's base are in. So
// the outputs complete after any input sample, and the interpolator's state there,
// follow from the write's start alone.

namespace {

int64_t ceil_div(int64_t a, int64_t b)
{
    return a <= 0 ? 0 : (a + b - 1) / b;
}

// Outputs complete once the held samples and `at` of the write's are in.
int64_t outputs_at(const ofdm_input_split* w, int at)
{
    const int64_t e = static_cast<int64_t>(w->fill) + at;
    const int64_t step = w->step;
    // outputs whose m-sample window is in, and those whose next base is in
    const int64_t windows = ceil_div(((e - kInterpTaps + 1) << 24) - w->position, step);
    const int64_t next = ceil_div(((e + 1) << 24) - w->position, step) - 1;
    const int64_t n = windows < next ? windows : next;
    return n > 0 ? n : 0;
}

// Held and written samples [from, to) of a channel as complex float, from the
// interpolator's buffer below the held count and from the write above it.
void gather(const ofdm_input* s, const ofdm_input_split* w, int c, int64_t from, int64_t to, sigmd_cf32* x)
{
    const interp_filter* f = s->interp[c];
    int64_t e = from;
    for (; e < to && e < w->fill; ++e)
        *x++ = f->buffer[e];
    if (e >= to)
        return;
    const int64_t at = e - w->fill;
    const int n = static_cast<int>(to - e);
    if (s->int16_input)
        s16_to_float(&x->re, static_cast<const int16_t*>(w->in[c]) + 2 * at, 2 * n);
    else
        std::memcpy(x, static_cast<const sigmd_cf32*>(w->in[c]) + at, sizeof(sigmd_cf32) * static_cast<size_t>(n));
}

}  // namespace

bool ofdm_input_split_begin(ofdm_input* s, ofdm_input_split* w, const void* const* channels, int length)
{
    if (s->decimator || !s->interp[0])
        return false;
    *w = ofdm_input_split{};
    for (int c = 0; c < s->config.n_channels; ++c)
        w->in[c] = channels[c];
    w->samples = length > 0 ? length >> s->interp_shift : 0;
    const float rate = interp_rate(s);
    w->piece = piece_length(s, rate);
    // as the interpolator steps
    w->step = static_cast<int32_t>(std::lrint(static_cast<double>(rate) * 16777216.0));
    w->fill = s->interp[0]->fill;
    w->position = s->interp[0]->position;
    w->outputs = static_cast<int32_t>(outputs_at(w, w->samples));
    return true;
}

int ofdm_input_split_outputs_at(const ofdm_input_split* w, int at)
{
    return static_cast<int>(outputs_at(w, at));
}

void ofdm_input_split_run(const ofdm_input* s, const ofdm_input_split* w, int from, int to,
                          interp_filter* const* filters, sigmd_cf32* const* x, sigmd_cf32* const* out)
{
    const int64_t first = outputs_at(w, from), last = outputs_at(w, to);
    if (last <= first)
        return;
    const int64_t at = w->position + first * w->step;
    const int64_t base = at >> 24;
    const int n = static_cast<int>(w->fill + to - base);
    const bool scale = s->config.normalize && s->gain != 1.0f;
    for (int c = 0; c < s->config.n_channels; ++c) {
        gather(s, w, c, base, w->fill + to, x[c]);
        interp_filter* f = filters[c];
        f->position = static_cast<int32_t>(at & 0xFFFFFF);
        sigmd_cf32* o = out[c] + first;
        int made = 0;
        f->kernel(f, o, x[c], n, w->step, &made);
        sigmd_assert(made == last - first);
        if (scale)
            vec_scale_f32(&o->re, 2 * made, &o->re, s->gain);
    }
}

void ofdm_input_split_end(ofdm_input* s, const ofdm_input_split* w)
{
    const int64_t at = w->position + outputs_at(w, w->samples) * w->step;
    const int64_t base = at >> 24, end = w->fill + static_cast<int64_t>(w->samples);
    for (int c = 0; c < s->config.n_channels; ++c) {
        interp_filter* f = s->interp[c];
        // the held samples that stay move down first, then the write's follow
        const int64_t kept = base < w->fill ? w->fill - base : 0;
        std::memmove(f->buffer, f->buffer + (base < w->fill ? base : w->fill), sizeof(sigmd_cf32) * kept);
        const int64_t from = base > w->fill ? base : w->fill;
        gather(s, w, c, from, end, f->buffer + kept);
        f->fill = static_cast<int32_t>(end - base);
        f->position = static_cast<int32_t>(at & 0xFFFFFF);
    }
    s->count += w->samples;
}

bool ofdm_input_passes_through(const ofdm_input* s)
{
    return !s->decimator && !s->interp[0] && !s->int16_input && !(s->config.normalize && s->gain != 1.0f);
}

void ofdm_input_set_rate_offset(ofdm_input* s, float offset)
{
    s->rate_offset = offset;
    if (!s->interp[0])
        s->applied_rate_offset = offset;  // nothing resamples: in force at once
}

void ofdm_input_end(ofdm_input* s)
{
    if (!s)
        return;
    sigmd_filter_end(s->decimator);
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        if (s->interp[c])
            interp_filter_end(s->interp[c]);
        sigmd_free(s->work[c]);
    }
    sigmd_free(s);
}
