#include "demod/sigmd_dec.h"

#include <cmath>
#include <cstring>

#include "core/utils.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

int sigmd_demod_get_params_size(const sigmd_demod_class* dc)
{
    return dc->params_size;
}

void sigmd_demod_default_params(const sigmd_demod_class* dc, void* params)
{
    std::memset(params, 0, static_cast<size_t>(dc->params_size));
    if (dc->default_params)
        dc->default_params(params);
}

sigmd_demod_instance* sigmd_demod_open(const sigmd_demod_class* dc, void* params)
{
#if defined(__x86_64__) || defined(__i386__)
    // flush-to-zero, denormals-are-zero, all exceptions masked, round to nearest
    _mm_setcsr(0x9FC0);
#endif
    // Caller's fields that size threads and buffers: a worker count far above any machine
    // would start that many threads, a tiny rate gives sizes beyond any type.
    constexpr int32_t kSigmdMaxThreads = 256;
    constexpr float kSigmdMinSampleRate = 1e3f, kSigmdMaxSampleRate = 1e10f;
    const auto* hdr = static_cast<const sigmd_demod_params*>(params);
    if (!(hdr->sample_rate >= kSigmdMinSampleRate) || !(hdr->sample_rate <= kSigmdMaxSampleRate) ||
        hdr->threads > kSigmdMaxThreads)
        return nullptr;
    return dc->open(dc, params);
}

int sigmd_demod_write(sigmd_demod_instance* s, const void* samples, int length)
{
    return s->dc->write(s, samples, length);
}

int sigmd_demod_write_bytes(sigmd_demod_instance* s, const void* data, int length)
{
    sigmd_assert(s->dc->write_bytes != nullptr);
    return s->dc->write_bytes(s, data, length);
}

void sigmd_demod_close(sigmd_demod_instance* s)
{
    s->dc->close(s);
}

int sigmd_demod_reserved(sigmd_demod_instance* s)
{
    return s->dc->reserved ? s->dc->reserved(s) : 0;
}

void* sigmd_demod_plp_open(sigmd_demod_instance* s, int output_id, int stream_id, int mode)
{
    return s->dc->plp_open ? s->dc->plp_open(s, output_id, stream_id, mode) : nullptr;
}

void sigmd_demod_plp_close(sigmd_demod_instance* s, void* output)
{
    if (s->dc->plp_close)
        s->dc->plp_close(s, output);
}

plot_channel* sigmd_demod_plot_chan_open(sigmd_demod_instance* s, const plot_request* request)
{
    return s->dc->plot_chan_open ? s->dc->plot_chan_open(s, request) : nullptr;
}

void sigmd_demod_plot_chan_close(sigmd_demod_instance* s, plot_channel* channel)
{
    if (s->dc->plot_chan_close)
        s->dc->plot_chan_close(s, channel);
}
