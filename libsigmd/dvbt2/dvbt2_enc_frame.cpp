// The DVB-T2 modulator class: the frame schedule with its cell allocation and the output loops.
#include <cmath>
#include <cstring>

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

// Plans the cells of coming T2 frames and then puts the frames out in time order.
// allocate_plp_cells writes a plan at wpos for alloc_frame, the output side reads plans at rpos
// for out_frame, and ahead counts the plans between the two. pick_component decides from the
// components' sample positions whether a frame or an FEF span is due. output_step then modulates
// stored BBFRAMEs and emits a frame, while direct_output_loop emits frames as long as the PLPs are
// marked ready. L1_prepare_data must have run on a plan before frame_output.
int cells_per_block(const t2_enc_component* c, const t2_enc_plp* p, int frame, int* rf)
{
    const int nrf = c->c.num_rf;
    *rf = 0;
    if (p->p.plp_type == 2)
        return p->n_cells / (p->p_i * nrf);
    // A type 1 PLP sits on one RF per frame and moves one RF further at each frame that carries
    // it, unless ff_flag pins it. With first_frame_idx 1, frame_interval 2, first_rf_idx 1 and 3
    // RFs, frame 5 gives (5 - 1) / 2 + 1 = 3, which wraps to RF 0.
    if (p->p.plp_type == 1 && nrf > 1)
        *rf = p->p.ff_flag ? p->p.first_rf_idx
                           : static_cast<int>(pmod((frame - p->p.first_frame_idx) / p->p.frame_interval +
                                                       p->p.first_rf_idx,
                                                   nrf));
    return p->n_cells / p->p_i;
}

// Works for alloc_frame, so it must run again after that index moves; allocate_plp_cells does this
// as its last step and component_start before the first plan.
void set_static_blocks(t2_enc_component* c)
{
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* p = &c->plps[k];
        p->static_blocks = carried(p, c->alloc_frame) ? p->p.num_blocks : 0;
    }
}

// Keeps bit 1 of ready set for PLPs absent from alloc_frame, which by the time output_step calls
// this is already the next frame to plan. Bit 0 is left alone.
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
        // In-band type A data is built with the first block of an interleaving frame, so the
        // longer lookahead of the PLP is demanded only at phase 0.
        if (p->p.in_band_a && carried(p, c->out_frame) && if_phase(p, c->out_frame) == 0 && c->ahead < p->lookahead)
            return 0;
    }
    return 1;
}

// Budget room for `cells` more cells of a class on an RF.
struct Budget {
    // Cells booked by plp_type and RF; types 0 and 2 use RF index 0 only, since cells_per_block
    // reports 0 for them.
    int64_t used[3][7];
    int64_t one;
    int64_t fixed[3];
    bool fixed_on;
    int nrf;

    // Gives the room left, negative when overbooked.
    int64_t deficit(int type, int rf) const
    {
        if (fixed_on)
            return fixed[type] - used[type][rf];
        // Common and type 2 cells take the same room on each RF, so they count against it beside
        // its own type 1 cells: an allowance of 100000 with 60000, 10000 and 40000 booked gives
        // -10000.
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

// Hands out blocks in rounds, one per framer-fed PLP and round, so that a PLP early in the list
// can't take the whole budget. The rounds end when one passes without a block being stored.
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
            uint8_t* frame_buf = s.data ? s.data.get() + static_cast<size_t>(s.count) * p->kbch_bytes : nullptr;
            uint8_t local[7274];
            uint8_t* out = frame_buf ? frame_buf : local;
            const int bits = p->kbch_bytes * 8 - (s.count == 0 ? p->inband_bits : 0);
            std::memset(out, 0, static_cast<size_t>(p->kbch_bytes));
            if (gs_framer_write(p->framer.get(), out, bits, 0) != 0)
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
        // The first pass looks only at PLPs whose interleaving frame starts here; those in the
        // middle of one are considered if that finds nobody.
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
                // Data PLPs go before common ones, and within a group the one with the most cells
                // is cut; a PLP without cells yields to one that has some.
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
        // Rounds up to whole blocks: 5000 cells over with 2700 per block cuts (5000 + 2699) / 2700
        // = 2. If the PLP has fewer, the outer loop goes round again.
        int64_t n = (-d + per - 1) / per;
        if (n > f.plp[best].num_blocks)
            n = f.plp[best].num_blocks;
        // Nothing left to cut; without this exit the deficit would never change and the loop
        // wouldn't end.
        if (n == 0)
            break;
        f.plp[best].num_blocks -= static_cast<int32_t>(n);
        b.used[p->p.plp_type][prf] -= n * per;
        cut = true;
    }
    return cut;
}

// Plans one frame for alloc_frame into ring[wpos]: books the blocks, cuts what doesn't fit,
// assigns cell addresses and then moves the write side on. It returns -1 before changing anything
// when the ring is full or a writer-fed PLP has no slot to plan from, so callers can repeat it
// until it fails.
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
    // The signalled field has 8 bits, so a countdown of 256 or more is sent as 0 while the counter
    // itself keeps running.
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
        // One slot serves p_i frames, so alloc_idx moves only after the last of them; until then
        // the frames share its count.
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
        // The call stands before the || so that it runs even when an earlier class was already
        // cut.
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
        // Type 2 starts at one address common to the RFs, so the fullest RF sets it: ends of 12000
        // and 15000 give 15000.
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
        // Size of the PLP's part in one sub-slice on one RF: 10 blocks of 10800 cells over 4
        // sub-slices, with p_i 1 and one RF, take 27000.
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
            // e already ends the first sub-slice, so the others add num_sub_slices - 1 intervals.
            cell = e + int64_t(cp.num_sub_slices - 1) * f.subslice_interval;
        }
    } else {
        f.subslice_interval = 0;
        f.type2_start = 0;
        cell = cp.fixed_cells ? type_2_start + cp.fixed_type2_cells : t1_end;
    }
    for (int a = 0; a < c->n_aux; ++a) {
        if (a == 0 && cp.txsig_aux) {
            // Packs the signature counter from bit 40 and the start cell from bit 18;
            // L1_prepare_data takes them apart with the same shifts.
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
    // A component inside its frame part goes first, the lower index winning; span stays 0 to say
    // so. Without FEF, fef_a is 1 and fef_pos 0, so this test is met at once.
    for (int i = 0; i < s->num_components; ++i)
        if (s->comp[i]->fef_pos < s->comp[i]->fef_a) {
            *index = i;
            return;
        }
    int64_t best_span = INT64_MAX;
    int best = 0, best_flag = -1;
    int64_t best_d = 0;
    for (int i = 0; i < s->num_components; ++i) {
        const t2_enc_component* c = s->comp[i].get();
        const int64_t d = c->fef_pos - c->fef_a;
        int64_t rest = c->c.fef_length - d;
        int flag = c->c.fef_content;
        // A long FEF is split so that its last 160164 samples form a span of their own with flag
        // 1. For a length of 200000, offset 10000 leaves 29836 samples before the split.
        if (c->c.txsig_fef && c->c.fef_length > 162211) {
            const int64_t split = c->c.fef_length - 160164;
            if (d < split)
                rest = split - d;
            else
                flag = 1;
        } else if (c->c.txsig_fef) {
            flag = 1;
        }
        // The shortest rest bounds the span, so no component runs past a boundary of its own.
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

// The components share one sample clock, so whichever of them was put out, the positions of all
// advance by n and wrap at their own period.
void advance_positions(t2_enc_instance* s, int64_t n)
{
    for (int i = 0; i < s->num_components; ++i) {
        t2_enc_component* c = s->comp[i].get();
        c->fef_pos = (c->fef_pos + n) % c->fef_period;
    }
    s->samples += n;
}

void fef_output(t2_enc_instance* s, t2_enc_component* c, int64_t offset, int64_t span)
{
    if (c->backend) {
        const dvbt2_fef_request req = {c->c.fef_s1, c->c.fef_s2, c->c.fef_content};
        fef_generate(c->backend.get(), &req, static_cast<int>(offset), static_cast<int>(span));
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
    t2_enc_component* c = s->comp[index].get();
    if (span <= 0)
        return c;
    fef_output(s, c, offset, span);
    return nullptr;
}

void frame_output(t2_enc_component* c)
{
    dvbt2_generate_frame(c->backend.get());
    advance_positions(c->inst, c->t_f);
    c->out_frame = (c->out_frame + 1) % c->c.num_t2_frames;
}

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
                 starts ? slot.data.get() : nullptr};
    }
    const rbm_frame_info fi = {f.frame_idx, f.subslice_interval, f.type2_start, f.rf_idx, pf};
    dvbt2_rbm_frame(c->rbm.get(), &fi);
}

void release_slot(t2_enc_plp* p)
{
    p->ring[p->out_idx].count = 0;
    p->out_idx = (p->out_idx + 1) % p->ring_size;
    --p->pending;
}

// Puts out one FEF span or one frame and returns 0, or -1 when more input is needed first.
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
        // The BBFRAMEs of a whole interleaving frame go to the modulator in its first frame. The
        // planned count is used, so blocks that were cut are never modulated.
        if (kk == 0) {
            const t2_enc_slot& slot = p->ring[p->out_idx];
            for (int i = 0; i < f.plp[k].num_blocks; ++i) {
                if (i == 0 && p->inband_bits)
                    build_in_band(p, p->inband.get(), slot.tto, slot.iscr);
                plp_modulate_bbframe(p, slot.data.get() + static_cast<size_t>(i) * p->kbch_bytes, i == 0);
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

// Retires the frame just sent, plans until the ring is full and prepares the signalling of the
// next one. On the first call, from component_start, ahead is 0 and nothing is retired.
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
        // Only a PLP that starts an interleaving frame with blocks in it has to deliver data
        // before output; the others count as ready.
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

}  // namespace t2_enc
