// The DVB-T2 modulator class: the instance, its components and the class slots.
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc_internal.h"
#include "dvbt2/dvbt2_enc_stages.h"
#include "dvbt2/dvbt2_enc_state.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

namespace t2_enc {

// Builds, feeds and drives the modulator instance behind the dvbt2_modulator table. enc_open
// checks a copy of the parameters, opens one or two components and then starts them;
// component_setup derives sizes and timing, then creates rings, PLP input paths and, where the
// mode needs them, a buffer model and a back end. enc_write with a stream number feeds TS packets
// to a PLP, and with a negative one produces output through the frame code. With T2-MI input a
// component is opened with just a decoder. The small callbacks at the top pass packets and samples
// on to the caller's outputs.
void ts_packet_out(void* opaque, const uint8_t* packet, int length)
{
    auto* c = static_cast<t2_enc_component*>(opaque);
    const sigmd_mod_header& h = c->inst->p.h;
    if (h.write_cb)
        h.write_cb(h.opaque, packet, length, nullptr);
    if (c->c.event_cb)
        c->c.event_cb(c->c.event_opaque, 25, 0, packet, length, 0, 0.0f, 0);
}

void raw_packet_out(void* opaque, const uint8_t* packet, int length)
{
    event(static_cast<t2_enc_component*>(opaque), 24, packet, length);
}

// The back end gets the component as its opaque pointer, but samples go to the one output of the
// instance that the components share.
void samples_out(void* opaque, const void* samples, int bytes, const void* timestamp)
{
    (void)timestamp;
    timed_output_adapter(&static_cast<t2_enc_component*>(opaque)->inst->out, samples, bytes);
}

// Frees what component_setup builds.
void component_release(t2_enc_component* c)
{
    c->plps.reset();
    c->ring.reset();
    // These pointers lead into frame_plps, which is released next, so they must not survive it.
    for (t2_enc_frame& f : c->copy)
        f.plp = nullptr;
    c->frame_plps.reset();
    c->backend.reset();
    c->rbm.reset();
    c->l1_enc.reset();
    c->l1_post.reset();
    c->l1_ext.reset();
    c->scratch.reset();
    c->plp_params.reset();
    c->num_plps = 0;
    // With the positions at zero, a new component_setup starts from an empty ring. The instance
    // link and the T2-MI objects stay.
    c->ring_size = c->wpos = c->rpos = c->ahead = 0;
    c->alloc_frame = c->sf_idx = c->out_frame = 0;
    c->pre_reserved = -1;
}

// The low bit tells of FEF and the bits above hold the FFT and guard code: fft_mode 5 with
// guard_interval 0, no T2-Lite and an FEF gives 7 << 1 | 1 = 15.
int s2_field(const dvbt2_component_params& p)
{
    const bool odd_guard = p.guard_interval == 0 || p.guard_interval == 3 || p.guard_interval == 5;
    static constexpr int kBase[6] = {3, 0, 2, 1, 4, 5};
    int v = kBase[p.fft_mode];
    if (p.t2_lite) {
        v = p.fft_mode == 4 ? (odd_guard ? 3 : 4) : p.fft_mode == 3 ? (odd_guard ? 6 : 1) : v;
    } else {
        if (p.fft_mode == 3 && odd_guard)
            v = 6;
        if (p.fft_mode == 5 && odd_guard)
            v = 7;
    }
    return v << 1 | (p.fef_length ? 1 : 0);
}

// Samples before the first frame that carries the PLP.
int64_t first_frame_offset(const t2_enc_component* c, const dvbt2_plp_params& q)
{
    int64_t off = 0;
    for (int i = 0; i < c->c.num_t2_frames; ++i) {
        if (pmod(i - q.first_frame_idx, q.frame_interval) == 0)
            break;
        off += c->t_f;
        // An FEF follows each run of fef_interval frames. With first_frame_idx 2, frame_interval 3
        // and fef_interval 2 the offset is two frames plus one FEF.
        if (c->c.fef_length && i % c->c.fef_interval == c->c.fef_interval - 1)
            off += c->c.fef_length;
    }
    return off;
}

// Derives the PLP's sizes and then builds its input path: a TS writer with a BBFRAME builder for
// payload_type 3, a framer otherwise, and neither with T2-MI input. A failure returns -1 and
// leaves what was created to its owner, the component.
int plp_setup(t2_enc_component* c, int k)
{
    const dvbt2_component_params& cp = c->c;
    const dvbt2_params& params = c->inst->p;
    t2_enc_plp* p = &c->plps[k];
    p->comp = c;
    p->index = k;
    p->p = c->plp_params[k];
    p->flags = c->extra.plp[k];
    const ldpc_code* code = dvbt2_get_ldpc_code(p->p.fec_type, p->p.cod);
    if (!code)
        return -1;
    p->kbch_bytes = dvbs2_fec_get_sizes(nullptr, nullptr, code) / 8;
    // A 64800-bit block at 6 bits per cell takes 10800 cells.
    p->n_cells = (p->p.fec_type ? 64800 : 16200) / kDvbt2EncModPlpBits[p->p.mod];
    // The interleaving frame spans several T2 frames only with time_il_type 1; the lookahead and
    // budgets below and the slot ring count in units of p_i.
    p->p_i = p->p.time_il_type == 1 ? p->p.time_il_length : 1;
    p->n_ti = p->p.time_il_type == 1 ? 1 : p->p.time_il_length ? p->p.time_il_length : p->p.num_blocks;
    p->ccm = 1;
    for (int j = 0; j < c->num_plps; ++j)
        if (c->plp_params[j].fec_type != p->p.fec_type || c->plp_params[j].cod != p->p.cod ||
            c->plp_params[j].mod != p->p.mod)
            p->ccm = 0;
    // Type A takes 36 bits, 77 per T2 frame of the interleaving frame and 48 per other PLP; type B
    // takes 102. With p_i 1, no other PLP and both types that is 113 + 102 = 215.
    p->inband_bits = (p->p.in_band_a ? 36 + 77 * p->p_i + 48 * p->p.num_other_plps : 0) + (p->p.in_band_b ? 102 : 0);
    // a T2-MI stream's in-band fields are up to 65535 bits long
    const size_t inband_bytes = params.t2mi_input ? 8193 : static_cast<size_t>(p->inband_bits + 7) / 8 + 1;
    p->inband.reset(static_cast<uint8_t*>(sigmd_mallocz(inband_bytes)));
    // How many frames must be planned before in-band type A data can be built: p_i 2,
    // frame_interval 3 and one RF give 2 * 2 * 3 - 2 = 10. component_ring_setup sizes the ring by
    // the largest.
    p->lookahead =
        p->p.in_band_a ? (cp.num_rf >= 2 ? 3 : 2) * p->p_i * p->p.frame_interval - (p->p.frame_interval - 1) : 1;
    p->slot_frame = p->p.first_frame_idx;
    p->tto_base = first_frame_offset(c, p->p) + (p->p.ts_extra_delay > 0 ? p->p.ts_extra_delay : 0) + p->p.ts_delay;
    if (!p->inband)
        return -1;
    // The decoder delivers BBFRAMEs, so no writer, builder or framer is made.
    if (params.t2mi_input) {
        p->inband_bits = 0;  // until the stream sends some
        return 0;
    }
    if (p->p.payload_type == 3) {
        if (p->p.plp_rate.num != 0) {
            p->rate = p->p.plp_rate;
        } else {
            frac64 spb;
            if (dvbt2_plp_samples_per_byte(&spb, &cp, k, params.plp_input_mode) != 0)
                return -1;
            // Samples per second over samples per byte gives bytes per second; ts_rate below is
            // the same in bits.
            frac64_div(&p->rate, &c->inst->fs, &spb);
        }
        frac64_reduce(&p->rate);
        p->ts_rate = static_cast<int64_t>(std::llround(8.0 * double(p->rate.num) / double(p->rate.den)));
        const int b = p->p.bufs;
        // Picks the unit by the size of bufs and rounds up: 100000 becomes (100000 + 1023) / 1024
        // = 98 units of 1024. The unit codes aren't in order of size, 3 standing for 8192 and 2
        // for 1048576.
        if (b <= 1023) {
            p->bufs_unit = 0;
            p->bufs_value = b;
        } else if (b <= (1 << 20) - 1) {
            p->bufs_unit = 1;
            p->bufs_value = (b + 1023) / 1024;
        } else if (b <= (1 << 23) - 1) {
            p->bufs_unit = 3;
            p->bufs_value = (b + 8191) / 8192;
        } else {
            p->bufs_unit = 2;
            p->bufs_value = (b + (1 << 20) - 1) >> 20;
        }
        p->writer.reset(ts_writer_init(params.h.input_format, plp_ts_packet, p, 0));
        bbframe_builder_settings bs{};
        bs.hem = p->p.hem;
        bs.npd = p->p.npd;
        bs.issyi = p->p.issy;
        bs.issy_long = p->p.issy_long;
        bs.bufs = p->p.bufs;
        if (p->p.issy) {
            // Sample clock ticks per 188-byte packet: samples per second over bytes per second,
            // times 188.
            frac64_div(&bs.iscr_step, &c->inst->fs, &p->rate);
            frac64_mul_int(&bs.iscr_step, &bs.iscr_step, 188);
            frac64_reduce(&bs.iscr_step);
        }
        bs.bbframe_bytes = p->kbch_bytes;
        bs.sis = c->num_plps == 1;
        bs.isi = static_cast<uint8_t>(p->p.plp_id);
        bs.ccm = static_cast<uint8_t>(p->ccm);
        bs.opaque = p;
        bs.frame_cb = plp_frame_ready;
        bs.rate_mode = params.plp_input_mode;
        bs.early_close = p->p.early_close && params.plp_input_mode != 0;
        bs.first_frame_reserve = p->inband_bits;
        bs.issy_cb = tto_issy;
        bs.period_cb = plp_period;
        if (params.plp_input_mode != 0) {
            frac64 budget;
            frac64_mul(&budget, &p->rate, &c->frame_duration);
            // Bits of one interleaving frame: bytes per second times the frame duration, times 8
            // and the p_i * frame_interval frames it spans.
            frac64_mul_int(&budget, &budget, 8LL * p->p_i * p->p.frame_interval);
            frac64_reduce(&budget);
            bs.period_budget = budget;
            const double dur = double(c->frame_duration.num) / double(c->frame_duration.den);
            const double fs = double(c->inst->fs.num) / double(c->inst->fs.den);
            const int64_t n = std::llround(dur * fs);
            const int64_t extra = p->p.ts_extra_delay > 0 ? p->p.ts_extra_delay : 0;
            // component_start turns whole frames of extra delay into pre-roll slots, and only the
            // remainder shortens the first period. With 1000 samples per average frame and a delay
            // of 2300, the cap covers the bits of 1000 - 300 = 700 samples.
            if (n > 0 && extra % n != 0)
                bs.initial_budget_cap = static_cast<int32_t>(
                    std::llround(double(n - extra % n) / fs * double(p->rate.num) / double(p->rate.den) * 8.0));
        }
        p->builder.reset(bbframe_builder_init(&bs));
        if (!p->writer || !p->builder)
            return -1;
    } else {
        // The framer reads its data through gse_read, so these PLPs have no TS stream number and
        // are filled while frames are planned.
        gs_framer_settings gs{};
        gs.sis = c->num_plps == 1;
        gs.isi = static_cast<uint8_t>(p->p.plp_id);
        gs.ccm = static_cast<uint8_t>(p->ccm);
        gs.label_type = static_cast<uint8_t>(p->p.label_type);
        gs.opaque = p;
        gs.read_cb = gse_read;
        p->framer.reset(gs_framer_init(&gs));
        if (!p->framer)
            return -1;
    }
    return 0;
}

int plp_ring_setup(t2_enc_component* c, t2_enc_plp* p)
{
    // BBFRAMEs have to be stored only if they'll be modulated here or checked by the buffer model;
    // otherwise the slots do without data.
    const bool keep = !c->inst->t2mi_output || c->inst->p.rbm_check;
    // Enough slots for the planned frames, rounded up, and one more: 10 frames with frame_interval
    // 3 and p_i 2 give (10 + 5) / 6 + 1 = 3.
    p->ring_size = (c->ring_size + p->p.frame_interval * p->p_i - 1) / (p->p.frame_interval * p->p_i) + 1;
    p->ring = sigmd::MakeArray<t2_enc_slot>(static_cast<size_t>(p->ring_size));
    if (!p->ring)
        return -1;
    for (int i = 0; keep && i < p->ring_size; ++i) {
        p->ring[i].data.reset(
            static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(p->p.num_blocks) * p->kbch_bytes + 1)));
        if (!p->ring[i].data)
            return -1;
    }
    return 0;
}

// The component's copy of its parameters, their check and the L1 buffers.
int component_layout(t2_enc_component* c, const dvbt2_component_params& cp)
{
    t2_enc_instance* s = c->inst;
    c->c = cp;
    c->num_plps = cp.num_plps;
    // The struct copy above still points at the caller's PLP array; from here on the component
    // uses its own.
    c->c.plps = c->plp_params.get();
    c->n_aux = c->extra.num_aux;
    c->n_p2 = dvbt2_p2_symbols[cp.fft_mode];
    c->t_f = dvbt2_frame_samples(&cp);
    dvbt2_param_info info{};
    if (s->t2mi_input)
        for (int k = 0; k < c->num_plps; ++k)
            c->plp_params[k].payload_type = 2;  // not used: the stream brings the BBFRAMEs
    if (dvbt2_check_component(&info, &c->c, s->t2mi_output, s->t2mi_input ? 2 : s->p.plp_input_mode, 0) != 0)
        return -1;
    c->p2_free = info.p2_free_cells;
    c->total_cells = info.total_cells;
    c->l1_cells = info.l1_cells;
    c->bias_total = info.bias_total;
    c->txsig_cells = info.txsig_cells;
    dvbt2_l1_post_size(&c->c, c->n_aux, &c->l1_post_bits, nullptr);
    c->l1_post.reset(static_cast<uint8_t*>(sigmd_mallocz(16384)));
    c->scratch.reset(static_cast<uint8_t*>(sigmd_mallocz(16384)));
    c->l1_ext.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(cp.l1_ext_bits + 7) / 8 + 1)));
    if (!c->l1_post || !c->scratch || !c->l1_ext)
        return -1;
    if (cp.l1_ext_given && cp.l1_ext_bits)
        std::memcpy(c->l1_ext.get(), cp.l1_ext_data, static_cast<size_t>(cp.l1_ext_bits + 7) / 8);
    else if (cp.l1_ext_bits >= 24) {
        // Without given data the extension is one padding block of type 0xFF with its length
        // behind it: 100 bits leave 100 - 24 = 76. dvbt2_l1_bias_bits may fill its data with ones.
        c->l1_ext[0] = 0xFF;
        c->l1_ext[1] = static_cast<uint8_t>((cp.l1_ext_bits - 24) >> 8);
        c->l1_ext[2] = static_cast<uint8_t>(cp.l1_ext_bits - 24);
    }
    return 0;
}

// Frame duration, FEF period and the P1 signalling.
void component_timing(t2_enc_component* c, const dvbt2_component_params& cp)
{
    t2_enc_instance* s = c->inst;
    const int64_t n = cp.num_t2_frames;
    // A superframe holds n frames and one FEF for each fef_interval of them.
    const int64_t samples = int64_t(c->t_f) * n + (cp.fef_length ? int64_t(cp.fef_length) * (n / cp.fef_interval) : 0);
    // Average seconds per T2 frame, with the FEFs spread evenly over the frames: samples / n over
    // the sampling rate.
    c->frame_duration = {samples * s->fs.den, n * s->fs.num};
    frac64_reduce(&c->frame_duration);
    if (cp.fef_length) {
        c->fef_a = int64_t(c->t_f) * cp.fef_interval;
        c->fef_period = c->fef_a + cp.fef_length;
        // An offset starts the component that many samples before its first frame: period 1000 and
        // offset 300 give position 700.
        c->fef_pos = pmod(-int64_t(cp.component_offset), c->fef_period);
    } else {
        // Without FEF the position stays 0 and below fef_a, so pick_component sees a frame due at
        // each turn.
        c->fef_a = c->fef_period = 1;
        c->fef_pos = 0;
    }
    c->s1 = cp.miso + (cp.t2_lite ? 3 : 0);
    c->s2 = s2_field(cp);
    // Direct mode plans from num_blocks alone and keeps no slots, so it is ruled out wherever
    // BBFRAMEs must be stored, checked or sent as T2-MI.
    c->direct = s->p.plp_input_mode == 0 && !s->t2mi_output && !s->p.rbm_check && !s->t2mi_input;
}

// The frame-allocation ring and the PLP input paths.
int component_ring_setup(t2_enc_component* c, const dvbt2_component_params& cp)
{
    t2_enc_instance* s = c->inst;
    // The frame itself, one more for the repeated dynamic part and one more because several RFs
    // signal a frame ahead.
    c->l1_lookahead = 1 + cp.l1_repetition + (cp.num_rf > 1 ? 1 : 0);
    c->plps = sigmd::MakeArray<t2_enc_plp>(static_cast<size_t>(c->num_plps));
    if (!c->plps)
        return -1;
    c->lookahead_flag = c->l1_lookahead > 1;
    c->ring_size = c->l1_lookahead;
    // plp_setup has to run before the ring is allocated, since it works out the lookahead that
    // sets the ring size.
    for (int k = 0; k < c->num_plps; ++k) {
        if (plp_setup(c, k) != 0)
            return -1;
        c->lookahead_flag = c->lookahead_flag || c->plps[k].inband_bits;
        if (c->plps[k].lookahead > c->ring_size)
            c->ring_size = c->plps[k].lookahead;
    }
    const size_t per = static_cast<size_t>(c->num_plps);
    // One array holds the PLP entries of the ring and, behind them, those of the 3 frame copies: 2
    // PLPs and a ring of 4 make 14 entries, with copy[0] from entry 8.
    const size_t frames = static_cast<size_t>(c->ring_size) + 3;
    c->ring.reset(static_cast<t2_enc_frame*>(sigmd_mallocz(sizeof(t2_enc_frame) * static_cast<size_t>(c->ring_size))));
    c->frame_plps.reset(static_cast<dvbt2_mod_plp_frame*>(sigmd_mallocz(sizeof(dvbt2_mod_plp_frame) * per * frames)));
    if (!c->ring || !c->frame_plps)
        return -1;
    for (int i = 0; i < c->ring_size; ++i)
        c->ring[i].plp = &c->frame_plps[per * static_cast<size_t>(i)];
    for (int i = 0; i < 3; ++i)
        c->copy[i].plp = &c->frame_plps[per * (static_cast<size_t>(c->ring_size) + static_cast<size_t>(i))];
    c->l1_change = cp.l1_change_counter;
    // The slot rings are sized from the final ring_size, so they can't be made in the loop above.
    if (!c->direct && !s->t2mi_input)
        for (int k = 0; k < c->num_plps; ++k)
            if (plp_ring_setup(c, &c->plps[k]) != 0)
                return -1;
    return 0;
}

// The receiver buffer model of a single-RF component.
int component_rbm_setup(t2_enc_component* c, const dvbt2_component_params& cp)
{
    t2_enc_instance* s = c->inst;
    rbm_plp_config rp[255];
    for (int k = 0; k < c->num_plps; ++k) {
        const dvbt2_plp_params& q = c->plp_params[k];
        // With T2-MI input no rate is derived, so 0/0 is passed. These values are positional and
        // must follow the order of the struct's fields.
        rp[k] = {s->t2mi_input ? frac64{0, 0} : c->plps[k].rate,
                 q.plp_id,
                 q.group_id,
                 q.plp_type,
                 q.cod,
                 q.mod,
                 q.fec_type,
                 q.time_il_length,
                 q.time_il_type,
                 q.first_frame_idx,
                 q.frame_interval,
                 q.ff_flag,
                 q.first_rf_idx,
                 q.num_blocks};
    }
    const rbm_config rc = {cp.bandwidth,
                           cp.num_rf,
                           cp.fft_mode,
                           cp.miso,
                           cp.guard_interval,
                           cp.papr,
                           cp.bwt_ext,
                           cp.pilot_pattern,
                           cp.num_t2_frames,
                           cp.num_data_symbols,
                           cp.num_sub_slices,
                           cp.l1_mod,
                           c->l1_post_bits,
                           cp.fef_length,
                           cp.fef_interval,
                           cp.t2_lite || cp.t2_base_lite,
                           c->num_plps,
                           rp,
                           cp.rbm_params.opaque,
                           cp.rbm_params.report_cb,
                           cp.rbm_params.reports,
                           cp.rbm_params.period,
                           cp.rbm_params.issy_check};
    c->rbm.reset(dvbt2_rbm_init(&rc));
    if (!c->rbm)
        return -1;
    return 0;
}

// The modulator back end that turns the allocated frames into samples.
int component_backend_setup(t2_enc_component* c, const dvbt2_component_params& cp)
{
    t2_enc_instance* s = c->inst;
    dvbt2_mod_plp_config bp[255];
    for (int k = 0; k < c->num_plps; ++k) {
        const dvbt2_plp_params& q = c->plp_params[k];
        bp[k] = {q.plp_id,         q.plp_type,        q.cod,      q.mod,         q.rotation,
                 q.fec_type,       q.time_il_length,  q.time_il_type, q.first_frame_idx, q.frame_interval,
                 q.ff_flag,        q.first_rf_idx,    q.num_blocks, q.muted};
    }
    dvbt2_mod_config m{};
    m.output_format = s->p.h.output_format;
    m.level = s->p.h.level;
    // samples_out casts this back to a component, so the opaque pointer and the callback belong
    // together.
    m.output_opaque = c;
    m.output_cb = samples_out;
    m.spectral_inversion = s->p.spectral_inversion;
    m.miso_mode = s->p.miso_mode;
    m.event_opaque = cp.event_opaque;
    m.event_cb = cp.event_cb;
    m.num_rf = cp.num_rf;
    m.fft_mode = cp.fft_mode;
    m.miso = cp.miso;
    m.guard_interval = cp.guard_interval;
    m.papr = cp.papr;
    m.bwt_ext = cp.bwt_ext;
    m.pilot_pattern = cp.pilot_pattern;
    m.num_t2_frames = cp.num_t2_frames;
    m.num_data_symbols = cp.num_data_symbols;
    m.num_sub_slices = cp.num_sub_slices;
    m.l1_mod = cp.l1_mod;
    m.l1_post_size = c->l1_post_bits;
    m.fef_length = cp.fef_length;
    m.p1_s1 = c->s1;
    m.p1_s2 = c->s2;
    m.tr_mode = cp.tr_mode;
    m.tr_level = cp.tr_level;
    m.tr_count = cp.tr_count;
    m.tr_option = cp.tr_option;
    m.ace_enable = cp.ace_enable;
    m.ace_clip = cp.ace_clip;
    m.ace_gain = cp.ace_gain;
    m.ace_ext = cp.ace_ext;
    m.ace_oversampling = cp.ace_oversampling;
    m.txsig_fef = cp.txsig_fef;
    m.txsig_fef_a = cp.txsig_fef_a;
    m.txsig_fef_b = cp.txsig_fef_b;
    m.txsig_aux = cp.txsig_aux;
    m.txsig_q = cp.txsig_q;
    m.txsig_m = cp.txsig_m;
    m.txsig_p = cp.txsig_p;
    m.l1_ace = cp.l1_ace;
    m.l1_ace_max = cp.l1_ace_max;
    m.l1_post_scrambled = cp.l1_post_scrambled;
    m.mute_frames = cp.mute_frames;
    m.num_plps = c->num_plps;
    m.plps = bp;
    c->backend.reset(dvbt2_mod_init(&m));
    if (!c->backend)
        return -1;
    return 0;
}

// Runs the stages in dependency order: the layout gives t_f and the cell counts, timing turns t_f
// into frame_duration and the P1 codes, and the ring stage needs both for the PLPs. The model and
// the back end come last. component_release undoes it.
int component_setup(t2_enc_component* c, const dvbt2_component_params& cp)
{
    const t2_enc_instance* s = c->inst;
    if (component_layout(c, cp) != 0)
        return -1;
    component_timing(c, cp);
    if (component_ring_setup(c, cp) != 0)
        return -1;
    if (s->p.rbm_check && cp.num_rf == 1 && component_rbm_setup(c, cp) != 0)
        return -1;
    if (!s->t2mi_output && component_backend_setup(c, cp) != 0)
        return -1;
    return 0;
}

// Returns a component owned by the caller, or null; on the early returns owner frees what exists
// so far.
t2_enc_component* component_open(t2_enc_instance* s, const dvbt2_component_params& cp, int index)
{
    sigmd::Made<t2_enc_component> owner(sigmd::Make<t2_enc_component>());
    t2_enc_component* c = owner.get();
    if (!c)
        return nullptr;
    c->inst = s;
    c->index = index;
    c->pre_reserved = -1;
    if (s->t2mi_input) {
        c->c = cp;
        c->c.num_plps = 0;
        c->c.plps = nullptr;
        const t2mi_decoder_settings ds = {s->p.h.input_format, cp.t2mi_in_pid, cp.t2mi_in_stream_id, c, in_packet,
                                          in_event};
        c->dec.reset(t2mi_decoder_init(&ds));
        if (!c->dec)
            return nullptr;
        c->ts_seconds = 0xFFFFFFFFFFull;
        c->ts_subseconds = 0x7FFFFFF;
        return owner.release();
    }
    c->plp_params.reset(
        static_cast<dvbt2_plp_params*>(sigmd_malloc(sizeof(dvbt2_plp_params) * static_cast<size_t>(cp.num_plps))));
    if (!c->plp_params)
        return nullptr;
    std::memcpy(c->plp_params.get(), cp.plps, sizeof(dvbt2_plp_params) * static_cast<size_t>(cp.num_plps));
    const int plp_mode0 = s->p.plp_input_mode == 0;
    dvbt2_l1_extra& x = c->extra;
    // The TX signature stream has to be auxiliary stream 0, because allocate_plp_cells and
    // L1_prepare_data look for it there.
    if (cp.txsig_aux) {
        const int r = plp_mode0 && cp.num_rf == 1 && cp.num_plps == 1 && cp.plps[0].frame_interval == 1;
        x.aux[x.num_aux].type = 0;
        x.aux[x.num_aux++].private_conf = cp.txsig_m << 18 | cp.txsig_p << 14 | cp.txsig_l1_q << 6 | r << 5;
    }
    for (int i = 0; i < cp.num_dummy_aux; ++i) {
        x.aux[x.num_aux].type = 15;
        x.aux[x.num_aux++].private_conf = 0xFFFFFFF;
    }
    x.aux_config_rfu = cp.num_dummy_aux ? 0xFF : 0;
    for (int k = 0; k < cp.num_plps; ++k) {
        x.plp[k].plp_mode = static_cast<uint8_t>(cp.plps[k].hem + 1);
        x.plp[k].static_flag = x.plp[k].static_padding_flag = static_cast<uint8_t>(plp_mode0);
    }
    // extra must be complete by now: component_layout reads num_aux from it and plp_setup the
    // per-PLP flags.
    if (component_setup(c, cp) != 0)
        return nullptr;
    if (s->t2mi_output) {
        t2mi_encoder_settings es{};
        es.opaque = c;
        es.ts_cb = ts_packet_out;
        es.packet_cb = cp.event_cb ? raw_packet_out : nullptr;
        es.pid = cp.t2mi_pid;
        es.rate_control = cp.t2mi_variable_rate == 0;
        es.rate_num = cp.t2mi_rate.num;
        es.rate_den = cp.t2mi_rate.den;
        c->t2mi.reset(t2mi_encoder_init(&es));
        if (!c->t2mi)
            return nullptr;
        // The start time is moved by the component's offset, and the frame duration comes from
        // component_setup, so this block has to follow it.
        c->ts = {s->p.t2mi_ts_type, s->p.t2mi_ts_seconds, s->p.t2mi_ts_seconds_hi, s->p.t2mi_ts_subseconds,
                 s->p.t2mi_ts_utco, cp.bandwidth};
        t2mi_timestamp_advance(&c->ts, static_cast<uint64_t>(cp.component_offset));
        t2mi_set_frame_duration(c->t2mi.get(), c->frame_duration.num, c->frame_duration.den);
        c->l1_first_pending = s->p.t2mi_l1_first;
    }
    return owner.release();
}

// Pre-roll slots and the first frame.
void component_start(t2_enc_component* c)
{
    if (c->inst->t2mi_input)
        return;
    if (c->direct) {
        // direct_next_frame plans with static_blocks, so these must be set first.
        set_static_blocks(c);
        direct_next_frame(c);
        return;
    }
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        if (!p->writer || c->inst->p.plp_input_mode == 0)
            continue;
        const double dur = double(c->frame_duration.num) / double(c->frame_duration.den);
        const double fs = double(c->inst->fs.num) / double(c->inst->fs.den);
        const int64_t n = std::llround(dur * fs);
        // Whole average frames of extra delay become pre-roll slots, at most ring_size of them: a
        // delay of 2300 samples at 1000 per frame gives 2, and plp_setup covers the remaining 300
        // through initial_budget_cap.
        const int64_t pre = n > 0 && p->p.ts_extra_delay > 0 ? p->p.ts_extra_delay / n : 0;
        for (int64_t i = 0; i < pre && i < p->ring_size; ++i)
            plp_next_slot(p, true);
        p->ready &= ~1;
    }
}

void enc_close(void* instance)
{
    sigmd::Destroy(static_cast<t2_enc_instance*>(instance));
}

void* enc_open(const void* params)
{
    // The check gets a pointer it may write through, so it works on a copy and the caller's record
    // stays as it was.
    dvbt2_params p = *static_cast<const dvbt2_params*>(params);
    if (dvbt2_check_params_info(nullptr, nullptr, &p, 0) != 0)
        return nullptr;
    dvbs2_crc8_once();
    sigmd::Made<t2_enc_instance> owner(sigmd::Make<t2_enc_instance>());
    t2_enc_instance* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T2 modulator");
    s->p = p;
    s->t2mi_input = p.t2mi_input;
    s->t2mi_output = p.t2mi_output;
    dvbt2_sample_rate(&s->fs, p.comp0.bandwidth);
    s->out.write_cb = p.h.write_cb;
    s->out.opaque = p.h.opaque;
    s->out.output_format = p.h.output_format;
    s->num_components = p.two_components ? 2 : 1;
    for (int i = 0; i < s->num_components; ++i) {
        s->comp[i].reset(component_open(s, i ? p.comp1 : p.comp0, i));
        if (!s->comp[i])  // the check passed: what is left is memory
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for component %d's stages", i);
    }
    for (int i = 0; i < s->num_components; ++i)
        component_start(s->comp[i].get());
    return owner.release();
}

// TS PLP n of the instance, numbered over the components.
t2_enc_plp* ts_plp(t2_enc_instance* s, int n)
{
    // n counts only PLPs with a writer, so framer-fed ones take no number. With two TS PLPs in
    // component 0, n = 2 is the first of component 1; past the end the result is null.
    for (int i = 0; i < s->num_components; ++i)
        for (int k = 0; k < s->comp[i]->num_plps; ++k)
            if (s->comp[i]->plps[k].writer && n-- == 0)
                return &s->comp[i]->plps[k];
    return nullptr;
}

// A negative stream asks for output, and another one names the TS PLP that takes data. T2-MI input
// accepts stream 0 only and rejects a negative length.
int enc_write(void* instance, int stream, const void* data, int length)
{
    auto* s = static_cast<t2_enc_instance*>(instance);
    if (s->t2mi_input) {
        if (stream != 0 || length < 0)
            return -1;
        // packet by packet to each component in turn: a long write handed whole to
        // the first would run its frames far ahead of the second's, past the
        // sixteen entries it may hold
        const auto* b = static_cast<const uint8_t*>(data);
        const int step = s->p.h.input_format == SIGMD_FMT_TS204 ? 204 : 188;
        for (int at = 0; at < length; at += step)
            for (int i = 0; i < s->num_components; ++i)
                ts_writer_write(s->comp[i]->dec->writer, b + at, length - at < step ? length - at : step);
        return length;
    }
    if (stream < 0) {
        if (s->t2mi_output)
            return t2mi_output_loop(s);
        bool direct = true;
        for (int i = 0; i < s->num_components; ++i)
            direct = direct && s->comp[i]->direct;
        // The direct loop runs only if each component allows it; otherwise one output_step is done
        // per call.
        if (direct) {
            direct_output_loop(s);
            return 0;
        }
        return output_step(s);
    }
    t2_enc_plp* p = ts_plp(s, stream);
    if (!p)
        return -1;
    return ts_writer_write(p->writer.get(), static_cast<const uint8_t*>(data), length);
}

// The TS PLP n of a parameter record.
const dvbt2_plp_params* record_ts_plp(const dvbt2_params* p, int n, const dvbt2_component_params** comp, int* k)
{
    for (int i = 0; i < (p->two_components ? 2 : 1); ++i) {
        const dvbt2_component_params& c = i ? p->comp1 : p->comp0;
        // payload_type 3 is what gives a PLP its writer in plp_setup, so these numbers agree with
        // ts_plp.
        for (int j = 0; j < c.num_plps; ++j)
            if (c.plps[j].payload_type == 3 && n-- == 0) {
                *comp = &c;
                *k = j;
                return &c.plps[j];
            }
    }
    return nullptr;
}

int total_t2mi_rate(frac64* out, const dvbt2_params* p)
{
    *out = {0, 1};
    for (int i = 0; i < (p->two_components ? 2 : 1); ++i)
        frac64_add(out, out, i ? &p->comp1.t2mi_rate : &p->comp0.t2mi_rate);
    frac64_reduce(out);
    return 0;
}

int enc_sample_rate(frac64* out, const void* params)
{
    const auto* p = static_cast<const dvbt2_params*>(params);
    // With T2-MI output the rate is the sum of the components' T2-MI rates, not the sampling rate.
    if (p->t2mi_output)
        return total_t2mi_rate(out, p);
    // This path runs without the full parameter check, so the code is tested before it is used.
    if (p->comp0.bandwidth < 0 || p->comp0.bandwidth > 5)
        return sigmd_fail(SIGMD_E_PARAM, "comp0.bandwidth", "bandwidth code %d: 0..5", p->comp0.bandwidth);
    dvbt2_sample_rate(out, p->comp0.bandwidth);
    frac64_reduce(out);
    return 0;
}

// Output units per input byte of stream n: the output rate over the input rate. An unusable record
// returns the check's negative code, an unknown stream -1.
int enc_stream_ratio(frac64* out, int n, const void* params)
{
    dvbt2_params p = *static_cast<const dvbt2_params*>(params);
    const int e = dvbt2_check_params_info(nullptr, nullptr, &p, 0);
    if (e < 0)
        return e;
    frac64 fs;
    dvbt2_sample_rate(&fs, p.comp0.bandwidth);
    frac64 r;
    if (p.t2mi_input) {
        if (n != 0)
            return -1;
        frac64_div(&r, &fs, &p.t2mi_input_rate);
    } else {
        const dvbt2_component_params* c;
        int k;
        const dvbt2_plp_params* q = record_ts_plp(&p, n, &c, &k);
        if (!q)
            return -1;
        if (q->plp_rate.num != 0)
            frac64_div(&r, &fs, &q->plp_rate);
        else if (dvbt2_plp_samples_per_byte(&r, c, k, p.plp_input_mode) != 0)
            return -1;
        // r is still in samples here; dividing fs by it gives the input rate, and the total T2-MI
        // rate over that is the ratio. With fs 8000000, r 4 and a total of 3000000 it is 3000000 /
        // 2000000 = 1.5.
        if (p.t2mi_output) {
            frac64 total, rate;
            total_t2mi_rate(&total, &p);
            frac64_div(&rate, &fs, &r);
            frac64_div(&r, &total, &rate);
        }
    }
    // Only 188 of 204 input bytes belong to the TS packet proper, so an input byte yields 188/204
    // of the output.
    if (p.h.input_format == SIGMD_FMT_TS204)
        frac64_mul2(&r, &r, 188, 204);
    frac64_reduce(&r);
    *out = r;
    return 0;
}

uint64_t enc_skipped(void* instance, int n)
{
    auto* s = static_cast<t2_enc_instance*>(instance);
    if (s->t2mi_input) {
        uint64_t sum = 0;
        for (int i = 0; i < s->num_components; ++i)
            sum += ts_writer_get_count(s->comp[i]->dec->writer);
        return sum;
    }
    t2_enc_plp* p = ts_plp(s, n);
    return p ? ts_writer_get_count(p->writer.get()) : 0;
}

int enc_stream_count(const void* params)
{
    const auto* p = static_cast<const dvbt2_params*>(params);
    if (p->t2mi_input)
        return 1;
    int n = 0;
    for (int i = 0; i < (p->two_components ? 2 : 1); ++i) {
        const dvbt2_component_params& c = i ? p->comp1 : p->comp0;
        for (int j = 0; c.plps && j < c.num_plps; ++j)
            n += c.plps[j].payload_type == 3;
    }
    return n;
}

int enc_output_count(const void* params)
{
    const auto* p = static_cast<const dvbt2_params*>(params);
    if (p->t2mi_output)
        return 1;
    const int n = p->comp0.num_rf;
    // MISO with miso_mode 3 gives two outputs per RF, so one RF makes 2. With T2-MI input the RF
    // count is reported as it is.
    return !p->t2mi_input && p->comp0.miso && p->miso_mode == 3 ? 2 * n : n;
}

void enc_ofdm_params(const void* params, ofdm_params* out)
{
    const auto* p = static_cast<const dvbt2_params*>(params);
    const dvbt2_component_params& c = p->comp0;
    out->bw_ratio = 853.0f / 1024.0f;
    if (p->t2mi_input || c.fft_mode < 0 || c.fft_mode > 5 || c.guard_interval < 0 || c.guard_interval > 6)
        return;
    const int size = 1 << (c.fft_mode + 10);
    out->fft_size = size;
    out->guard_len = dvbt2_guard_samples(size, c.guard_interval);
    // Active carriers over FFT size: fft_mode 5 without extension has 852 * 32 + 1 = 27265
    // carriers of 32768, about 0.832.
    out->bw_ratio = static_cast<float>(852 * (1 << c.fft_mode) + 1 + (c.bwt_ext ? 2 * dvbt2_k_ext[c.fft_mode] : 0)) /
                    static_cast<float>(size);
}

// Does nothing for sample output: only a component with a T2-MI encoder has something to flush.
int enc_flush(void* instance)
{
    auto* s = static_cast<t2_enc_instance*>(instance);
    for (int i = 0; i < s->num_components; ++i)
        if (s->comp[i]->t2mi)
            t2mi_flush_ts_packet(s->comp[i]->t2mi.get());
    return 0;
}

}  // namespace t2_enc

// The initialisers are positional and must follow sigmd_mod_class. The address also identifies the
// class: dvbt2_mod_get_plp_info compares it before it casts an instance.
const sigmd_mod_class dvbt2_modulator = {
    sizeof(dvbt2_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32, SIGMD_FMT_TS188},
    dvbt2_default_params,
    t2_enc::enc_open,
    t2_enc::enc_write,
    t2_enc::enc_close,
    t2_enc::enc_sample_rate,
    t2_enc::enc_stream_ratio,
    t2_enc::enc_skipped,
    t2_enc::enc_stream_count,
    t2_enc::enc_output_count,
    t2_enc::enc_ofdm_params,
    t2_enc::enc_flush,
    nullptr,
    nullptr,
};

// index picks a component, not a PLP. A foreign handle or a bad index returns -1 and leaves out
// untouched.
int dvbt2_mod_get_plp_info(sigmd_mod_handle* h, dvbt2_mod_info* out, int index)
{
    if (!h || h->cls != &dvbt2_modulator)
        return -1;
    auto* s = static_cast<t2_enc_instance*>(h->instance);
    if (index < 0 || index >= s->num_components)
        return -1;
    const t2_enc_component* c = s->comp[index].get();
    // Counters of stages this component doesn't have then read as 0.
    std::memset(out, 0, sizeof *out);
    out->bbframes_dropped = c->bbframes_dropped;
    out->frames_cut = c->frames_cut;
    out->tto_errors = c->tto_errors;
    if (c->t2mi) {
        out->t2mi_overflows = static_cast<int64_t>(c->t2mi->overruns);
        out->t2mi_rate_now = c->t2mi->last_rate;
    }
    if (c->dec) {
        out->t2mi_cc_errors = static_cast<int64_t>(c->dec->cc_errors);
        out->t2mi_count_errors = static_cast<int64_t>(c->dec->packet_count_errors);
        out->t2mi_errors = c->t2mi_errors;
        out->l1_changes = c->l1_changes;
        out->t2mi_bbframes_dropped = c->t2mi_bbframes_dropped;
    }
    return 0;
}

int dvbt2_mod_get_info(sigmd_mod_handle* h, dvbt2_mod_info* out)
{
    return dvbt2_mod_get_plp_info(h, out, 0);
}
