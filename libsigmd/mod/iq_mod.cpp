/*
 * Passes ready-made samples through a filter chain that sets the level, converts the format and,
 * for real input, mixes the signal down and halves the rate. iq_open validates the parameters and
 * has build assemble the chain; iq_write then cuts the incoming bytes into whole samples and
 * pushes them in, and chain_output hands the results to the caller's callback. The rate queries
 * must agree with what build sets up, since real input yields one complex sample for every two
 * taken.
 */
#include "mod/iq_mod.h"

#include <cstring>

#include "core/owned.h"
#include "dsp/filter.h"
#include "dsp/filter_chain.h"

namespace {

struct IqInstance {
    sigmd_filter* chain;
    int32_t shift;  // bytes to samples
    void* opaque;
    sigmd_mod_write_cb write_cb;
    // Eight bytes hold the largest input sample, a CF32.
    uint8_t partial[8];  // bytes of a sample cut by the end of a write
    int32_t partial_fill;
};

const iq_mod_params* iq_mod_params_of(const void* p)
{
    return static_cast<const iq_mod_params*>(p);
}

// Base-2 logarithm of the sample size in bytes; -1 marks a format that is not accepted, which the
// rate functions use as their format check.
int input_shift(int format)
{
    switch (format) {
    case SIGMD_FMT_CS16:
    case SIGMD_FMT_RF32:
        return 2;
    case SIGMD_FMT_CF32:
        return 3;
    case SIGMD_FMT_RS16:
        return 1;
    default:
        return -1;
    }
}

bool real_format(int format)
{
    return format == SIGMD_FMT_RS16 || format == SIGMD_FMT_RF32;
}

void iq_default_params(void* params)
{
    auto* p = static_cast<iq_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_CS16;
    p->h.output_format = SIGMD_FMT_CF32;
    p->h.level = 1.0f;
    p->input_rate = {64000000, 7};
    p->input_if = 0;
}

// Rate of the complex output, and also the check of input format and rate that iq_open relies on.
// Real input at 20 MHz comes out at 10 MHz.
int iq_sample_rate(frac64* out, const void* params)
{
    const iq_mod_params* p = iq_mod_params_of(params);
    // Up to 10 GHz, so that the generic layer's rate arithmetic stays within 64 bits.
    constexpr int64_t kIqMaxInputRate = 10000000000;
    if (input_shift(p->h.input_format) < 0)
        return sigmd_fail(SIGMD_E_PARAM, "h.input_format", "input format %d: 1, 2, 10 or 11", p->h.input_format);
    // The signs are tested first, so the division never meets a zero denominator. The quotient is
    // truncated, and exactly 10 GHz is already refused.
    if (p->input_rate.num <= 0 || p->input_rate.den <= 0 || p->input_rate.num / p->input_rate.den >= kIqMaxInputRate)
        return sigmd_fail(SIGMD_E_PARAM, "input_rate", "input rate %lld/%lld Hz: a positive fraction below 10 GHz",
                          static_cast<long long>(p->input_rate.num), static_cast<long long>(p->input_rate.den));
    *out = p->input_rate;
    if (real_format(p->h.input_format))
        frac64_div_int(out, out, 2);
    return 0;
}

// Complex samples out per input sample: 1, or 1/2 for real formats. Only the format is checked
// here, not the rate.
int iq_stream_rate(frac64* out, int, const void* params)
{
    const iq_mod_params* p = iq_mod_params_of(params);
    if (input_shift(p->h.input_format) < 0)
        return -1;
    *out = {1, real_format(p->h.input_format) ? 2 : 1};
    return 0;
}

// Ready-made samples may fill their whole band: no guard, no known FFT.
void iq_ofdm_params(const void*, ofdm_params* out)
{
    *out = {-1, -1, 1.0f};
}

void chain_output(void* opaque, const void* data, int count, int)
{
    auto* s = static_cast<IqInstance*>(opaque);
    s->write_cb(s->opaque, data, count, nullptr);
}

void iq_close(void* instance)
{
    auto* s = static_cast<IqInstance*>(instance);
    if (!s)
        return;
    sigmd_filter_end(s->chain);
    sigmd_free(s);
}

// Stages run in the order they are added. On failure the chain stays in s, and the owner in
// iq_open releases it through iq_close.
bool build(IqInstance* s, const iq_mod_params* p)
{
    sigmd_filter_params fp{SIGMD_FILTER_PUSH_BYTES, p->h.input_format, s, chain_output};
    s->chain = sigmd_filter_init(&fp);
    if (!s->chain)
        return false;
    if (real_format(p->h.input_format)) {
        const double rate = static_cast<double>(p->input_rate.num) / static_cast<double>(p->input_rate.den);
        // The shift is in cycles per input sample: an intermediate frequency of 5 MHz at 20 MHz
        // gives -0.25. Mixing has to precede the low-pass, which removes the mirror image of the
        // real signal before the rate is halved. The level goes in here, so this branch has no
        // gain stage.
        if (!sigmd_filter_add_freq_shift(s->chain, p->h.level, static_cast<float>(-static_cast<double>(p->input_if) / rate), 0.0f) ||
            !sigmd_filter_add_fir(s->chain, FIR_TYPE_SINC, 0.25f, 0.0f, kaiser_beta(46.0f), 1.0f, 32, 2, 1, 0))
            return false;
    } else {
        // Integer input is converted first so that the gain works on floats; input_if plays no
        // part for complex formats.
        if (p->h.input_format == SIGMD_FMT_CS16 && !sigmd_filter_add_convert(s->chain, SIGMD_FMT_CF32))
            return false;
        if (p->h.level != 1.0f && !sigmd_filter_add_gain(s->chain, p->h.level))
            return false;
    }
    if (p->h.output_format == SIGMD_FMT_CS16 && !sigmd_filter_add_convert(s->chain, SIGMD_FMT_CS16))
        return false;
    return sigmd_filter_start(s->chain) == 0;
}

void* iq_open(const void* params)
{
    const iq_mod_params* p = iq_mod_params_of(params);
    const int shift = input_shift(p->h.input_format);
    frac64 rate;
    // Called for its checks; the rate itself is not used. Once it passes, shift cannot be -1.
    if (iq_sample_rate(&rate, params) < 0)
        return nullptr;
    if (p->h.output_format != SIGMD_FMT_CS16 && p->h.output_format != SIGMD_FMT_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", p->h.output_format);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // The memory has to be zeroed, because partial_fill is not set anywhere before the first
    // write. Until release, any early return closes the instance.
    sigmd::COwned<void, &iq_close> s(sigmd_mallocz(sizeof(IqInstance)));
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the IQ modulator");
    auto* iq = static_cast<IqInstance*>(s.get());
    iq->shift = shift;
    iq->opaque = p->h.opaque;
    iq->write_cb = p->h.write_cb;
    if (!build(iq, p))
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the IQ modulator's filter chain");
    return s.release();
}

// Accepts writes cut at any byte and reports the full length as taken. With CS16, 3 bytes held and
// 10 arriving, 1 completes the held sample, 8 pass as two samples and 1 is kept.
int iq_write(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<IqInstance*>(instance);
    if (length < 0)
        return -1;
    if (length == 0)  // a run: nothing to take (data may be null)
        return 0;
    auto* in = static_cast<const uint8_t*>(data);
    const int size = 1 << s->shift;
    int left = length;
    if (s->partial_fill > 0) {
        // A sample split over two writes leaves once its last byte arrives.
        const int k = left < size - s->partial_fill ? left : size - s->partial_fill;
        std::memcpy(s->partial + s->partial_fill, in, static_cast<size_t>(k));
        s->partial_fill += k;
        in += k;
        left -= k;
        // Still incomplete, so the input is used up and everything is in partial.
        if (s->partial_fill < size)
            return length;
        sigmd_filter_write(s->chain, s->partial, 1);
        s->partial_fill = 0;
    }
    const int whole = left >> s->shift;
    if (whole > 0)
        sigmd_filter_write(s->chain, in, whole);
    // Always less than one sample, so it fits in partial, which is empty by now.
    const int rest = left - (whole << s->shift);
    std::memcpy(s->partial, in + (whole << s->shift), static_cast<size_t>(rest));
    s->partial_fill = rest;
    return length;
}

}  // namespace

// Entries go by position. Unlike the cable modulator, this class leaves the shaping slot null, as
// its samples are already a waveform.
const sigmd_mod_class iq_modulator = {
    sizeof(iq_mod_params),
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32, SIGMD_FMT_RS16, SIGMD_FMT_RF32},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    iq_default_params,
    iq_open,
    iq_write,
    iq_close,
    iq_sample_rate,
    iq_stream_rate,
    nullptr,
    nullptr,
    nullptr,
    iq_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};
