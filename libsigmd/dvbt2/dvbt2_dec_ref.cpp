// DVB-T2 demodulator: the reference streams of the reference-channel modes. Each
// stream runs through an input stage of its own, alike to stream 0's, so that the
// outputs stay sample-aligned; stream 0's output then carries them along.
#include <algorithm>
#include <cstring>

#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_dec_internal.h"

namespace {

constexpr int kDvbt2DecRefPiece = 8192;  ///< input samples per stream and step

int bytes_per_sample(int format)
{
    return format == SIGMD_FMT_CF32 ? 8 : format == SIGMD_FMT_RS16 ? 2 : 4;
}

/// Output of reference stream s->ref_cur: kept until stream 0's output arrives.
void ref_collect(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<dvbt2_demod*>(opaque);
    const int r = s->ref_cur;
    if (s->ref_stage_len[r] + count > s->ref_stage_cap) {
        const int cap = 2 * (s->ref_stage_len[r] + count);
        for (int i = 0; i < s->ref_streams; ++i) {
            t2_buf<sigmd_cf32> grown{static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(cap)))};
            if (!grown)
                return;  // the samples are lost; stream 0 then runs short of references
            std::memcpy(grown.get(), s->ref_stage[i].get(), sizeof(sigmd_cf32) * static_cast<size_t>(s->ref_stage_len[i]));
            s->ref_stage[i] = std::move(grown);
        }
        s->ref_stage_cap = cap;
    }
    std::memcpy(s->ref_stage[r].get() + s->ref_stage_len[r], channels[0], sizeof(sigmd_cf32) * static_cast<size_t>(count));
    s->ref_stage_len[r] += count;
}

/// Output of stream 0: handed on with the reference samples of the same instants.
void ref_main(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<dvbt2_demod*>(opaque);
    const sigmd_cf32* streams[1 + T2_REF_STREAMS_MAX] = {channels[0]};
    for (int r = 0; r < s->ref_streams; ++r) {
        count = std::min(count, s->ref_stage_len[r] - s->ref_stage_pos);
        streams[1 + r] = s->ref_stage[r].get() + s->ref_stage_pos;
    }
    if (count <= 0)
        return;
    s->ref_stage_pos += count;
    t2_samples(s, streams, count);
}

}  // namespace

int t2_ref_open(dvbt2_demod* s)
{
    const dvbt2_demod_params* p = &s->p;
    s->ref_streams = 2 * (p->ref_paths + 1);
    ofdm_input_config in = s->input->config;
    in.callback = ref_collect;
    for (int r = 0; r < s->ref_streams; ++r) {
        s->ref_input[r].reset(ofdm_input_init(&in));
        s->ref_ring[r].reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * T2_P1_RING)));
        s->ref_sym[r].reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * (T2_SYMBOL_MAX + 2048))));
        s->ref_bins[r].reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * 32768)));
        if (!s->ref_input[r] || !s->ref_ring[r] || !s->ref_sym[r] || !s->ref_bins[r])
            return -1;
    }
    s->ref_stage_cap = static_cast<int32_t>(kDvbt2DecRefPiece * static_cast<double>(in.out_rate) / in.in_rate * 1.25) + 4096;
    for (int r = 0; r < s->ref_streams; ++r) {
        s->ref_stage[r].reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->ref_stage_cap))));
        if (!s->ref_stage[r])
            return -1;
    }
    s->input->config.callback = ref_main;
    return 0;
}

int t2_ref_write(dvbt2_demod* s, const void* samples, int length)
{
    const auto* streams = static_cast<const uint8_t* const*>(samples);
    const int bps = bytes_per_sample(s->p.h.sample_format);
    int taken = 0;
    for (int done = 0; done + bps <= length;) {
        const int bytes = std::min(length - done, kDvbt2DecRefPiece * bps) / bps * bps;
        for (int r = 0; r < s->ref_streams; ++r) {
            const void* at = streams[1 + r] + done;
            s->ref_cur = r;
            ofdm_input_push(s->ref_input[r].get(), &at, bytes);
        }
        const void* at = streams[0] + done;
        s->ref_stage_pos = 0;
        s->in_time = s->input->count;
        taken += ofdm_input_push(s->input.get(), &at, bytes);
        // every stage gives as many samples as stream 0's; what is left stays in front
        for (int r = 0; r < s->ref_streams; ++r) {
            const int left = std::max(0, s->ref_stage_len[r] - s->ref_stage_pos);
            std::memmove(s->ref_stage[r].get(), s->ref_stage[r].get() + s->ref_stage_pos, sizeof(sigmd_cf32) * static_cast<size_t>(left));
            s->ref_stage_len[r] = left;
        }
        s->ref_stage_pos = 0;
        done += bytes;
    }
    return taken;
}
