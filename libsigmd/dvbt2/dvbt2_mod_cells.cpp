#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"


void qam_build_constellation(sigmd_cf32* table, int b, float a)
{
    // Mean energy of square QAM with odd integer levels: for b = 2, levels 1 and 3 average (1 + 9)
    // / 2 = 5 per axis, 10 in total. Dividing by its root gives mean power a * a.
    static constexpr double kEnergy[5] = {0, 2, 10, 42, 170};
    const float scale = static_cast<float>(a / std::sqrt(kEnergy[b]));
    const int8_t* levels = dvbt2_qam_levels[b - 1];
    for (int idx = 0; idx < 1 << (2 * b); ++idx) {
        int ci = 0, cq = 0;
        for (int k = b - 1; k >= 0; --k) {
            ci = (ci << 1) | ((idx >> (2 * k + 1)) & 1);
            cq = (cq << 1) | ((idx >> (2 * k)) & 1);
        }
        table[idx] = {levels[ci] * scale, levels[cq] * scale};
    }
}

void constellation_rotate(sigmd_cf32* out, const sigmd_cf32* in, int count, double degrees)
{
    const double phi = degrees * M_PI / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    for (int i = 0; i < count; ++i) {
        const double re = in[i].re, im = in[i].im;
        out[i] = {static_cast<float>(re * c - im * s), static_cast<float>(re * s + im * c)};
    }
}

void cells_q_delay(t2_cell_pair* cells, int count)
{
    if (count < 2)
        return;
    const uint8_t last = cells[count - 1].q;
    // Runs downwards so that each q is read before it is overwritten; the saved last one wraps
    // round to cell 0.
    for (int n = count - 1; n > 0; --n)
        cells[n].q = cells[n - 1].q;
    cells[0].q = last;
}

void time_interleave_write(dvbt2_plp_state* p, const t2_cell_pair* cells)
{
    const int n = p->n_cells, nr = n / 5, cols = 5 * p->ti_fec_count;
    const int shift = p->shifts[p->fec_idx], col0 = 5 * p->fec_idx;
    t2_cell_pair* mem = p->memory.get() + p->written;
    for (int src = 0; src < n; ++src) {
        int q = p->l0[src] + shift;
        if (q >= n)
            q -= n;
        // Each FEC block fills five columns of a row-major array, so reading it linearly
        // interleaves the blocks. With n = 8100, two blocks and fec_idx 1, q = 1621 lands in row
        // 1, column 5 + 1, at index 16.
        mem[(q % nr) * cols + col0 + q / nr] = cells[src];
    }
}

void cells_event(const dvbt2_mod_state* s, int code, int index, const t2_cell_pair* cells, int count,
                 const sigmd_cf32* points, int first)
{
    if (!s->cfg.event_cb)
        return;
    // An interleaving frame may exceed the event buffer; without memory the event is skipped.
    sigmd::COwned<sigmd_cf32, &sigmd_free> big;
    sigmd_cf32* out = s->ev_cells.get();
    if (count > s->ev_cap) {
        big.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(count))));
        out = big.get();
    }
    if (!out)
        return;
    for (int i = 0; i < count; ++i)
        out[i] = {points[cells[i].i].re, points[cells[i].q].im};
    dvbt2_event(s, code, index, out, count, 2, 1.0f / s->a, first);
}

void dvbt2_mod_bbframe_to_cells(dvbt2_mod_state* s, int plp, const uint8_t* bbframe)
{
    dvbt2_plp_state* p = &s->plps[plp];
    const int first = p->fec_idx == 0 && p->ti_idx == 0;
    const int kbytes = p->k_bch / 8;
    dvbt2_event(s, DVBT2_EV_BBFRAME, plp, bbframe, kbytes, 0, 0.0f, first);

    uint8_t* cw = s->codeword.get();
    bytes_xor(cw, bbframe, dvbt2_scrambler_table, kbytes);
    dvbt2_event(s, DVBT2_EV_BBFRAME_SCRAMBLED, plp, cw, p->k_bch, 1, 0.0f, first);
    dvbs2_fec_encode(s->enc.get(), cw, p->code, p->twist ? 1 : 0);

    const int n_cells = p->n_cells;
    uint8_t* words = s->cell_words.get();
    const int mod = p->cfg.modulation;
    if (mod == 1) {
        for (int j = 0; j < p->n_ldpc_bytes; ++j) {
            const uint8_t b = cw[j];
            words[4 * j] = b >> 6;
            words[4 * j + 1] = (b >> 4) & 3;
            words[4 * j + 2] = (b >> 2) & 3;
            words[4 * j + 3] = b & 3;
        }
    } else {
        // The column count depends on the modulation, and for modulation 4 also on fec_type. 64800
        // bits in 12 columns make 5400 rows, each holding two 6-bit cells.
        const int nc = mod == 2 ? 8 : mod == 3 ? 12 : p->cfg.fec_type == 0 ? 8 : 16;
        const int pw = dvbt2_plane_words(nc);
        const int rows = p->n_ldpc_bytes * 8 / nc;
        bit_interleave_rows(s->planes.get(), pw, cw, nc, rows, p->twist, p->demux);
        planes_to_words(words, s->planes.get(), pw, nc, rows, p->bits_per_cell);
    }
    t2_cell_pair* cells = s->cells.get();
    for (int i = 0; i < n_cells; ++i)
        cells[i] = {words[i], words[i]};
    cells_event(s, DVBT2_EV_FEC_CELLS, plp, cells, n_cells, p->points, first);
    if (p->cfg.rotation)
        cells_q_delay(cells, n_cells);
    cells_event(s, DVBT2_EV_FEC_CELLS_DELAYED, plp, cells, n_cells, p->points, first);

    const int nb = p->num_blocks, nti = p->n_ti;
    if (p->fec_idx == 0) {
        for (;;) {
            // The later TI-blocks take the remainder: 7 blocks over 3 give 2, 2, 3. Empty ones are
            // skipped, so 2 blocks over 5 start at ti_idx 3. If none has blocks, the count is
            // forced to 1 so that the fec_idx comparison below can still match.
            const int count = nb / nti + (p->ti_idx >= nti - nb % nti ? 1 : 0);
            if (count > 0 || p->ti_idx >= nti - 1) {
                p->ti_fec_count = count > 0 ? count : 1;
                break;
            }
            ++p->ti_idx;
        }
    }
    if (p->ti_config == 0) {
        t2_cell_pair* mem = p->memory.get() + p->written + static_cast<size_t>(p->fec_idx) * n_cells;
        const int shift = p->shifts[p->fec_idx];
        for (int src = 0; src < n_cells; ++src) {
            int q = p->l0[src] + shift;
            if (q >= n_cells)
                q -= n_cells;
            mem[q] = cells[src];
        }
    } else {
        time_interleave_write(p, cells);
    }

    if (++p->fec_idx == p->ti_fec_count) {
        p->fec_idx = 0;
        p->written += p->ti_fec_count * n_cells;
        if (++p->ti_idx >= nti) {
            cells_event(s, DVBT2_EV_TI_FRAME, plp, p->memory.get(), p->written, p->points, 1);
            p->ti_idx = 0;
            p->written = 0;
        }
    }
}
