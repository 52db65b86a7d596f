// The DVB-T2 modulator class: instance and slots, PLP input paths into baseband
// frames, the frame schedule with its cell allocation, and the T2-MI output.
#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc_internal.h"
#include "dvbt2/dvbt2_enc_state.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

namespace {

constexpr int kDvbt2EncModPlpBits[5] = {1, 2, 4, 6, 8};

int64_t pmod(int64_t a, int64_t m)
{
    return ((a % m) + m) % m;
}

bool carried(const t2_enc_plp* p, int frame)
{
    return pmod(frame - p->p.first_frame_idx, p->p.frame_interval) == 0;
}

// Position of a frame inside the PLP's interleaving frame.
int if_phase(const t2_enc_plp* p, int frame)
{
    return static_cast<int>(pmod((frame - p->p.first_frame_idx) / p->p.frame_interval, p->p_i));
}

bool t2mi_out(const t2_enc_component* c)
{
    return c->inst->t2mi_output != 0;
}

void event(const t2_enc_component* c, int code, const uint8_t* data, int length)
{
    if (c->c.event_cb)
        c->c.event_cb(c->c.event_opaque, code, 0, data, length, 0, 0.0f, 0);
}

// ---------------------------------------------------------------------------
// Frame schedule

int cells_per_block(const t2_enc_component* c, const t2_enc_plp* p, int frame, int* rf)
{
    const int nrf = c->c.num_rf;
    *rf = 0;
    if (p->p.plp_type == 2)
        return p->n_cells / (p->p_i * nrf);
    if (p->p.plp_type == 1 && nrf > 1)
        *rf = p->p.ff_flag ? p->p.first_rf_idx
                           : static_cast<int>(pmod((frame - p->p.first_frame_idx) / p->p.frame_interval +
                                                       p->p.first_rf_idx,
                                                   nrf));
    return p->n_cells / p->p_i;
}

void set_static_blocks(t2_enc_component* c)
{
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        p->static_blocks = carried(p, c->alloc_frame) ? p->p.num_blocks : 0;
    }
}

void mark_plps_in_frame(t2_enc_component* c)
{
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        if (carried(p, c->alloc_frame))
            p->ready &= ~2;
        else
            p->ready |= 2;
    }
}

int frames_ready(const t2_enc_component* c)
{
    if (c->ahead < c->l1_lookahead)
        return 0;
    for (int k = 0; k < c->num_plps; ++k) {
        const t2_enc_plp* p = &c->plps[k];
        if (p->p.in_band_a && carried(p, c->out_frame) && if_phase(p, c->out_frame) == 0 && c->ahead < p->lookahead)
            return 0;
    }
    return 1;
}

int plp_begin_slot(t2_enc_plp* p);
int plp_store_bbframe(t2_enc_plp* p, const uint8_t* frame);

// Budget room for `cells` more cells of a class on an RF.
struct Budget {
    int64_t used[3][7];
    int64_t one;
    int64_t fixed[3];
    bool fixed_on;
    int nrf;

    int64_t deficit(int type, int rf) const
    {
        if (fixed_on)
            return fixed[type] - used[type][rf];
        return one - (used[1][rf] + used[0][0] + used[2][0]);
    }
    bool room(int type, int rf, int64_t cells) const
    {
        if (fixed_on)
            return deficit(type, rf) >= cells;
        if (type == 1)
            return deficit(1, rf) >= cells;
        for (int n = 0; n < nrf; ++n)
            if (deficit(type, n) < cells)
                return false;
        return true;
    }
};

void fill_gse_plps(t2_enc_component* c, Budget& b, int frame)
{
    bool advanced = true;
    while (advanced) {
        advanced = false;
        for (int k = 0; k < c->num_plps; ++k) {
            t2_enc_plp* p = &c->plps[k];
            if (!p->framer || !carried(p, frame) || if_phase(p, frame) != 0)
                continue;
            t2_enc_slot& s = p->ring[p->w_idx];
            int rf;
            const int cells = cells_per_block(c, p, frame, &rf);
            if (s.count >= p->p.num_blocks || p->pending >= p->ring_size || !b.room(p->p.plp_type, rf, cells))
                continue;
            uint8_t* frame_buf = s.data ? s.data + static_cast<size_t>(s.count) * p->kbch_bytes : nullptr;
            uint8_t local[7274];
            uint8_t* out = frame_buf ? frame_buf : local;
            const int bits = p->kbch_bytes * 8 - (s.count == 0 ? p->inband_bits : 0);
            std::memset(out, 0, static_cast<size_t>(p->kbch_bytes));
            if (gs_framer_write(p->framer, out, bits, 0) != 0)
                continue;
            plp_store_bbframe(p, out);
            b.used[p->p.plp_type][rf] += cells;
            advanced = true;
        }
    }
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        if (p->framer && carried(p, frame) && if_phase(p, frame) == 0)
            plp_begin_slot(p);
    }
}

// Removes blocks until the budget test holds; true when something was cut.
bool cut_blocks(t2_enc_component* c, Budget& b, t2_enc_frame& f, int type, int rf, int frame)
{
    bool cut = false;
    for (int64_t d = b.deficit(type, rf); d < 0; d = b.deficit(type, rf)) {
        int best = -1;
        for (int pass = 0; pass < 2 && best < 0; ++pass) {
            int64_t best_cells = -1;
            bool best_data = false;
            for (int k = 0; k < c->num_plps; ++k) {
                const t2_enc_plp* p = &c->plps[k];
                if (!carried(p, frame) || (pass == 0 && if_phase(p, frame) != 0))
                    continue;
                const int t = p->p.plp_type;
                if (b.fixed_on && t != type)
                    continue;
                int prf;
                const int64_t per = cells_per_block(c, p, frame, &prf);
                if (t == 1 && prf != rf)
                    continue;
                const int64_t cells = per * f.plp[k].num_blocks;
                const bool data = t != 0;
                if (cells == 0 && best >= 0)
                    continue;
                const bool better = best < 0 || (data && !best_data) ||
                                    (data == best_data && cells > best_cells) || best_cells == 0;
                if (better) {
                    best = k;
                    best_cells = cells;
                    best_data = data;
                }
            }
        }
        if (best < 0)
            break;
        const t2_enc_plp* p = &c->plps[best];
        int prf;
        const int64_t per = cells_per_block(c, p, frame, &prf);
        int64_t n = (-d + per - 1) / per;
        if (n > f.plp[best].num_blocks)
            n = f.plp[best].num_blocks;
        if (n == 0)
            break;
        f.plp[best].num_blocks -= static_cast<int32_t>(n);
        b.used[p->p.plp_type][prf] -= n * per;
        cut = true;
    }
    return cut;
}

int allocate_plp_cells(t2_enc_component* c)
{
    const dvbt2_component_params& cp = c->c;
    const int frame = c->alloc_frame;
    if (!c->direct) {
        if (c->ahead >= c->ring_size)
            return -1;
        for (int k = 0; k < c->num_plps; ++k) {
            const t2_enc_plp* p = &c->plps[k];
            if (p->writer && carried(p, frame) && p->open == 0)
                return -1;
        }
    } else if (c->ahead >= c->ring_size) {
        return -1;
    }
    Budget b{};
    b.nrf = cp.num_rf;
    b.fixed_on = cp.fixed_cells != 0;
    b.fixed[0] = cp.fixed_common_cells;
    b.fixed[1] = cp.fixed_type1_cells;
    b.fixed[2] = cp.fixed_type2_cells;
    b.one = int64_t(c->total_cells) - c->l1_cells - c->bias_total - (cp.txsig_aux ? c->txsig_cells : 0);
    for (int k = 0; k < c->num_plps; ++k) {
        const t2_enc_plp* p = &c->plps[k];
        if (!p->writer || !carried(p, frame))
            continue;
        int rf;
        const int per = cells_per_block(c, p, frame, &rf);
        const int blocks = c->direct ? p->static_blocks : p->ring[p->alloc_idx].count;
        b.used[p->p.plp_type][rf] += int64_t(per) * blocks;
    }
    if (!c->direct)
        fill_gse_plps(c, b, frame);
    t2_enc_frame& f = c->ring[c->wpos];
    f.sf_idx = c->sf_idx;
    f.l1_change = c->l1_change >= 256 ? 0 : c->l1_change;
    f.frame_idx = frame;
    f.rf_idx = cp.current_rf_idx;
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        if (c->direct) {
            f.plp[k].num_blocks = p->static_blocks;
            continue;
        }
        if (!carried(p, frame)) {
            f.plp[k].num_blocks = 0;
            continue;
        }
        f.plp[k].num_blocks = p->ring[p->alloc_idx].count;
        const int kk = if_phase(p, frame);
        if (kk == p->p_i - 1) {
            p->alloc_idx = (p->alloc_idx + 1) % p->ring_size;
            --p->open;
        }
        if (kk == 0)
            p->ready &= ~1;
    }
    bool cut = false;
    if (b.fixed_on) {
        cut = cut_blocks(c, b, f, 0, 0, frame);
        for (int n = 0; n < cp.num_rf; ++n)
            cut = cut_blocks(c, b, f, 1, n, frame) || cut;
        cut = cut_blocks(c, b, f, 2, 0, frame) || cut;
    } else {
        for (int n = 0; n < cp.num_rf; ++n)
            cut = cut_blocks(c, b, f, 1, n, frame) || cut;
    }
    if (cut)
        ++c->frames_cut;
    // cell addresses
    int64_t cell = c->bias_total;
    for (int k = 0; k < c->num_plps; ++k) {
        const t2_enc_plp* p = &c->plps[k];
        if (p->p.plp_type != 0)
            continue;
        f.plp[k].plp_start = f.plp[k].num_blocks > 0 ? static_cast<int32_t>(cell) : 0;
        cell += int64_t(f.plp[k].num_blocks) * (p->n_cells / p->p_i);
    }
    int64_t t1_start = cell;
    if (cp.fixed_cells) {
        t1_start = int64_t(cp.fixed_common_cells) + c->bias_total;
        sigmd_assert(cell <= t1_start);
    }
    int64_t t1_end = t1_start;
    for (int n = 0; n < cp.num_rf; ++n) {
        int64_t d = t1_start;
        for (int k = 0; k < c->num_plps; ++k) {
            const t2_enc_plp* p = &c->plps[k];
            if (p->p.plp_type != 1)
                continue;
            int rf;
            const int per = cells_per_block(c, p, frame, &rf);
            if (rf != n)
                continue;
            f.plp[k].plp_start = f.plp[k].num_blocks > 0 ? static_cast<int32_t>(d) : 0;
            d += int64_t(f.plp[k].num_blocks) * per;
        }
        if (d > t1_end)
            t1_end = d;
    }
    int64_t type_2_start = t1_end;
    if (cp.fixed_cells) {
        type_2_start = int64_t(cp.fixed_common_cells) + c->bias_total + cp.fixed_type1_cells;
        sigmd_assert(t1_end <= type_2_start);
    }
    bool any_t2 = false;
    int64_t e = type_2_start;
    for (int k = 0; k < c->num_plps; ++k) {
        const t2_enc_plp* p = &c->plps[k];
        if (p->p.plp_type != 2)
            continue;
        any_t2 = true;
        f.plp[k].plp_start = f.plp[k].num_blocks > 0 ? static_cast<int32_t>(e) : 0;
        e += int64_t(f.plp[k].num_blocks) * p->n_cells / (int64_t(p->p_i) * cp.num_sub_slices * cp.num_rf);
    }
    if (any_t2) {
        if (cp.fixed_cells) {
            const int64_t interval = cp.fixed_type2_cells / cp.num_sub_slices;
            sigmd_assert((e - type_2_start) <= interval);
            f.subslice_interval = static_cast<int32_t>(interval);
            f.type2_start = static_cast<int32_t>(type_2_start);
            cell = type_2_start + cp.fixed_type2_cells;
        } else {
            f.subslice_interval = static_cast<int32_t>(e - type_2_start);
            f.type2_start = static_cast<int32_t>(type_2_start);
            cell = e + int64_t(cp.num_sub_slices - 1) * f.subslice_interval;
        }
    } else {
        f.subslice_interval = 0;
        f.type2_start = 0;
        cell = cp.fixed_cells ? type_2_start + cp.fixed_type2_cells : t1_end;
    }
    for (int a = 0; a < c->n_aux; ++a) {
        if (a == 0 && cp.txsig_aux) {
            f.aux_dyn[a] = int64_t(c->txsig_counter) << 40 | cell << 18;
            cell += c->txsig_cells;
        } else {
            f.aux_dyn[a] = c->extra.aux[a].type == 15 ? 0xFFFFFFFFFFFFLL : 0;
        }
    }
    sigmd_assert(cell <= (int64_t(c->total_cells) - c->l1_cells));
    c->wpos = (c->wpos + 1) % c->ring_size;
    ++c->ahead;
    if (++c->alloc_frame == cp.num_t2_frames) {
        c->alloc_frame = 0;
        c->sf_idx = (c->sf_idx + 1) % 16;
        if (c->l1_change > 0)
            --c->l1_change;
    }
    if (cp.txsig_aux)
        c->txsig_counter = c->txsig_counter >= cp.txsig_l1_q ? 0 : c->txsig_counter + 1;
    set_static_blocks(c);
    return 0;
}

// Component and FEF span to produce next.
void pick_component(t2_enc_instance* s, int* index, int64_t* offset, int64_t* span)
{
    *offset = 0;
    *span = 0;
    for (int i = 0; i < s->num_components; ++i)
        if (s->comp[i]->fef_pos < s->comp[i]->fef_a) {
            *index = i;
            return;
        }
    int64_t best_span = INT64_MAX;
    int best = 0, best_flag = -1;
    int64_t best_d = 0;
    for (int i = 0; i < s->num_components; ++i) {
        const t2_enc_component* c = s->comp[i];
        const int64_t d = c->fef_pos - c->fef_a;
        int64_t rest = c->c.fef_length - d;
        int flag = c->c.fef_content;
        if (c->c.txsig_fef && c->c.fef_length > 162211) {
            const int64_t split = c->c.fef_length - 160164;
            if (d < split)
                rest = split - d;
            else
                flag = 1;
        } else if (c->c.txsig_fef) {
            flag = 1;
        }
        if (rest < best_span)
            best_span = rest;
        if (flag > best_flag) {
            best_flag = flag;
            best = i;
            best_d = d;
        }
    }
    *index = best;
    *offset = best_d;
    *span = best_span;
}

void advance_positions(t2_enc_instance* s, int64_t n)
{
    for (int i = 0; i < s->num_components; ++i) {
        t2_enc_component* c = s->comp[i];
        c->fef_pos = (c->fef_pos + n) % c->fef_period;
    }
    s->samples += n;
}

void fef_output(t2_enc_instance* s, t2_enc_component* c, int64_t offset, int64_t span)
{
    if (c->backend) {
        const dvbt2_fef_request req = {c->c.fef_s1, c->c.fef_s2, c->c.fef_content};
        fef_generate(c->backend, &req, static_cast<int>(offset), static_cast<int>(span));
    }
    advance_positions(s, span);
}

// The component whose turn it is, or null when an FEF span came first (produced,
// or with T2-MI output only passed in time).
t2_enc_component* next_component(t2_enc_instance* s)
{
    int index;
    int64_t offset, span;
    pick_component(s, &index, &offset, &span);
    t2_enc_component* c = s->comp[index];
    if (span <= 0)
        return c;
    fef_output(s, c, offset, span);
    return nullptr;
}

void frame_output(t2_enc_component* c)
{
    dvbt2_generate_frame(c->backend);
    advance_positions(c->inst, c->t_f);
    c->out_frame = (c->out_frame + 1) % c->c.num_t2_frames;
}

void plp_modulate_bbframe(t2_enc_plp* p, const uint8_t* frame, bool first);
void build_in_band(t2_enc_plp* p, uint8_t* buf, int64_t tto, uint32_t iscr);

// The receiver buffer model over the frame at the read position: TTO and BBFRAMEs
// of the PLPs whose interleaving frame starts in it.
void rbm_frame(t2_enc_component* c)
{
    if (!c->rbm)
        return;
    const t2_enc_frame& f = c->ring[c->rpos];
    rbm_plp_frame pf[255];
    for (int k = 0; k < c->num_plps; ++k) {
        const t2_enc_plp* p = &c->plps[k];
        const bool starts = carried(p, c->out_frame) && if_phase(p, c->out_frame) == 0;
        const t2_enc_slot& slot = p->ring[p->out_idx];
        pf[k] = {f.plp[k].num_blocks, f.plp[k].plp_start, starts ? static_cast<int32_t>(slot.tto) : -1,
                 starts ? slot.data : nullptr};
    }
    const rbm_frame_info fi = {f.frame_idx, f.subslice_interval, f.type2_start, f.rf_idx, pf};
    dvbt2_rbm_frame(c->rbm, &fi);
}

void release_slot(t2_enc_plp* p)
{
    p->ring[p->out_idx].count = 0;
    p->out_idx = (p->out_idx + 1) % p->ring_size;
    --p->pending;
}

int output_step(t2_enc_instance* s)
{
    t2_enc_component* c = next_component(s);
    if (!c)
        return 0;
    int n = 0;
    while (allocate_plp_cells(c) == 0) {
        mark_plps_in_frame(c);
        ++n;
    }
    if (n == 0 || !frames_ready(c))
        return -1;
    rbm_frame(c);
    L1_prepare_data(c);
    const t2_enc_frame& f = c->ring[c->rpos];
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        if (!carried(p, c->out_frame))
            continue;
        const int kk = if_phase(p, c->out_frame);
        if (kk == 0) {
            const t2_enc_slot& slot = p->ring[p->out_idx];
            for (int i = 0; i < f.plp[k].num_blocks; ++i) {
                if (i == 0 && p->inband_bits)
                    build_in_band(p, p->inband, slot.tto, slot.iscr);
                plp_modulate_bbframe(p, slot.data + static_cast<size_t>(i) * p->kbch_bytes, i == 0);
            }
        }
        if (kk == p->p_i - 1)
            release_slot(p);
    }
    frame_output(c);
    c->rpos = (c->rpos + 1) % c->ring_size;
    --c->ahead;
    return 0;
}

void direct_next_frame(t2_enc_component* c)
{
    if (c->ahead > 0) {
        c->rpos = (c->rpos + 1) % c->ring_size;
        --c->ahead;
    }
    while (allocate_plp_cells(c) == 0) {
    }
    L1_prepare_data(c);
    const t2_enc_frame& f = c->ring[c->rpos];
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        if (!carried(p, c->out_frame) || f.plp[k].num_blocks == 0)
            p->ready = 1;
        else
            p->ready = if_phase(p, c->out_frame) == 0 ? 0 : 1;
    }
}

void direct_output_loop(t2_enc_instance* s)
{
    for (;;) {
        t2_enc_component* c = next_component(s);
        if (!c)
            continue;
        for (int k = 0; k < c->num_plps; ++k)
            if (!c->plps[k].ready)
                return;
        frame_output(c);
        direct_next_frame(c);
    }
}

int t2mi_output_loop(t2_enc_instance* s);
int t2mi_output_step(t2_enc_component* c);
void t2mi_l1_current(t2_enc_component* c);

// ---------------------------------------------------------------------------
// PLP input

void plp_advance_time(t2_enc_plp* p)
{
    const dvbt2_component_params& cp = p->comp->c;
    for (int i = 0; i < p->p_i * p->p.frame_interval; ++i) {
        p->time += p->comp->t_f;
        if (cp.fef_length && p->plp_frame % cp.fef_interval == cp.fef_interval - 1)
            p->time += cp.fef_length;
        p->plp_frame = (p->plp_frame + 1) % cp.num_t2_frames;
    }
}

int plp_begin_slot(t2_enc_plp* p)
{
    p->block_count = 0;
    if (p->pending == p->ring_size)
        return -1;
    p->w_idx = (p->w_idx + 1) % p->ring_size;
    ++p->pending;
    ++p->open;
    p->slot_frame += p->p_i * p->p.frame_interval;
    if (p->slot_frame >= p->comp->c.num_t2_frames) {
        p->slot_frame -= p->comp->c.num_t2_frames;
        p->slot_sf = (p->slot_sf + 1) % 16;
    }
    return 0;
}

void plp_next_slot(t2_enc_plp* p, bool preroll)
{
    if (p->builder)
        bbframe_builder_restart(p->builder);
    plp_advance_time(p);
    if (plp_begin_slot(p) != 0)
        return;
    p->ready |= 1;
    if (preroll)
        return;
    t2_enc_instance* s = p->comp->inst;
    if (s->t2mi_output)
        t2mi_output_loop(s);
    else
        while (output_step(s) >= 0) {
        }
}

void send_bbframe_packet(t2_enc_plp* p, const uint8_t* frame, bool first)
{
    t2_enc_component* c = p->comp;
    if (c->l1_first_pending) {
        c->l1_first_pending = 0;
        dvbt2_l1_frame_copy(c, &c->copy[0], &c->ring[c->rpos]);
        t2mi_l1_current(c);
    }
    const uint8_t header[3] = {static_cast<uint8_t>(p->slot_frame), static_cast<uint8_t>(p->p.plp_id),
                               static_cast<uint8_t>(first ? 0x80 : 0)};
    t2mi_encode_raw_packet(c->t2mi, 0x00, p->slot_sf, header, 3, frame, p->kbch_bytes * 8,
                           c->c.t2mi_stream_id);
    if (c->t2mi_pending > 0 &&
        (p->kbch_bytes + 196) / 184 + c->t2mi->frame_packets + 3 >= c->t2mi->target) {
        t2mi_output_step(c);
        --c->t2mi_pending;
    }
}

int plp_store_bbframe(t2_enc_plp* p, const uint8_t* frame)
{
    t2_enc_component* c = p->comp;
    t2_enc_slot& s = p->ring[p->w_idx];
    if (s.count < p->p.num_blocks) {
        if (s.count == 0) {
            s.tto = p->last_tto;
            s.iscr = p->last_iscr;
        }
        if (t2mi_out(c))
            send_bbframe_packet(p, frame, s.count == 0);
        if (s.data)
            std::memcpy(s.data + static_cast<size_t>(s.count) * p->kbch_bytes, frame,
                        static_cast<size_t>(p->kbch_bytes));
        ++s.count;
        ++p->block_count;
    } else {
        ++c->bbframes_dropped;
    }
    if (c->inst->p.plp_input_mode != 0)
        return 0;
    if (p->writer && p->block_count >= p->p.num_blocks)
        plp_next_slot(p, false);
    return 0;
}

void plp_frame_ready(void* opaque, const uint8_t* frame, int length)
{
    (void)length;
    auto* p = static_cast<t2_enc_plp*>(opaque);
    t2_enc_component* c = p->comp;
    if (!c->direct) {
        plp_store_bbframe(p, frame);
        return;
    }
    const t2_enc_frame& f = c->ring[c->rpos];
    if (p->block_count == 0 && p->inband_bits)
        build_in_band(p, p->inband, p->last_tto, p->last_iscr);
    plp_modulate_bbframe(p, frame, p->block_count == 0);
    if (++p->block_count >= f.plp[p->index].num_blocks) {
        p->ready |= 1;
        direct_output_loop(c->inst);
        bbframe_builder_restart(p->builder);
        plp_advance_time(p);
        p->block_count = 0;
    }
}

void plp_period(void* opaque)
{
    plp_next_slot(static_cast<t2_enc_plp*>(opaque), false);
}

int plp_ts_packet(void* opaque, int value, const uint8_t* packet)
{
    (void)value;
    auto* p = static_cast<t2_enc_plp*>(opaque);
    if (p->ready & 1)
        return -1;
    bbframe_builder_write_packet(p->builder, packet);
    return 0;
}

void tto_issy(void* opaque, uint8_t* out, int length, uint32_t iscr, int64_t fraction, int64_t d)
{
    auto* p = static_cast<t2_enc_plp*>(opaque);
    int64_t r = fraction - d / 2;
    int64_t tto = int64_t(iscr) - p->time + p->tto_base;
    if (r < 0) {
        --tto;
        r += d;
    }
    bool zero = false;
    if (tto > (int64_t(1) << 30)) {
        ++p->comp->tto_errors;
        tto = int64_t(1) << 30;
    } else if (tto < 0) {
        ++p->comp->tto_errors;
        tto = 0;
        zero = true;
    } else if (2 * r >= d) {
        ++tto;
    }
    p->last_tto = tto;
    p->last_iscr = iscr & 0x3FFFFF;
    if (zero || tto == 0) {
        out[0] = 0xD0;
        out[1] = 0;
        if (length == 3)
            out[2] = 0;
        return;
    }
    const int max_m = length == 3 ? 32767 : 127;
    int e = length == 3 ? -8 : 0;
    int64_t m = 0;
    for (;; ++e) {
        if (e < 0)
            m = tto << -e;
        else
            m = e == 0 ? tto : (tto + (int64_t(1) << (e - 1))) >> e;
        if (m <= max_m)
            break;
    }
    if (length == 3) {
        // e counts from -8: the field holds e + 8
        const int ef = e + 8;
        out[0] = static_cast<uint8_t>(0xD0 | (ef >> 1));
        out[1] = static_cast<uint8_t>(((ef & 1) << 7) | (m >> 8));
        out[2] = static_cast<uint8_t>(m);
    } else {
        out[0] = static_cast<uint8_t>(0xD0 | (e >> 1));
        out[1] = static_cast<uint8_t>(((e & 1) << 7) | m);
    }
}

int gse_read(void* opaque, uint8_t* buffer, int capacity)
{
    auto* p = static_cast<t2_enc_plp*>(opaque);
    const t2_enc_component* c = p->comp;
    if (!c->c.gse_read_cb)
        return -1;
    const t2_enc_instance* s = c->inst;
    const int64_t time[2] = {(s->samples + c->t_f) * s->fs.den, s->fs.num};
    return c->c.gse_read_cb(c->c.gse_opaque, p->p.gse_arg, buffer, capacity, time);
}

void build_in_band(t2_enc_plp* p, uint8_t* buf, int64_t tto, uint32_t iscr)
{
    const t2_enc_component* c = p->comp;
    std::memset(buf, 0, static_cast<size_t>((p->inband_bits + 7) / 8));
    int pos = 0;
    const int g = c->c.num_rf >= 2 ? 2 : 1;
    const int fi = p->p.frame_interval;
    const int r = c->rpos + g * p->p_i * fi;
    auto rec = [&](int i) -> const t2_enc_frame& { return c->ring[(r + fi * i) % c->ring_size]; };
    if (p->p.in_band_a) {
        put_bits(buf, &pos, 2, 0);
        put_bits(buf, &pos, 8, static_cast<uint32_t>(c->ring[c->rpos].l1_change));
        put_bits(buf, &pos, 8, 0);
        for (int i = 0; i < p->p_i; ++i) {
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(i).subslice_interval));
            put_bits(buf, &pos, 3, static_cast<uint32_t>(rec(i).rf_idx));
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(i).plp[p->index].plp_start));
            put_bits(buf, &pos, 8, 0);
        }
        put_bits(buf, &pos, 10, static_cast<uint32_t>(rec(0).plp[p->index].num_blocks));
        put_bits(buf, &pos, 8, static_cast<uint32_t>(p->p.num_other_plps));
        for (int o = 0; o < p->p.num_other_plps; ++o) {
            int j = 0;
            while (j < c->num_plps && c->plps[j].p.plp_id != p->p.other_plp_ids[o])
                ++j;
            sigmd_assert(j != c->num_plps);
            put_bits(buf, &pos, 8, static_cast<uint32_t>(p->p.other_plp_ids[o]));
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(0).plp[j].plp_start));
            put_bits(buf, &pos, 10, static_cast<uint32_t>(rec(0).plp[j].num_blocks));
            put_bits(buf, &pos, 8, 0);
        }
        for (int i = 0; i < p->p_i; ++i)
            put_bits(buf, &pos, 22, static_cast<uint32_t>(rec(i).type2_start));
    }
    if (p->p.in_band_b) {
        put_bits(buf, &pos, 2, 1);
        put_bits(buf, &pos, 31, static_cast<uint32_t>(tto));
        put_bits(buf, &pos, 22, iscr);
        put_bits(buf, &pos, 2, static_cast<uint32_t>(p->bufs_unit));
        put_bits(buf, &pos, 10, static_cast<uint32_t>(p->bufs_value));
        put_bits(buf, &pos, 27, static_cast<uint32_t>(p->ts_rate));
        put_bits(buf, &pos, 8, 0);
    }
}

void plp_modulate_bbframe(t2_enc_plp* p, const uint8_t* frame, bool first)
{
    t2_enc_component* c = p->comp;
    sigmd_assert(!c->inst->t2mi_output);
    if (first && p->inband_bits > 0) {
        uint8_t* work = c->scratch;
        std::memcpy(work, frame, static_cast<size_t>(p->kbch_bytes));
        const int64_t dfl = int64_t(frame[4]) << 8 | frame[5];
        // signed: a data field longer than the frame leaves no room
        if (int64_t(p->kbch_bytes) * 8 - (80 + dfl) >= p->inband_bits)
            bit_copy(work, p->inband, static_cast<int>(80 + dfl), 0, p->inband_bits);
        dvbt2_mod_bbframe_to_cells(c->backend, p->index, work);
        return;
    }
    dvbt2_mod_bbframe_to_cells(c->backend, p->index, frame);
}

// ---------------------------------------------------------------------------
// T2-MI output

void send_packet(t2_enc_component* c, int type, int sf_idx, const uint8_t* header, int header_bytes,
                 const uint8_t* payload, int payload_bits)
{
    t2mi_encode_raw_packet(c->t2mi, type, sf_idx, header, header_bytes, payload, payload_bits, c->c.t2mi_stream_id);
}

// Appends a 16-bit length and the bits, padded to a byte.
void put_field(uint8_t* out, int* pos, const uint8_t* bits, int from, int n)
{
    put_bits(out, pos, 16, static_cast<uint32_t>(n));
    bit_copy(out, bits, *pos, from, n);
    *pos += (n + 7) / 8 * 8;
}

void t2mi_l1_current(t2_enc_component* c)
{
    const dvbt2_component_params& p = c->c;
    const int bits = dvbt2_l1_build(c, -1);
    dvbt2_l1_reserved_bits(c, bits, !p.l1_repetition && p.num_rf == 1);
    const int cfg = dvbt2_l1_post_config(c, c->scratch);  // only its length is used
    const int dyn = 79 + 48 * (c->num_plps + c->n_aux);
    uint8_t* out = c->scratch;
    std::memset(out, 0, 8300);
    std::memcpy(out, c->l1_pre, 21);
    int pos = 168;
    put_field(out, &pos, c->l1_post, 0, cfg);
    put_field(out, &pos, c->l1_post, cfg, dyn);
    put_field(out, &pos, c->l1_post, cfg + dyn * (1 + p.l1_repetition), p.l1_ext_bits);
    const uint8_t header[2] = {static_cast<uint8_t>(c->copy[0].frame_idx), 0};
    send_packet(c, 0x10, c->copy[0].sf_idx, header, 2, out, pos);
}

void t2mi_l1_future(t2_enc_component* c)
{
    uint8_t* out = c->scratch;
    std::memset(out, 0, 8300);
    const int dyn = 79 + 48 * (c->num_plps + c->n_aux);
    uint8_t part[1600];
    int pos = 0;
    for (int i = 1; i <= 2; ++i) {
        if (c->l1_lookahead > i) {
            std::memset(part, 0, sizeof part);
            dvbt2_l1_post_dynamic(c, part, 0, i);
            put_field(out, &pos, part, 0, dyn);
        } else {
            put_bits(out, &pos, 16, 0);
        }
    }
    const int count_at = pos;
    pos += 8;
    int entries = 0;
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* q = &c->plps[k];
        if (!q->inband_bits || !carried(q, c->out_frame) || if_phase(q, c->out_frame) != 0)
            continue;
        const t2_enc_slot& slot = q->ring[q->out_idx];
        build_in_band(q, q->inband, slot.tto, slot.iscr);
        put_bits(out, &pos, 8, static_cast<uint32_t>(q->p.plp_id));
        put_field(out, &pos, q->inband, 0, q->inband_bits);
        ++entries;
    }
    int at = count_at;
    put_bits(out, &at, 8, static_cast<uint32_t>(entries));
    const uint8_t header[2] = {static_cast<uint8_t>(c->copy[0].frame_idx), 0};
    send_packet(c, 0x11, c->copy[0].sf_idx, header, 2, out, pos);
}

void t2mi_fef_subpart(t2_enc_component* c, int sf, int fef_idx, int index, int type, int length)
{
    const uint8_t header[12] = {static_cast<uint8_t>(fef_idx), 0, 0, 0, 0, 0, 0,
                                static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index),
                                static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0};
    uint8_t body[3 + 13] = {static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length)};
    // the length follows the header; the payload is zero bits
    uint8_t all[12 + 3 + 13] = {};
    std::memcpy(all, header, 12);
    std::memcpy(all + 12, body, 3);
    send_packet(c, 0x33, sf, all, 15, all + 15, type == 2 ? 104 : 32);
}

void t2mi_fef_packets(t2_enc_component* c, const t2_enc_frame& f)
{
    const dvbt2_component_params& p = c->c;
    if (!p.fef_length || (f.frame_idx + 1) % p.fef_interval != 0)
        return;
    const int fef_idx = (f.frame_idx + 1) / p.fef_interval - 1;
    const uint8_t s12 = static_cast<uint8_t>(p.fef_s1 << 4 | p.fef_s2);
    if (!c->inst->p.t2mi_fef_composite) {
        const uint8_t header[3] = {static_cast<uint8_t>(fef_idx), 0, s12};
        send_packet(c, 0x30, f.sf_idx, header, 3, nullptr, 0);
        return;
    }
    const int parts = p.txsig_fef && p.fef_length > 162212 ? 2 : 1;
    const uint8_t header[8] = {static_cast<uint8_t>(fef_idx), s12, 0, 0, 0, 0, 0, static_cast<uint8_t>(parts)};
    send_packet(c, 0x32, f.sf_idx, header, 8, nullptr, 0);
    const int content = p.fef_content ? 2 : 0;
    if (!p.txsig_fef) {
        if (p.fef_length > 2048)
            t2mi_fef_subpart(c, f.sf_idx, fef_idx, 0, content, p.fef_length - 2048);
    } else if (p.fef_length <= 162212) {
        t2mi_fef_subpart(c, f.sf_idx, fef_idx, 0, 3, 160164);
    } else {
        t2mi_fef_subpart(c, f.sf_idx, fef_idx, 0, content, p.fef_length - 162212);
        t2mi_fef_subpart(c, f.sf_idx, fef_idx, 1, 3, 160164);
    }
}

int t2mi_output_step(t2_enc_component* c)
{
    const dvbt2_component_params& p = c->c;
    t2_enc_instance* s = c->inst;
    if (allocate_plp_cells(c) != 0)
        return -1;
    mark_plps_in_frame(c);
    const t2_enc_frame& f = c->ring[(c->wpos + c->ring_size - 1) % c->ring_size];
    dvbt2_l1_frame_copy(c, &c->copy[0], &f);
    if (p.bias_cells) {
        const uint8_t header[5] = {static_cast<uint8_t>(f.frame_idx), 0, 0, static_cast<uint8_t>(p.bias_cells >> 8),
                                   static_cast<uint8_t>(p.bias_cells)};
        send_packet(c, 0x12, f.sf_idx, header, 5, nullptr, 0);
    }
    advance_positions(s, c->t_f);
    if (!s->p.t2mi_fef_late)
        t2mi_fef_packets(c, f);
    t2mi_build_packet(c->t2mi, f.sf_idx, &c->ts, p.t2mi_stream_id);
    if (c->alloc_frame == 0)
        t2mi_timestamp_advance(&c->ts, uint64_t(c->t_f) * p.num_t2_frames +
                                           (p.fef_length ? uint64_t(p.fef_length) * (p.num_t2_frames / p.fef_interval)
                                                         : 0));
    t2mi_l1_current(c);
    if (frames_ready(c)) {
        rbm_frame(c);
        if (c->lookahead_flag) {
            dvbt2_l1_fill_copies(c);
            t2mi_l1_future(c);
            dvbt2_l1_frame_copy(c, &c->copy[0], &f);
        }
        if (s->p.t2mi_fef_late)
            t2mi_fef_packets(c, f);
        for (int k = 0; k < c->num_plps; ++k) {
            t2_enc_plp* q = &c->plps[k];
            if (carried(q, c->out_frame) && if_phase(q, c->out_frame) == q->p_i - 1)
                release_slot(q);
        }
        c->rpos = (c->rpos + 1) % c->ring_size;
        --c->ahead;
        c->out_frame = (c->out_frame + 1) % p.num_t2_frames;
    }
    t2mi_frame_end(c->t2mi, 0);
    return 0;
}

int t2mi_output_loop(t2_enc_instance* s)
{
    for (;;) {
        t2_enc_component* c = next_component(s);
        if (!c)
            continue;
        if (c->t2mi_pending > 0) {
            t2mi_output_step(c);
            --c->t2mi_pending;
        } else if (t2mi_output_step(c) < 0) {
            c->t2mi_pending = 0;
            return -1;
        }
        if (s->num_components > 1 || c->num_plps == 0)
            continue;
        bool all = true;
        for (int k = 0; k < c->num_plps; ++k)
            all = all && c->plps[k].ready != 0;
        if (all)
            continue;
        int n = 0;
        for (int fr = c->alloc_frame; n < c->c.num_t2_frames; ++n, fr = (fr + 1) % c->c.num_t2_frames) {
            bool starts = false;
            for (int k = 0; k < c->num_plps; ++k)
                starts = starts || (carried(&c->plps[k], fr) && if_phase(&c->plps[k], fr) == 0);
            if (starts)
                break;
        }
        c->t2mi_pending = n;
        return -1;
    }
}

// ---------------------------------------------------------------------------
// T2-MI input

int component_setup(t2_enc_component* c, const dvbt2_component_params& cp);
void component_release(t2_enc_component* c);

void in_error(t2_enc_component* c, int code, int v1 = 0, int v2 = 0)
{
    if (!c->c.error_cb)
        return;
    const ts_writer* w = c->dec->writer;
    dvbt2_t2mi_error e{static_cast<int64_t>(c->dec->bytes + ts_writer_get_count(w)) - 188, code, v1, v2};
    c->c.error_cb(c->c.error_opaque, &e);
}

// An error that also counts in t2mi_errors.
void in_fault(t2_enc_component* c, int code, int v1 = 0, int v2 = 0)
{
    in_error(c, code, v1, v2);
    ++c->t2mi_errors;
}

void in_event(void* opaque, int code, const void* data)
{
    auto* c = static_cast<t2_enc_component*>(opaque);
    const auto* rec = static_cast<const int32_t*>(data);
    in_error(c, code, rec ? rec[3] : 0, rec ? rec[4] : 0);
}

void in_frame_free(t2_in_frame* f, int num_plps)
{
    if (!f)
        return;
    for (t2_in_copy& k : f->copy) {
        sigmd_free(k.plp);
        sigmd_free(k.bits);
    }
    sigmd_free(f->bb);
    sigmd_free(f->stored);
    if (f->inband)
        for (int i = 0; i < num_plps; ++i)
            sigmd_free(f->inband[i]);
    sigmd_free(f->inband);
    sigmd_free(f->inband_bits);
    sigmd_free(f->config);
    sigmd_free(f->ext);
    sigmd_free(f);
}

void in_remove(t2_enc_component* c, int i)
{
    in_frame_free(c->entries[i], c->num_plps);
    for (int j = i + 1; j < c->num_entries; ++j)
        c->entries[j - 1] = c->entries[j];
    --c->num_entries;
}

void in_clear(t2_enc_component* c)
{
    while (c->num_entries)
        in_remove(c, 0);
}

// Order of entries: superframe difference as a signed 4-bit number, frame, kind.
int in_compare(const t2_in_frame* a, int sf, int frame, int kind)
{
    int d = (a->sf_idx - sf) & 15;
    if (d >= 8)
        d -= 16;
    if (d)
        return d;
    if (a->frame_idx != frame)
        return a->frame_idx - frame;
    return a->kind - kind;
}

int64_t plp_bb_offset(const t2_enc_component* c, int k)
{
    int64_t off = 0;
    for (int j = 0; j < k; ++j)
        off += int64_t(c->plps[j].p.num_blocks) * c->plps[j].kbch_bytes;
    return off;
}

t2_in_frame* in_frame_get(t2_enc_component* c, int sf, int frame, int kind, bool create)
{
    if (frame < 0 || frame >= c->c.num_t2_frames)
        return nullptr;
    for (int i = 0; i < c->num_entries; ++i)
        if (in_compare(c->entries[i], sf, frame, kind) == 0)
            return c->entries[i];
    if (!create)
        return nullptr;
    if (c->num_entries == 16)
        in_remove(c, 0);
    auto* f = static_cast<t2_in_frame*>(sigmd_mallocz(sizeof(t2_in_frame)));
    if (!f)
        return nullptr;
    f->sf_idx = sf;
    f->frame_idx = frame;
    f->kind = kind;
    f->bias_cells = c->c.bias_cells;
    bool ok = true;
    const size_t n = static_cast<size_t>(c->num_plps);
    for (t2_in_copy& k : f->copy)
        ok = ok && (k.plp = static_cast<dvbt2_mod_plp_frame*>(sigmd_mallocz(sizeof(dvbt2_mod_plp_frame) * n + 1)));
    if (kind == 0) {
        f->bb = static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(plp_bb_offset(c, c->num_plps)) + 1));
        f->stored = static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * n + 1));
        f->inband = static_cast<uint8_t**>(sigmd_mallocz(sizeof(uint8_t*) * n + 1));
        f->inband_bits = static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * n + 1));
        ok = ok && f->bb && f->stored && f->inband && f->inband_bits;
    }
    if (!ok) {
        in_frame_free(f, c->num_plps);
        return nullptr;
    }
    int at = c->num_entries;
    while (at > 0 && in_compare(c->entries[at - 1], sf, frame, kind) > 0)
        --at;
    for (int j = c->num_entries; j > at; --j)
        c->entries[j] = c->entries[j - 1];
    c->entries[at] = f;
    ++c->num_entries;
    return f;
}

int plp_by_id(const t2_enc_component* c, int id)
{
    for (int k = 0; k < c->num_plps; ++k)
        if (c->plps[k].p.plp_id == id)
            return k;
    return -1;
}

int in_l1_dynamic(t2_enc_component* c, t2_in_frame* f, const uint8_t* bits, int length, int k)
{
    if (length != 79 + 48 * (c->num_plps + c->n_aux))
        return -1;
    t2_in_copy& cp = f->copy[k];
    int pos = 0;
    const int frame_idx = static_cast<int>(get_bits(bits, &pos, 8));
    cp.subslice_interval = static_cast<int32_t>(get_bits(bits, &pos, 22));
    cp.type2_start = static_cast<int32_t>(get_bits(bits, &pos, 22));
    cp.l1_change = static_cast<int32_t>(get_bits(bits, &pos, 8));
    cp.start_rf = static_cast<int32_t>(get_bits(bits, &pos, 3));
    pos += 8;
    const int expect = (f->frame_idx + k) % c->c.num_t2_frames;
    if (frame_idx != expect)
        in_error(c, 0, frame_idx, expect);
    cp.frame_idx = expect;
    const int64_t d_cells = int64_t(c->total_cells) - c->l1_cells;
    for (int i = 0; i < c->num_plps; ++i) {
        const int k2 = plp_by_id(c, static_cast<int>(get_bits(bits, &pos, 8)));
        if (k2 < 0)
            return -1;
        const t2_enc_plp* p = &c->plps[k2];
        int64_t start = get_bits(bits, &pos, 22);
        int64_t blocks = get_bits(bits, &pos, 10);
        pos += 8;
        if (!carried(p, expect)) {
            start = blocks = 0;
        } else if (blocks > 0) {
            if (blocks > p->p.num_blocks) {  // no room beyond PLP_NUM_BLOCKS_MAX
                ++c->t2mi_errors;
                blocks = p->p.num_blocks;
            }
            if (p->p.plp_type == 2) {
                if (c->c.num_rf > 1 && start < cp.type2_start)
                    return -1;
                if (start + blocks * p->n_cells / (int64_t(c->c.num_sub_slices) * p->p_i * c->c.num_rf) +
                        int64_t(c->c.num_sub_slices - 1) * cp.subslice_interval >
                    d_cells)
                    return -1;
            } else if (start + blocks * p->n_cells / p->p_i > d_cells) {
                return -1;
            }
        }
        cp.plp[k2].plp_start = static_cast<int32_t>(start);
        cp.plp[k2].num_blocks = static_cast<int32_t>(blocks);
    }
    pos += 8;
    for (int a = 0; a < c->n_aux; ++a) {
        const int64_t hi = get_bits(bits, &pos, 16);
        cp.aux_dyn[a] = hi << 32 | get_bits(bits, &pos, 32);
    }
    sigmd_free(cp.bits);
    cp.bits = static_cast<uint8_t*>(sigmd_memdup(bits, static_cast<size_t>(length + 7) / 8));
    cp.bits_len = cp.bits ? length : 0;
    return 0;
}

// Whether a decoded configuration differs from the component's in what the
// modulation depends on.
bool config_changed(const t2_enc_component* c, const dvbt2_component_params& r, const dvbt2_l1_extra& x)
{
    const dvbt2_component_params& o = c->c;
    if (r.miso != o.miso || r.fft_mode != o.fft_mode || r.bwt_ext != o.bwt_ext || r.l1_repetition != o.l1_repetition ||
        r.guard_interval != o.guard_interval || r.papr != o.papr || r.l1_mod != o.l1_mod ||
        r.pilot_pattern != o.pilot_pattern || r.num_t2_frames != o.num_t2_frames ||
        r.num_data_symbols != o.num_data_symbols || r.t2_version != o.t2_version ||
        (r.t2_version == 2 && r.l1_post_scrambled != o.l1_post_scrambled) || r.fef_length != o.fef_length ||
        r.l1_ext_bits != o.l1_ext_bits || r.num_sub_slices != o.num_sub_slices || r.num_plps != c->num_plps ||
        x.num_aux != c->n_aux || (r.fef_length && r.fef_interval != o.fef_interval))
        return true;
    for (int k = 0; k < r.num_plps; ++k) {
        const dvbt2_plp_params& a = r.plps[k];
        const dvbt2_plp_params& b = c->plps[k].p;
        if (a.plp_id != b.plp_id || a.plp_type != b.plp_type || a.ff_flag != b.ff_flag ||
            a.first_rf_idx != b.first_rf_idx || a.first_frame_idx != b.first_frame_idx || a.group_id != b.group_id ||
            a.cod != b.cod || a.mod != b.mod || a.rotation != b.rotation || a.fec_type != b.fec_type ||
            a.num_blocks != b.num_blocks || a.frame_interval != b.frame_interval ||
            a.time_il_length != b.time_il_length || a.time_il_type != b.time_il_type || a.in_band_a != b.in_band_a ||
            (r.t2_version > 0 && a.in_band_b != b.in_band_b))
            return true;
    }
    for (int a = 0; a < x.num_aux; ++a)
        if (x.aux[a].type != c->extra.aux[a].type || x.aux[a].private_conf != c->extra.aux[a].private_conf)
            return true;
    return false;
}

void in_prepare(t2_enc_component* c, t2_in_frame* f);

void in_l1_current(t2_enc_component* c, int sf, const uint8_t* pl, int d)
{
    t2mi_l1_fields fl{};
    if (const int need = t2mi_l1_current_fields(pl, d, &fl); need != 0) {
        in_fault(c, 1, d, need);
        return;
    }
    dvbt2_component_params r{};
    r.num_rf = c->c.num_rf;
    r.bandwidth = c->c.bandwidth;
    r.l1_ext_bits = fl.ext_bits;
    dvbt2_l1_extra x{};
    dvbt2_l1_pre_decode(&r, pl + 2);
    int ok = dvbt2_l1_post_config_decode(&r, &x, pl + fl.config_at / 8, fl.config_bits, pl[3] & 1);
    if (ok == 0 && (!c->configured || config_changed(c, r, x))) {
        // the stream's configuration must be one the modulator can build, before
        // anything divides by its counts or sizes buffers from it
        dvbt2_component_params chk = c->c;
        std::memcpy(reinterpret_cast<uint8_t*>(&chk) + offsetof(dvbt2_component_params, fft_mode),
                    reinterpret_cast<const uint8_t*>(&r) + offsetof(dvbt2_component_params, fft_mode),
                    offsetof(dvbt2_component_params, tr_mode) - offsetof(dvbt2_component_params, fft_mode));
        chk.fef_s1 = c->c.fef_s1;  // the FEF packets bring S1 and S2
        chk.fef_s2 = c->c.fef_s2 | 1;
        chk.fef_content = c->c.fef_content;
        chk.l1_ext_bits = r.l1_ext_bits;
        chk.l1_ext_given = 0;
        chk.l1_post_scrambled = r.l1_post_scrambled;
        chk.t2_base_lite = r.t2_base_lite;
        chk.t2_version = r.t2_version;
        chk.t2_lite = r.t2_lite;
        chk.num_plps = r.num_plps;
        chk.plps = r.plps;
        // the component's own TX-SIG settings place its auxiliary stream; the
        // stream's other auxiliary streams only take L1 bits
        chk.txsig_aux = c->c.txsig_aux && x.num_aux > 0 && x.aux[0].type == 0;
        chk.num_dummy_aux = x.num_aux - chk.txsig_aux;
        chk.fixed_cells = 0;
        chk.bias_cells = 0;
        int saved[255];
        for (int k = 0; k < r.num_plps; ++k) {
            saved[k] = r.plps[k].payload_type;
            r.plps[k].payload_type = 2;
        }
        ok = r.num_plps > 0 && x.num_aux <= 15 && dvbt2_check_component(nullptr, &chk, 0, 2, 0) == 0 ? 0 : -1;
        for (int k = 0; k < r.num_plps; ++k)
            r.plps[k].payload_type = saved[k];
        if (ok == 0) {
            in_clear(c);
            component_release(c);
            dvbt2_component_params n = chk;
            n.bias_cells = c->c.bias_cells;
            n.bias_mode = c->c.bias_mode;
            n.rf_frequency[0] = r.rf_frequency[0];
            n.cell_id = r.cell_id;
            n.network_id = r.network_id;
            n.t2_system_id = r.t2_system_id;
            n.fef_type = r.fef_type;
            c->extra = x;
            c->plp_params = r.plps;
            r.plps = nullptr;
            if (component_setup(c, n) != 0) {
                c->configured = 0;
                return;
            }
            ++c->l1_changes;
            c->future_seen = 0;
            c->ts_received = 0;
            c->aligned = 0;
            c->inst->ts_synced = 0;
            for (int i = 0; i < c->inst->num_components; ++i)
                c->inst->comp[i]->aligned = 0;
            c->in_copies = 1 + c->c.l1_repetition + (c->c.num_rf > 1 ? 1 : 0);
            c->in_lookahead = c->in_copies > 1;
            c->configured = 1;
            return;
        }
    }
    sigmd_free(r.plps);
    if (ok != 0) {
        in_fault(c, 3);
        return;
    }
    t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, true);
    if (!f)
        return;
    if (in_l1_dynamic(c, f, pl + fl.dynamic_at / 8, fl.dynamic_bits, 0) != 0) {
        in_fault(c, 2);
        return;
    }
    std::memcpy(f->pre, pl + 2, 21);
    sigmd_free(f->config);
    sigmd_free(f->ext);
    f->config = static_cast<uint8_t*>(sigmd_memdup(pl + fl.config_at / 8, static_cast<size_t>(fl.config_bits + 7) / 8 + 1));
    f->ext = static_cast<uint8_t*>(sigmd_memdup(pl + fl.ext_at / 8, static_cast<size_t>(fl.ext_bits + 7) / 8 + 1));
    f->config_bits = fl.config_bits;
    f->ext_bits = fl.ext_bits;
    f->ts_seconds = c->ts_seconds;
    f->ts_subseconds = c->ts_subseconds;
    f->ts_utco = c->ts_utco;
    f->ts_bandwidth = c->ts_bandwidth;
    if (!f->config || !f->ext)
        return;
    if (!c->in_lookahead)
        in_prepare(c, f);
}

void in_l1_future(t2_enc_component* c, int sf, const uint8_t* pl, int d)
{
    if (d < 56) {
        in_fault(c, 5, d, 56);
        return;
    }
    t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, false);
    if (!f) {
        if (c->future_seen) {
            in_fault(c, 6, sf, pl[0]);
        }
        return;
    }
    c->future_seen = 1;
    int pos = 16;
    for (int k = 1; k <= 2; ++k) {
        if (pos + 16 > d) {
            in_fault(c, 5, d, pos + 16);
            return;
        }
        const int len = static_cast<int>(get_bits(pl, &pos, 16));
        const int need = pos + (len + 7) / 8 * 8;
        if (need > d) {
            in_fault(c, 5, d, need);
            return;
        }
        if (len) {
            if (in_l1_dynamic(c, f, pl + pos / 8, len, k) != 0) {
                in_fault(c, 4);
            }
        } else if (k < c->in_copies) {
            in_fault(c, 7);
        }
        pos = need;
    }
    if (pos + 8 > d) {
        in_fault(c, 5, d, pos + 8);
        return;
    }
    const int entries = static_cast<int>(get_bits(pl, &pos, 8));
    for (int e = 0; e < entries; ++e) {
        if (pos + 24 > d) {
            in_fault(c, 5, d, pos + 24);
            return;
        }
        const int id = static_cast<int>(get_bits(pl, &pos, 8));
        const int len = static_cast<int>(get_bits(pl, &pos, 16));
        const int need = pos + (len + 7) / 8 * 8;
        if (need > d) {
            in_fault(c, 5, d, need);
            return;
        }
        const int k = plp_by_id(c, id);
        if (k < 0 || (!c->plps[k].p.in_band_a && !c->plps[k].p.in_band_b)) {
            in_fault(c, k < 0 ? 8 : 9, id);
        } else if (f->kind == 0) {
            sigmd_free(f->inband[k]);
            f->inband[k] = static_cast<uint8_t*>(sigmd_memdup(pl + pos / 8, static_cast<size_t>(len + 7) / 8 + 1));
            f->inband_bits[k] = f->inband[k] ? len : 0;
        }
        pos = need;
    }
    in_prepare(c, f);
}

void in_packet(void* opaque, const uint8_t* packet, int length)
{
    auto* c = static_cast<t2_enc_component*>(opaque);
    if (length < 10)
        return;
    const int type = packet[0];
    const int sf = packet[2] >> 4;
    const int d = packet[4] << 8 | packet[5];
    const uint8_t* pl = packet + 6;
    if (d > (length - 10) * 8)
        return;
    switch (type) {
    case 0x00: {
        if (!c->configured)
            return;
        const int k = d >= 24 && c->num_plps ? plp_by_id(c, pl[1]) : -1;
        if (k < 0) {
            ++c->t2mi_errors;
            return;
        }
        t2_enc_plp* p = &c->plps[k];
        if (d != 24 + p->kbch_bytes * 8) {
            ++c->t2mi_errors;
            in_error(c, 20, d - 24, p->kbch_bytes * 8);
            return;
        }
        t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, true);
        if (!f) {
            ++c->t2mi_errors;
            return;
        }
        if (f->stored[k] == 0 && !(pl[2] & 0x80))
            return;
        if (f->stored[k] < p->p.num_blocks) {
            std::memcpy(f->bb + plp_bb_offset(c, k) + int64_t(f->stored[k]) * p->kbch_bytes, pl + 3,
                        static_cast<size_t>(p->kbch_bytes));
            ++f->stored[k];
        } else {
            in_error(c, 10, pl[1]);
            ++c->t2mi_bbframes_dropped;
        }
        return;
    }
    case 0x10:
        in_l1_current(c, sf, pl, d);
        return;
    case 0x11:
        if (c->configured && c->in_lookahead)
            in_l1_future(c, sf, pl, d);
        return;
    case 0x12: {
        if (!c->configured)
            return;
        if (d != 40) {
            ++c->t2mi_errors;
            return;
        }
        t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, true);
        if (!f)
            return;
        const int bias = (pl[3] << 8 | pl[4]) & 0x7FFF;
        if (bias > c->p2_free) {  // more than the P2 symbols hold
            ++c->t2mi_errors;
            return;
        }
        f->bias_cells = bias;
        return;
    }
    case 0x20:
        if (d != 88 || pl[0] > 5) {
            ++c->t2mi_errors;
            return;
        }
        c->ts_bandwidth = pl[0];
        c->ts_seconds = 0;
        for (int i = 1; i <= 5; ++i)
            c->ts_seconds = c->ts_seconds << 8 | pl[i];
        {
            int pos = 48;
            c->ts_subseconds = get_bits(pl, &pos, 27);
            c->ts_utco = static_cast<int32_t>(get_bits(pl, &pos, 13));
        }
        c->ts_received = 1;
        return;
    case 0x21:
        return;
    case 0x30:
    case 0x32: {
        if (!c->configured)
            return;
        if (d != (type == 0x30 ? 24 : 64) || (type == 0x32 && !c->c.fef_length)) {
            ++c->t2mi_errors;
            return;
        }
        if (!c->c.fef_length) {
            in_fault(c, 11);
            return;
        }
        t2_in_frame* f = in_frame_get(c, sf, (pl[0] + 1) * c->c.fef_interval - 1, 1, true);
        if (!f) {
            ++c->t2mi_errors;
            return;
        }
        const uint8_t s12 = type == 0x30 ? pl[2] : pl[1];
        f->s1 = (s12 >> 4) & 7;
        f->s2 = s12 & 15;
        f->content = 0;
        f->subparts = type == 0x30 ? 0 : pl[6] << 8 | pl[7];
        f->complete = f->subparts == 0;
        return;
    }
    case 0x33: {
        if (!c->configured)
            return;
        if (d < 120 || !c->c.fef_length) {
            ++c->t2mi_errors;
            return;
        }
        t2_in_frame* f = in_frame_get(c, sf, (pl[0] + 1) * c->c.fef_interval - 1, 1, false);
        if (!f) {
            in_error(c, 18);
            return;
        }
        const int index = pl[7] << 8 | pl[8];
        if (index >= f->subparts) {
            in_error(c, 19);
            return;
        }
        if (index == 0)
            f->content = (pl[9] << 8 | pl[10]) == 2 ? 2 : 0;
        f->complete = 1;
        return;
    }
    default:
        in_error(c, 16, type);
        return;
    }
}

// Modulates a complete T2 entry.
void in_modulate(t2_enc_component* c, t2_in_frame* f)
{
    t2_enc_instance* s = c->inst;
    const dvbt2_component_params& p = c->c;
    if (c->rbm) {
        rbm_plp_frame pf[255];
        for (int k = 0; k < c->num_plps; ++k)
            pf[k] = {f->copy[0].plp[k].num_blocks, f->copy[0].plp[k].plp_start, -1, f->bb + plp_bb_offset(c, k)};
        const rbm_frame_info fi = {f->copy[0].frame_idx, f->copy[0].subslice_interval, f->copy[0].type2_start,
                                   f->copy[0].start_rf, pf};
        dvbt2_rbm_frame(c->rbm, &fi);
    }
    for (int k = 0; k < c->num_plps; ++k)
        if (f->inband[k]) {
            const int n = f->inband_bits[k] < 65535 ? f->inband_bits[k] : 65535;
            std::memcpy(c->plps[k].inband, f->inband[k], static_cast<size_t>(n + 7) / 8);
            c->plps[k].inband_bits = n;
        }
    std::memcpy(c->l1_pre, f->pre, 21);
    std::memset(c->l1_post, 0, 16384);
    int idx = 0;
    bit_copy(c->l1_post, f->config, 0, 0, f->config_bits);
    idx += f->config_bits;
    const int dyn = f->copy[0].bits_len;
    for (int i = 0; i <= p.l1_repetition; ++i) {
        const t2_in_copy& k = f->copy[i + (p.num_rf > 1 ? 1 : 0)];
        if (k.bits)
            bit_copy(c->l1_post, k.bits, idx, 0, dyn);
        idx += dyn;
    }
    bit_copy(c->l1_post, f->ext, idx, 0, f->ext_bits);
    idx += f->ext_bits;
    sigmd_assert(c->l1_post_bits == (idx + 32));
    dvbt2_l1_reserved_bits(c, c->l1_post_bits, true);
    const t2_in_copy& c0 = f->copy[0];
    dvbt2_mod_frame_params fp{};
    fp.frame_idx = c0.frame_idx;
    fp.subslice_interval = c0.subslice_interval;
    fp.type2_start = c0.type2_start;
    fp.rf_shift = c0.start_rf;
    fp.bias_cells = f->bias_cells;
    fp.plp_frames = c0.plp;
    for (int a = 0; a < c->n_aux; ++a)
        if (c->extra.aux[a].type == 0) {
            fp.aux_start = static_cast<int32_t>((c0.aux_dyn[a] >> 18) & 0x3FFFFF);
            fp.aux_frame = static_cast<int32_t>((c0.aux_dyn[a] >> 40) & 0xFF);
            break;
        }
    fp.l1_pre = c->l1_pre;
    fp.l1_post = c->l1_post;
    if (c0.frame_idx == 0 && f->ts_seconds != 0xFFFFFFFFFFull && f->ts_subseconds != 0x7FFFFFF) {
        frac64 fs;
        dvbt2_sample_rate(&fs, f->ts_bandwidth);
        sigmd_output_timing& t = s->out.timing;
        t.units_per_sample = static_cast<int32_t>(fs.den);
        t.modulus = static_cast<uint32_t>(fs.num);
        if (f->ts_seconds == 0) {
            t.mode = 1;
            t.time = f->ts_subseconds;
            t.extra = 0xFFFF;
        } else {
            t.mode = 2;
            t.time = f->ts_seconds * static_cast<uint64_t>(fs.num) + f->ts_subseconds;
            t.extra = static_cast<uint16_t>(f->ts_utco);
        }
    }
    dvbt2_mod_set_frame_params(c->backend, &fp);
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* q = &c->plps[k];
        if (!carried(q, c0.frame_idx) || if_phase(q, c0.frame_idx) != 0)
            continue;
        for (int i = 0; i < c0.plp[k].num_blocks; ++i) {
            uint8_t* bb = f->bb + plp_bb_offset(c, k) + int64_t(i) * q->kbch_bytes;
            if (i >= f->stored[k])
                std::memset(bb, 0, static_cast<size_t>(q->kbch_bytes));
            plp_modulate_bbframe(q, bb, i == 0);
        }
    }
    frame_output(c);
}

void in_prepare(t2_enc_component* c, t2_in_frame* f)
{
    t2_enc_instance* s = c->inst;
    f->complete = 1;
    while (c->num_entries && c->entries[0] != f && !c->entries[0]->complete)
        in_remove(c, 0);
    for (int i = 0; i < c->num_entries && c->entries[i] != f;)
        if (!c->entries[i]->complete)
            in_remove(c, i);
        else
            ++i;
    for (int i = 0; i < s->num_components; ++i)
        if (!s->comp[i]->configured)
            return;
    if (s->num_components > 1 && !s->ts_synced) {
        for (int i = 0; i < s->num_components; ++i) {
            const t2_enc_component* k = s->comp[i];
            if (!k->ts_received || k->ts_seconds == 0xFFFFFFFFFFull || k->ts_subseconds == 0x7FFFFFF ||
                k->ts_bandwidth != s->comp[0]->ts_bandwidth)
                return;
        }
        frac64 fs;
        dvbt2_sample_rate(&fs, s->comp[0]->ts_bandwidth);
        const auto ticks = [&](const t2_enc_component* k) {
            return static_cast<int64_t>(k->ts_seconds) * fs.num + k->ts_subseconds;
        };
        const int64_t t0 = ticks(s->comp[0]);
        s->comp[0]->fef_pos = 0;
        for (int i = 1; i < s->num_components; ++i) {
            t2_enc_component* k = s->comp[i];
            const int64_t diff = ticks(k) - t0;
            const int64_t q = (diff >= 0 ? diff + fs.den / 2 : diff - fs.den / 2) / fs.den;
            k->fef_pos = pmod(-q, k->fef_period);
        }
        s->ts_synced = 1;
    }
    for (int i = 0; i < s->num_components; ++i) {
        t2_enc_component* k = s->comp[i];
        if (k->aligned)
            continue;
        while (k->num_entries &&
               !(k->entries[0]->complete && k->entries[0]->kind == 0 && k->entries[0]->frame_idx == 0))
            in_remove(k, 0);
        if (!k->num_entries)
            return;
        k->aligned = 1;
    }
    for (;;) {
        int index;
        int64_t offset, span;
        pick_component(s, &index, &offset, &span);
        t2_enc_component* k = s->comp[index];
        if (!k->num_entries || !k->entries[0]->complete)
            return;
        t2_in_frame* head = k->entries[0];
        if (span > 0) {
            dvbt2_fef_request req = {2, 1, 0};
            if (head->kind == 1)
                req = {head->s1, head->s2, head->content};
            fef_generate(k->backend, &req, static_cast<int>(offset), static_cast<int>(span));
            advance_positions(s, span);
            continue;
        }
        if (head->kind == 0)
            in_modulate(k, head);
        in_remove(k, 0);
    }
}

// ---------------------------------------------------------------------------
// Open and close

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

void samples_out(void* opaque, const void* samples, int bytes, const void* timestamp)
{
    (void)timestamp;
    timed_output_adapter(&static_cast<t2_enc_component*>(opaque)->inst->out, samples, bytes);
}

void plp_close(t2_enc_plp* p)
{
    if (p->writer)
        ts_writer_end(p->writer);
    if (p->builder)
        bbframe_builder_end(p->builder);
    if (p->framer)
        gs_framer_end(p->framer);
    if (p->ring)
        for (int i = 0; i < p->ring_size; ++i)
            sigmd_free(p->ring[i].data);
    sigmd_free(p->ring);
    sigmd_free(p->inband);
}

// Frees what component_setup builds.
void component_release(t2_enc_component* c)
{
    for (int k = 0; c->plps && k < c->num_plps; ++k)
        plp_close(&c->plps[k]);
    sigmd_freep(&c->plps);
    if (c->ring)
        for (int i = 0; i < c->ring_size; ++i)
            sigmd_free(c->ring[i].plp);
    sigmd_freep(&c->ring);
    for (t2_enc_frame& f : c->copy)
        sigmd_freep(&f.plp);
    if (c->backend)
        dvbt2_mod_end(c->backend);
    c->backend = nullptr;
    if (c->rbm)
        dvbt2_rbm_end(c->rbm);
    c->rbm = nullptr;
    if (c->l1_enc)
        dvbs2_fec_encode_end(c->l1_enc);
    c->l1_enc = nullptr;
    sigmd_freep(&c->l1_post);
    sigmd_freep(&c->l1_ext);
    sigmd_freep(&c->scratch);
    sigmd_freep(&c->plp_params);
    c->num_plps = 0;
    c->ring_size = c->wpos = c->rpos = c->ahead = 0;
    c->alloc_frame = c->sf_idx = c->out_frame = 0;
    c->pre_reserved = -1;
}

void component_close(t2_enc_component* c)
{
    if (!c)
        return;
    in_clear(c);
    component_release(c);
    if (c->t2mi)
        t2mi_encoder_end(c->t2mi);
    if (c->dec)
        t2mi_decoder_end(c->dec);
    sigmd_free(c);
}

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
        if (c->c.fef_length && i % c->c.fef_interval == c->c.fef_interval - 1)
            off += c->c.fef_length;
    }
    return off;
}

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
    p->n_cells = (p->p.fec_type ? 64800 : 16200) / kDvbt2EncModPlpBits[p->p.mod];
    p->p_i = p->p.time_il_type == 1 ? p->p.time_il_length : 1;
    p->n_ti = p->p.time_il_type == 1 ? 1 : p->p.time_il_length ? p->p.time_il_length : p->p.num_blocks;
    p->ccm = 1;
    for (int j = 0; j < c->num_plps; ++j)
        if (c->plp_params[j].fec_type != p->p.fec_type || c->plp_params[j].cod != p->p.cod ||
            c->plp_params[j].mod != p->p.mod)
            p->ccm = 0;
    p->inband_bits = (p->p.in_band_a ? 36 + 77 * p->p_i + 48 * p->p.num_other_plps : 0) + (p->p.in_band_b ? 102 : 0);
    // a T2-MI stream's in-band fields are up to 65535 bits long
    const size_t inband_bytes = params.t2mi_input ? 8193 : static_cast<size_t>(p->inband_bits + 7) / 8 + 1;
    p->inband = static_cast<uint8_t*>(sigmd_mallocz(inband_bytes));
    p->lookahead =
        p->p.in_band_a ? (cp.num_rf >= 2 ? 3 : 2) * p->p_i * p->p.frame_interval - (p->p.frame_interval - 1) : 1;
    p->slot_frame = p->p.first_frame_idx;
    p->tto_base = first_frame_offset(c, p->p) + (p->p.ts_extra_delay > 0 ? p->p.ts_extra_delay : 0) + p->p.ts_delay;
    if (!p->inband)
        return -1;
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
            frac64_div(&p->rate, &c->inst->fs, &spb);
        }
        frac64_reduce(&p->rate);
        p->ts_rate = static_cast<int64_t>(std::llround(8.0 * double(p->rate.num) / double(p->rate.den)));
        const int b = p->p.bufs;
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
        p->writer = ts_writer_init(params.h.input_format, plp_ts_packet, p, 0);
        bbframe_builder_settings bs{};
        bs.hem = p->p.hem;
        bs.npd = p->p.npd;
        bs.issyi = p->p.issy;
        bs.issy_long = p->p.issy_long;
        bs.bufs = p->p.bufs;
        if (p->p.issy) {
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
            frac64_mul_int(&budget, &budget, 8LL * p->p_i * p->p.frame_interval);
            frac64_reduce(&budget);
            bs.period_budget = budget;
            const double dur = double(c->frame_duration.num) / double(c->frame_duration.den);
            const double fs = double(c->inst->fs.num) / double(c->inst->fs.den);
            const int64_t n = std::llround(dur * fs);
            const int64_t extra = p->p.ts_extra_delay > 0 ? p->p.ts_extra_delay : 0;
            if (n > 0 && extra % n != 0)
                bs.initial_budget_cap = static_cast<int32_t>(
                    std::llround(double(n - extra % n) / fs * double(p->rate.num) / double(p->rate.den) * 8.0));
        }
        p->builder = bbframe_builder_init(&bs);
        if (!p->writer || !p->builder)
            return -1;
    } else {
        gs_framer_settings gs{};
        gs.sis = c->num_plps == 1;
        gs.isi = static_cast<uint8_t>(p->p.plp_id);
        gs.ccm = static_cast<uint8_t>(p->ccm);
        gs.label_type = static_cast<uint8_t>(p->p.label_type);
        gs.opaque = p;
        gs.read_cb = gse_read;
        p->framer = gs_framer_init(&gs);
        if (!p->framer)
            return -1;
    }
    return 0;
}

int plp_ring_setup(t2_enc_component* c, t2_enc_plp* p)
{
    const bool keep = !c->inst->t2mi_output || c->inst->p.rbm_check;
    p->ring_size = (c->ring_size + p->p.frame_interval * p->p_i - 1) / (p->p.frame_interval * p->p_i) + 1;
    p->ring = static_cast<t2_enc_slot*>(sigmd_mallocz(sizeof(t2_enc_slot) * static_cast<size_t>(p->ring_size)));
    if (!p->ring)
        return -1;
    for (int i = 0; keep && i < p->ring_size; ++i) {
        p->ring[i].data =
            static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(p->p.num_blocks) * p->kbch_bytes + 1));
        if (!p->ring[i].data)
            return -1;
    }
    return 0;
}

int component_setup(t2_enc_component* c, const dvbt2_component_params& cp)
{
    t2_enc_instance* s = c->inst;
    c->c = cp;
    c->num_plps = cp.num_plps;
    c->c.plps = c->plp_params;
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
    c->l1_post = static_cast<uint8_t*>(sigmd_mallocz(16384));
    c->scratch = static_cast<uint8_t*>(sigmd_mallocz(16384));
    c->l1_ext = static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(cp.l1_ext_bits + 7) / 8 + 1));
    if (!c->l1_post || !c->scratch || !c->l1_ext)
        return -1;
    if (cp.l1_ext_given && cp.l1_ext_bits)
        std::memcpy(c->l1_ext, cp.l1_ext_data, static_cast<size_t>(cp.l1_ext_bits + 7) / 8);
    else if (cp.l1_ext_bits >= 24) {
        c->l1_ext[0] = 0xFF;
        c->l1_ext[1] = static_cast<uint8_t>((cp.l1_ext_bits - 24) >> 8);
        c->l1_ext[2] = static_cast<uint8_t>(cp.l1_ext_bits - 24);
    }
    // average frame duration in seconds
    const int64_t n = cp.num_t2_frames;
    const int64_t samples = int64_t(c->t_f) * n + (cp.fef_length ? int64_t(cp.fef_length) * (n / cp.fef_interval) : 0);
    c->frame_duration = {samples * s->fs.den, n * s->fs.num};
    frac64_reduce(&c->frame_duration);
    if (cp.fef_length) {
        c->fef_a = int64_t(c->t_f) * cp.fef_interval;
        c->fef_period = c->fef_a + cp.fef_length;
        c->fef_pos = pmod(-int64_t(cp.component_offset), c->fef_period);
    } else {
        c->fef_a = c->fef_period = 1;
        c->fef_pos = 0;
    }
    c->s1 = cp.miso + (cp.t2_lite ? 3 : 0);
    c->s2 = s2_field(cp);
    c->direct = s->p.plp_input_mode == 0 && !s->t2mi_output && !s->p.rbm_check && !s->t2mi_input;
    // allocation ring
    c->l1_lookahead = 1 + cp.l1_repetition + (cp.num_rf > 1 ? 1 : 0);
    c->plps = static_cast<t2_enc_plp*>(sigmd_mallocz(sizeof(t2_enc_plp) * static_cast<size_t>(c->num_plps)));
    if (!c->plps)
        return -1;
    c->lookahead_flag = c->l1_lookahead > 1;
    c->ring_size = c->l1_lookahead;
    for (int k = 0; k < c->num_plps; ++k) {
        if (plp_setup(c, k) != 0)
            return -1;
        c->lookahead_flag = c->lookahead_flag || c->plps[k].inband_bits;
        if (c->plps[k].lookahead > c->ring_size)
            c->ring_size = c->plps[k].lookahead;
    }
    const size_t per = sizeof(dvbt2_mod_plp_frame) * static_cast<size_t>(c->num_plps);
    c->ring = static_cast<t2_enc_frame*>(sigmd_mallocz(sizeof(t2_enc_frame) * static_cast<size_t>(c->ring_size)));
    if (!c->ring)
        return -1;
    for (int i = 0; i < c->ring_size; ++i)
        if (!(c->ring[i].plp = static_cast<dvbt2_mod_plp_frame*>(sigmd_mallocz(per))))
            return -1;
    for (t2_enc_frame& f : c->copy)
        if (!(f.plp = static_cast<dvbt2_mod_plp_frame*>(sigmd_mallocz(per))))
            return -1;
    c->l1_change = cp.l1_change_counter;
    if (!c->direct && !s->t2mi_input)
        for (int k = 0; k < c->num_plps; ++k)
            if (plp_ring_setup(c, &c->plps[k]) != 0)
                return -1;
    if (s->p.rbm_check && cp.num_rf == 1) {
        rbm_plp_config rp[255];
        for (int k = 0; k < c->num_plps; ++k) {
            const dvbt2_plp_params& q = c->plp_params[k];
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
        c->rbm = dvbt2_rbm_init(&rc);
        if (!c->rbm)
            return -1;
    }
    if (!s->t2mi_output) {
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
        c->backend = dvbt2_mod_init(&m);
        if (!c->backend)
            return -1;
    }
    return 0;
}

t2_enc_component* component_open(t2_enc_instance* s, const dvbt2_component_params& cp, int index)
{
    auto* c = static_cast<t2_enc_component*>(sigmd_mallocz(sizeof(t2_enc_component)));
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
        c->dec = t2mi_decoder_init(&ds);
        if (!c->dec) {
            component_close(c);
            return nullptr;
        }
        c->ts_seconds = 0xFFFFFFFFFFull;
        c->ts_subseconds = 0x7FFFFFF;
        return c;
    }
    c->plp_params =
        static_cast<dvbt2_plp_params*>(sigmd_malloc(sizeof(dvbt2_plp_params) * static_cast<size_t>(cp.num_plps)));
    if (!c->plp_params) {
        component_close(c);
        return nullptr;
    }
    std::memcpy(c->plp_params, cp.plps, sizeof(dvbt2_plp_params) * static_cast<size_t>(cp.num_plps));
    const int plp_mode0 = s->p.plp_input_mode == 0;
    dvbt2_l1_extra& x = c->extra;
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
    if (component_setup(c, cp) != 0) {
        component_close(c);
        return nullptr;
    }
    if (s->t2mi_output) {
        t2mi_encoder_settings es{};
        es.opaque = c;
        es.ts_cb = ts_packet_out;
        es.packet_cb = cp.event_cb ? raw_packet_out : nullptr;
        es.pid = cp.t2mi_pid;
        es.rate_control = cp.t2mi_variable_rate == 0;
        es.rate_num = cp.t2mi_rate.num;
        es.rate_den = cp.t2mi_rate.den;
        c->t2mi = t2mi_encoder_init(&es);
        if (!c->t2mi) {
            component_close(c);
            return nullptr;
        }
        c->ts = {s->p.t2mi_ts_type, s->p.t2mi_ts_seconds, s->p.t2mi_ts_seconds_hi, s->p.t2mi_ts_subseconds,
                 s->p.t2mi_ts_utco, cp.bandwidth};
        t2mi_timestamp_advance(&c->ts, static_cast<uint64_t>(cp.component_offset));
        t2mi_set_frame_duration(c->t2mi, c->frame_duration.num, c->frame_duration.den);
        c->l1_first_pending = s->p.t2mi_l1_first;
    }
    return c;
}

// Pre-roll slots and the first frame.
void component_start(t2_enc_component* c)
{
    if (c->inst->t2mi_input)
        return;
    if (c->direct) {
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
        const int64_t pre = n > 0 && p->p.ts_extra_delay > 0 ? p->p.ts_extra_delay / n : 0;
        for (int64_t i = 0; i < pre && i < p->ring_size; ++i)
            plp_next_slot(p, true);
        p->ready &= ~1;
    }
}

void enc_close(void* instance)
{
    auto* s = static_cast<t2_enc_instance*>(instance);
    if (!s)
        return;
    for (int i = 0; i < 2; ++i)
        component_close(s->comp[i]);
    sigmd_free(s);
}

void* enc_open(const void* params)
{
    dvbt2_params p = *static_cast<const dvbt2_params*>(params);
    if (dvbt2_check_params_info(nullptr, nullptr, &p, 0) != 0)
        return nullptr;
    dvbs2_crc8_once();
    auto* s = static_cast<t2_enc_instance*>(sigmd_mallocz(sizeof(t2_enc_instance)));
    if (!s)
        return nullptr;
    s->p = p;
    s->t2mi_input = p.t2mi_input;
    s->t2mi_output = p.t2mi_output;
    dvbt2_sample_rate(&s->fs, p.comp0.bandwidth);
    s->out.write_cb = p.h.write_cb;
    s->out.opaque = p.h.opaque;
    s->out.output_format = p.h.output_format;
    s->num_components = p.two_components ? 2 : 1;
    for (int i = 0; i < s->num_components; ++i) {
        s->comp[i] = component_open(s, i ? p.comp1 : p.comp0, i);
        if (!s->comp[i]) {
            enc_close(s);
            return nullptr;
        }
    }
    for (int i = 0; i < s->num_components; ++i)
        component_start(s->comp[i]);
    return s;
}

// TS PLP n of the instance, numbered over the components.
t2_enc_plp* ts_plp(t2_enc_instance* s, int n)
{
    for (int i = 0; i < s->num_components; ++i)
        for (int k = 0; k < s->comp[i]->num_plps; ++k)
            if (s->comp[i]->plps[k].writer && n-- == 0)
                return &s->comp[i]->plps[k];
    return nullptr;
}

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
        if (direct) {
            direct_output_loop(s);
            return 0;
        }
        return output_step(s);
    }
    t2_enc_plp* p = ts_plp(s, stream);
    if (!p)
        return -1;
    return ts_writer_write(p->writer, static_cast<const uint8_t*>(data), length);
}

// The TS PLP n of a parameter record.
const dvbt2_plp_params* record_ts_plp(const dvbt2_params* p, int n, const dvbt2_component_params** comp, int* k)
{
    for (int i = 0; i < (p->two_components ? 2 : 1); ++i) {
        const dvbt2_component_params& c = i ? p->comp1 : p->comp0;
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
    if (p->t2mi_output)
        return total_t2mi_rate(out, p);
    if (p->comp0.bandwidth < 0 || p->comp0.bandwidth > 5)
        return -1;
    dvbt2_sample_rate(out, p->comp0.bandwidth);
    frac64_reduce(out);
    return 0;
}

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
        if (p.t2mi_output) {
            frac64 total, rate;
            total_t2mi_rate(&total, &p);
            frac64_div(&rate, &fs, &r);
            frac64_div(&r, &total, &rate);
        }
    }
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
    return p ? ts_writer_get_count(p->writer) : 0;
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
    out->bw_ratio = static_cast<float>(852 * (1 << c.fft_mode) + 1 + (c.bwt_ext ? 2 * dvbt2_k_ext[c.fft_mode] : 0)) /
                    static_cast<float>(size);
}

int enc_flush(void* instance)
{
    auto* s = static_cast<t2_enc_instance*>(instance);
    for (int i = 0; i < s->num_components; ++i)
        if (s->comp[i]->t2mi)
            t2mi_flush_ts_packet(s->comp[i]->t2mi);
    return 0;
}

}  // namespace

const sigmd_mod_class dvbt2_modulator = {
    sizeof(dvbt2_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32, SIGMD_FMT_TS188},
    dvbt2_default_params,
    enc_open,
    enc_write,
    enc_close,
    enc_sample_rate,
    enc_stream_ratio,
    enc_skipped,
    enc_stream_count,
    enc_output_count,
    enc_ofdm_params,
    enc_flush,
    nullptr,
    nullptr,
};

int dvbt2_mod_get_plp_info(sigmd_mod_handle* h, dvbt2_mod_info* out, int index)
{
    if (!h || h->cls != &dvbt2_modulator)
        return -1;
    auto* s = static_cast<t2_enc_instance*>(h->instance);
    if (index < 0 || index >= s->num_components)
        return -1;
    const t2_enc_component* c = s->comp[index];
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
