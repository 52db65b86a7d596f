// Time de-interleavers of the ATSC 3.0 receiver: the convolutional one, and the hybrid
// one (twisted block de-interleaver, cell de-interleaver, and the delay lines of TI
// blocks spread over several frames).
#pragma once

#include <cstdint>

#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_owned.h"

/// Convolutional de-interleaver of rows rows: row h holds h cells, the row falls by one
/// per cell and wraps from 0 to rows - 1. Cells of rows not yet filled have weight 0.
struct atsc3_cdi {
    int32_t rows;
    int32_t row;
    int32_t width;         ///< cells per position: 1, or 2 for cell pairs
    atsc3_buf<int32_t> pos;          ///< per row
    atsc3_buf<atsc3_soft_cell> mem;  ///< row h at h (h - 1) / 2
};

/// 0, or -1 when memory runs out (nothing then stays allocated). Each position holds
/// width cells (2: the cell pairs of two streams).
int atsc3_cdi_init(atsc3_cdi* t, int rows, int width = 1);
/// Frees the rows; the record owns them, so this is needed only to empty it early.
void atsc3_cdi_end(atsc3_cdi* t);
/// Empties the rows; the next cell goes to row.
void atsc3_cdi_clear(atsc3_cdi* t, int row);
/// The cell that leaves for c.
inline atsc3_soft_cell atsc3_cdi_cell(atsc3_cdi* t, const atsc3_soft_cell& c)
{
    const int h = t->row;
    t->row = h == 0 ? t->rows - 1 : h - 1;
    if (h == 0)
        return c;
    atsc3_soft_cell* slot = t->mem.get() + static_cast<int64_t>(h) * (h - 1) / 2 + t->pos[h];
    const atsc3_soft_cell out = *slot;
    *slot = c;
    if (++t->pos[h] == h)
        t->pos[h] = 0;
    return out;
}
/// The pair that leaves for the pair in (width 2), into out.
inline void atsc3_cdi_pair(atsc3_cdi* t, const atsc3_soft_cell* in, atsc3_soft_cell* out)
{
    const int h = t->row;
    t->row = h == 0 ? t->rows - 1 : h - 1;
    if (h == 0) {
        out[0] = in[0];
        out[1] = in[1];
        return;
    }
    atsc3_soft_cell* slot = t->mem.get() + 2 * (static_cast<int64_t>(h) * (h - 1) / 2 + t->pos[h]);
    out[0] = slot[0];
    out[1] = slot[1];
    slot[0] = in[0];
    slot[1] = in[1];
    if (++t->pos[h] == h)
        t->pos[h] = 0;
}
/// De-interleaver row of the first cell of a frame whose interleaver starts at
/// start_row, and the de-interleaver output cells before the first FEC block that
/// begins in that frame (fec_start the signalled CTI FEC-block start); -1 when the
/// values cannot come from an interleaver of rows rows.
int64_t atsc3_cdi_first_block(int rows, int start_row, int64_t fec_start, int* row);

/// Receives one de-interleaved FEC block (v positions of width cells): block index of
/// the FEC blocks that frame frame (counted from the first frame given) brought in.
typedef void (*atsc3_fec_block_cb)(void* opaque, const atsc3_soft_cell* cells, int64_t frame, int index);

/// Hybrid de-interleaver of one PLP.
struct atsc3_hdi {
    int32_t v;                ///< positions per FEC block
    int32_t width;            ///< cells per position (2: cell pairs)
    int32_t blocks;           ///< TI blocks per frame
    int32_t units;            ///< interleaving units across frames (1: none)
    int32_t nmax;             ///< FEC blocks per TI block at most
    atsc3_buf<uint16_t> perm;         ///< cell interleaver, null without
    atsc3_buf<uint16_t> offsets;      ///< its per-block offsets
    atsc3_buf<atsc3_soft_cell> tmp;   ///< one FEC block
    atsc3_buf<atsc3_soft_cell> out;   ///< one TI block, FEC block by FEC block
    atsc3_buf<atsc3_soft_cell> pend;  ///< units TI blocks being gathered across frames
    int32_t n[16];            ///< their FEC blocks
    uint8_t valid[16];        ///< every chunk of them received so far
    int64_t frame;            ///< frames given
};

/// Signalled frame cells of a hybrid-interleaved PLP of v cells per FEC block: counts
/// are the FEC blocks of the last TI blocks (one entry, or units entries across frames).
int64_t atsc3_hdi_frame_cells(int v, int units, const uint16_t* counts);
/// Cells of memory of the interleaver; the signal keeps it within 2^19 (2^20 extended).
int64_t atsc3_hdi_memory(int v, int blocks, int inter_subframe, int max_blocks);

/// 0, or -1 when memory runs out (nothing then stays allocated). The parameters come
/// from an accepted L1-Detail PLP (blocks, maximum, flags) and its FEC-block positions
/// of width cells each.
int atsc3_hdi_init(atsc3_hdi* t, const atsc3_l1_plp& q, int v, int width = 1);
void atsc3_hdi_end(atsc3_hdi* t);
/// Forgets the TI blocks gathered across frames (a frame was incomplete).
void atsc3_hdi_drop(atsc3_hdi* t);
/// One frame's positions (atsc3_hdi_frame_cells of counts): every FEC block it completes
/// goes to cb in order.
void atsc3_hdi_frame(atsc3_hdi* t, const atsc3_soft_cell* cells, const uint16_t* counts, atsc3_fec_block_cb cb,
                     void* opaque);
