// DVB-T2 demodulator class: parameters, instance, outputs and queries.
#include "dvbt2/dvbt2_dec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "demod/ofdm_front.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvb_outer.h"
#include "dvbt2/dvbt2mi_enc.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// The public functions that take a handle come through here. The check compares the class pointer
// t2_open stored, so it must pass before the cast means anything.
dvbt2_demod* demod_of(sigmd_demod_instance* s1)
{
    sigmd_assert(s1->dc == dvbt2_demodulator);
    return reinterpret_cast<dvbt2_demod*>(s1);
}

// Splits a counter into two 32-bit words, low word first: 2^32 + 5 is stored as 5, 1.
void store64(uint32_t* w, uint64_t v)
{
    w[0] = static_cast<uint32_t>(v);
    w[1] = static_cast<uint32_t>(v >> 32);
}

void t2_default_params(void* params)
{
    auto* p = static_cast<dvbt2_demod_params*>(params);
    p->h.threads = 1;
    // This is 64/7 MHz rounded to a whole hertz and belongs to bandwidth code 4 (8 MHz); a caller
    // who changes one normally has to look at the other.
    p->h.sample_rate = 9142857.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->h.mer_enable = 1;
    p->bandwidth = 4;
    p->profile = 0;
    p->num_rf_inputs = 1;
    p->ldpc_max_its = 50;
    p->mer_decimation = 2;
    p->chan_est_mode = 4;
    p->freq_interp_type = 1;
    p->fast_rot_demap = 1;
}

// Takes the receiver down in dependency order and accepts null. The decoders go first, and the
// output records are then freed without following their links, which point at outputs of those
// decoders.
void t2_close(sigmd_demod_instance* inst)
{
    auto* s = reinterpret_cast<dvbt2_demod*>(inst);
    if (!s)
        return;
    t2_plp_decoders_destroy_all(s);
    t2mi_output_close(s);
    while (s->outputs) {
        dvbt2_output* o = s->outputs;
        s->outputs = o->next;
        sigmd_free(o);
    }
    // the workers stop before the frame's parts go, as they did
    s->pipe.reset();
    // The pipe was built on this queue in t2_open, so the queue may only go after it.
    s->queue.reset();
    t2_frame_free(s);
    t2_l1_tables_free(s);
    sigmd::Destroy(s);
}

// Checks every parameter before allocating anything, then builds the instance under an owner, so
// that each early return also releases what has been made so far. Only the release at the end
// hands it to the caller. A null return comes with an error that has already been recorded.
sigmd_demod_instance* t2_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const dvbt2_demod_params*>(params);
    // several RF inputs have no way in through write; reference streams exist for one
    // or two transmitter paths, and the rate tracking would resample stream 0 alone
    const bool rate_track = !(p->freq_track_disable || p->rate_track_disable);
    // The text names the accepted values, not the fault: bandwidth 9 is reported as "bandwidth 9:
    // 0..5".
    const auto refuse = [](const char* field, const char* text, int value) {
        return sigmd_fail_null(SIGMD_E_PARAM, field, "%s %d: %s", field, value, text);
    };
    if (p->num_rf_inputs != 1)
        return refuse("num_rf_inputs", "1 (several RF inputs have no way in through write)", p->num_rf_inputs);
    if (p->bandwidth < 0 || p->bandwidth > 5)
        return refuse("bandwidth", "0..5", p->bandwidth);
    if (p->profile < 0 || p->profile > 1)
        return refuse("profile", "0 (T2-base) or 1 (T2-Lite)", p->profile);
    if (p->gi_forced && (p->gi_index < 0 || p->gi_index > 6))
        return refuse("gi_index", "0..6 with gi_forced", p->gi_index);
    if (p->mer_decimation < 0 || p->mer_decimation > 31)
        return refuse("mer_decimation", "0..31", p->mer_decimation);
    if (p->genie_demap && !p->test_payload)
        return refuse("genie_demap", "0 without test_payload", p->genie_demap);
    if (p->chan_est_mode < 0 || p->chan_est_mode == 2 || p->chan_est_mode > 4)
        return refuse("chan_est_mode", "0, 1, 3 or 4", p->chan_est_mode);
    // Modes 0 and 1 depend on the reference streams, so without ref_inputs only 3 and 4 remain;
    // mode 2 was refused above in either case.
    if ((p->chan_est_mode == 0 || p->chan_est_mode == 1) && !p->ref_inputs)
        return refuse("chan_est_mode", "3 or 4 without ref_inputs", p->chan_est_mode);
    if (p->chan_est_mode >= 3 && p->ref_chan_est && !p->ref_inputs)
        return refuse("ref_chan_est", "0 without ref_inputs", p->ref_chan_est);
    if (p->freq_interp_type < 0 || p->freq_interp_type > 1)
        return refuse("freq_interp_type", "0 (Wiener) or 1 (linear)", p->freq_interp_type);
    // Either freq_track_disable or rate_track_disable satisfies this, because rate_track is false
    // as soon as one of them is set.
    if (p->ref_inputs && rate_track)
        return refuse("rate_track_disable", "1 with ref_inputs", p->rate_track_disable);
    if (p->ref_inputs && (p->ref_paths < 0 || p->ref_paths > 1))
        return refuse("ref_paths", "0 or 1", p->ref_paths);
    if (p->ldpc_max_its < 1)
        return refuse("ldpc_max_its", "1 or more", p->ldpc_max_its);
    t2_l1_scramble_prbs();
    sigmd::Made<dvbt2_demod> owner{sigmd::Make<dvbt2_demod>()};
    dvbt2_demod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T2 receiver");
    s->dc = dc;
    s->p = *p;
    s->bw_code = p->bandwidth;
    frac64 rate{};
    dvbt2_sample_rate(&rate, p->bandwidth);
    // The exact fraction is kept in double precision here; only the input stage gets it rounded to
    // float.
    s->fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);

    ofdm_input_config in{};
    in.in_rate = p->h.sample_rate;
    in.format = p->h.sample_format;
    in.n_channels = 1;
    in.if_freq = p->h.if_freq;
    in.out_rate = static_cast<float>(s->fs);
    // Rate tracking needs the resampler even at equal rates, since t2_write changes its offset
    // while running. Without tracking, the comparison is made after rounding to float, so the
    // default 9142857 equals 64/7 MHz and no resampling is asked for.
    in.resample = !(p->freq_track_disable || p->rate_track_disable) || p->h.sample_rate != in.out_rate;
    in.opaque = s;
    in.callback = t2_samples;
    s->input.reset(ofdm_input_init(&in));
    s->fft1k.reset(fft_init(1024, FFT_FLAG_OUT_OF_PLACE));
    s->sym.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * (T2_SYMBOL_MAX + 2048))));
    dvbs2_crc8_once();
    bb_prbs_generate(s->scramble, sizeof s->scramble);
    s->l1_pre_dec.reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &dvbs2_ldpc_codes[DVBS2_RATE_1_4_SHORT]));
    s->l1_post_dec.reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT]));
    if (p->test_payload) {
        s->tp_enc.reset(dvbs2_fec_encode_init_default());
        if (!s->tp_enc)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the test-payload encoder");
        // generator x^24 + x^23 + x^22 + x^17 + 1, a byte at a time
        constexpr uint32_t poly = (1u << 24) | (1u << 23) | (1u << 22) | (1u << 17) | 1u;
        // Each entry is the remainder of byte i placed above 24 zero bits. For i = 1 only the n =
        // 0 step subtracts, which clears bit 24 and leaves 0xC20001.
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t t = i << 24;
            for (int n = 7; n >= 0; --n)
                if (t & (1u << (n + 24)))
                    t ^= poly << n;
            s->tp_table[i] = t;
        }
    }
    s->mer_rng.reset(mt_rng_init(4321));
    // The cap keeps the conversion to int defined, as a float above the int range has no valid
    // result.
    s->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, static_cast<int>(std::min(p->h.sample_rate, 2.0e9f)),
                                  static_cast<int>(s->fs)));
    // Tested ahead of the memory check below, so that a refused input stage gets its own report,
    // made from the caller's header and the target rate.
    if (!s->input)
        return ofdm_front_input_refused(&p->h, s->fs);
    // The allocations above are checked together here. The order matters: the reference streams
    // are opened, and after them the workers started, only once everything before them exists.
    if (!s->fft1k || !s->sym || !s->l1_pre_dec || !s->l1_post_dec || !s->mer_rng || !s->plot ||
        (p->ref_inputs && t2_ref_open(s) < 0) || t2_workers_init(s) < 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T2 receiver's decoders and workers");
    // with workers an input stage that converts runs beside the symbol processing, on
    // the workers (not with the reference streams, which it feeds in step)
    if (!p->ref_inputs && p->h.threads >= 2) {
        // Needs both the input stage and the queue, so it can only be made after t2_workers_init
        // has succeeded.
        s->pipe.reset(ofdm_input_pipe_init(s->input.get(), s->queue.get()));
        if (!s->pipe)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the input stage's pipe");
    }
    s->siso_cells = siso_cells_kernel();
    s->sigma = T2_SIGMA_START;
    s->gi_cap = 7;
    s->ref_measured = p->ref_inputs && p->ref_chan_est && p->chan_est_mode >= 3;
    t2_p1_reset(s);
    return reinterpret_cast<sigmd_demod_instance*>(owner.release());
}

// Feeds samples to the input stage, whose callback t2_samples drives the rest of the receiver.
// With reference streams the whole write goes to t2_ref_write at one rate; otherwise it is cut
// into pieces. The length is in bytes, and the result is whatever sigmd_demod_bytes_taken makes of
// it for the sample format.
int t2_write(sigmd_demod_instance* inst, const void* samples, int length)
{
    auto* s = reinterpret_cast<dvbt2_demod*>(inst);
    if (s->ref_streams) {
        ofdm_input_set_rate_offset(s->input.get(), s->rate);
        s->rate_applied = s->rate;
        t2_ref_write(s, samples, length);
        return sigmd_demod_bytes_taken(length, s->p.h.sample_format);
    }
    // The tracked rate applies from the start of each piece: the input stage may already
    // run ahead while the symbols are processed. A long write goes in pieces, so the
    // clock loop acts within it, and the same with workers or without.
    constexpr int kPiece = 1 << 19;  // bytes, a whole number of samples of any format
    const auto* bytes = static_cast<const uint8_t*>(samples);
    // A write of 1,200,000 bytes goes as 524288, 524288 and 151424; a length of zero runs no piece
    // at all.
    for (int at = 0; at < length; at += kPiece) {
        ofdm_input_set_rate_offset(s->input.get(), s->rate);
        // Remembers the offset this piece runs with, because s->rate may move while the symbols of
        // the piece are processed.
        s->rate_applied = s->rate;
        // Has to be read before the piece is written, as it records the input stage's count at the
        // start of the piece.
        s->in_time = s->input->count;
        // each symbol is processed as soon as its samples are in, so a write's output is
        // complete when it returns
        const void* piece = bytes + at;
        const int n = std::min(kPiece, length - at);
        if (s->pipe)
            ofdm_input_pipe_write(s->pipe.get(), &piece, n);
        else
            ofdm_input_write(s->input.get(), piece, n);
    }
    return sigmd_demod_bytes_taken(length, s->p.h.sample_format);
}

int t2_reserved(sigmd_demod_instance*)
{
    return 0;
}

// Registers an output for one PLP and starts no decoder: the zeroed record has null links and kind
// 0. Returns null for an id outside 0..255, for a PLP that already has an output, and when memory
// runs out. The record belongs to the instance until t2_plp_close or t2_close frees it.
void* t2_plp_open(sigmd_demod_instance* inst, int output_id, int plp_id, int mode)
{
    auto* s = reinterpret_cast<dvbt2_demod*>(inst);
    if (plp_id < 0 || plp_id > 255)
        return nullptr;
    // An output of kind 1, the T2-MI one, blocks every PLP output, whatever id is asked for.
    for (dvbt2_output* o = s->outputs; o; o = o->next)
        if (o->kind == 1 || o->plp_id == plp_id)
            return nullptr;
    auto* o = static_cast<dvbt2_output*>(sigmd_mallocz(sizeof(dvbt2_output)));
    if (!o)
        return nullptr;
    o->id = output_id;
    o->plp_id = plp_id;
    o->mode = mode;
    o->next = s->outputs;
    s->outputs = o;
    return o;
}

// Detaches an output from the decoders before freeing it, so that no decoder is left delivering
// into a freed record. A null output is ignored.
void t2_plp_close(sigmd_demod_instance* inst, void* output)
{
    auto* s = reinterpret_cast<dvbt2_demod*>(inst);
    auto* o = static_cast<dvbt2_output*>(output);
    if (!o)
        return;
    if (o->kind == 1) {
        // the only T2-MI output; its decoders go at the next L1-post
        sigmd_assert(s->t2mi_out == o && "s->t2mi_output");
        t2mi_output_close(s);
    }
    if (o->data_link)
        t2_plp_output_close(o->data_link);
    if (o->common_link)
        t2_plp_output_close(o->common_link);
    // Walking the address of each link lets the first record be removed in the same way as a later
    // one.
    for (dvbt2_output** p = &s->outputs; *p; p = &(*p)->next)
        if (*p == o) {
            *p = o->next;
            break;
        }
    sigmd_free(o);
}

// Impulse response, frequency response, MER per carrier, spectrum, the PLP
// constellations (key: the PLP id) and single-carrier constellations (sub-channel 1,
// key: the carrier).
bool plot_type_served(const plot_request& r)
{
    // A range test, so it holds only while the served types stay adjacent in the enumeration, with
    // PLOT_IMPULSE first and PLOT_SPECTRUM last.
    return r.type >= PLOT_IMPULSE && r.type <= PLOT_SPECTRUM;
}

// Drops the per-carrier error sums and clears the two progress fields with them, so that a later
// MER plot starts from nothing.
void mer_carrier_free(dvbt2_demod* s)
{
    s->mer_sums.reset();
    s->mer_counts.reset();
    s->mer_cells = s->mer_ready = 0;
}

// Opens a plot channel, or returns null for a missing request, a type not served, or a MER plot
// while mer_enable is off. A MER plot also needs two accumulation buffers, which live exactly as
// long as its channel.
plot_channel* t2_plot_open(sigmd_demod_instance* inst, const plot_request* request)
{
    auto* s = reinterpret_cast<dvbt2_demod*>(inst);
    if (!request || !plot_type_served(*request) || (request->type == PLOT_MER && !s->p.h.mer_enable))
        return nullptr;
    plot_channel* pc = sigmd_plot_chan_open(s->plot.get(), request);
    if (pc && request->type == PLOT_MER) {
        // the measured blocks now also sort their errors by carrier
        s->mer_sums.reset(static_cast<float*>(sigmd_mallocz(sizeof(float) * T2_MER_CARRIERS_MAX)));
        s->mer_counts.reset(static_cast<uint16_t*>(sigmd_mallocz(sizeof(uint16_t) * T2_MER_CARRIERS_MAX)));
        // If either buffer is missing, both are dropped and the channel is closed again, so a MER
        // channel is never handed out without its sums.
        if (!s->mer_sums || !s->mer_counts) {
            mer_carrier_free(s);
            sigmd_plot_chan_close(s->plot.get(), pc);
            return nullptr;
        }
    }
    // Only sub-channel 0 is tied to a PLP; single-carrier constellations use sub-channel 1 and are
    // not attached here.
    if (pc && request->type == PLOT_CONSTELLATION && request->sub == 0)
        t2_plot_attach(s, pc);
    return pc;
}

void t2_plot_close(sigmd_demod_instance* inst, plot_channel* channel)
{
    auto* s = reinterpret_cast<dvbt2_demod*>(inst);
    if (!channel || !plot_type_served(channel->request))
        return;
    // Decoders keep a bare pointer to their constellation channel, so it must be cleared before
    // the channel is closed or they would go on writing to it.
    for (int i = 0; i < s->num_decs; ++i)
        if (s->decs[i]->constellation == channel)
            s->decs[i]->constellation = nullptr;
    if (channel->request.type == PLOT_MER)
        mer_carrier_free(s);
    sigmd_plot_chan_close(s->plot.get(), channel);
}

const sigmd_demod_class dvbt2_class = {
    sizeof(dvbt2_demod_params),
    t2_default_params,
    t2_open,
    t2_write,
    nullptr,
    t2_close,
    t2_reserved,
    t2_plp_open,
    t2_plp_close,
    t2_plot_open,
    t2_plot_close,
};

}  // namespace

const sigmd_demod_class* const dvbt2_demodulator = &dvbt2_class;

// Passes a message to the user's callback if its level, 0 to 13, was switched on by
// dvbt2_demod_set_log. The callback receives the argument list itself, which is valid only until
// it returns, so it has to format the text at once.
void t2_log(const dvbt2_demod* s, int level, const char* format, ...)
{
    if (level < 0 || level > 13 || !s->log_on[level] || !s->p.log_cb)
        return;
    va_list args;
    va_start(args, format);
    s->p.log_cb(s->p.log_opaque, level, format, args);
    va_end(args);
}

// Returns the receiver to its search for a P1 symbol while the instance and the user's outputs
// stay open. What was learnt from the old signal goes: decoders, frame buffers, transmitter
// signature, locks and tracked rate. The L1 error counters are kept, and the reacquisition itself
// is counted.
void t2_reacquire(dvbt2_demod* s)
{
    ++s->reacq;
    t2_log(s, 8, "Reset demod\n");
    t2_plp_decoders_destroy_all(s);
    // The output records outlive the decoders they were linked to, so stale links must be cleared
    // or a later t2_plp_close would follow them.
    for (dvbt2_output* o = s->outputs; o; o = o->next)
        o->data_link = o->common_link = nullptr;
    t2_frame_free(s);
    t2_txsig_free(s);
    t2_p1_reset(s);
    s->l1_pre_lock = s->l1_post_lock = 0;
    s->l1_pre_fails = s->l1_post_fails = 0;
    s->have_pre = 0;
    // The next piece in t2_write therefore starts from the nominal rate again.
    s->rate = 0;
    // Forgets a partly collected symbol, whose samples belong to the old timing.
    s->sym_fill = 0;
    s->ref_scaled = 0;
    s->ref_sig_sum = s->ref_err_sum = 0;
}

// Takes a snapshot of the receiver's state. Fields without a current value stay zero from the
// clearing, so cn has to be read together with cn_valid. The plps array is allocated anew on each
// call and passes to the caller.
void dvbt2_demod_get_info(sigmd_demod_instance* s1, dvbt2_demod_info* info)
{
    const dvbt2_demod* s = demod_of(s1);
    std::memset(info, 0, 96);
    info->p1_lock = s->p1_found;
    info->l1_pre_lock = s->l1_pre_lock;
    info->l1_post_lock = s->l1_post_lock;
    store64(info->reacquisitions, s->reacq);
    store64(info->l1_pre_crc_errors, s->pre_crc);
    store64(info->l1_pre_invalid, s->pre_invalid);
    store64(info->l1_post_crc_errors, s->post_crc);
    store64(info->l1_post_invalid, s->post_invalid);
    info->frame_idx = s->frame_idx;
    info->symbol_idx = s->p1_found ? s->sym_idx : -1;
    // The internal value is a fraction of the sample rate with the opposite sign: -0.001 at 8 MHz
    // bandwidth is reported as about +9143 Hz.
    info->freq_offset = static_cast<float>(-s->freq * s->fs);
    info->rate_offset = -s->rate;
    // Both sums must be positive for the division and the logarithm; a ratio of 100 gives 20 dB.
    // The value is already filled in before cn_count reaches cn_w, but is not yet marked valid.
    if (s->cn_sig_sum > 0 && s->cn_noise_sum > 0 && !s->p.cn_disable) {
        info->cn = static_cast<float>(10 * std::log10(s->cn_sig_sum / s->cn_noise_sum));
        info->cn_valid = s->cn_count >= s->cn_w;
    }
    if (s->t2mi) {
        store64(info->t2mi_overflows, s->t2mi->overruns);
        info->t2mi_rate = s->t2mi->last_rate;
    }
    info->num_plps = s->num_decs;
    // At least one entry is requested even without PLPs, so a null pointer means a failed
    // allocation; num_plps then drops to 0 to match.
    info->plps = static_cast<dvbt2_plp_info*>(
        sigmd_mallocz(sizeof(dvbt2_plp_info) * static_cast<size_t>(std::max(1, s->num_decs))));
    if (!info->plps) {
        info->num_plps = 0;
        return;
    }
    for (int i = 0; i < s->num_decs; ++i) {
        const t2_plp_decoder* d = s->decs[i].get();
        dvbt2_plp_info& e = info->plps[i];
        e.plp_id = d->cfg.plp_id;
        e.plp_num_blocks = d->num_blocks;
        e.plp_num_blocks_min = d->num_blocks_min;
        e.plp_num_blocks_max = d->num_blocks_max;
        e.plp_start = d->plp_start;
        // The statistics come from the first output that has a transport stream; if none has one,
        // e.ts stays zero.
        for (const t2_plp_output* o = d->outputs; o; o = o->next)
            if (o->ts) {
                bbframe_ts_get_stats(o->ts.get(), &e.ts);
                break;
            }
        e.mer_valid = d->mer_valid;
        e.mer = d->mer_db;
        e.stats = d->stats;
    }
}

// Builds a separate copy of the received L1 signalling, which the caller releases with
// dvbt2_demod_free_L1. Null means that no P1 has been found or that memory ran out. The record may
// be partly filled, so l1_pre_valid and l1_post_valid must be checked before their fields are
// used.
dvbt2_l1_record* dvbt2_demod_get_L1(sigmd_demod_instance* s1)
{
    const dvbt2_demod* s = demod_of(s1);
    if (!s->p1_found)
        return nullptr;
    auto* r = static_cast<dvbt2_l1_record*>(sigmd_mallocz(sizeof(dvbt2_l1_record)));
    if (!r)
        return nullptr;
    r->fft_size = s->fft_idx;
    r->miso = s->miso;
    r->fef = s->s2 & 1;
    r->profile = s->lite;
    r->fef_p1_found = s->fef_p1_found;
    r->fef_p1_s1 = s->fef_p1_s1;
    r->fef_p1_s2 = s->fef_p1_s2;
    if (s->l1_pre_lock && s->have_pre) {
        r->l1_pre_valid = 1;
        r->guard_interval = s->gi;
        r->pre = s->pre;
    }
    if (s->l1_post_lock) {
        // Copied field by field, because taking the whole structure would also copy the plp and
        // aux pointers, which belong to the receiver and would then be freed twice.
        const dvbt2_l1_record& q = s->post;
        r->l1_post_valid = 1;
        r->sub_slices_per_frame = q.sub_slices_per_frame;
        std::memcpy(r->rf, q.rf, sizeof r->rf);
        r->num_plp = q.num_plp;
        r->num_aux = q.num_aux;
        r->aux_config_rfu = q.aux_config_rfu;
        r->fef_type = q.fef_type;
        r->fef_length = q.fef_length;
        r->fef_interval = q.fef_interval;

        r->txsig_present = q.txsig_present;
        r->txsig_p = q.txsig_p;
        r->txsig_q = q.txsig_q;
        r->txsig_r = q.txsig_r;
        r->txsig_static = q.txsig_static;
        // The extra element keeps the size above zero when the count is 0, so a null result can be
        // read as a failure.
        r->plp = static_cast<dvbt2_l1_plp*>(sigmd_malloc(sizeof(dvbt2_l1_plp) * (q.num_plp + 1u)));
        r->aux = static_cast<dvbt2_l1_aux_entry*>(sigmd_malloc(sizeof(dvbt2_l1_aux_entry) * (q.num_aux + 1u)));
        if (!r->plp || !r->aux) {
            dvbt2_demod_free_L1(r);
            return nullptr;
        }
        // With a count of 0 the source may be null, which memcpy does not allow even for zero
        // bytes.
        if (q.num_plp)
            std::memcpy(r->plp, q.plp, sizeof(dvbt2_l1_plp) * q.num_plp);
        if (q.num_aux)
            std::memcpy(r->aux, q.aux, sizeof(dvbt2_l1_aux_entry) * q.num_aux);
    }
    return r;
}

void dvbt2_demod_free_L1(dvbt2_l1_record* record)
{
    if (!record)
        return;
    sigmd_free(record->plp);
    sigmd_free(record->aux);
    sigmd_free(record);
}

// Resets groups of statistics chosen by the bits of flags: 1 for receiver-wide counters, 2 for
// block and error counts, 4 for decoder iterations, 8 for transport stream statistics, 16 for the
// extremes of the block count. A plp_id of -1 selects every PLP; bit 1 ignores it. For example,
// flags 6 with plp_id 3 clears error and iteration counts of PLP 3 alone.
void dvbt2_demod_reset_info(sigmd_demod_instance* s1, int flags, int plp_id)
{
    dvbt2_demod* s = demod_of(s1);
    if (flags & 1) {
        s->reacq = 0;
        s->pre_crc = 0;
        s->post_crc = 0;
    }
    for (int i = 0; i < s->num_decs; ++i) {
        t2_plp_decoder* d = s->decs[i].get();
        if (plp_id != -1 && d->cfg.plp_id != plp_id)
            continue;
        t2_plp_stats& st = d->stats;
        if (flags & 2) {
            std::memset(st.blocks, 0, sizeof st.blocks);
            std::memset(st.uncorrectable, 0, sizeof st.uncorrectable);
            std::memset(st.info_bits, 0, sizeof st.info_bits);
            std::memset(st.pre_fec_errors, 0, sizeof st.pre_fec_errors);
            std::memset(st.corrected_blocks, 0, sizeof st.corrected_blocks);
            std::memset(st.corrected_bits, 0, sizeof st.corrected_bits);
            std::memset(st.residual_errors, 0, sizeof st.residual_errors);
            st.corrected_max = 0;
        }
        if (flags & 4) {
            std::memset(st.its_blocks, 0, sizeof st.its_blocks);
            std::memset(st.its_sum, 0, sizeof st.its_sum);
            // Both extremes restart at -1, a value no real iteration count can take.
            st.its_min = st.its_max = -1;
        }
        if (flags & 8)
            for (t2_plp_output* o = d->outputs; o; o = o->next)
                if (o->ts)
                    bbframe_ts_reset_stats(o->ts.get());
        if (flags & 16)
            d->num_blocks_min = d->num_blocks_max = -1;
    }
}

void dvbt2_demod_set_log(sigmd_demod_instance* s1, unsigned level, uint8_t enable)
{
    dvbt2_demod* s = demod_of(s1);
    // The level is unsigned, so a negative argument arrives as a huge number and is ignored too.
    if (level <= 13)
        s->log_on[level] = enable;
}

void dvbt2_demod_set_chan_est_params(sigmd_demod_instance* s1, int manual, float delay_offset_us,
                                     float delay_spread_us, float snr_db)
{
    dvbt2_demod* s = demod_of(s1);
    // The three values are stored even when manual is 0, but the present interpolators are then
    // left as they are.
    s->ce_manual = manual != 0;
    s->ce_offset_us = delay_offset_us;
    s->ce_spread_us = delay_spread_us;
    s->ce_snr_db = snr_db;
    // manual values apply at once; derived ones at the next guard-interval detection
    if (s->ce_manual) {
        t2_chan_est_apply(s, s->interp_p2.get());
        t2_chan_est_apply(s, s->interp_data.get());
        t2_chan_est_apply(s, s->interp_held.get());
    }
}

// An empty first buffer is what marks the measurement as idle for t2_txsig_symbol and
// dvbt2_demod_txsig_aux_get. P and Q go to -1 so that they match no announced stream.
void t2_txsig_free(dvbt2_demod* s)
{
    s->txsig_buf[0].reset();
    s->txsig_buf[1].reset();
    s->txsig_count[0] = s->txsig_count[1] = 0;
    s->txsig_cur = s->txsig_done = 0;
    s->txsig_p = s->txsig_q = -1;
}

void t2_txsig_configure(dvbt2_demod* s)
{
    if (!s->txsig_on)
        return;
    const dvbt2_l1_record& r = s->post;
    if (!r.txsig_present) {
        t2_txsig_free(s);
        return;
    }
    // Unchanged signalling keeps the running averages; only another P or Q starts them afresh.
    if (s->txsig_buf[0] && r.txsig_p == s->txsig_p && r.txsig_q == s->txsig_q)
        return;
    t2_txsig_free(s);
    // Three of every four cells are measured: with P + 1 = 64 there are 192 bins, each collecting
    // 2^Q cells a frame.
    const size_t bins = static_cast<size_t>(r.txsig_p + 1) * 3;
    s->txsig_buf[0].reset(static_cast<float*>(sigmd_mallocz(sizeof(float) * bins)));
    s->txsig_buf[1].reset(static_cast<float*>(sigmd_mallocz(sizeof(float) * bins)));
    if (!s->txsig_buf[0] || !s->txsig_buf[1]) {
        t2_txsig_free(s);
        return;
    }
    s->txsig_p = r.txsig_p;
    s->txsig_q = r.txsig_q;
}

// Adds the part of the transmitter signature stream that lies in one symbol to the bins. Here
// cells[0] has the given address, and the stream may begin, end or continue anywhere in the symbol
// or miss it altogether. Two buffers alternate, one filling while the other holds the last
// finished average.
void t2_txsig_symbol(dvbt2_demod* s, const eq_cell* cells, int count, int address)
{
    if (!s->txsig_buf[0])
        return;
    // the stream: (P + 1) x 4 x 2^Q + 1 cells; every fourth is a reference, the
    // others run through the bins 2^Q at a time, the first bin moved by the index
    const int q = s->txsig_q, bins = (s->txsig_p + 1) * 3;
    const int length = (((s->txsig_p + 1) * 4) << q) + 1;
    // Clips the symbol to the stream; from >= to means that they do not overlap.
    const int from = std::max(address, s->txsig_start), to = std::min(address + count, s->txsig_start + length);
    float* buf = s->txsig_buf[s->txsig_cur].get();
    // each cell's power as received (the equalised power times its weight, the
    // carrier's channel power) over the symbol's mean channel power
    double wsum = 0;
    for (int i = 0; i < count && from < to; ++i)
        wsum += cells[i].w;
    const float norm = wsum > 0 ? static_cast<float>(count / wsum) : 0.0f;
    for (int a = from; a < to; ++a) {
        const int pos = a - s->txsig_start;
        if (pos % 4 == 0)
            continue;
        // Subtracts the references passed so far: positions 1, 2, 3, 5 become 0, 1, 2, 3.
        const int counted = pos - (pos + 3) / 4;
        // The second modulo brings negative values back into range: 0 minus an index of 5 with 192
        // bins gives 187.
        const int bin = (((counted >> q) - s->txsig_index) % bins + bins) % bins;
        const eq_cell& c = cells[a - address];
        // Cells are fixed point with 16384 as amplitude 1, hence the division by its square.
        buf[bin] += (static_cast<float>(c.i) * c.i + static_cast<float>(c.q) * c.q) * (1.0f / (16384.0f * 16384.0f)) *
                    c.w * norm;
    }
    // Goes on only in the symbol that holds the stream's last cell, so a stream spread over
    // several symbols is counted once.
    if (to != s->txsig_start + length || from >= to)
        return;
    // the stream ended in this symbol: one more frame in the average
    s->txsig_count[s->txsig_cur] += 1 << q;
    if (s->txsig_count[s->txsig_cur] >= s->txsig_target) {
        // The finished buffer stays readable while the other is cleared and filled, so a query
        // never sees a half-built average.
        s->txsig_cur ^= 1;
        std::memset(s->txsig_buf[s->txsig_cur].get(), 0, sizeof(float) * static_cast<size_t>(bins));
        s->txsig_count[s->txsig_cur] = 0;
        s->txsig_done = std::min(s->txsig_done + 1, 2);
    }
}

// Starts or stops the measurement; previous averages are always discarded. Without an L1-post lock
// no buffers are made yet, as P and Q are not known.
void dvbt2_demod_txsig_aux_set(sigmd_demod_instance* s1, int enable, float threshold_db, int count)
{
    dvbt2_demod* s = demod_of(s1);
    t2_txsig_free(s);
    s->txsig_on = enable != 0;
    // Converted to a linear power ratio once, to be compared directly with the bins: -20 dB
    // becomes 0.01.
    s->txsig_threshold = std::pow(10.0f, threshold_db / 10);
    s->txsig_target = count;
    if (s->txsig_on && s->l1_post_lock)
        t2_txsig_configure(s);
}

// Lists the bins whose averaged power reaches the threshold, with the level in dB. Returns -1 and
// a null list before the first average is complete or without memory. Otherwise the caller owns
// the array, even if the count is 0.
int dvbt2_demod_txsig_aux_get(sigmd_demod_instance* s1, dvbt2_txsig_entry** out)
{
    const dvbt2_demod* s = demod_of(s1);
    *out = nullptr;
    if (!s->txsig_buf[0] || s->txsig_done == 0)
        return -1;
    const int done = s->txsig_cur ^ 1, bins = (s->txsig_p + 1) * 3;
    const float* buf = s->txsig_buf[done].get();
    const float norm = s->txsig_count[done] > 0 ? 0.75f / static_cast<float>(s->txsig_count[done]) : 0.0f;
    // Sized for the worst case, in which every bin passes the threshold.
    auto* e = static_cast<dvbt2_txsig_entry*>(sigmd_malloc(sizeof(dvbt2_txsig_entry) * static_cast<size_t>(bins)));
    if (!e)
        return -1;
    int n = 0;
    for (int i = 0; i < bins; ++i) {
        const float p = buf[i] * norm;
        if (p >= s->txsig_threshold)
            e[n++] = {i, p > 0 ? 10 * std::log10(p) : -200.0f};
    }
    *out = e;
    return n;
}

void dvbt2_demod_mute_data_plp(sigmd_demod_instance* s1, void* output, int mute)
{
    // Called only for its check of the handle's class.
    demod_of(s1);
    auto* o = static_cast<dvbt2_output*>(output);
    if (!o)
        return;
    // Muting also closes an existing data link, while unmuting just clears the flag and makes no
    // new link here. The common PLP's link is left alone.
    o->mute = mute != 0;
    if (o->mute && o->data_link)
        t2_plp_output_close(o->data_link);
}
