// Time de-interleavers of the ATSC 3.0 receiver, the inverses of the modulator's: the
// convolutional interleaver's branch b delays by b cells of its own, so row R - 1 - b
// here makes every cell late by R (R - 1); the hybrid interleaver's TI blocks are
// rebuilt from their twisted read-out and, across frames, from the chunks its delay
// lines hand out over the following frames.
#include "atsc3/atsc3_dec_ti.h"

#include <cstring>

#include "atsc3/atsc3_enc_internal.h"
#include "core/utils.h"

int atsc3_cdi_init(atsc3_cdi* t, int rows, int width)
{
    *t = {};
    t->rows = rows;
    t->width = width;
    t->pos = atsc3_allocz<int32_t>(static_cast<size_t>(rows));
    t->mem = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(width) *
                                          static_cast<size_t>(static_cast<int64_t>(rows) * (rows - 1) / 2 + 1));
    if (!t->pos || !t->mem) {
        *t = {};
        return -1;
    }
    atsc3_cdi_clear(t, 0);
    return 0;
}

void atsc3_cdi_end(atsc3_cdi* t) { *t = {}; }

void atsc3_cdi_clear(atsc3_cdi* t, int row)
{
    std::memset(t->pos.get(), 0, sizeof(int32_t) * static_cast<size_t>(t->rows));
    std::memset(t->mem.get(), 0,
                sizeof(atsc3_soft_cell) * static_cast<size_t>(t->width) *
                    static_cast<size_t>(static_cast<int64_t>(t->rows) * (t->rows - 1) / 2 + 1));
    t->row = row;
}

int64_t atsc3_cdi_first_block(int rows, int start_row, int64_t fec_start, int* row)
{
    if (rows < 1 || start_row < 0 || start_row >= rows || fec_start < 0)
        return -1;
    // The interleaver sent the block's first cell (input cell d of the frame) through
    // branch (start_row + d) mod rows, fec_start = d + rows x that branch.
    const int64_t d = fec_start - static_cast<int64_t>(rows) * ((fec_start + start_row) % rows);
    if (d < 0)
        return -1;
    *row = rows - 1 - start_row;
    return d + static_cast<int64_t>(rows) * (rows - 1);
}

int64_t atsc3_hdi_frame_cells(int v, int units, const uint16_t* counts)
{
    if (units <= 1)
        return static_cast<int64_t>(counts[0]) * v;
    int64_t n = 0;
    for (int u = 0; u < units; ++u)
        n += static_cast<int64_t>(counts[u]) * (v / units + (u < v % units ? 1 : 0));
    return n;
}

int64_t atsc3_hdi_memory(int v, int blocks, int inter_subframe, int max_blocks)
{
    const int64_t b = blocks, m = max_blocks;
    if (!inter_subframe)
        return v * ((m + b - 1) / b);
    const int64_t r = v % b;
    return ((v / b) * b * (b - 1) / 2 + r * (r - 1) / 2 + v) * m;
}

int atsc3_hdi_init(atsc3_hdi* t, const atsc3_l1_plp& q, int v, int width)
{
    *t = {};
    const bool inter = q.hti_inter_subframe && q.hti_num_ti_blocks > 1;
    t->v = v;
    t->width = width;
    t->units = inter ? q.hti_num_ti_blocks : 1;
    t->blocks = q.hti_inter_subframe ? 1 : q.hti_num_ti_blocks;
    t->nmax = (q.hti_num_fec_blocks_max + t->blocks - 1) / t->blocks;
    const size_t ti_cells = static_cast<size_t>(t->nmax) * static_cast<size_t>(v) * static_cast<size_t>(width);
    t->tmp = atsc3_alloc<atsc3_soft_cell>(static_cast<size_t>(v) * static_cast<size_t>(width));
    t->out = atsc3_alloc<atsc3_soft_cell>(ti_cells);
    bool ok = t->tmp && t->out;
    if (q.hti_cell_interleaver) {
        t->perm = atsc3_alloc<uint16_t>(static_cast<size_t>(v));
        t->offsets = atsc3_alloc<uint16_t>(static_cast<size_t>(t->nmax));
        ok = ok && t->perm && t->offsets;
        if (ok) {
            atsc3_bitrev_values(t->perm.get(), v, v);
            atsc3_bitrev_values(t->offsets.get(), v, t->nmax);
        }
    }
    if (inter) {
        t->pend = atsc3_alloc<atsc3_soft_cell>(ti_cells * static_cast<size_t>(t->units));
        ok = ok && t->pend;
    }
    if (!ok) {
        *t = {};
        return -1;
    }
    return 0;
}

void atsc3_hdi_end(atsc3_hdi* t) { *t = {}; }

void atsc3_hdi_drop(atsc3_hdi* t) { std::memset(t->valid, 0, sizeof(t->valid)); }

namespace {

// The n FEC blocks of a TI block from its twisted read-out in, through the cell
// de-interleaver, to cb as blocks first.. of frame; W cells per position.
template <int W>
void atsc3_hdi_block(atsc3_hdi* t, const atsc3_soft_cell* in, int n, int64_t frame, int first, atsc3_fec_block_cb cb,
                     void* opaque)
{
    const int v = t->v, nmax = t->nmax, skip = nmax - n;
    int64_t i = 0;
    for (int col = 0; col < nmax; ++col) {
        int b = col;
        for (int j = 0; j < v; ++j) {
            if (b >= skip) {
                atsc3_soft_cell* o = t->out.get() + W * (static_cast<int64_t>(b - skip) * v + j);
                for (int w = 0; w < W; ++w)
                    o[w] = in[W * i + w];
                ++i;
            }
            if (++b == nmax)
                b = 0;
        }
    }
    for (int k = 0; k < n; ++k) {
        atsc3_soft_cell* blk = t->out.get() + static_cast<int64_t>(k) * v * W;
        if (t->perm) {
            const int off = t->offsets[k];
            for (int c = 0; c < v; ++c) {
                int at = off + t->perm[c];
                if (at >= v)
                    at -= v;
                for (int w = 0; w < W; ++w)
                    t->tmp[W * at + w] = blk[W * c + w];
            }
            blk = t->tmp.get();
        }
        cb(opaque, blk, frame, first + k);
    }
}

void atsc3_hdi_block(atsc3_hdi* t, const atsc3_soft_cell* in, int n, int64_t frame, int first, atsc3_fec_block_cb cb,
                     void* opaque)
{
    if (t->width == 2)
        atsc3_hdi_block<2>(t, in, n, frame, first, cb, opaque);
    else
        atsc3_hdi_block<1>(t, in, n, frame, first, cb, opaque);
}

}  // namespace

void atsc3_hdi_frame(atsc3_hdi* t, const atsc3_soft_cell* cells, const uint16_t* counts, atsc3_fec_block_cb cb,
                     void* opaque)
{
    const int v = t->v;
    const int64_t w = t->width;
    if (t->units == 1) {
        const int f = counts[0], b_count = t->blocks;
        int64_t o = 0;
        for (int b = 0, first = 0; b < b_count; ++b) {
            const int n = f / b_count + (b >= b_count - f % b_count ? 1 : 0);
            if (n > 0)
                atsc3_hdi_block(t, cells + o, n, t->frame, first, cb, opaque);
            o += static_cast<int64_t>(n) * v * w;
            first += n;
        }
        ++t->frame;
        return;
    }
    // Chunk k of this frame comes from unit k mod T: the TI block of u frames ago, whose
    // chunks hold its FEC-block count of cells each.
    const int units = t->units;
    const size_t ti_cells = static_cast<size_t>(t->nmax) * static_cast<size_t>(v) * static_cast<size_t>(w);
    const int head = static_cast<int>(t->frame % units);
    t->valid[head] = 1;
    t->n[head] = counts[0];
    int64_t o = 0;
    for (int k = 0; k < v; ++k) {
        const int u = k % units, h = counts[u];
        const int slot = (head - u + units) % units;
        if (t->valid[slot] && t->n[slot] == h)
            std::memcpy(t->pend.get() + slot * ti_cells + static_cast<size_t>(k) * static_cast<size_t>(h * w),
                        cells + o, sizeof(atsc3_soft_cell) * static_cast<size_t>(h * w));
        else
            t->valid[slot] = 0;
        o += h * w;
    }
    // The TI block of T - 1 frames ago is whole.
    const int done = (head + 1) % units;
    if (t->valid[done])
        atsc3_hdi_block(t, t->pend.get() + done * ti_cells, t->n[done], t->frame - (units - 1), 0, cb, opaque);
    t->valid[done] = 0;
    ++t->frame;
}
