/*
 * Opens a modulator class behind a common handle and routes its signal to the caller's callback.
 * The rate functions derive one ratio between output and native rate from the parameter block, and
 * both the queries and open use it. Open then wires the path from its far end: the output stage
 * first if asked for, then the filter chain if the ratio or symbol output needs one, and the class
 * instance last, opened with a copied block whose callback points at the next element. Writes go
 * to the instance, and its output runs through that path. The adapters at the end stamp blocks and
 * packets with times and need no handle.
 */
#include "mod/sigmd_mod.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_error.h"
#include "dsp/filter.h"
#include "dsp/filter_chain.h"

namespace {

// The public handle followed by where the chain delivers: the handle is the chain's
// opaque, and the chain's callback type differs from write_cb.
struct HandleImpl {
    // Must stay the first member: the public pointer is cast to HandleImpl and back, and
    // sigmd_mod_close frees the whole allocation through it.
    sigmd_mod_handle pub;
    void* out_opaque;
    sigmd_mod_write_cb out_cb;
    int32_t streams;  ///< the class's input streams at open
};

const sigmd_mod_header* header(const void* params)
{
    return static_cast<const sigmd_mod_header*>(params);
}

bool complex_format(int format)
{
    return format == SIGMD_FMT_CS16 || format == SIGMD_FMT_CF32;
}

// Smallest 2^k (k >= 1) with R 2^k >= lo.
int power_of_two_ratio(int64_t r, int64_t lo, int64_t hi, frac64* ratio)
{
    // Needs r > 0, or the loop would not end for a positive lo; get_rates refuses a native rate
    // below 1 Hz first. With r = 3000000 and lo = 10000000, 6000000 is too low and 12000000 fits,
    // so the ratio is 4.
    int k = 1;
    while ((r << k) < lo)
        ++k;
    *ratio = {int64_t(1) << k, 1};
    return (r << k) > hi ? -1 : 0;
}

// Here r is a symbol rate, and 4/3 samples per symbol is the smallest choice: 6000000 gives
// 8000000. Only if that lies below lo does it go to powers of two, so lo = 10000000 gives ratio 2
// and 12000000. A result above hi is refused, since the later choices are larger still.
int shaped_ratio(int64_t r, int64_t lo, int64_t hi, frac64* ratio)
{
    const int64_t f = 4 * r / 3;
    if (f >= lo) {
        *ratio = {4, 3};
        return f > hi ? -1 : 0;
    }
    return power_of_two_ratio(r, lo, hi, ratio);
}

// Keeps the native rate if it lies in the window, doubles it if it is too low, and otherwise tries
// two slight reductions, the milder first. With r = 8000000 and hi = 7000000, 14/15 gives 7466666,
// still too high, and 6/7 gives 6857142, which fits.
int plain_ratio(int64_t r, int64_t lo, int64_t hi, frac64* ratio)
{
    if (hi < lo)
        return -1;
    if (r >= lo && r <= hi) {
        *ratio = {1, 1};
        return 0;
    }
    if (r < lo)
        return power_of_two_ratio(r, lo, hi, ratio);
    const int64_t a = 14 * r / 15, b = 6 * r / 7;
    if (a >= lo && a <= hi)
        *ratio = {14, 15};
    else if (b >= lo && b <= hi)
        *ratio = {6, 7};
    else
        return -1;
    return 0;
}

// The shaping the chain applies: type 1 only when the header allows it.
shaping class_shaping(const sigmd_mod_class* cls, const void* params)
{
    // Zeroed, so a class without the slot reads as type 0. The header's shaping flag is not
    // applied here; callers combine it with type.
    shaping sh{};
    if (cls->shaping)
        cls->shaping(&sh, params);
    return sh;
}

// Output rate and the ratio output / native; 0 or a negative status.
int get_rates(const sigmd_mod_class* cls, frac64* rate, frac64* ratio, const void* params)
{
    const sigmd_mod_header* p = header(params);
    frac64 native{0, 1};
    *ratio = {1, 1};
    // Other formats never pass the chain, so the native rate is the output rate and the rate
    // window and requested rate are not looked at.
    if (!complex_format(p->output_format)) {
        if (const int r = cls->sample_rate(&native, params); r < 0)
            return r;
        *rate = native;
        return 0;
    }
    const shaping sh = class_shaping(cls, params);
    // With shaping the native rate is the symbol rate, so the ratio counts output samples per
    // symbol. A class that asks for shaping but has no symbol_rate slot is refused.
    const bool shaped = sh.type == 1 && p->shaping;
    int r = shaped ? (cls->symbol_rate ? cls->symbol_rate(&native, params) : -1) : cls->sample_rate(&native, params);
    if (r < 0)
        return r;
    if (native.num <= 0 || native.den <= 0)
        return -1;
    if (p->sample_rate.num != 0) {
        if (p->sample_rate.num < 0 || p->sample_rate.den <= 0)
            return -1;
        // A requested rate overrides min_rate and max_rate; a ratio that does not fit the fraction
        // type is refused rather than approximated.
        if (frac64_div(ratio, &p->sample_rate, &native) == FRAC64_SATURATED)
            return -1;
    } else {
        // Whole Hz serve only to choose the ratio. The rate returned below is the exact native
        // fraction times that ratio.
        const int64_t whole = native.num / native.den;
        if (whole <= 0)
            return -1;
        r = shaped ? shaped_ratio(whole, p->min_rate, p->max_rate, ratio)
                   : plain_ratio(whole, p->min_rate, p->max_rate, ratio);
        if (r < 0)
            return r;
    }
    frac64_mul(rate, &native, ratio);
    return 0;
}

void sigmd_mod_chain_output(void* opaque, const void* data, int count, int)
{
    auto* h = static_cast<HandleImpl*>(opaque);
    h->out_cb(h->out_opaque, data, count, nullptr);
}

void chain_input(void* opaque, const void* data, int length, const void*)
{
    // The opaque is the public handle, set in build_chain. The shift turns bytes into units: 4096
    // bytes of complex float are 512 samples, while symbols take one byte each. The class's timing
    // argument is dropped here.
    auto* h = static_cast<sigmd_mod_handle*>(opaque);
    sigmd_filter_write(h->resampler, data, length >> h->input_shift);
}

using Block = sigmd::COwned<uint8_t, &sigmd_free>;

Block copy_params(const sigmd_mod_class* cls, const void* params)
{
    // A flat copy of params_size bytes: pointers inside the block still refer to the caller's
    // arrays, which must therefore last until the class's open returns.
    return Block(static_cast<uint8_t*>(sigmd_memdup(params, static_cast<size_t>(cls->params_size))));
}

sigmd_mod_header* header_of(const Block& b)
{
    return reinterpret_cast<sigmd_mod_header*>(b.get());
}

// Halves p/q until it is at most 2; returns the number of halvings.
int halve(int64_t& p, int64_t& q)
{
    // An odd p doubles q instead, so the fraction stays exact. 8/1 becomes 2/1 after two halvings;
    // 9/2 becomes 9/8, also after two. Each halving is made good later by one doubling stage.
    int n = 0;
    while (p > 2 * q) {
        if (p % 2 == 0)
            p /= 2;
        else
            q *= 2;
        ++n;
    }
    return n;
}

bool add_stage(sigmd_filter* chain, int type, float cutoff, float rolloff, float atten, int taps, int64_t down,
               int64_t up)
{
    // The filter takes int factors, so a larger term of the ratio must be refused before the casts
    // cut it off.
    if (down > INT32_MAX || up > INT32_MAX)
        return false;
    return sigmd_filter_add_fir(chain, type, cutoff, rolloff, kaiser_beta(atten), 1.0f, taps, static_cast<int>(down),
                                static_cast<int>(up), 0) != nullptr;
}

// Each stage doubles the rate. The first may need more taps than the others, because the signal
// fills the largest part of its band there; after every doubling that part is halved and the
// filter's transition can be wider.
bool add_doublers(sigmd_filter* chain, int count, int first_taps, int other_taps)
{
    for (int i = 0; i < count; ++i)
        if (!add_stage(chain, FIR_TYPE_SINC, 0.5f, 0.0f, 57.64f, i == 0 ? first_taps : other_taps, 1, 2))
            return false;
    return true;
}

bool add_resampling(sigmd_filter* chain, const shaping& sh, bool shaped, frac64 ratio)
{
    int64_t p = ratio.num, q = ratio.den;
    if (shaped) {
        // The pulse filter does the fractional step at the lowest rate and the doublers follow.
        // Ratio 8 gives 2/1 here and two doublers; ratio 4/3 needs none. This stage is added even
        // at ratio 1, since the pulse still has to be formed.
        const int h = halve(p, q);
        return add_stage(chain, FIR_TYPE_RRC, 0.5f, sh.rolloff, 28.0f, 24, q, p) && add_doublers(chain, h, 16, 8);
    }
    if (p == q)
        return true;
    // When the rate falls, the cutoff drops to half the new rate, expressed against the native
    // one, so that nothing folds back: 6/7 gives about 0.429.
    if (p < q)
        return add_stage(chain, FIR_TYPE_SINC, static_cast<float>(0.5 * static_cast<double>(p) / static_cast<double>(q)),
                         0.0f, 52.53f, 24, q, p);
    const int h = halve(p, q);
    return add_stage(chain, FIR_TYPE_SINC, 0.5f, 0.0f, 57.64f, 24, q, p) && add_doublers(chain, h, 16, 16);
}

// Builds the chain from the class's native output to the caller's output format and
// rate; the class then writes into chain_input with the copy.
bool build_chain(HandleImpl* hi, const sigmd_mod_class* cls, const sigmd_mod_header* p, sigmd_mod_header* copy,
                 frac64 rate, frac64 ratio)
{
    sigmd_mod_handle* h = &hi->pub;
    const bool symbols = cls->output_formats[0] == SIGMD_FMT_SYMBOL;
    const shaping sh = class_shaping(cls, p);
    // The class is asked for its symbols or for complex float, whatever the caller wants; the
    // conversion to the caller's format is the chain's last stage.
    copy->output_format = symbols ? SIGMD_FMT_SYMBOL : SIGMD_FMT_CF32;
    // The chain meets the caller's rate window, so the class is given the widest one.
    copy->min_rate = 0;
    copy->max_rate = INT32_MAX;
    copy->opaque = h;
    copy->write_cb = chain_input;
    h->input_shift = symbols ? 0 : 3;
    // Taken from p, because the copy's callback has just been replaced. When the output stage is
    // in use, p is the stage's block, so the chain delivers into the stage and not to the caller.
    hi->out_opaque = p->opaque;
    hi->out_cb = p->write_cb;
    if (!hi->out_cb)
        return false;
    sigmd_filter_params fp{SIGMD_FILTER_PUSH_BYTES, copy->output_format, hi, sigmd_mod_chain_output};
    h->resampler = sigmd_filter_init(&fp);
    if (!h->resampler)
        return false;
    // Stages run in the order they are added: symbols to amplitudes, resampling, frequency shift,
    // conversion. A failure at any of them leaves the unfinished chain in the handle, where
    // sigmd_mod_close releases it.
    if (symbols && !sigmd_filter_add_symbol_map(h->resampler, sh.gain))
        return false;
    if (!add_resampling(h->resampler, sh, sh.type == 1 && p->shaping, ratio))
        return false;
    // The shift is a fraction of the output rate, so it has to follow the resampling: 2000000 Hz
    // at 8000000 samples per second is 0.25.
    if (p->if_freq != 0) {
        const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);
        if (!sigmd_filter_add_freq_shift(h->resampler, 1.0f, static_cast<float>(p->if_freq / fs), 0.0f))
            return false;
    }
    // Last, so that all earlier stages work in float. With the output stage in use p asks for
    // complex float, and no conversion is added here.
    if (p->output_format == SIGMD_FMT_CS16 && !sigmd_filter_add_convert(h->resampler, SIGMD_FMT_CS16))
        return false;
    return sigmd_filter_start(h->resampler) == 0;
}

// An SNR in the occupied bandwidth, converted to the whole output band.
float corrected_snr(const sigmd_mod_handle* h, int bw_correct, float snr_db)
{
    if (!bw_correct)
        return snr_db;
    // Noise fills the whole output band but the signal only the part b, so the ratio over the band
    // is lower: with b = 0.8, 20 dB becomes about 19.03 dB. An unknown width, 0, leaves the value
    // unchanged.
    const float b = h->ofdm.bw_ratio;
    if (b > 0.0f)
        return snr_db + static_cast<float>(10.0 * std::log10(static_cast<double>(b)));
    return b < 0.0f ? snr_db - 200.0f : snr_db;
}

}  // namespace

int sigmd_mod_get_params_size(const sigmd_mod_class* cls)
{
    return cls->params_size;
}

void sigmd_mod_default_params(const sigmd_mod_class* cls, void* params)
{
    std::memset(params, 0, static_cast<size_t>(cls->params_size));
    auto* p = static_cast<sigmd_mod_header*>(params);
    p->min_rate = 0;
    p->max_rate = INT32_MAX;
    p->shaping = 1;
    p->tx_count = 1;
    p->rx_count = 1;
    p->noise_seed = 1234;
    // Called last, so that a class can replace the header defaults set above.
    if (cls->default_params)
        cls->default_params(params);
}

int sigmd_mod_get_sample_rate(const sigmd_mod_class* cls, frac64* out, const void* params)
{
    frac64 ratio;
    return get_rates(cls, out, &ratio, params);
}

int sigmd_mod_get_stream_rate(const sigmd_mod_class* cls, frac64* out, int stream, const void* params)
{
    if (!cls->stream_rate)
        return -1;
    frac64 rate, ratio, native;
    if (const int r = get_rates(cls, &rate, &ratio, params); r < 0)
        return r;
    if (const int r = cls->stream_rate(&native, stream, params); r < 0)
        return r;
    // The slot counts native samples, so the resampling ratio scales it: 300 per unit at ratio 4/3
    // make 400 output samples.
    frac64_mul(out, &native, &ratio);
    return 0;
}

int sigmd_mod_get_input_rate(const sigmd_mod_class* cls, frac64* out, int stream, const void* params)
{
    frac64 rate, per_unit;
    if (const int r = sigmd_mod_get_sample_rate(cls, &rate, params); r < 0)
        return r;
    if (const int r = sigmd_mod_get_stream_rate(cls, &per_unit, stream, params); r < 0)
        return r;
    // Guards the division below. At 8000000 output samples per second and 400 per unit the stream
    // takes 20000 units per second.
    if (per_unit.num == 0)
        return -1;
    frac64_div(out, &rate, &per_unit);
    return 0;
}

int sigmd_mod_get_symbol_rate(const sigmd_mod_class* cls, frac64* out, const void* params)
{
    return cls->symbol_rate ? cls->symbol_rate(out, params) : -1;
}

int sigmd_mod_get_symbols_per_unit(const sigmd_mod_class* cls, frac64* out, int stream, const void* params)
{
    frac64 symbols, units;
    if (const int r = sigmd_mod_get_symbol_rate(cls, &symbols, params); r < 0)
        return r;
    if (const int r = sigmd_mod_get_input_rate(cls, &units, stream, params); r < 0)
        return r;
    if (units.num == 0)
        return -1;
    frac64_div(out, &symbols, &units);
    return 0;
}

int sigmd_mod_get_stream_count(const sigmd_mod_class* cls, const void* params)
{
    return cls->stream_count ? cls->stream_count(params) : 1;
}

int sigmd_mod_get_output_count(const sigmd_mod_class* cls, const void* params)
{
    const sigmd_mod_header* p = header(params);
    const int n = cls->output_count ? cls->output_count(params) : 1;
    if (!p->multi_output)
        return n;
    if (n <= 0 || p->tx_count <= 0 || p->rx_count <= 0 || n % p->tx_count != 0)
        return -1;
    // Each group of tx_count class outputs feeds rx_count receivers. With n = 4 and two of each
    // there are 2 groups and 4 receiver signals; raw_outputs adds the 4 class outputs and 4 x 2
    // link signals, 16 in all. The sums are 64-bit so that the limit check sees the true total.
    const int64_t rx = int64_t(n / p->tx_count) * p->rx_count;
    const int64_t total = p->raw_outputs ? n + rx + int64_t(n) * p->rx_count : rx;
    return total > INT32_MAX ? -1 : static_cast<int>(total);
}

void sigmd_mod_get_ofdm_params(const sigmd_mod_class* cls, ofdm_params* out, const void* params)
{
    *out = {-1, -1, 0.0f};
    if (!cls->ofdm_params)
        return;
    cls->ofdm_params(params, out);
    frac64 rate, ratio;
    // On failure the class's own geometry stays in out, unscaled.
    if (get_rates(cls, &rate, &ratio, params) < 0)
        return;
    const double r = static_cast<double>(ratio.num) / static_cast<double>(ratio.den);
    // At a higher rate the same bandwidth is a smaller share, while lengths in samples grow. Ratio
    // 4/3 turns 0.75 into 0.5625 and an FFT of 2048 into 2731, rounded. A length of -1 means
    // unknown and is not scaled.
    out->bw_ratio = static_cast<float>(out->bw_ratio / r);
    if (out->fft_size != -1)
        out->fft_size = static_cast<int32_t>(std::lround(out->fft_size * r));
    if (out->guard_len != -1)
        out->guard_len = static_cast<int32_t>(std::lround(out->guard_len * r));
}

namespace {

bool listed(const int32_t* formats, int format)
{
    // A full list of eight has no terminating zero, hence the bound. Format 0 matches nothing.
    for (int i = 0; i < 8 && formats[i] != 0; ++i)
        if (formats[i] == format)
            return true;
    return false;
}

// The rules every class shares, checked before the class sees the block.
bool header_valid(const sigmd_mod_class* cls, const void* params)
{
    if (!cls || !params)
        return sigmd_fail(SIGMD_E_NULL, "", "null class or parameter block"), false;
    // Has to come before any header field is read, since a smaller block would end inside the
    // header.
    if (cls->params_size < static_cast<int32_t>(sizeof(sigmd_mod_header)))
        return sigmd_fail(SIGMD_E_PARAM, "", "the class's parameter block is smaller than its header"), false;
    const sigmd_mod_header* p = header(params);
    if (!p->write_cb)
        return sigmd_fail(SIGMD_E_PARAM, "h.write_cb", "no output callback: every modulator delivers through write_cb"),
               false;
    if (!listed(cls->input_formats, p->input_format))
        return sigmd_fail(SIGMD_E_PARAM, "h.input_format", "input format %d is not one of the class's input_formats",
                          p->input_format),
               false;
    // The chain converts the class's native output to either complex format.
    const bool chained = complex_format(p->output_format) &&
                         (cls->output_formats[0] == SIGMD_FMT_SYMBOL || listed(cls->output_formats, SIGMD_FMT_CS16) ||
                          listed(cls->output_formats, SIGMD_FMT_CF32));
    if (!chained && !listed(cls->output_formats, p->output_format))
        return sigmd_fail(SIGMD_E_PARAM, "h.output_format", "output format %d is not one of the class's output_formats",
                          p->output_format),
               false;
    if (p->multi_output && (p->tx_count <= 0 || p->rx_count <= 0))
        return sigmd_fail(SIGMD_E_PARAM, p->tx_count <= 0 ? "h.tx_count" : "h.rx_count",
                          "the output stage needs at least one transmitter and one receiver per group"),
               false;
    return true;
}

}  // namespace

sigmd_mod_handle* sigmd_mod_open(const sigmd_mod_class* cls, const void* params)
{
    sigmd_clear_error();
    if (!header_valid(cls, params))
        return nullptr;
    // From here each early return closes the handle through owner. The memory is zeroed, so parts
    // not built yet are null, and cls is set before an instance can exist.
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> owner(
        static_cast<sigmd_mod_handle*>(sigmd_mallocz(sizeof(HandleImpl))));
    auto* hi = reinterpret_cast<HandleImpl*>(owner.get());
    if (!hi)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the handle");
    sigmd_mod_handle* h = &hi->pub;
    h->cls = cls;
    hi->streams = sigmd_mod_get_stream_count(cls, params);
    // Zero streams are valid: such a class is driven by empty writes.
    if (hi->streams < 0) {
        sigmd_fail_default(SIGMD_E_PARAM, "", "the class finds no input streams in the block");
        return nullptr;
    }
    frac64 rate, ratio;
    if (get_rates(cls, &rate, &ratio, params) < 0) {
        sigmd_fail_default(SIGMD_E_PARAM, "h.sample_rate",
                           "no output rate: the class's rate or the requested rate, min_rate and max_rate do not fit");
        return nullptr;
    }

    // Declared outside the branch because use may point into it until the class's open has
    // returned.
    Block stage_params;
    const void* use = params;
    if (header(params)->multi_output) {
        const sigmd_mod_header* p = header(params);
        if (!complex_format(p->output_format))
            return sigmd_fail_null(SIGMD_E_PARAM, "h.multi_output", "the output stage needs complex output (format 1 or 2)");
        sigmd_mod_get_ofdm_params(cls, &h->ofdm, params);
        stage_params = copy_params(cls, params);
        if (!stage_params)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the output stage's block");
        sigmd_mod_header* c = header_of(stage_params);
        c->output_format = SIGMD_FMT_CF32;
        // Cleared so that the count below is the class's own outputs, not the signals the stage
        // will deliver.
        c->multi_output = 0;
        const int outputs = sigmd_mod_get_output_count(cls, c);
        if (outputs <= 0)
            return sigmd_fail_null(SIGMD_E_PARAM, "h.tx_count",
                                   "the class's outputs do not divide into groups of tx_count transmitters");
        const output_stage_config config{SIGMD_FMT_CF32, p->output_format, p->level,    p->opaque,
                                         p->write_cb,    outputs,          p->tx_count, p->rx_count,
                                         p->raw_outputs, static_cast<uint32_t>(p->noise_seed)};
        h->stage = output_stage_init(&config);
        if (!h->stage)
            return sigmd_fail_null(SIGMD_E_PARAM, "h.multi_output", "the output stage cannot be built for these counts");
        // The class, or the chain in front of the stage, now writes complex float into the stage;
        // the caller's format, callback and opaque went into config.
        c->opaque = h->stage;
        c->write_cb = output_stage_write;
        use = c;
    }

    const sigmd_mod_header* u = header(use);
    const bool unit = ratio.num == ratio.den;
    // No chain is needed at ratio 1, unless the class makes symbols and complex samples are
    // wanted: then they must at least be mapped to amplitudes.
    if (unit && (cls->output_formats[0] != SIGMD_FMT_SYMBOL || !complex_format(u->output_format))) {
        h->instance = cls->open(use);
    } else {
        // The chain carries one signal: a class with several outputs opens only at
        // ratio 1, where the output stage takes its signals directly.
        if (!complex_format(u->output_format))
            return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format",
                                   "resampling and pulse shaping give complex output only (format 1 or 2)");
        if (cls->output_count && cls->output_count(use) != 1)
            return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate",
                                   "a class with several outputs opens only at its native rate (or with multi_output)");
        // A second copy, since build_chain reads the caller's or the stage's settings from u while
        // it overwrites the copy. It is freed at the end of this branch, so the class must keep
        // its own copy of what it needs.
        Block chain_params = copy_params(cls, use);
        if (!chain_params || !build_chain(hi, cls, u, header_of(chain_params), rate, ratio))
            return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "the resampling chain cannot be built for this rate");
        h->instance = cls->open(chain_params.get());
    }
    if (!h->instance) {
        sigmd_fail_default(SIGMD_E_PARAM, "", "the class refused the parameter block");
        return nullptr;
    }
    return owner.release();
}

int sigmd_mod_write(sigmd_mod_handle* h, int stream, const void* data, int length)
{
    if (!h)
        return sigmd_fail(SIGMD_E_NULL, "", "null handle");
    if (length < 0)
        return sigmd_fail(SIGMD_E_LENGTH, "length", "negative length %d", length);
    if (length > 0 && !data)
        return sigmd_fail(SIGMD_E_NULL, "data", "null data with length %d", length);
    const int streams = reinterpret_cast<const HandleImpl*>(h)->streams;
    // Stream -1, and stream 0 of a class without input streams, run the class; only the
    // multi-channel class takes bytes on -1 (for every channel).
    if (stream == SIGMD_STREAM_RUN && length > 0) {
        const int r = h->cls->write(h->instance, stream, data, length);
        return r < 0 ? sigmd_fail(SIGMD_E_STREAM, "stream", "this class takes no bytes on stream -1") : r;
    }
    if (stream == SIGMD_STREAM_RUN || (streams == 0 && stream == 0)) {
        if (length != 0)
            return sigmd_fail(SIGMD_E_LENGTH, "length", "a run takes no data: %d bytes to stream %d", length, stream);
        // A run passes null and 0 to the class, and any negative answer is reported as
        // SIGMD_E_AGAIN, whatever its value.
        const int r = h->cls->write(h->instance, stream, nullptr, 0);
        return r < 0 ? SIGMD_E_AGAIN : r;
    }
    // Stream -1 and the empty class's stream 0 were dealt with above, so only ordinary input
    // remains. The stream count is the one found at open.
    if (stream < 0 || stream >= streams)
        return sigmd_fail(SIGMD_E_STREAM, "stream", "no input stream %d (the class has %d)", stream, streams);
    return h->cls->write(h->instance, stream, data, length);
}

int sigmd_mod_flush(sigmd_mod_handle* h)
{
    if (!h)
        return sigmd_fail(SIGMD_E_NULL, "", "null handle");
    return h->cls->flush ? h->cls->flush(h->instance) : 0;
}

void sigmd_mod_close(sigmd_mod_handle* h)
{
    if (!h)
        return;
    // The instance goes first, because its callback points at the chain or the stage, and these
    // must outlive it.
    if (h->instance)
        h->cls->close(h->instance);
    output_stage_end(h->stage);
    sigmd_filter_end(h->resampler);
    sigmd_free(h);
}

uint64_t sigmd_mod_get_input_count(sigmd_mod_handle* h, int stream)
{
    if (!h || stream < 0 || stream >= reinterpret_cast<const HandleImpl*>(h)->streams)
        return 0;
    return h->cls->input_count ? h->cls->input_count(h->instance, stream) : 0;
}

void sigmd_mod_set_noise(sigmd_mod_handle* h, int output, int enable, float snr_db, int bw_correct)
{
    // The correction uses the geometry stored at open, which is filled only when the stage exists.
    if (h && h->stage)
        output_stage_set_noise(h->stage, output, enable, corrected_snr(h, bw_correct, snr_db));
}

int sigmd_mod_set_noise_bursts(sigmd_mod_handle* h, int output, float snr_burst_db, float snr_base_db,
                               int bw_correct, int bursts, int burst_len, int gap_len, int idle_len)
{
    if (!h || !h->stage)
        return -1;
    return output_stage_set_noise_bursts(h->stage, output, corrected_snr(h, bw_correct, snr_burst_db),
                                         corrected_snr(h, bw_correct, snr_base_db), bursts, burst_len, gap_len,
                                         idle_len);
}

int sigmd_mod_set_paths(sigmd_mod_handle* h, int link, const sigmd_path* paths, int count)
{
    return h && h->stage ? output_stage_set_paths(h->stage, link, paths, count) : -1;
}

int sigmd_mod_get_paths(sigmd_mod_handle* h, int link, sigmd_path* out, int capacity)
{
    return h && h->stage ? output_stage_get_paths(h->stage, link, out, capacity) : -1;
}

int sigmd_mod_set_freq_offset(sigmd_mod_handle* h, int output, float freq)
{
    return h && h->stage ? output_stage_set_freq_offset(h->stage, output, freq) : -1;
}

int sigmd_mod_set_rate_offset(sigmd_mod_handle* h, int output, int enable, float offset)
{
    return h && h->stage ? output_stage_set_rate_offset(h->stage, output, enable, offset) : -1;
}

int sigmd_mod_set_cw(sigmd_mod_handle* h, int output, int enable, float freq, float level_db)
{
    return h && h->stage ? output_stage_set_cw(h->stage, output, enable, freq, level_db) : -1;
}

void timed_output_adapter(sigmd_timed_output* context, const void* data, int length)
{
    sigmd_output_timing& t = context->timing;
    if (t.mode == 0) {
        context->write_cb(context->opaque, data, length, nullptr);
        return;
    }
    sigmd_output_timestamp record{};
    record.type = t.mode;
    // Read before the time advances, so the record carries the time of the block's first sample.
    record.ticks = static_cast<int64_t>(t.time);
    record.modulus = t.modulus;
    record.zero = 0;
    record.utc_offset = static_cast<int16_t>(t.extra);
    const int samples = context->output_format == SIGMD_FMT_CS16 ? length / 4 : length / 8;
    // The step is sign-extended before the unsigned product, so a negative one counts backwards.
    // From time 500, 1000 samples of 3 units lead to 3500; in mode 1 with modulus 2000 that wraps
    // to 1500.
    t.time += static_cast<uint64_t>(samples) * static_cast<uint64_t>(static_cast<int64_t>(t.units_per_sample));
    if (t.mode == 1 && t.modulus != 0)
        t.time %= t.modulus;
    context->write_cb(context->opaque, data, length, &record);
}

int timed_packet_adapter(const sigmd_timed_stream* stream, const void* data, int length)
{
    if (!stream->packet_cb)
        return -1;
    const sigmd_time_base* b = stream->time;
    // The sum and product are 64-bit because base is: (1000 + 5) x 300 gives 301500. The record
    // lives on the stack, so the callback may use it only during the call.
    const sigmd_packet_time record{(b->base + stream->offset) * b->scale, b->extra, 0};
    stream->packet_cb(stream->opaque, stream->stream_id, data, length, &record);
    return 0;
}
