/*
 * Builds and runs a chain of sample-processing stages. The add functions append stages, each
 * checking that its input format matches what the stage before it emits; sigmd_filter_start must
 * follow them, since it derives sample sizes, block lengths and buffers from the finished list.
 * Data then enters through sigmd_filter_write or sigmd_filter_process, and push carries it down
 * recursively, a stage's output buffer serving as the next stage's input. Input that a stage
 * cannot use yet stays in the previous stage's buffer, so stages see one continuous stream across
 * calls.
 */
#include "dsp/filter_chain.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "dsp/fft.h"
#include "dsp/resampler.h"

namespace {


bool byte_sized(int format)
{
    int n = sigmd_format_bits(format);
    // Accepts powers of two from 8 bits up. 24 bits is a multiple of 8 but fails, as 24 & 23 is
    // 16. sigmd_filter_start asserts the same rule.
    return n > 0 && (n % 8) == 0 && (n & (n - 1)) == 0;
}

int input_format_of(const sigmd_filter* chain, int stage)
{
    return stage == 0 ? chain->input_format : chain->stages[stage - 1].output_format;
}

int next_input_format(const sigmd_filter* chain)
{
    // The index one past the last stage yields the format the chain emits so far, or the chain's
    // own input format while it has no stages.
    return input_format_of(chain, chain->stage_count);
}

// ---------------------------------------------------------------------------
// Stage kernels

int process_copy(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    std::memcpy(out, in, static_cast<size_t>(n) * st->in_size);
    *produced = n;
    return n;
}

int process_f32_to_s16(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    // in_size / 4 is the number of floats per sample, so one kernel serves both real and complex
    // samples.
    float_to_s16(static_cast<int16_t*>(out), static_cast<const float*>(in), n * st->in_size / 4);
    *produced = n;
    return n;
}

int process_s16_to_f32(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    s16_to_float(static_cast<float*>(out), static_cast<const int16_t*>(in), n * st->in_size / 2);
    *produced = n;
    return n;
}

int process_cf32_to_rs16(sigmd_filter_stage*, void* out, int* produced, const void* in, int n)
{
    auto* o = static_cast<int16_t*>(out);
    auto* x = static_cast<const float*>(in);
    for (int i = 0; i < n; ++i) {
        float v = x[2 * i];
        // Clamping comes before the rounding so that the result fits int16_t. A NaN fails the
        // comparison and becomes -32768.
        v = v > -32768.0f ? v : -32768.0f;
        v = v < 32767.0f ? v : 32767.0f;
        o[i] = static_cast<int16_t>(std::lrintf(v));
    }
    *produced = n;
    return n;
}

int process_gain(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    // Each complex sample is two floats, hence 2 * n.
    vec_scale_f32(static_cast<float*>(out), 2 * n, static_cast<const float*>(in), st->param);
    *produced = n;
    return n;
}

int process_symbol_map(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    auto* table = static_cast<const sigmd_cf32*>(st->priv);
    auto* o = static_cast<sigmd_cf32*>(out);
    auto* s = static_cast<const uint8_t*>(in);
    for (int i = 0; i < n; ++i)
        o[i] = table[s[i]];
    *produced = n;
    return n;
}

void release_priv(sigmd_filter_stage* st)
{
    sigmd_freep(&st->priv);
}

// Oscillator of the frequency shift: a 32-bit phase accumulator and a recursive
// rotation, put back on the exact phase every 4096 samples.
struct FreqShift {
    // Phase step per sample, where 2^32 is one full turn, so wrapping on overflow loses nothing.
    uint32_t inc;
    // Phase at the last resync, not at the current sample; between resyncs only the phasors move.
    uint32_t acc;
    int32_t countdown;
    // Already multiplied into the phasors, so the kernels apply gain and rotation in one complex
    // product.
    float gain;
    double theta;
    float p0r, p0i, p1r, p1i;  // phasors of the next two samples
    float r2c, r2s, r4c, r4s;  // rotations by 2 theta and 4 theta
};

constexpr int kResync = 4096;

// Recomputes both phasors from the integer phase, discarding the rounding error that the float
// rotations have built up. p1 is one sample ahead of p0.
void freq_sync(FreqShift* f)
{
    double phi = static_cast<double>(f->acc) * kSigmdTwoPi / 4294967296.0;
    f->p0r = static_cast<float>(f->gain * std::cos(phi));
    f->p0i = static_cast<float>(f->gain * std::sin(phi));
    f->p1r = static_cast<float>(f->gain * std::cos(phi + f->theta));
    f->p1i = static_cast<float>(f->gain * std::sin(phi + f->theta));
    f->countdown = kResync;
}

inline void rotate(float& r, float& i, float c, float s)
{
    // Both results are computed before either is stored, because each needs the old r and i.
    float nr = r * c - i * s, ni = r * s + i * c;
    r = nr;
    i = ni;
}

inline void freq_advance(FreqShift* f, int samples)
{
    f->countdown -= samples;
    // The equality test works because callers advance by 2 or 4, which both divide kResync; a step
    // that did not would run past zero and never resync.
    if (f->countdown == 0) {
        // The product wraps modulo 2^32, which drops whole turns. A quarter-turn step, inc = 2^30,
        // gives 2^42 and so adds 0 after 4096 samples, that is, 1024 full turns.
        f->acc += static_cast<uint32_t>(kResync) * f->inc;
        freq_sync(f);
    }
}

int process_freq_complex(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    auto* f = static_cast<FreqShift*>(st->priv);
    auto* x = static_cast<const float*>(in);
    auto* y = static_cast<float*>(out);
    // An odd last sample is left unused and reported through the return value, so push keeps it
    // for the next call. The phasors therefore always stand at the first unused sample.
    n &= ~1;
    for (int k = 0; k < n; k += 2) {
        float ar = x[2 * k], ai = x[2 * k + 1], br = x[2 * k + 2], bi = x[2 * k + 3];
        y[2 * k] = ar * f->p0r - ai * f->p0i;
        y[2 * k + 1] = ar * f->p0i + ai * f->p0r;
        y[2 * k + 2] = br * f->p1r - bi * f->p1i;
        y[2 * k + 3] = br * f->p1i + bi * f->p1r;
        rotate(f->p0r, f->p0i, f->r2c, f->r2s);
        rotate(f->p1r, f->p1i, f->r2c, f->r2s);
        freq_advance(f, 2);
    }
    *produced = n;
    return n;
}

// Handles four real samples per pass. The phasors for samples 2 and 3 are p0 and p1 turned by 2
// theta in local copies; the stored pair then moves on by 4 theta. Up to three samples at the end
// stay unused.
template <class Sample>
int process_freq_real(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    auto* f = static_cast<FreqShift*>(st->priv);
    auto* x = static_cast<const Sample*>(in);
    auto* y = static_cast<float*>(out);
    n &= ~3;
    for (int k = 0; k < n; k += 4) {
        float p2r = f->p0r, p2i = f->p0i, p3r = f->p1r, p3i = f->p1i;
        rotate(p2r, p2i, f->r2c, f->r2s);
        rotate(p3r, p3i, f->r2c, f->r2s);
        const float v0 = static_cast<float>(x[k]), v1 = static_cast<float>(x[k + 1]);
        const float v2 = static_cast<float>(x[k + 2]), v3 = static_cast<float>(x[k + 3]);
        y[2 * k] = v0 * f->p0r, y[2 * k + 1] = v0 * f->p0i;
        y[2 * k + 2] = v1 * f->p1r, y[2 * k + 3] = v1 * f->p1i;
        y[2 * k + 4] = v2 * p2r, y[2 * k + 5] = v2 * p2i;
        y[2 * k + 6] = v3 * p3r, y[2 * k + 7] = v3 * p3i;
        rotate(f->p0r, f->p0i, f->r4c, f->r4s);
        rotate(f->p1r, f->p1i, f->r4c, f->r4s);
        freq_advance(f, 4);
    }
    *produced = n;
    return n;
}

int process_fir(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    auto* r = static_cast<resampler*>(st->priv);
    // The kernel returns the inputs it used, which may be fewer than n; push holds the remainder
    // as filter history.
    return r->kernel(r, static_cast<sigmd_cf32*>(out), static_cast<const sigmd_cf32*>(in), n, produced);
}

void release_fir(sigmd_filter_stage* st)
{
    resampler_end(static_cast<resampler*>(st->priv));
    st->priv = nullptr;
}

struct InterpStage {
    interp_filter* filter;
    int32_t step;
};

int process_interp(sigmd_filter_stage* st, void* out, int* produced, const void* in, int n)
{
    auto* s = static_cast<InterpStage*>(st->priv);
    return s->filter->kernel(s->filter, static_cast<sigmd_cf32*>(out), static_cast<const sigmd_cf32*>(in), n, s->step,
                             produced);
}

void release_interp(sigmd_filter_stage* st)
{
    auto* s = static_cast<InterpStage*>(st->priv);
    // The filter is reached through s, so it has to go before the struct is freed.
    if (s)
        interp_filter_end(s->filter);
    sigmd_freep(&st->priv);
}

// ---------------------------------------------------------------------------
// Data movement

void push(sigmd_filter* chain, int i, const uint8_t* in, int n, bool flush)
{
    sigmd_filter_stage* st = &chain->stages[i];
    const bool has_next = i + 1 < chain->stage_count;
    while (n > 0) {
        const int k = n < st->block ? n : st->block;
        const bool last = n <= st->block;
        int produced = 0;
        // Output is appended behind the samples the next stage left earlier, so that stage reads
        // old and new as one run.
        const int used = st->process(st, st->data_start + static_cast<size_t>(st->fill) * st->out_size, &produced,
                                     in, k);
        st->fill += produced;
        if (has_next) {
            // A full block for the next stage moves on at once; a smaller amount waits for more,
            // except after the last chunk of a flush. The recursive call resets this stage's fill
            // to what was left over.
            if (st->fill >= chain->stages[i + 1].block || (flush && last && st->fill > 0))
                push(chain, i + 1, st->data_start, st->fill, flush && last);
        } else if (chain->mode != SIGMD_FILTER_PULL) {
            // The data lies in this stage's buffer, which the next chunk overwrites, so the
            // callback must copy what it wants to keep. In pull mode neither branch runs, and fill
            // keeps growing in the caller's buffer.
            chain->output(chain->opaque, st->data_start, st->fill * chain->output_unit, 0);
            st->fill = 0;
        }
        in += static_cast<size_t>(used) * st->in_size;
        n -= used;
        // Without the test for zero, a stage that needs more input than it was given would loop
        // forever.
        if (last || used == 0)
            break;
    }
    if (i > 0) {
        // What this stage left of its input waits in the previous stage's buffer,
        // at the same 16-byte phase so vector kernels keep their alignment.
        sigmd_filter_stage* prev = &chain->stages[i - 1];
        // If the unused input starts 8 bytes past a 16-byte boundary, it is placed 8 bytes into
        // the buffer. The padding added to the capacity in sigmd_filter_start leaves room for this
        // shift.
        uint8_t* start = prev->buffer + (reinterpret_cast<uintptr_t>(in) & 15);
        // The source usually lies in the same buffer and may overlap the target, hence memmove. It
        // can also be the caller's memory, when sigmd_filter_write skips the copy stage.
        if (n > 0)
            std::memmove(start, in, static_cast<size_t>(n) * prev->out_size);
        prev->data_start = n > 0 ? start : prev->buffer;
        prev->fill = n;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

sigmd_filter* sigmd_filter_init(const sigmd_filter_params* params)
{
    if (params->mode < SIGMD_FILTER_PUSH_BYTES || params->mode > SIGMD_FILTER_PULL || !byte_sized(params->input_format))
        return nullptr;
    if (params->mode != SIGMD_FILTER_PULL && !params->output)
        return nullptr;
    auto* chain = static_cast<sigmd_filter*>(sigmd_mallocz(sizeof(sigmd_filter)));
    if (!chain)
        return nullptr;
    chain->mode = params->mode;
    chain->input_format = params->input_format;
    chain->opaque = params->opaque;
    chain->output = params->output;
    // Needs input_format to be set, as the copy stage takes its format from it. Having this stage
    // first gives stage 1 a buffer in which to leave unused input.
    sigmd_filter_add_copy(chain);
    return chain;
}

sigmd_filter_stage* sigmd_filter_add_stage(sigmd_filter* chain, int output_format, sigmd_filter_process_fn process,
                                           sigmd_filter_release_fn release)
{
    if (chain->stage_count >= 32 || !byte_sized(output_format))
        return nullptr;
    // The stage stays in the chain's own array, so the returned pointer is valid only as long as
    // the chain. Callers use it to change the defaults below, which must happen before
    // sigmd_filter_start reads them.
    sigmd_filter_stage* st = &chain->stages[chain->stage_count++];
    std::memset(st, 0, sizeof *st);
    st->process = process;
    st->release = release;
    st->rate_num = 1;
    st->rate_den = 1;
    st->output_format = output_format;
    st->min_input = 1;
    return st;
}

sigmd_filter_stage* sigmd_filter_add_copy(sigmd_filter* chain)
{
    return sigmd_filter_add_stage(chain, next_input_format(chain), process_copy, nullptr);
}

sigmd_filter_stage* sigmd_filter_add_convert(sigmd_filter* chain, int target)
{
    const int from = next_input_format(chain);
    sigmd_filter_process_fn fn = nullptr;
    if ((from == SIGMD_FMT_CF32 && target == SIGMD_FMT_CS16) || (from == SIGMD_FMT_RF32 && target == SIGMD_FMT_RS16))
        fn = process_f32_to_s16;
    else if ((from == SIGMD_FMT_CS16 && target == SIGMD_FMT_CF32) ||
             (from == SIGMD_FMT_RS16 && target == SIGMD_FMT_RF32))
        fn = process_s16_to_f32;
    else if (from == SIGMD_FMT_CF32 && target == SIGMD_FMT_RS16)
        fn = process_cf32_to_rs16;
    // Equal formats match no case either, so asking for the current format returns null.
    if (!fn)
        return nullptr;
    return sigmd_filter_add_stage(chain, target, fn, nullptr);
}

sigmd_filter_stage* sigmd_filter_add_gain(sigmd_filter* chain, float gain)
{
    if (next_input_format(chain) != SIGMD_FMT_CF32)
        return nullptr;
    sigmd_filter_stage* st = sigmd_filter_add_stage(chain, SIGMD_FMT_CF32, process_gain, nullptr);
    if (st)
        st->param = gain;
    return st;
}

sigmd_filter_stage* sigmd_filter_add_symbol_map(sigmd_filter* chain, float scale)
{
    // The stage limit is checked before anything is allocated, so that sigmd_filter_add_stage
    // cannot refuse afterwards and strand the table. The other stages with private state do the
    // same.
    if (next_input_format(chain) != SIGMD_FMT_SYMBOL || chain->stage_count >= 32)
        return nullptr;
    auto* table = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * 256));
    if (!table)
        return nullptr;
    // The low four bits choose the real level and the high four the imaginary one, from -15 to 15
    // in steps of 2. Symbol 0x3A has 10 and 3, giving (5, -9) times scale.
    for (int i = 0; i < 256; ++i)
        table[i] = {static_cast<float>((i & 15) * 2 - 15) * scale, static_cast<float>((i >> 4) * 2 - 15) * scale};
    sigmd_filter_stage* st = sigmd_filter_add_stage(chain, SIGMD_FMT_CF32, process_symbol_map, release_priv);
    st->priv = table;
    return st;
}

sigmd_filter_stage* sigmd_filter_add_freq_shift(sigmd_filter* chain, float gain, float frequency, float phase)
{
    const int from = next_input_format(chain);
    sigmd_filter_process_fn fn = from == SIGMD_FMT_CF32   ? process_freq_complex
                                 : from == SIGMD_FMT_RF32 ? process_freq_real<float>
                                 : from == SIGMD_FMT_RS16 ? process_freq_real<int16_t>
                                                          : nullptr;
    if (!fn || !std::isfinite(frequency) || !std::isfinite(phase) || !std::isfinite(gain) ||
        chain->stage_count >= 32)
        return nullptr;
    auto* f = static_cast<FreqShift*>(sigmd_mallocz(sizeof(FreqShift)));
    if (!f)
        return nullptr;
    // Going through int64_t lets negative frequencies wrap to the equivalent positive step: -0.25
    // becomes -2^30, then 3221225472, three quarters of a turn forward.
    f->inc = static_cast<uint32_t>(static_cast<int64_t>(std::llrintf(frequency * 4294967296.0f)));
    f->acc = static_cast<uint32_t>(
        static_cast<int64_t>(std::llrintf(static_cast<float>(phase / kSigmdTwoPi * 4294967296.0))));
    f->gain = gain;
    f->theta = static_cast<double>(f->inc) * kSigmdTwoPi / 4294967296.0;
    const double c1 = std::cos(f->theta), s1 = std::sin(f->theta);
    // The double-angle formulas, applied here and again below, give the rotations by 2 theta and 4
    // theta from one sine and cosine.
    const double c2 = c1 * c1 - s1 * s1, s2 = 2 * c1 * s1;
    f->r2c = static_cast<float>(c2);
    f->r2s = static_cast<float>(s2);
    f->r4c = static_cast<float>(c2 * c2 - s2 * s2);
    f->r4s = static_cast<float>(2 * c2 * s2);
    // Reads acc, gain and theta, so it has to come after all of them are set.
    freq_sync(f);
    sigmd_filter_stage* st = sigmd_filter_add_stage(chain, SIGMD_FMT_CF32, fn, release_priv);
    st->priv = f;
    // Matches the group size of the kernel, which would use no input at all from a smaller block.
    st->min_input = from == SIGMD_FMT_CF32 ? 2 : 4;
    return st;
}

sigmd_filter_stage* sigmd_filter_add_interp(sigmd_filter* chain, int type, float cutoff, float rolloff, float beta,
                                            float gain, int m, float ratio)
{
    // Written as a negated range so that a NaN ratio is refused too.
    if (next_input_format(chain) != SIGMD_FMT_CF32 || chain->stage_count >= 32 || !(ratio > 0.0f && ratio < 128.0f))
        return nullptr;
    // Fixed point with 24 fraction bits: 1.5 becomes 25165824. The bound of 128 keeps the step
    // below 2^31.
    const int step = static_cast<int>(std::lrint(static_cast<double>(ratio) * 16777216.0));
    // A tiny ratio can round to 0, which would later be a zero rate_den.
    if (step <= 0)
        return nullptr;
    // The owner frees the struct if the filter cannot be created; release() below hands it to the
    // stage, whose release function then takes over.
    sigmd::COwned<InterpStage, &sigmd_free> s{static_cast<InterpStage*>(sigmd_mallocz(sizeof(InterpStage)))};
    if (!s)
        return nullptr;
    s->filter = interp_filter_create(type, cutoff, rolloff, beta, gain, m);
    if (!s->filter)
        return nullptr;
    s->step = step;
    sigmd_filter_stage* st = sigmd_filter_add_stage(chain, SIGMD_FMT_CF32, process_interp, release_interp);
    st->priv = s.release();
    st->rate_num = 16777216;
    st->rate_den = step;
    st->min_input = m;
    st->out_margin = 2;
    return st;
}

sigmd_filter_stage* sigmd_filter_add_fir(sigmd_filter* chain, int type, float cutoff, float rolloff, float beta,
                                         float gain, int m, int d, int u, int flags)
{
    if (d <= 0 || u <= 0)
        return nullptr;
    // Reducing first makes the limit apply to the real ratio: 1000 / 2000 becomes 1 / 2 and stays
    // a resampler.
    const int g = sigmd_gcd(d, u);
    d /= g;
    u /= g;
    if (u > 999)
        return sigmd_filter_add_interp(chain, type, cutoff, rolloff, beta, gain, m,
                                       static_cast<float>(static_cast<double>(d) / u));
    if (next_input_format(chain) != SIGMD_FMT_CF32 || chain->stage_count >= 32)
        return nullptr;
    resampler* r = resampler_create(type, cutoff, rolloff, beta, gain, m, d, u, flags);
    if (!r)
        return nullptr;
    sigmd_filter_stage* st = sigmd_filter_add_stage(chain, SIGMD_FMT_CF32, process_fir, release_fir);
    st->priv = r;
    st->rate_num = u;
    st->rate_den = d;
    // a whole cycle, or one output's window when cycles are too long for a chunk
    st->min_input = r->span <= 512 ? r->span : m;
    st->out_margin = 2 * r->c + 2;
    return st;
}

// ---------------------------------------------------------------------------
// Running

int sigmd_filter_start(sigmd_filter* chain)
{
    const int count = chain->stage_count;
    for (int i = 0; i < count; ++i) {
        sigmd_filter_stage* st = &chain->stages[i];
        int n = sigmd_format_bits(input_format_of(chain, i));
        sigmd_assert((n % 8) == 0 && (n & (n - 1)) == 0);
        st->in_size = n / 8;
        n = sigmd_format_bits(st->output_format);
        sigmd_assert((n % 8) == 0 && (n & (n - 1)) == 0);
        st->out_size = n / 8;
        const double r = static_cast<double>(st->rate_num) / static_cast<double>(st->rate_den);
        // Limits whichever side is larger to about 8192 bytes. With 8-byte samples on both sides,
        // a rate of 2 gives 512 inputs for 1024 outputs, and a rate of 1/2 gives 1024 inputs.
        long long block = r >= 1.0 ? static_cast<long long>((8192 / st->out_size) / r) : 8192 / st->in_size;
        if (block < 1)
            block = 1;
        // a stage that needs history gets at least one usable run per call
        if (block < st->min_input)
            block = st->min_input;
        st->block = static_cast<int32_t>(block);
    }
    // A second pass, because a capacity depends on the block of the stage after it.
    for (int i = 0; i < count; ++i) {
        sigmd_filter_stage* st = &chain->stages[i];
        const double r = static_cast<double>(st->rate_num) / static_cast<double>(st->rate_den);
        // Number of samples in 16 bytes, used as padding and rounding unit. A copy stage with
        // 8-byte samples and a block of 1024 gets 1024 + 2, plus the next stage's block.
        const int a = st->out_size < 16 ? 16 / st->out_size : 1;
        long long cap = static_cast<long long>(std::ceil(r * st->block)) + a;
        cap = (cap + a - 1) / a * a + st->out_margin;
        if (i + 1 < count)
            cap += chain->stages[i + 1].block;  // leftovers of the next stage and a fresh chunk
        // Keeps the byte count within 32 bits for samples of up to 16 bytes.
        if (cap > INT32_MAX / 16)
            return -1;
        st->capacity = static_cast<int32_t>(cap);
        // Allows a repeated start, which also drops any samples still waiting.
        sigmd_freep(&st->buffer);
        st->fill = 0;
        // In pull mode the last stage writes straight into the caller's buffer, set on each call
        // of sigmd_filter_process.
        if (chain->mode == SIGMD_FILTER_PULL && i + 1 == count) {
            st->data_start = nullptr;
            continue;
        }
        st->buffer = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(cap) * st->out_size));
        if (!st->buffer)
            return -1;
        st->data_start = st->buffer;
    }
    chain->output_unit = chain->mode == SIGMD_FILTER_PUSH_BYTES ? chain->stages[count - 1].out_size : 1;
    return 0;
}

void sigmd_filter_write(sigmd_filter* chain, const void* data, int n)
{
    if (n <= 0)
        return;
    auto* p = static_cast<const uint8_t*>(data);
    // Waiting samples in stage 0 must go first, so the shortcut applies only when there are none.
    // Input that stage 1 leaves is copied into stage 0's buffer, which sends the next write
    // through the copy stage.
    if (chain->stages[0].fill == 0 && (reinterpret_cast<uintptr_t>(p) & 15) == 0) {
        // aligned input needs no copy stage
        if (chain->stage_count > 1)
            push(chain, 1, p, n, true);
        else
            chain->output(chain->opaque, p, n * chain->output_unit, 0);
        return;
    }
    push(chain, 0, p, n, true);
}

int sigmd_filter_process(sigmd_filter* chain, void* out, const void* data, int n)
{
    sigmd_filter_stage* last = &chain->stages[chain->stage_count - 1];
    // push does not check the size of out, so it must have room for all outputs of this call,
    // including those from samples held back earlier.
    last->data_start = static_cast<uint8_t*>(out);
    last->fill = 0;
    if (n > 0)
        push(chain, 0, static_cast<const uint8_t*>(data), n, true);
    return last->fill;
}

void sigmd_filter_end(sigmd_filter* chain)
{
    if (!chain)
        return;
    for (int i = 0; i < chain->stage_count; ++i) {
        sigmd_filter_stage* st = &chain->stages[i];
        // A stage's private state is freed only by its release function; a stage added without one
        // must not own anything through priv.
        if (st->release)
            st->release(st);
        sigmd_free(st->buffer);
    }
    sigmd_free(chain);
}
