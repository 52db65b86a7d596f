// Subframe capacities of a decoded L1-Detail and the checks that keep its PLP
// positions, time-interleaver settings and layers inside what the receiver builds.
#include <cstdint>

#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_dec_ti.h"
#include "atsc3/atsc3_owned.h"
#include "core/utils.h"

namespace {

// Data cells of a symbol of the subframe with pilot period period, or -1.
int atsc3_rx_layout_cells(int fft, int cred, int pattern, int period, int reserved)
{
    uint16_t* list = nullptr;
    int base = 0;
    const int total = atsc3_cp_positions(&list, &base, fft, cred, pattern);
    const atsc3_buf<uint16_t> cp{list};
    if (total < 0)
        return -1;
    return atsc3_data_cell_count(nullptr, period, atsc3_noc(fft, cred), total, cp.get(), base, reserved);
}

bool atsc3_rx_layout_plp(const atsc3_l1_subframe& sf, const atsc3_l1_plp& q, int64_t capacity)
{
    const int64_t start = q.start, size = q.size;
    if (q.layer == 0 && q.ti_mode == 1) {
        // Depth codes index a four-entry row table; the start row lies inside it, and the
        // first FEC block's start follows from an interleaver of that many rows.
        if (q.cti_depth > 3 || q.cti_start_row >= atsc3_cti_rows[q.ti_extended_interleaving][q.cti_depth])
            return false;
        int row = 0;
        if (atsc3_cdi_first_block(atsc3_cti_rows[q.ti_extended_interleaving][q.cti_depth], q.cti_start_row,
                                  q.cti_fec_block_start, &row) < 0)
            return false;
    }
    if (q.layer == 0 && q.ti_mode == 2) {
        const int n = q.hti_inter_subframe ? q.hti_num_ti_blocks : 1;
        for (int i = 0; i < n; ++i)
            if (q.hti_num_fec_blocks[i] > q.hti_num_fec_blocks_max)
                return false;
        // The interleaver's memory stays within its limit, and the frame carries the cells
        // of the TI blocks it signals.
        const bool mimo = sf.mimo || (sf.ext_flag && q.ext_flag);
        const int v = ((q.fec_type & 1) ? 64800 : 16200) / (2 * q.mod + 2) / (mimo ? 2 : 1);
        const int64_t limit = q.ti_extended_interleaving ? 1 << 20 : 1 << 19;
        if (atsc3_hdi_memory(v, q.hti_num_ti_blocks, q.hti_inter_subframe, q.hti_num_fec_blocks_max) > limit ||
            size != atsc3_hdi_frame_cells(v, n, q.hti_num_fec_blocks))
            return false;
    }
    if (q.layer == 0 && q.plp_type == 1 && q.num_subslices > 1) {
        // Every subslice holds cells, none runs into the next.
        const int64_t n = q.num_subslices, c = (size + n - 1) / n, last = size - (n - 1) * c;
        return last > 0 && q.subslice_interval >= c && start + (n - 1) * q.subslice_interval + last <= capacity;
    }
    return start + size <= capacity;
}

}  // namespace

int atsc3_l1d_layout(int32_t* capacity, const atsc3_l1_basic* b, const atsc3_l1_detail* l, int preamble_plp_cells)
{
    if (!l->subframes || l->num_subframes != b->num_subframes || preamble_plp_cells < 0)
        return -1;
    for (int s = 0; s < l->num_subframes; ++s) {
        const atsc3_l1_subframe& sf = l->subframes[s];
        if (sf.fft_size > 2 || sf.reduced_carriers > 4 || sf.sp_pattern > 15 || sf.sp_boost > 4 || !sf.plps)
            return -1;
        const int dx = atsc3_sp_dxdy[sf.sp_pattern][0], dy = atsc3_sp_dxdy[sf.sp_pattern][1];
        const int reserved = (b->papr_reduction & 1) ? 72 << sf.fft_size : 0;
        const int ordinary = atsc3_rx_layout_cells(sf.fft_size, sf.reduced_carriers, sf.sp_pattern, dx * dy, reserved);
        const int n_sbs = sf.sbs_first + sf.sbs_last;
        if (ordinary <= 0 || sf.num_ofdm_symbols < n_sbs)
            return -1;
        int active = 0;
        if (n_sbs) {
            const int boundary = atsc3_rx_layout_cells(sf.fft_size, sf.reduced_carriers, sf.sp_pattern, dx, reserved);
            if (boundary <= 0)
                return -1;
            active = boundary - sf.sbs_null_cells > 1 ? boundary - sf.sbs_null_cells : 1;
        }
        int64_t cap = static_cast<int64_t>(sf.num_ofdm_symbols - n_sbs) * ordinary + static_cast<int64_t>(n_sbs) * active;
        if (s == 0)
            cap += preamble_plp_cells;
        if (cap > INT32_MAX)
            return -1;
        capacity[s] = static_cast<int32_t>(cap);
        bool core = false, enhanced = false;
        for (int p = 0; p < sf.num_plps; ++p) {
            const atsc3_l1_plp& q = sf.plps[p];
            if (!atsc3_rx_layout_plp(sf, q, cap))
                return -1;
            core = core || q.layer == 0;
            enhanced = enhanced || q.layer == 1;
        }
        // An enhanced layer is recovered through a core PLP of its subframe.
        if (enhanced && !core)
            return -1;
    }
    return 0;
}
