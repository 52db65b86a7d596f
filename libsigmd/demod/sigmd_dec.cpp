/*
 * Checks the arguments of the public demodulator calls and forwards them through the instance's
 * class descriptor. Optional slots are tested for null before use, while open, write and close are
 * called untested, so a class must fill those three. The default outputs of all instances sit in
 * one mutex-guarded list: opening an instance adds an entry, and choosing another output or
 * closing removes it.
 */
#include "demod/sigmd_dec.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/utils.h"
#include "demod/sigmd_plot.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

// The default output of each open instance, while it exists. Instances keep no room
// for it (their first word is all the layer may touch), and it changes only when
// outputs are opened or closed, so a locked list is enough.
struct DefaultOutput {
    // Serves only as a search key; the list neither owns nor dereferences it.
    const sigmd_demod_instance* instance;
    void* output;
};
// Guards g_defaults, which instances on different threads share.
std::mutex g_defaults_lock;
std::vector<DefaultOutput> g_defaults;

// Looks up the instance's entry, and with take also removes it, in one locked step. Null means
// there is no entry.
void* find_default(const sigmd_demod_instance* s, bool take)
{
    std::lock_guard<std::mutex> lock(g_defaults_lock);
    for (auto it = g_defaults.begin(); it != g_defaults.end(); ++it)
        if (it->instance == s) {
            void* out = it->output;
            // The handle was copied out first, and the return follows at once because erase
            // invalidates the iterator.
            if (take)
                g_defaults.erase(it);
            return out;
        }
    return nullptr;
}

bool known_format(int format)
{
    return sigmd_demod_sample_bytes(format) > 0;
}

}  // namespace

int sigmd_demod_sample_bytes(int sample_format)
{
    switch (sample_format) {
    case SIGMD_SAMPLE_CS16:
    case SIGMD_SAMPLE_RF32:
        return 4;
    case SIGMD_SAMPLE_CF32:
        return 8;
    case SIGMD_SAMPLE_RS16:
        return 2;
    default:
        return 0;
    }
}

int sigmd_demod_bytes_taken(int length, int sample_format)
{
    const int size = sigmd_demod_sample_bytes(sample_format);
    // Testing size first avoids a division by zero for an unknown format. 27 bytes of complex
    // float give 27 - 3 = 24.
    return size > 0 && length > 0 ? length - length % size : 0;
}

int sigmd_demod_get_params_size(const sigmd_demod_class* dc)
{
    return dc ? dc->params_size : 0;
}

void sigmd_demod_default_params(const sigmd_demod_class* dc, void* params)
{
    if (!dc || !params)
        return;
    // Clearing comes first, so fields the class leaves alone are zero; params must have room for
    // params_size bytes.
    std::memset(params, 0, static_cast<size_t>(dc->params_size));
    if (dc->default_params)
        dc->default_params(params);
}

// Validates the common header, lets the class build the instance, then opens stream 0 as output 0
// where the class has selectable outputs.
sigmd_demod_instance* sigmd_demod_open(const sigmd_demod_class* dc, void* params)
{
    sigmd_clear_error();
    if (!dc || !params)
        return sigmd_fail_null(SIGMD_E_NULL, "", "null class or parameter block");
#if defined(__x86_64__) || defined(__i386__)
    // flush-to-zero, denormals-are-zero, all exceptions masked, round to nearest
    _mm_setcsr(0x9FC0);
#endif
    // Caller's fields that size threads and buffers: a worker count far above any machine
    // would start that many threads, a tiny rate gives sizes beyond any type.
    constexpr int32_t kSigmdMaxThreads = 256;
    constexpr float kSigmdMinSampleRate = 1e3f, kSigmdMaxSampleRate = 1e10f;
    // Valid because each class's block begins with this header.
    const auto* hdr = static_cast<const sigmd_demod_params*>(params);
    // Written as negated comparisons so that NaN, for which every comparison is false, is refused
    // too.
    if (!(hdr->sample_rate >= kSigmdMinSampleRate) || !(hdr->sample_rate <= kSigmdMaxSampleRate))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "sample rate %g Hz outside 1 kHz .. 10 GHz",
                               static_cast<double>(hdr->sample_rate));
    // Only the upper end is checked; zero and negative counts pass on to the class.
    if (hdr->threads > kSigmdMaxThreads)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.threads", "%d threads: at most %d", hdr->threads, kSigmdMaxThreads);
    if (!known_format(hdr->sample_format))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_format", "sample format %d is not a SIGMD_SAMPLE_ code",
                               hdr->sample_format);
    if (!std::isfinite(hdr->if_freq))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.if_freq", "the IF frequency is not a finite number");
    sigmd_demod_instance* s = dc->open(dc, params);
    if (!s) {
        sigmd_fail_default(SIGMD_E_PARAM, "", "the class refused the parameter block");
        return nullptr;
    }
    // A null output here does not fail the open; the instance is returned without a recorded
    // default.
    if (dc->plp_open) {
        void* out = dc->plp_open(s, 0, 0, 0);
        if (out)
            sigmd_demod_set_default_output(s, out);
    }
    return s;
}

int sigmd_demod_write(sigmd_demod_instance* s, const void* samples, int length)
{
    if (!s)
        return sigmd_fail(SIGMD_E_NULL, "", "null instance");
    if (length < 0)
        return sigmd_fail(SIGMD_E_LENGTH, "length", "negative length %d", length);
    // Null samples are accepted with length 0, and the call still reaches the class.
    if (length > 0 && !samples)
        return sigmd_fail(SIGMD_E_NULL, "samples", "null samples with length %d", length);
    return s->dc->write(s, samples, length);
}

int sigmd_demod_write_bytes(sigmd_demod_instance* s, const void* data, int length)
{
    if (!s)
        return sigmd_fail(SIGMD_E_NULL, "", "null instance");
    // Tested before the length and data, so a class without this slot answers SIGMD_E_UNSUPPORTED
    // whatever the other arguments are.
    if (!s->dc->write_bytes)
        return sigmd_fail(SIGMD_E_UNSUPPORTED, "", "this receiver has no write_bytes");
    if (length < 0)
        return sigmd_fail(SIGMD_E_LENGTH, "length", "negative length %d", length);
    if (length > 0 && !data)
        return sigmd_fail(SIGMD_E_NULL, "data", "null data with length %d", length);
    return s->dc->write_bytes(s, data, length);
}

void sigmd_demod_close(sigmd_demod_instance* s)
{
    if (!s)
        return;
    // The entry has to go before the instance does: a later instance at the same address would
    // otherwise find a stale handle. The output itself is not closed here but left to the class's
    // close.
    find_default(s, true);
    s->dc->close(s);
}

int sigmd_demod_reserved(sigmd_demod_instance* s)
{
    if (!s)
        return sigmd_fail(SIGMD_E_NULL, "", "null instance");
    // A class without this slot reports 0.
    return s->dc->reserved ? s->dc->reserved(s) : 0;
}

void* sigmd_demod_plp_open(sigmd_demod_instance* s, int output_id, int stream_id, int mode)
{
    if (!s)
        return sigmd_fail_null(SIGMD_E_NULL, "", "null instance");
    if (!s->dc->plp_open)
        return sigmd_fail_null(SIGMD_E_UNSUPPORTED, "",
                               "this receiver has one output, delivered from open on; there is nothing to choose");
    if (stream_id < 0)
        return sigmd_fail_null(SIGMD_E_STREAM, "stream_id", "negative stream id %d", stream_id);
    // Done before the class's open so that the default output no longer occupies its stream, which
    // may be the very one requested. The checks above come first, so a call they refuse leaves the
    // default output running.
    sigmd_demod_drop_default_output(s);
    void* out = s->dc->plp_open(s, output_id, stream_id, mode);
    if (!out)
        return sigmd_fail_null(SIGMD_E_STREAM, "stream_id",
                               "stream %d cannot be opened: out of the class's range, already open, or a mode it "
                               "does not have (%d)",
                               stream_id, mode);
    return out;
}

void sigmd_demod_plp_close(sigmd_demod_instance* s, void* output)
{
    if (!s || !output)
        return;
    // Closing the default output by hand must also forget it, or a later plp_open would close the
    // same handle a second time.
    if (find_default(s, false) == output)
        find_default(s, true);
    if (s->dc->plp_close)
        s->dc->plp_close(s, output);
}

void* sigmd_demod_default_output(sigmd_demod_instance* s)
{
    return s ? find_default(s, false) : nullptr;
}

void sigmd_demod_set_default_output(sigmd_demod_instance* s, void* output)
{
    // Appends without looking for an older entry. Lookups return the first match, so a caller
    // replacing a default has to drop the old one beforehand.
    std::lock_guard<std::mutex> lock(g_defaults_lock);
    g_defaults.push_back({s, output});
}

void sigmd_demod_drop_default_output(sigmd_demod_instance* s)
{
    // The lock is held only inside find_default, so plp_close runs without it and may itself use
    // the list functions. The entry is already gone by then.
    if (void* out = find_default(s, true); out && s->dc->plp_close)
        s->dc->plp_close(s, out);
}

plot_channel* sigmd_demod_plot_chan_open(sigmd_demod_instance* s, const plot_request* request)
{
    if (!s || !request)
        return sigmd_fail_null(SIGMD_E_NULL, "", "null instance or request");
    if (!s->dc->plot_chan_open)
        return sigmd_fail_null(SIGMD_E_UNSUPPORTED, "", "this receiver has no plots");
    plot_channel* pc = s->dc->plot_chan_open(s, request);
    // The request's type, sub and key go into the message to show which plot was refused.
    if (!pc)
        return sigmd_fail_null(SIGMD_E_PARAM, "type", "plot type %d (sub %d, key %d) is not served",
                               request->type, request->sub, request->key);
    return pc;
}

void sigmd_demod_plot_chan_close(sigmd_demod_instance* s, plot_channel* channel)
{
    // A null argument or a class without this slot makes the call do nothing.
    if (s && channel && s->dc->plot_chan_close)
        s->dc->plot_chan_close(s, channel);
}
