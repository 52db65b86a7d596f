// Layered division in the ATSC 3.0 receiver: enhanced PLPs bound to the core PLP whose
// cells hold their start, core blocks decoded with the enhanced layer counted as noise,
// then re-encoded, re-mapped and taken off to give the enhanced layer's cells, routed by
// the frame and position the core sent them in.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"

namespace {

// Index of the first core PLP of the subframe whose cells hold the enhanced PLP's
// start, with the enhanced PLP's offset among the core's cells; -1 when none does.
int atsc3_ldm_core(const atsc3_l1_subframe& sf, const atsc3_l1_plp& e, int64_t* offset)
{
    for (int k = 0; k < sf.num_plps; ++k) {
        const atsc3_l1_plp& c = sf.plps[k];
        if (c.layer != 0 || e.start < c.start)
            continue;
        int64_t u = static_cast<int64_t>(e.start) - c.start;
        if (c.plp_type == 1 && c.num_subslices > 1) {
            // The layout check keeps the interval at least the subslice's cells, above 0.
            const int64_t len = (static_cast<int64_t>(c.size) + c.num_subslices - 1) / c.num_subslices;
            const int64_t step = c.subslice_interval;
            if (u % step >= len)
                continue;
            u = u / step * len + u % step;
        }
        if (u < c.size) {
            *offset = u;
            return k;
        }
    }
    return -1;
}

atsc3_rx_plp* atsc3_plp_state_of(const atsc3_demod_ctx* s, int plp_id, int subframe)
{
    for (atsc3_plp_output* o = s->plps; o; o = o->next)
        if (o->state && o->plp_id == plp_id && o->state->subframe == subframe)
            return o->state.get();
    return nullptr;
}

}  // namespace

void atsc3_ldm_setup(atsc3_demod_ctx* s)
{
    const atsc3_l1_detail& d = s->l1.l1d;
    for (atsc3_plp_output* o = s->plps; o; o = o->next) {
        atsc3_rx_plp* p = o->state.get();
        if (!p)
            continue;
        const atsc3_l1_subframe& sf = d.subframes[p->subframe];
        int64_t off = 0;
        if (p->built.layer == 0) {
            p->ldm = 0;
            // cores of two-stream subframes carry no enhanced layer that is decoded
            for (int k = 0; k < sf.num_plps && !p->ldm && !p->in_pairs; ++k) {
                const atsc3_l1_plp& e = sf.plps[k];
                const int c = e.layer == 1 ? atsc3_ldm_core(sf, e, &off) : -1;
                if (c < 0 || sf.plps[c].plp_id != p->built.plp_id)
                    continue;
                const int l = e.ldm_injection_level;
                const double db = l <= 10 ? l / 2.0 : l - 5.0, g = std::pow(10.0, db / 10.0);
                p->a_core = static_cast<float>(std::sqrt(g / (1.0 + g)));
                p->a_enh = static_cast<float>(std::sqrt(1.0 / (1.0 + g)));
                p->ldm = 1;
            }
            if (p->ldm && !p->ldm_enc) {
                // Without them the core still decodes; its enhanced PLPs get no cells.
                p->ldm_enc = atsc3_fec_ctx_make();
                p->ldm_ref = atsc3_alloc<sigmd_cf32>(static_cast<size_t>(p->block_cells));
                p->ldm_raw = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(p->block_cells));
            }
            continue;
        }
        const int k = atsc3_ldm_core(sf, p->built, &off);
        const atsc3_rx_plp* core = k >= 0 ? atsc3_plp_state_of(s, sf.plps[k].plp_id, p->subframe) : nullptr;
        if (core != p->ldm_core || (core && core->serial != p->ldm_core_serial)) {
            for (atsc3_ldm_range& r : p->ldm_rec)
                r.frame = -1;
            p->ldm_core = core;
            p->ldm_core_serial = core ? core->serial : 0;
            p->fill = 0;
            p->synced = 0;
        }
        if (!core)
            continue;
        // Where this frame's first FEC block of the enhanced PLP begins: a hybrid
        // interleaver's frames carry whole blocks of it, a convolutional one signals it
        // through the core's rows from the enhanced PLP's offset on.
        const atsc3_l1_plp& e = p->built;
        int64_t block_start = e.fec_block_start == 32767 ? -1 : e.fec_block_start;
        if (core->hdi) {
            block_start = 0;
        } else if (core->cdi) {
            const int64_t rows = core->cdi->rows, r = (core->built.cti_start_row + off) % rows;
            const int64_t d = e.cti_fec_block_start - rows * ((e.cti_fec_block_start + r) % rows);
            block_start = d >= 0 ? d : -1;
        }
        const int64_t frame = core->hdi ? core->hdi->frame : core->frame_no - 1;
        p->ldm_rec[frame & 15] = {frame, off, e.size, block_start};
    }
}

// A core block carrying an enhanced layer back to the core's scale, the enhanced layer
// counted as noise.
void atsc3_ldm_scale_core(const atsc3_rx_plp* p, atsc3_soft_cell* cells)
{
    const float inv = 1.0f / p->a_core, a2 = p->a_core * p->a_core, e2 = p->a_enh * p->a_enh;
    for (int c = 0; c < p->block_cells; ++c)
        cells[c] = {cells[c].re * inv, cells[c].im * inv, a2 * cells[c].w / (1.0f + e2 * cells[c].w)};
}

namespace {

// Received cell y of core p less its re-mapped cell x, scaled to the enhanced layer, to
// the FEC-block assembly of enhanced output o.
void atsc3_ldm_take(atsc3_demod_ctx* s, atsc3_plp_output* o, const atsc3_rx_plp* p, const atsc3_soft_cell& y,
                    const sigmd_cf32& x)
{
    atsc3_rx_plp* e = o->state.get();
    const float inv = 1.0f / p->a_enh;
    e->block[e->fill++] = {(y.re - p->a_core * x.re) * inv, (y.im - p->a_core * x.im) * inv, y.w * p->a_enh * p->a_enh};
    if (e->fill == e->block_cells) {
        atsc3_plp_block(s, o, e);
        e->fill = 0;
    }
}

// The core's frame that holds cell g of those it took, or null.
const atsc3_ldm_range* atsc3_ldm_frame_of(const atsc3_rx_plp* p, int64_t g)
{
    for (const atsc3_ldm_range& f : p->core_frames)
        if (f.frame >= 0 && g >= f.offset && g < f.offset + f.size)
            return &f;
    return nullptr;
}

}  // namespace

// The enhanced-layer cells of a decoded core block of a PLP with hybrid interleaving
// (raw: its cells as received, block index of frame) to the enhanced PLPs whose cells
// they are: the block re-encoded and re-mapped, taken off, scaled to the enhanced layer.
void atsc3_ldm_route(atsc3_demod_ctx* s, atsc3_rx_plp* p, const atsc3_soft_cell* raw, int64_t frame, int index)
{
    const int64_t v = p->block_cells, lo0 = static_cast<int64_t>(index) * v;
    bool mapped = false;
    for (atsc3_plp_output* o = s->plps; o; o = o->next) {
        atsc3_rx_plp* e = o->state.get();
        if (!e || e->built.layer != 1 || e->ldm_core != p || e->ldm_core_serial != p->serial)
            continue;
        const atsc3_ldm_range& r = e->ldm_rec[frame & 15];
        if (r.frame != frame)
            continue;
        const int64_t lo = std::max(r.offset, lo0), hi = std::min(r.offset + r.size, lo0 + v);
        if (lo >= hi)
            continue;
        if (!mapped) {
            atsc3_plp_remap(p->ldm_enc.get(), p, p->ldm_ref.get());
            mapped = true;
        }
        for (int64_t c = lo; c < hi; ++c) {
            // A frame's enhanced cells begin with a FEC block of their own.
            if (c == r.offset) {
                e->fill = 0;
                e->synced = 1;
            }
            if (!e->synced)
                continue;
            atsc3_ldm_take(s, o, p, raw[c - lo0], p->ldm_ref[c - lo0]);
        }
    }
}

// The enhanced-layer cells of a decoded core block of a PLP without or with
// convolutional interleaving (raw as received, g its first cell among those the core
// took): each finds its frame, then the enhanced PLP whose cells of that frame it is.
void atsc3_ldm_route_taken(atsc3_demod_ctx* s, atsc3_rx_plp* p, const atsc3_soft_cell* raw, int64_t g)
{
    const int v = p->block_cells;
    bool mapped = false;
    for (atsc3_plp_output* o = s->plps; o; o = o->next) {
        atsc3_rx_plp* e = o->state.get();
        if (!e || e->built.layer != 1 || e->ldm_core != p || e->ldm_core_serial != p->serial)
            continue;
        const atsc3_ldm_range* f = nullptr;
        for (int c = 0; c < v; ++c) {
            if (!f || g + c >= f->offset + f->size)
                f = atsc3_ldm_frame_of(p, g + c);
            const atsc3_ldm_range* r = f ? &e->ldm_rec[f->frame & 15] : nullptr;
            if (!r || r->frame != f->frame) {
                e->synced = 0;  // a frame of cells unaccounted for: wait for a block start
                continue;
            }
            const int64_t k = g + c - f->offset - r->offset;
            if (k < 0 || k >= r->size)
                continue;
            if (!e->synced) {
                if (k != r->block_start)
                    continue;
                e->synced = 1;
                e->fill = 0;
            }
            if (!mapped) {
                atsc3_plp_remap(p->ldm_enc.get(), p, p->ldm_ref.get());
                mapped = true;
            }
            atsc3_ldm_take(s, o, p, raw[c], p->ldm_ref[c]);
        }
    }
}

