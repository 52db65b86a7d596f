/*
 * Provides the DTMB modulator as a class table: parameter checks, rate queries that work from the
 * parameters alone, and the streaming path. dtmb_open turns checked modes into a context with its
 * tables and buffers, and registers that context with the packet writer. dtmb_write feeds the
 * writer, whose packets reach dtmb_process_packet; there they gather into FEC blocks, and a
 * complete group of blocks is built into frames that go through the optional resampler to the
 * output callback.
 */
#include "dtmb/dtmb_mod.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "dtmb/dtmb_internal.h"

namespace {

// Six circulants of k carry one 752-bit message, so payload_bits is k / 6 * 752: k = 24 gives 3008
// bits, or two 188-byte packets.
struct DtmbRateRow {
    int32_t k;
    int32_t payload_bits;  // per FEC block
    dtmb_ldpc_parity_fn kernel;
};
const DtmbRateRow kDtmbRates[3] = {
    {24, 3008, dtmb_ldpc_parity_r04},
    {36, 4512, dtmb_ldpc_parity_r06},
    {48, 6016, dtmb_ldpc_parity_r08},
};

// t codewords of 7488 bits have to fill o frames of 3744 symbols exactly, at rate_bits each: for
// constellation 3, 5 * 7488 = 2 * 3744 * 5.
struct DtmbConstRow {
    int32_t rate_bits;  // per data symbol, for the stream rate
    int32_t t;
    int32_t o;
};
constexpr DtmbConstRow kDtmbConsts[5] = {{1, 1, 2}, {2, 1, 1}, {4, 2, 1}, {5, 5, 2}, {6, 3, 1}};
constexpr int32_t kDtmbHeader[3] = {420, 595, 945};
constexpr int32_t kDtmbSuperframe[3] = {225, 216, 200};

const dtmb_params* dtmb_params_of(const void* p)
{
    return static_cast<const dtmb_params*>(p);
}

// The unsigned casts make negative values fail too. The modes index the tables above, so this has
// to come before a lookup. check_modes applies the same limits with an error report; keep the two
// in step.
bool dtmb_modes_valid(const dtmb_params* p)
{
    return static_cast<uint32_t>(p->code_rate) <= 2 && static_cast<uint32_t>(p->constellation) <= 4 &&
           static_cast<uint32_t>(p->interleaver_mode) <= 2 && static_cast<uint32_t>(p->header_mode) <= 2 &&
           static_cast<uint32_t>(p->carrier_mode) <= 1;
}

// The resampler takes its factors as 32-bit values; zero or negative ones would divide by zero.
bool dtmb_resampler_valid(const dtmb_params* p)
{
    if (!p->h.shaping)
        return true;
    return p->resample_up >= 1 && p->resample_up <= INT32_MAX && p->resample_down >= 1 &&
           p->resample_down <= INT32_MAX && p->resample_taps >= 1;
}

// dtmb_resampler_valid, a refusal naming the field in the last error.
int check_resampler(const dtmb_params* p)
{
    if (dtmb_resampler_valid(p))
        return 0;
    if (p->resample_up < 1 || p->resample_up > INT32_MAX)
        return sigmd_fail(SIGMD_E_PARAM, "resample_up", "resampler factor L %lld: 1 .. 2^31 - 1",
                          static_cast<long long>(p->resample_up));
    if (p->resample_down < 1 || p->resample_down > INT32_MAX)
        return sigmd_fail(SIGMD_E_PARAM, "resample_down", "resampler factor M %lld: 1 .. 2^31 - 1",
                          static_cast<long long>(p->resample_down));
    // Only the tap count is left to blame, both factors having passed.
    return sigmd_fail(SIGMD_E_PARAM, "resample_taps", "%d resampler taps: 1 or more", p->resample_taps);
}

int check_modes(const dtmb_params* p)
{
    if (static_cast<uint32_t>(p->code_rate) > 2)
        return sigmd_fail(SIGMD_E_PARAM, "code_rate", "code rate %d: 0..2 (0.4, 0.6, 0.8)", p->code_rate);
    if (static_cast<uint32_t>(p->constellation) > 4)
        return sigmd_fail(SIGMD_E_PARAM, "constellation", "constellation %d: 0..4", p->constellation);
    if (static_cast<uint32_t>(p->interleaver_mode) > 2)
        return sigmd_fail(SIGMD_E_PARAM, "interleaver_mode", "interleaver mode %d: 0..2", p->interleaver_mode);
    if (static_cast<uint32_t>(p->header_mode) > 2)
        return sigmd_fail(SIGMD_E_PARAM, "header_mode", "header mode %d: 0..2 (PN420, PN595, PN945)", p->header_mode);
    if (static_cast<uint32_t>(p->carrier_mode) > 1)
        return sigmd_fail(SIGMD_E_PARAM, "carrier_mode", "carrier mode %d: 0 or 1", p->carrier_mode);
    return 0;
}

void dtmb_default_params(void* params)
{
    auto* p = static_cast<dtmb_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->h.shaping = 0;
    p->code_rate = 0;
    p->constellation = 4;
    p->interleaver_mode = 0;
    p->header_mode = 0;
    p->pn_phase_change = 0;
    p->carrier_mode = 1;
    p->dual_pilot = 0;
    p->bandwidth = 8;
    p->resample_up = 6;
    p->resample_down = 5;
    p->resample_taps = 32;
}

void dtmb_close(void* instance)
{
    sigmd::Destroy(static_cast<dtmb_context*>(instance));
}

// The buffers are reused for the next frame, so the callback has to finish with the data before it
// returns. Lengths are in bytes: 4 per complex sample for CS16, 8 for float.
void dtmb_output_frame(dtmb_context* s)
{
    const sigmd_cf32* data = s->frame.get() + s->frame_off;
    int w = s->frame_len;
    if (s->rs) {
        w = resampler_write(s->rs.get(), s->rs_out.get(), data, w);
        data = s->rs_out.get();
    }
    if (s->output_format == SIGMD_FMT_CS16) {
        float_to_s16(s->s16.get(), reinterpret_cast<const float*>(data), 2 * w);
        s->output_cb(s->opaque, s->s16.get(), w * 4, nullptr);
    } else {
        s->output_cb(s->opaque, data, w * 8, nullptr);
    }
}

// block_bytes is a multiple of 188, so a block ends exactly on a packet. With code rate 0 and
// constellation 3, ten packets make five blocks, and the tenth call outputs two frames while the
// others output none.
int dtmb_process_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<dtmb_context*>(opaque);
    std::memcpy(s->block + s->block_fill, packet, 188);
    s->block_fill += 188;
    if (s->block_fill < s->block_bytes)
        return 0;
    s->block_fill = 0;
    // Works in place and chooses its sequence position by block_index, so it has to run before the
    // encoder and before the index moves on.
    dtmb_randomize(s, s->block);
    dtmb_fec_encode(s, s->codewords + s->block_index * DTMB_CODEWORD_BYTES, s->block);
    if (++s->block_index < s->t)
        return 0;
    s->block_index = 0;
    s->rand_pos = 0;
    dtmb_unpack_group(s);
    for (int f = 0; f < s->o; ++f) {
        dtmb_build_frame(s);
        dtmb_output_frame(s);
        s->frame_in_group = (s->frame_in_group + 1) % s->o;
        // Counted apart from frame_in_group, because a superframe of 225 frames is no multiple of
        // a two-frame group and can begin in the middle of one.
        if (++s->frame_index == s->superframe) {
            s->frame_index = 0;
            s->toggle ^= 1;
        }
    }
    return 0;
}

void* dtmb_open(const void* params)
{
    const dtmb_params* p = dtmb_params_of(params);
    // the bandwidth sets only the rate (the rate slot refuses a bad one)
    if (check_modes(p) < 0 || check_resampler(p) < 0)
        return nullptr;
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // owner releases the context on the early returns below, and the caller gets it only once all
    // buffers exist. The fill, frame and toggle counters are not set here, so they rely on Make
    // starting them at zero.
    sigmd::Made<dtmb_context> owner(sigmd::Make<dtmb_context>());
    dtmb_context* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DTMB modulator");
    s->output_format = p->h.output_format;
    s->code_rate = p->code_rate;
    s->constellation = p->constellation;
    s->interleaver_mode = p->interleaver_mode;
    s->header_mode = p->header_mode;
    s->pn_phase_change = p->pn_phase_change;
    s->carrier_mode = p->carrier_mode;
    s->dual_pilot = p->dual_pilot;
    s->opaque = p->h.opaque;
    s->output_cb = p->h.write_cb;

    const DtmbRateRow& rate = kDtmbRates[p->code_rate];
    s->k = rate.k;
    s->parity_lanes = 59 - rate.k;
    s->block_bytes = rate.payload_bits / 8;
    s->kernel = rate.kernel;
    s->t = kDtmbConsts[p->constellation].t;
    s->o = kDtmbConsts[p->constellation].o;
    s->superframe = kDtmbSuperframe[p->header_mode];
    s->header_len = kDtmbHeader[p->header_mode];
    s->frame_len = s->header_len + DTMB_BODY;
    // Interleaver mode 2 gives 0, which makes dtmb_build_frame skip the interleaver.
    s->ti_m = p->interleaver_mode == 0 ? 240 : p->interleaver_mode == 1 ? 720 : 0;
    // An odd header is shifted by one sample so that the body starts at an even index; the frame
    // buffer's extra sample makes room for this.
    s->frame_off = s->header_len & 1;

    float level = p->h.level;
    // Outside mode 1 the header has twice the body's power, so level drops to hold the frame's
    // mean: for PN420 by sqrt(4200 / 4620), about 0.953.
    if (p->header_mode != 1)
        level *= static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(s->frame_len) /
                                                                  static_cast<float>(2 * s->header_len + DTMB_BODY))));
    if (p->dual_pilot)
        level *= 0.9876721125511727f;
    s->level = level;

    dtmb_prbs_bytes(s->rand_table, DTMB_RAND_TABLE, 0);
    dtmb_bch_rem_table();
    int samples = s->frame_len + 1;
    s->frame.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(s->frame_len + 1))));
    s->writer.reset(ts_writer_init(p->h.input_format, dtmb_process_packet, s, 0));
    // dtmb_frame_init reads the modes, lengths and level, so they all have to be set by now.
    if (!s->frame || !s->writer || dtmb_frame_init(s) < 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DTMB frame builder");
    if (p->h.shaping) {
        const auto up = static_cast<int32_t>(p->resample_up), down = static_cast<int32_t>(p->resample_down);
        s->rs.reset(resampler_create(1, 0.5f, 0.05f, 0.0f, 1.0f, p->resample_taps, down, up, 0));
        // Room for one resampled frame plus 32 samples: 6/5 on 4200 samples gives 5072. The
        // INT32_MAX / 8 limit keeps the byte count w * 8 in dtmb_output_frame within an int.
        const int64_t n = static_cast<int64_t>(up) * s->frame_len / down + 32;
        if (n > INT32_MAX / 8)
            return sigmd_fail_null(SIGMD_E_PARAM, "resample_up", "resampling by %d/%d makes frames too long", up,
                                   down);
        if (!s->rs)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the output resampler");
        samples = static_cast<int>(n);
        s->rs_out.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(samples))));
        if (!s->rs_out)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the resampler's output");
    }
    if (s->output_format == SIGMD_FMT_CS16) {
        s->s16.reset(static_cast<int16_t*>(sigmd_malloc(4 * static_cast<size_t>(samples))));
        if (!s->s16)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the output");
    }
    return owner.release();
}

int dtmb_write(void* instance, int, const void* data, int length)
{
    if (length < 0)
        return -1;
    return ts_writer_write(static_cast<dtmb_context*>(instance)->writer.get(), static_cast<const uint8_t*>(data), length);
}

// The base rate is 945000 per MHz of bandwidth: 8 MHz gives 7560000 samples per second, and
// resampling by 6/5 makes that 9072000.
int dtmb_get_sample_rate(frac64* out, const void* params)
{
    const dtmb_params* p = dtmb_params_of(params);
    if (p->bandwidth < 5 || p->bandwidth > 8)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth", "bandwidth %d MHz: 5..8", p->bandwidth);
    if (const int r = check_resampler(p); r < 0)
        return r;
    *out = {945000LL * p->bandwidth, 1};
    if (p->h.shaping) {
        out->num *= p->resample_up;
        out->den *= p->resample_down;
    }
    frac64_reduce(out);
    return 0;
}

// Output samples per input byte. 59904 is 8 * 7488, which turns code bits into bytes: with the
// default modes, 1128 payload bytes make one frame of 4200 samples, a ratio of about 3.72.
int dtmb_get_stream_ratio(frac64* out, int stream, const void* params)
{
    const dtmb_params* p = dtmb_params_of(params);
    if (stream != 0 || !dtmb_modes_valid(p) || !dtmb_resampler_valid(p))
        return -1;
    *out = {static_cast<int64_t>(kDtmbHeader[p->header_mode] + DTMB_BODY) * 59904,
            static_cast<int64_t>(kDtmbConsts[p->constellation].rate_bits) * DTMB_DATA *
                kDtmbRates[p->code_rate].payload_bits};
    // 47 / 51 is 188 / 204: the 16 extra bytes of a packet count as input but add no samples.
    if (p->h.input_format == SIGMD_FMT_TS204) {
        out->num *= 47;
        out->den *= 51;
    }
    if (p->h.shaping) {
        // Reducing first keeps the terms small before factors of up to 2^31 - 1 are multiplied in.
        frac64_reduce(out);
        if (frac64_mul2(out, out, p->resample_up, p->resample_down) < 0)
            return -1;
    }
    frac64_reduce(out);
    return 0;
}

uint64_t dtmb_get_skipped_count(void* instance, int)
{
    return ts_writer_get_count(static_cast<dtmb_context*>(instance)->writer.get());
}

int dtmb_get_stream_count(const void*)
{
    return 1;
}

void dtmb_get_ofdm_params(const void* params, ofdm_params* out)
{
    const dtmb_params* p = dtmb_params_of(params);
    out->fft_size = DTMB_BODY;
    // With a header mode out of range, guard_len keeps the value the caller left there.
    if (static_cast<uint32_t>(p->header_mode) <= 2)
        out->guard_len = kDtmbHeader[p->header_mode];
    out->bw_ratio = 1.0f;
    if (p->h.shaping && dtmb_resampler_valid(p))
        out->bw_ratio = static_cast<float>(p->resample_down) / static_cast<float>(p->resample_up);
}

} // namespace

// Entries are matched by position, so their order has to follow the fields of sigmd_mod_class.
const sigmd_mod_class dtmb_modulator = {
    sizeof(dtmb_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    dtmb_default_params,
    dtmb_open,
    dtmb_write,
    dtmb_close,
    dtmb_get_sample_rate,
    dtmb_get_stream_ratio,
    dtmb_get_skipped_count,
    dtmb_get_stream_count,
    nullptr,
    dtmb_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};
