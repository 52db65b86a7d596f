/*
 * Collects the cells of one data slice and cuts them into FECFrames for a callback.
 * c2_dslice_setup builds the cell map and the buffers, and c2_dslice_symbol then sorts symbol
 * after symbol into a period buffer. When the last symbol of a period is in, the type-1 or type-2
 * cutter walks that buffer. A FECFrame may span periods, so the collected count and the partly
 * filled frame live in the slice object between calls. Type-1 slices find frame starts from the
 * PLP start position given to c2_dslice_frame_start, type-2 slices from headers among the cells.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/utils.h"
#include "dvbc2/dvbc2_common.h"
#include "dvbc2/dvbc2_dec.h"

namespace {

// Room for the longest type-2 unit: a 32-cell header and two 64800-bit frames at 4 bits per cell,
// 32 + 2 * 16200.
constexpr int kC2SliceFrameCells = 32432;
constexpr int kC2FillerCells = 900;

// Half the grid step of each PLP_MOD: 0.5 sqrt(2 (M - 1) / 3), M = 4^(PLP_MOD + 1).
float c2_grid_half_step(int plp_mod)
{
    // For plp_mod 1, m is 16 and the result 0.5 * sqrt(10), about 1.58; a unit-power 16-QAM cell
    // times this has its levels at -1.5, -0.5, 0.5 and 1.5.
    const double m = std::ldexp(1.0, 2 * (plp_mod + 1));
    return static_cast<float>(0.5 * std::sqrt(2.0 * (m - 1) / 3.0));
}

// The error of one cell, the grid scaled by s with levels 1 - top .. top.
float c2_cell_grid_error(sigmd_cf32 c, float s, float top)
{
    float e = 0;
    for (const float x : {c.re, c.im}) {
        // The added half moves the levels onto integers, -1, 0, 1 and 2 for top = 2, so rounding
        // finds the nearest one and the clamp holds outlying cells to the outermost level.
        const float y = x * s + 0.5f;
        const float level = std::min(std::max(std::nearbyint(y), 1.0f - top), top);
        e += (y - level) * (y - level);
    }
    // Divided by the squared scale, so errors of different modulations come out in the units of
    // the input cells.
    return e / (s * s);
}

// Cell i of the period, copied into a FECFrame of PLP_MOD plp_mod, to the per-position sums.
void c2_position_error(c2_dslice* ds, int i, int plp_mod)
{
    if (ds->mer_mode != 2 || !ds->err_sum)
        return;
    const float s = c2_grid_half_step(plp_mod), top = std::ldexp(1.0f, plp_mod);
    // Indexed by the place in the period, not in the FECFrame, so successive periods add to the
    // same sums.
    ds->err_sum[i] += c2_cell_grid_error(ds->period[i], s, top);
    if (ds->err_count[i] != UINT16_MAX)
        ++ds->err_count[i];
}

// Nulls each pointer after freeing it, so setup and the destructor can both call this without
// freeing a buffer twice.
void c2_dslice_free(c2_dslice* ds)
{
    sigmd_free(ds->map);
    sigmd_free(ds->period);
    sigmd_free(ds->period_w);
    sigmd_free(ds->frame);
    sigmd_free(ds->frame_w);
    sigmd_free(ds->err_sum);
    sigmd_free(ds->err_count);
    ds->err_sum = nullptr;
    ds->err_count = nullptr;
    ds->map = nullptr;
    ds->period = nullptr;
    ds->period_w = nullptr;
    ds->frame = nullptr;
    ds->frame_w = nullptr;
}

// Cuts the period into back-to-back FECFrames of c cells, after dropping the cells still counted
// in skip. What is left over waits in frame for the next period: with c = 10800 and periods of
// 20000 cells, the first gives one frame and leaves 9200, and the next needs 1600 more.
void c2_type1_period(c2_dslice* ds, c2_fecframe_cb cb, void* user)
{
    if (ds->entry.num_plp != 1 || !ds->entry.plps)
        return;  // one PLP per slice of this type, else nothing can be cut
    const dvbc2_l1_plp& q = ds->entry.plps[0];
    const int c = c2_fecframe_cells(q.plp_fec_type, q.plp_mod);
    if (c == 0 || !c2_plp_code(q.plp_fec_type, q.plp_cod))
        return;
    for (int i = 0; i < ds->period_cells; ++i) {
        if (ds->skip > 0) {
            --ds->skip;
            continue;
        }
        ds->frame[ds->collected] = ds->period[i];
        ds->frame_w[ds->collected] = ds->period_w[i];
        c2_position_error(ds, i, q.plp_mod);
        if (++ds->collected == c) {
            cb(user, q.plp_id, q.plp_fec_type, q.plp_mod, q.plp_cod, ds->frame, ds->frame_w, c);
            ds->collected = 0;
        }
    }
}

// Used when a header fails while synced: the gathered cells are dropped and the search begins
// afresh with the next cell.
void c2_header_error(c2_dslice* ds)
{
    ++ds->header_errors;
    ds->synced = 0;
    ds->collected = 0;
}

// Gathers cells until the first h of them can be decoded as a header, which fixes how many more
// belong to the unit. With sync lost, a failed header moves the window on by one cell; with sync
// held, it counts as an error and drops the sync.
void c2_type2_period(c2_dslice* ds, c2_fecframe_cb cb, void* user)
{
    const int h = ds->entry.fec_header_type ? 16 : 32;
    for (int i = 0; i < ds->period_cells; ++i) {
        ds->frame[ds->collected] = ds->period[i];
        ds->frame_w[ds->collected] = ds->period_w[i];
        ++ds->collected;
        if (ds->collected < h)
            continue;
        if (ds->collected == h) {
            int header = 0;
            bool ok = c2_header_decode(&header, ds->frame, ds->frame_w, ds->entry.fec_header_type ? 1 : 0) == 0;
            // Example: 0x05A6 splits into PLP 5, fec 1, mod 2, cod 3 and last 0, so 10800 cells
            // follow the header; with last 1 there would be two such frames.
            const int fec = (header >> 7) & 1, mod = (header >> 4) & 7, cod = (header >> 1) & 7, last = header & 1;
            // Filler is counted off like a frame to reach the next header, but its plp_mod of 0
            // keeps it from the callback and the error sums.
            if (ok && fec == 1 && mod == 0 && last == 0) {
                ds->total = h + kC2FillerCells;
            } else if (ok && mod >= 1 && mod <= 5 && cod >= 1 && cod <= 5) {
                ds->frame_cells = c2_fecframe_cells(fec, mod);
                ds->total = h + ds->frame_cells * (last + 1);
            } else {
                ok = false;
            }
            if (!ok) {
                if (ds->synced) {
                    c2_header_error(ds);
                } else {
                    // searching cell by cell
                    std::memmove(ds->frame, ds->frame + 1, sizeof(sigmd_cf32) * static_cast<size_t>(h - 1));
                    std::memmove(ds->frame_w, ds->frame_w + 1, sizeof(float) * static_cast<size_t>(h - 1));
                    // One short of a header, so the very next cell completes the shifted window
                    // and triggers another decode.
                    ds->collected = h - 1;
                }
                continue;
            }
            ds->synced = 1;
            ds->plp_id = header >> 8;
            ds->fec_type = fec;
            ds->plp_mod = mod;
            ds->plp_cod = cod;
            ds->last = last;
            continue;
        }
        // Header cells have left the loop body by now, so they do not enter the sums, which assume
        // the grid of plp_mod.
        if (ds->plp_mod != 0)
            c2_position_error(ds, i, ds->plp_mod);
        if (ds->collected == ds->total) {
            if (ds->plp_mod != 0)
                for (int f = 0; f <= ds->last; ++f)
                    cb(user, ds->plp_id, ds->fec_type, ds->plp_mod, ds->plp_cod, ds->frame + h + f * ds->frame_cells,
                       ds->frame_w + h + f * ds->frame_cells, ds->frame_cells);
            ds->collected = 0;
        }
    }
}

}  // namespace

// Returns the sum over the cells, not the mean; a count of 0 gives 0.
double qam_grid_error(const sigmd_cf32* cells, int count, int plp_mod)
{
    const float s = c2_grid_half_step(plp_mod), top = std::ldexp(1.0f, plp_mod);
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += c2_cell_grid_error(cells[i], s, top);
    return sum;
}

c2_dslice::~c2_dslice()
{
    c2_dslice_free(this);
}

// Frees the old buffers before checking anything, so a failed setup leaves map null and
// c2_dslice_symbol ignores its input. Returns 0 or -1.
int c2_dslice_setup(c2_dslice* ds, const dvbc2_l1_part2* rec, int index, int window_start, const uint16_t* const fi[2])
{
    c2_dslice_free(ds);
    if (index < 0 || index >= rec->num_dslice || !rec->dslices || rec->guard_interval > 1)
        return -1;
    const dvbc2_l1_dslice& d = rec->dslices[index];
    const int64_t dx = rec->guard_interval == 0 ? 24 : 12;
    const int64_t left = rec->start_frequency + dx * (int64_t(d.tune_pos) + d.offset_left);
    const int64_t right = rec->start_frequency + dx * (int64_t(d.tune_pos) + d.offset_right);
    // The slice must lie within the 3408 carriers of the window: at dx 12, tune_pos 142 with
    // offsets -142 and 142 spans 284 * 12 = 3408 and just fits.
    if (!(left < right) || left < window_start || right > int64_t(window_start) + 3408)
        return -1;
    std::vector<dvbc2_notch_params> notches;
    for (int i = 0; i < rec->num_notch && rec->notches; ++i)
        notches.push_back({rec->notches[i].start, rec->notches[i].width});
    dvbc2_dslice_map m{};
    m.dx = static_cast<int32_t>(dx);
    m.start_frequency = rec->start_frequency;
    m.tune_pos = d.tune_pos;
    m.offset_left = d.offset_left;
    m.offset_right = d.offset_right;
    m.ti_depth = d.ti_depth;
    m.nb_notches = static_cast<int32_t>(notches.size());
    m.notches = notches.data();
    m.reserved_tones = rec->reserved_tone;
    m.build_table = 1;
    m.freq_interleaver[0] = fi[0];
    m.freq_interleaver[1] = fi[1];
    if (dvbc2_build_dslice_interleave_table(&m) != 0)
        return -1;
    // The slice owns the table from here, so the failure path below releases it along with the
    // buffers.
    ds->map = m.table;
    ds->entry = d;
    ds->n = m.nb_carriers;
    ds->period_symbols = m.nb_symbols;
    ds->period_cells = m.nb_data_cells;
    ds->period = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(ds->period_cells + 1)));
    ds->period_w = static_cast<float*>(sigmd_mallocz(sizeof(float) * static_cast<size_t>(ds->period_cells + 1)));
    ds->frame = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * kC2SliceFrameCells));
    ds->frame_w = static_cast<float*>(sigmd_mallocz(sizeof(float) * kC2SliceFrameCells));
    ds->err_sum = static_cast<float*>(sigmd_mallocz(sizeof(float) * static_cast<size_t>(ds->period_cells + 1)));
    ds->err_count = static_cast<uint16_t*>(sigmd_mallocz(sizeof(uint16_t) * static_cast<size_t>(ds->period_cells + 1)));
    if (!ds->period || !ds->period_w || !ds->frame || !ds->frame_w || !ds->err_sum || !ds->err_count ||
        ds->period_cells <= 0) {
        c2_dslice_free(ds);
        return -1;
    }
    ds->synced = 0;
    ds->collected = 0;
    ds->skip = 0;
    return 0;
}

// Checks a type-1 slice against the signalled start of its first new FECFrame. With c = 10800,
// 9200 cells held and plp_start 1600, the open frame ends just where the new one starts and
// nothing changes. Otherwise the partial frame is dropped and plp_start cells are skipped; this
// counts as an error only if the slice was synced before.
void c2_dslice_frame_start(c2_dslice* ds)
{
    if (ds->entry.type != 0 || ds->entry.num_plp != 1 || !ds->entry.plps)
        return;
    const dvbc2_l1_plp& q = ds->entry.plps[0];
    const int c = c2_fecframe_cells(q.plp_fec_type, q.plp_mod);
    if (c == 0 || (ds->collected + q.plp_start) % c == 0)
        return;
    if (ds->synced)
        ++ds->header_errors;
    ds->synced = 1;
    ds->skip = q.plp_start;
    ds->collected = 0;
}

// Writes the data cells of symbol m to their deinterleaved places; table entries from
// DVBC2_CELL_PILOT up carry no data and are passed over.
void c2_dslice_symbol(c2_dslice* ds, const sigmd_cf32* cells, const float* weights, int m, c2_fecframe_cb cb,
                      void* user)
{
    if (!ds->map)
        return;
    const int row = m % ds->period_symbols;
    const uint16_t* t = ds->map + static_cast<size_t>(row) * ds->n;
    for (int j = 0; j < ds->n; ++j)
        if (t[j] < DVBC2_CELL_PILOT) {
            ds->period[t[j]] = cells[j];
            ds->period_w[t[j]] = weights[j];
        }
    // The last row alone triggers the cutting, so the symbols of a period have to arrive before
    // it.
    if (row != ds->period_symbols - 1)
        return;
    if (ds->entry.type == 0)
        c2_type1_period(ds, cb, user);
    else
        c2_type2_period(ds, cb, user);
}
