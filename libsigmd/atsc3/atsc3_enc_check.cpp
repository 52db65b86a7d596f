// Parameter check and frame layout of the ATSC 3.0 modulator.
#include <algorithm>
#include <new>
#include <cstdio>
#include <cstring>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/utils.h"

namespace {

constexpr int32_t kAtsc3MaxCells = 16777215;

// Thrown to leave the checks from any depth. check_plp_allocation catches it and returns the code:
// -1 for a bad value or failed allocation, -2 for overlapping PLPs.
struct Atsc3Fail {
    int code;
};

// Writes the field name into the error record and throws. It leaves the subframe and PLP indices
// alone, so the calling code must set those before it tests an entry's fields.
struct Atsc3Checker {
    atsc3_param_error* err;

    // Since this never returns, code after a failed test may rely on the condition, for example by
    // dereferencing a pointer that was just tested for null.
    [[noreturn]] void fail(const char* name, int code = -1)
    {
        std::snprintf(err->name, sizeof(err->name), "%s", name);
        throw Atsc3Fail{code};
    }
    // Builds an indexed name such as "txid_address[1]" in a buffer as large as the record's name
    // field, so a long name is cut rather than overrun.
    [[noreturn]] void fail_at(const char* name, int i)
    {
        char text[sizeof(err->name)];
        std::snprintf(text, sizeof(text), "%s[%d]", name, i);
        fail(text);
    }
};

// One contiguous run of cells held by a core-layer PLP, used for the overlap test. A subsliced PLP
// contributes one run per subslice. The plp member is the position in the subframe's list, not the
// plp_id.
struct Atsc3Alloc {
    int plp;
    int32_t start;
    int32_t length;
};

// Rounds up for a non-negative a and a positive b; 4000 over 3000 gives 2.
int atsc3_ceil_div(int64_t a, int64_t b) { return static_cast<int>((a + b - 1) / b); }

bool atsc3_plp_is_mimo(const atsc3_subframe_params* sf, const atsc3_plp_params* plp)
{
    return sf->mimo || (sf->mimo_mixed && plp->plp_mimo);
}

// Matches by plp_id within the same subframe and stores the list position in index if that is not
// null. Without a match it returns null and leaves index untouched. The layer of the match is not
// examined; atsc3_check_fields does that.
const atsc3_plp_params* atsc3_core_of(const atsc3_subframe_params* sf, const atsc3_plp_params* plp, int* index)
{
    for (int q = 0; q < sf->num_plps; ++q)
        if (sf->plps[q].plp_id == plp->core_layer_plp_id) {
            if (index)
                *index = q;
            return &sf->plps[q];
        }
    return nullptr;
}

// Stops at the first bad field. The order matters: a value is range-checked before it serves as a
// table index, shift count or loop bound, and atsc3_layout relies on these ranges when it indexes
// its own tables.
void atsc3_check_fields(Atsc3Checker& c, const atsc3_mod_params* p)
{
    atsc3_param_error* e = c.err;
    if (p->nb_outputs < 1 || p->nb_outputs > 2) c.fail("nb_outputs");
    if (p->bandwidth > 2) c.fail("bandwidth");
    if (p->bootstrap_test_mode > 1) c.fail("bootstrap_test_mode");
    if (p->bootstrap_q == 0 || p->bootstrap_q > 1498) c.fail("bootstrap_q");
    if (p->bootstrap_minor_version > 8) c.fail("bootstrap_minor_version");
    if (p->bootstrap_num_symb < 2 || p->bootstrap_num_symb > 16) c.fail("bootstrap_num_symb");
    if (p->bootstrap_custom_data_enable > 1) c.fail("bootstrap_custom_data_enable");
    // The first bootstrap symbol carries no value, so N symbols have N - 1 entries, as in
    // atsc3_bootstrap_values.
    if (p->bootstrap_custom_data_enable)
        for (int i = 0; i <= p->bootstrap_num_symb - 2; ++i) {
            const int len = p->bootstrap_custom_data_len[i];
            if (len < 1 || len > 11) c.fail_at("bootstrap_custom_data_len", i);
            // The length was limited to 11 just above, which keeps the shift valid. A length of 3
            // admits values 0 to 7.
            if (p->bootstrap_custom_data[i] >= (1u << len)) c.fail_at("bootstrap_custom_data", i);
        }
    if (p->frame_length_mode > 1) c.fail("frame_length_mode");
    // Mode 0 needs a length of 1 to 1023 in units of 5 ms, while mode 1 takes its length from the
    // content and insists on zero here.
    if (p->frame_length_mode == 0 ? (p->frame_length == 0 || p->frame_length > 1023) : p->frame_length != 0)
        c.fail("frame_length");
    if (p->lls_flag > 1) c.fail("lls_flag");
    if (p->mimo_scattered_pilot_encoding > 1) c.fail("mimo_scattered_pilot_encoding");
    if (p->num_rf > 7) c.fail("num_rf");
    if (p->l1b_version > 1) c.fail("l1b_version");
    if (p->l1d_version > 2) c.fail("l1d_version");
    if (p->time_info_flag > 3) c.fail("time_info_flag");
    if (p->time_nsec > 999999999u) c.fail("time_nsec");
    if (p->papr > 3) c.fail("papr");
    if (p->l1_basic_mode < 1 || p->l1_basic_mode > 5) c.fail("l1_basic_mode");
    if (p->preamble_fft_size > 2) c.fail("preamble_fft_size");
    if (p->preamble_guard_interval < 1 || p->preamble_guard_interval > 12) c.fail("preamble_guard_interval");
    if (p->preamble_dx > 7) c.fail("preamble_dx");
    // Each value may be in range and the combination still have no row in the structure table. The
    // later signalling uses the row number without testing it for -1.
    if (atsc3_preamble_structure_index(p) < 0) c.fail("preamble");
    // Unchecked, a coefficient above 4 makes the carrier count negative.
    if (p->preamble_reduced_carriers > 4) c.fail("preamble_reduced_carriers");
    if (p->preamble_frequency_interleaver > 1) c.fail("preamble_frequency_interleaver");
    if (p->preamble_block_interleaver > 1) c.fail("preamble_block_interleaver");
    if (p->l1_detail_fec_type < 1 || p->l1_detail_fec_type > 7) c.fail("l1_detail_fec_type");
    if (p->l1_detail_additional_parity_mode > 2) c.fail("l1_detail_additional_parity_mode");
    if (p->l1_dummy > 1) c.fail("l1_dummy");
    // With l1_dummy this size replaces the computed L1 detail size in atsc3_layout, so it has to
    // be a whole, non-zero number of bytes.
    if (p->l1_dummy && (p->l1_detail_reserved_size < 8 || p->l1_detail_reserved_size % 8 != 0))
        c.fail("l1_detail_reserved_size");
    for (int i = 0; i < p->nb_outputs; ++i) {
        if (p->txid_injection_level_code[i] > 13) c.fail_at("txid_injection_level_code", i);
        if (p->txid_address[i] > 8191) c.fail_at("txid_address", i);
    }
    if (p->num_subframes < 1 || p->num_subframes > 256) c.fail("num_subframes");
    if (!p->subframes) c.fail("subframes");

    // Both variables live outside the subframe loop: the limit of 64 PLPs and the uniqueness of
    // plp_id hold for the whole frame. used_ids keeps one bit per id.
    int total_plps = 0;
    uint64_t used_ids = 0;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        // Recorded before the tests so that a failure names the right entry. The PLP index is
        // reset because the previous subframe left its last one there.
        e->subframe = s;
        e->plp = -1;
        if (sf->fft_size > 2) c.fail("fft_size");
        if (sf->reduced_carriers > 4) c.fail("reduced_carriers");
        if (sf->frequency_interleaver > 1) c.fail("frequency_interleaver");
        // One output admits only 0; two outputs admit 0 or 1.
        if (sf->mimo >= p->nb_outputs) c.fail("mimo");
        if (p->l1b_version != 0 && p->l1d_version > 1 && p->nb_outputs != 1) {
            // The bound makes the two modes exclusive: with mimo at 1 mimo_mixed must be 0, with
            // mimo at 0 it may be 1.
            if (sf->mimo_mixed > 1 - sf->mimo) c.fail("mimo_mixed");
            if (sf->mimo_mixed && p->mimo_scattered_pilot_encoding) c.fail("mimo_scattered_pilot_encoding");
        } else if (sf->mimo_mixed) {
            c.fail("mimo_mixed");
        }
        if (sf->miso > 2) c.fail("miso");
        if (sf->miso) {
            if (sf->miso_m < 2 || sf->miso_m > 4) c.fail("miso_m");
            if (sf->miso_index[0] >= sf->miso_m) c.fail_at("miso_index", 0);
            if (p->nb_outputs != 1 && sf->miso_index[1] >= sf->miso_m) c.fail_at("miso_index", 1);
        }
        // The guard interval may take at most a quarter of the FFT length, for example 2048
        // samples for 8192. The range tests come first so that the table lookup stays in bounds.
        if (sf->guard_interval < 1 || sf->guard_interval > 12 ||
            atsc3_gi_samples[sf->guard_interval] > (8192 << sf->fft_size) / 4)
            c.fail("guard_interval");
        if (sf->pilot_pattern > 15 ||
            !atsc3_sp_allowed(sf->fft_size, sf->guard_interval, sf->pilot_pattern, sf->mimo,
                              p->mimo_scattered_pilot_encoding))
            c.fail("pilot_pattern");
        if (sf->pilot_boost > 4) c.fail("pilot_boost");
        if (sf->sbs_first > 1) c.fail("sbs_first");
        if (sf->sbs_last > 1) c.fail("sbs_last");
        // The minimum is four times the pattern's second spacing value; a value of 4 requires at
        // least 16 symbols.
        if (sf->num_ofdm_symbols < 4 * atsc3_sp_dxdy[sf->pilot_pattern][1] || sf->num_ofdm_symbols > 2048)
            c.fail("num_ofdm_symbols");
        total_plps += sf->num_plps;
        if (sf->num_plps < 1 || sf->num_plps > 64 || total_plps > 64) c.fail("num_plps");
        if (!sf->plps) c.fail("plps");

        // Position of the subframe's first layer-1 PLP that uses MIMO, or -1 until one is found.
        int first_mimo_ldm = -1;
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            e->plp = k;
            // The range test must precede the shift, since shifting a 64-bit value by 64 or more
            // is undefined.
            if (plp->plp_id > 63 || (used_ids >> plp->plp_id) & 1) c.fail("plp_id");
            used_ids |= 1ull << plp->plp_id;
            if (plp->plp_lls_flag > 1) c.fail("plp_lls_flag");
            if (plp->plp_layer > 1) c.fail("plp_layer");
            // The flag of a single PLP may be set only in a mixed subframe; elsewhere sf->mimo
            // decides for the whole subframe.
            if (plp->plp_mimo > sf->mimo_mixed) c.fail("plp_mimo");
            if (plp->plp_mimo_stream_combining > 1) c.fail("plp_mimo_stream_combining");
            if (plp->plp_mimo_IQ_interleaving > 1) c.fail("plp_mimo_IQ_interleaving");
            if (plp->plp_mimo_PH > 1) c.fail("plp_mimo_PH");
            if (plp->mod > 5) c.fail("mod");
            if (plp->coderate > 11) c.fail("coderate");
            if (plp->outer_code_type > 2) c.fail("outer_code_type");
            if (plp->inner_code_length > 1) c.fail("inner_code_length");
            // The short code has a lower modulation limit. Under the MIMO limit, the halving in
            // atsc3_fec_block_cells stays exact: mod 3 would give 2025 cells, which is odd.
            if (plp->inner_code_length == 0 && plp->mod > (atsc3_plp_is_mimo(sf, plp) ? 2 : 3)) c.fail("mod");
            if (plp->counter_mode > 1) c.fail("counter_mode");
            if (plp->num_channel_bonded > p->num_rf) c.fail("num_channel_bonded");
            if (plp->channel_bonding_format != 0) c.fail("channel_bonding_format");
            // The loop bound is inclusive, so even a PLP with a count of 0 has its first entry
            // checked.
            for (int i = 0; i <= plp->num_channel_bonded; ++i)
                if (plp->bonded_rf_id[i] > p->num_rf) c.fail("bonded_rf_id");
            // A period of 0 turns selection off. Otherwise the selected run must end within the
            // period: 2 blocks out of 4 may start at 0, 1 or 2. Checking the count first keeps the
            // subtraction from going below zero.
            if (plp->bbframe_select_period != 0) {
                if (plp->bbframe_select_num == 0 || plp->bbframe_select_num > plp->bbframe_select_period)
                    c.fail("bbframe_select_num");
                if (plp->bbframe_select_start > plp->bbframe_select_period - plp->bbframe_select_num)
                    c.fail("bbframe_select_start");
            }
            if (plp->raw_bbframe_input > 1) c.fail("raw_bbframe_input");
            if (plp->plp_layer == 1) {
                if (plp->ldm_injection_level > 30) c.fail("ldm_injection_level");
                // The core PLP may stand later in the list, so its own fields may not have been
                // checked yet. Requiring layer 0 also rejects a PLP that names itself as its core.
                int ci = -1;
                const atsc3_plp_params* core = plp->core_layer_plp_id > 63 ? nullptr : atsc3_core_of(sf, plp, &ci);
                if (!core || core->plp_layer != 0) c.fail("core_layer_plp_id");
                // The offending field belongs to the core PLP, so the record is pointed at that
                // entry before failing.
                if (core->ti_extended_interleaving) {
                    e->plp = ci;
                    c.fail("ti_extended_interleaving");
                }
                // MIMO PLPs of layer 1 in one subframe must share an injection level; each later
                // one is compared with the first.
                if (atsc3_plp_is_mimo(sf, plp)) {
                    if (first_mimo_ldm < 0)
                        first_mimo_ldm = k;
                    else if (sf->plps[first_mimo_ldm].ldm_injection_level != plp->ldm_injection_level)
                        c.fail("ldm_injection_level");
                }
                if (sf->mimo) {
                    if (plp->plp_mimo_IQ_interleaving != core->plp_mimo_IQ_interleaving)
                        c.fail("plp_mimo_IQ_interleaving");
                    if (plp->plp_mimo_PH != core->plp_mimo_PH) c.fail("plp_mimo_PH");
                }
            } else {
                if (plp->plp_type > 1) c.fail("plp_type");
                if (plp->plp_type == 1) {
                    if (plp->num_subslices < 1 || plp->num_subslices > 16384) c.fail("num_subslices");
                    if (plp->subslice_interval < 1 || plp->subslice_interval > 16777215u) c.fail("subslice_interval");
                }
                if (plp->ti_mode > 2) c.fail("ti_mode");
                if (plp->ci_depth > 3) c.fail("ci_depth");
                // Extended interleaving is accepted only together with mod 0.
                if (plp->ti_extended_interleaving > 1 || (plp->ti_extended_interleaving && plp->mod != 0))
                    c.fail("ti_extended_interleaving");
                if (plp->ti_mode == 2) {
                    if (plp->hti_inter_subframe > 1) c.fail("hti_inter_subframe");
                    if (plp->hti_num_ti_blocks < 1 || plp->hti_num_ti_blocks > 16) c.fail("hti_num_ti_blocks");
                    if (plp->hti_num_fec_blocks_max < 1 || plp->hti_num_fec_blocks_max > 4096)
                        c.fail("hti_num_fec_blocks_max");
                    if (plp->hti_cell_interleaver > 1) c.fail("hti_cell_interleaver");
                    // The block count in use is bounded by the declared maximum, from which
                    // atsc3_layout computes the interleaver memory.
                    if (plp->hti_num_fec_blocks < 1 || plp->hti_num_fec_blocks > plp->hti_num_fec_blocks_max)
                        c.fail("hti_num_fec_blocks");
                }
            }
        }
    }
}

// Returns the number of data cells in one symbol, or -1 if the pilot positions can't be obtained,
// which atsc3_layout reports as "memory". The position list is owned here and released once the
// cells are counted. base_cp may be null.
int atsc3_symbol_cells(int* pilots, int* base_cp, int fft, int cred, int pattern, int period, int reserved)
{
    uint16_t* cp = nullptr;
    int nb = 0;
    const int nt = atsc3_cp_positions(&cp, &nb, fft, cred, pattern);
    if (nt < 0)
        return -1;
    const int cells = atsc3_data_cell_count(pilots, period, atsc3_noc(fft, cred), nt, cp, nb, reserved);
    sigmd_free(cp);
    if (base_cp)
        *base_cp = nb;
    return cells;
}

// Works from the outside in: L1 cells fix the preamble length, which fixes the frame duration and
// the cells left for the first subframe, and then the PLPs are placed in each subframe. Results go
// into info as they are found, so a failure can leave it partly filled.
void atsc3_layout(Atsc3Checker& c, atsc3_alloc_info* info, const atsc3_mod_params* p)
{
    atsc3_param_error* e = c.err;
    // The field checks leave the indices at the last PLP examined. Without this reset, a
    // frame-level failure would be blamed on that entry.
    e->subframe = e->plp = e->plp2 = -1;
    e->name[0] = 0;

    const int l1b_cells = atsc3_l1_cell_count(nullptr, 200, 1, p->l1_basic_mode);
    const int l1d_bits = p->l1_dummy ? p->l1_detail_reserved_size : atsc3_l1_detail_size(p);
    if (l1d_bits < 0) c.fail("l1_detail_size");
    const int l1d_cells = atsc3_l1_cell_count(nullptr, l1d_bits, 0, p->l1_detail_fec_type);
    info->l1_basic_cells = l1b_cells;
    info->l1_detail_cells = l1d_cells;
    info->l1_detail_bytes = l1d_bits / 8;

    const int pfft = p->preamble_fft_size, pdx = atsc3_dx_list[p->preamble_dx];
    // The first preamble symbol is counted with the fixed coefficient 4 and no PAPR reservation.
    // The further ones use the configured coefficient and, if bit 0 of papr is set, give up 72
    // cells, scaled by FFT size.
    const int first = atsc3_symbol_cells(nullptr, nullptr, pfft, 4, -1, pdx, 0);
    const int further = atsc3_symbol_cells(nullptr, nullptr, pfft, p->preamble_reduced_carriers, -1, pdx,
                                           (p->papr & 1) ? 72 << pfft : 0);
    if (first < 0 || further < 0) c.fail("memory");
    const int l1_cells = l1b_cells + l1d_cells;
    // Symbols are added until the L1 data fits. With 2000 cells in the first, 3000 in each further
    // one and 6000 L1 cells, this gives 1 + 2 = 3 symbols.
    const int n_pre = l1_cells <= first ? 1 : 1 + atsc3_ceil_div(l1_cells - first, further);
    if (n_pre > 8) c.fail("preamble_num_symbols");
    info->preamble_symbols = n_pre;
    info->preamble_first_cells = first;
    info->preamble_cells = further;
    // Preamble cells not used by L1 become payload space of the first subframe. In the same
    // example, 2000 + 2 * 3000 - 6000 leaves 2000.
    info->preamble_plp_cells = first + (n_pre - 1) * further - l1_cells;

    const int64_t fs = atsc3_sample_rate(p->bandwidth);
    // Sample count of the bootstrap and preamble. atsc3_compute_timing repeats this sum, so the
    // two must change together.
    int64_t samples = static_cast<int64_t>(p->bootstrap_num_symb) * 192 * (atsc3_bsr_coef[p->bandwidth] + 16) +
                      static_cast<int64_t>(n_pre) * ((8192 << pfft) + atsc3_gi_samples[p->preamble_guard_interval]);
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        samples += static_cast<int64_t>(sf->num_ofdm_symbols) *
                   ((8192 << sf->fft_size) + atsc3_gi_samples[sf->guard_interval]);
        // With the largest FFT the symbol count must be even, and the first subframe counts the
        // preamble symbols too: after 3 preamble symbols it needs an odd number of its own.
        if (sf->fft_size == 2 && (sf->num_ofdm_symbols + (s == 0 ? n_pre : 0)) % 2 != 0) {
            e->subframe = s;
            c.fail("num_ofdm_symbols");
        }
    }
    // Content may last at most five seconds. The sum has no single culprit, so subframe 0 is
    // named.
    if (samples > 5 * fs) {
        e->subframe = 0;
        c.fail("num_ofdm_symbols");
    }
    // A fixed frame length must cover the content. From here on samples is the padded length, so
    // the rates computed below refer to the real frame duration.
    if (p->frame_length_mode == 0) {
        const int64_t h = static_cast<int64_t>(p->frame_length) * 5 * (fs / 1000);
        if (h < samples) c.fail("frame_length");
        samples = h;
    }
    info->frame_samples = static_cast<int32_t>(samples);

    std::vector<Atsc3Alloc> allocs;
    std::vector<atsc3_plp_alloc> local;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        atsc3_subframe_alloc* sa = &info->subframes[s];
        e->subframe = s;
        e->plp = -1;
        const int dx = atsc3_sp_dxdy[sf->pilot_pattern][0], dy = atsc3_sp_dxdy[sf->pilot_pattern][1];
        const int reserved = (p->papr & 1) ? 72 << sf->fft_size : 0;
        const int data = atsc3_symbol_cells(nullptr, nullptr, sf->fft_size, sf->reduced_carriers, sf->pilot_pattern,
                                            dx * dy, reserved);
        if (data < 0) c.fail("memory");
        const int n_sbs = sf->sbs_first + sf->sbs_last;
        // Boundary symbols have their own cell count from the table, less the cells reserved for
        // PAPR. It stays 0 when neither boundary symbol is enabled.
        const int sbs = n_sbs ? atsc3_sbs_data_cells[sf->reduced_carriers][sf->fft_size][sf->pilot_boost]
                                                    [sf->pilot_pattern] - reserved
                              : 0;
        // Boundary symbols are part of num_ofdm_symbols: 20 symbols with both enabled count as 18
        // normal and 2 boundary symbols.
        int64_t capacity = static_cast<int64_t>(sf->num_ofdm_symbols - n_sbs) * data + static_cast<int64_t>(n_sbs) * sbs;
        if (s == 0)
            capacity += info->preamble_plp_cells;
        // Four times the cell limit is 67108860, so the narrowing to 32 bits below can't overflow.
        if (capacity > kAtsc3MaxCells * 4LL) c.fail("num_ofdm_symbols");
        sa->capacity = static_cast<int32_t>(capacity);
        sa->data_cells = data;
        sa->sbs_data_cells = sbs;

        // The caller may omit the PLP array. Scratch storage then takes its place, because the
        // layer-1 pass reads the core results back from it.
        atsc3_plp_alloc* pa = sa->plps;
        const bool returned = pa != nullptr;
        if (!returned) {
            local.assign(static_cast<size_t>(sf->num_plps), atsc3_plp_alloc{});
            pa = local.data();
        }
        allocs.clear();
        // Next cell for automatic placement. In a first subframe with MIMO it begins past the
        // leftover preamble cells, so PLPs placed automatically stay out of them.
        int64_t auto_start = (s == 0 && (sf->mimo || sf->mimo_mixed)) ? info->preamble_plp_cells : 0;
        int64_t core_total = 0;
        // Core-layer PLPs go first because layer-1 PLPs take their size and position from them,
        // whatever the list order.
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            if (plp->plp_layer != 0)
                continue;
            e->plp = k;
            const int v = atsc3_fec_block_cells(sf, plp);
            int64_t size, memory = 0;
            if (plp->ti_mode == 2) {
                const int64_t b = plp->hti_num_ti_blocks, m = plp->hti_num_fec_blocks_max;
                const int64_t limit = plp->ti_extended_interleaving ? 1 << 20 : 1 << 19;
                if (!plp->hti_inter_subframe) {
                    // Memory for the largest interleaving block: 10 FEC blocks over 4 TI blocks
                    // means up to 3 in one, so 3 * v cells.
                    memory = v * ((m + b - 1) / b);
                } else {
                    // The cells of a FEC block are dealt in turn to b branches with delays 0 to b
                    // - 1; their delays are summed and v is added. For v = 10 and b = 4 that is 2
                    // * 6 + 1 + 10 = 23, multiplied by the maximum block count.
                    const int64_t r = v % b;
                    memory = ((v / b) * b * (b - 1) / 2 + r * (r - 1) / 2 + v) * m;
                }
                // The declared maximum, not just the current block count, must fit both the memory
                // limit and the subframe.
                if (memory > limit || capacity < v * m) c.fail("hti_num_fec_blocks_max");
                // In this mode the size follows from the block count and plp_size is not read.
                size = static_cast<int64_t>(v) * plp->hti_num_fec_blocks;
            } else {
                if (plp->ti_mode == 1) {
                    const int64_t r = atsc3_cti_rows[plp->ti_extended_interleaving][plp->ci_depth];
                    // Sum of the row delays 0 to r - 1; 1024 rows would need 523776 cells.
                    memory = r * (r - 1) / 2;
                }
                // A negative plp_size asks for the space from the automatic position to the end of
                // the subframe.
                size = plp->plp_size >= 0 ? plp->plp_size : capacity - auto_start;
            }
            const int64_t start = plp->plp_start >= 0 ? plp->plp_start : auto_start;
            if (start > kAtsc3MaxCells || size > kAtsc3MaxCells || size < 0) c.fail("plp_size");
            if (plp->plp_type == 1) {
                const int64_t n = plp->num_subslices;
                // Subslices are rounded up and the last one takes the rest: 10 cells in 4
                // subslices become 3, 3, 3 and 1. With 9 cells nothing would remain for the
                // fourth, which the num_subslices test rejects.
                const int64_t sl = (size + n - 1) / n;
                if (plp->subslice_interval < sl) c.fail("subslice_interval");
                if (sl * (n - 1) >= size) c.fail("num_subslices");
                const int64_t last = size - sl * (n - 1);
                if (start + (n - 1) * plp->subslice_interval + last > capacity) c.fail("plp_size");
                for (int64_t j = 0; j < n; ++j)
                    allocs.push_back({k, static_cast<int32_t>(start + j * plp->subslice_interval),
                                      static_cast<int32_t>(j == n - 1 ? last : sl)});
                // Moves past the first subslice only, so the next automatically placed PLP can sit
                // in the gaps between subslices.
                auto_start = start + sl;
            } else {
                if (start + size > capacity) c.fail("plp_size");
                allocs.push_back({k, static_cast<int32_t>(start), static_cast<int32_t>(size)});
                auto_start = start + size;
            }
            core_total += size;
            pa[k].size = static_cast<int32_t>(size);
            pa[k].start = static_cast<int32_t>(start);
            pa[k].ti_memory = static_cast<int32_t>(memory);
            pa[k].fec_block_cells = v;
        }
        // Layer-1 PLPs share the cells of their core PLP, so they are added neither to core_total
        // nor to the runs tested for overlap.
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            if (plp->plp_layer != 1)
                continue;
            e->plp = k;
            int ci = 0;
            const atsc3_plp_params* core = atsc3_core_of(sf, plp, &ci);
            const int v = atsc3_fec_block_cells(sf, plp);
            int64_t size = plp->plp_size;
            // A negative size inherits the core's size. For ti_mode 2 it is cut to whole FEC
            // blocks: 20000 cells with v = 8100 become 16200.
            if (size < 0) {
                size = pa[ci].size;
                if (core->ti_mode == 2)
                    size = size / v * v;
            }
            // For layer 1, plp_start is an offset counted along the core PLP's own cells, not a
            // position in the subframe; negative means 0.
            const int64_t h = plp->plp_start < 0 ? 0 : plp->plp_start;
            int64_t start;
            if (core->plp_type == 1) {
                const int64_t cs = (pa[ci].size + core->num_subslices - 1) / core->num_subslices;
                // Translates the offset through the core's subslices. With 100 cells per subslice,
                // an interval of 500 and an offset of 250, the start is 2 * 500 + 50 = 1050 cells
                // after the core's start.
                start = core->subslice_interval * (h / cs) + h % cs + pa[ci].start;
            } else {
                start = h + pa[ci].start;
            }
            if (size > capacity || start > kAtsc3MaxCells || size > kAtsc3MaxCells) c.fail("plp_size");
            pa[k].size = static_cast<int32_t>(size);
            pa[k].start = static_cast<int32_t>(start);
            pa[k].ti_memory = 0;
            pa[k].fec_block_cells = v;
        }
        // PLPs that overlap can add up to more than the capacity, and the overlap test comes
        // later, so the result is held at 0.
        sa->unallocated = static_cast<int32_t>(std::max<int64_t>(0, capacity - core_total));

        // Once sorted by start, comparing neighbours is enough, because if two runs overlap then
        // some adjacent pair does. The stable sort keeps list order for equal starts, so the
        // reported pair is predictable.
        std::stable_sort(allocs.begin(), allocs.end(),
                         [](const Atsc3Alloc& a, const Atsc3Alloc& b) { return a.start < b.start; });
        for (size_t i = 1; i < allocs.size(); ++i)
            if (allocs[i].start < static_cast<int64_t>(allocs[i - 1].start) + allocs[i - 1].length) {
                e->plp = allocs[i - 1].plp;
                e->plp2 = allocs[i].plp;
                e->name[0] = 0;
                throw Atsc3Fail{-2};
            }

        if (returned)
            for (int k = 0; k < sf->num_plps; ++k) {
                const atsc3_plp_params* plp = &sf->plps[k];
                // Blocks per frame times frames per second, kept as an exact fraction: 100 blocks
                // in a quarter-second frame give 400 per second.
                frac64 f{static_cast<int64_t>(pa[k].size) * fs,
                         static_cast<int64_t>(pa[k].fec_block_cells) * samples};
                frac64_reduce(&f);
                pa[k].fec_blocks_per_sec = f;
                const int kldpc = plp->inner_code_length ? 64800 * (plp->coderate + 2) / 15
                                                         : 16200 * (plp->coderate + 2) / 15;
                static const int kAtsc3OuterBytes[2][3] = {{21, 4, 0}, {24, 4, 0}};
                // Payload bytes per FEC block: information bytes less the outer code and a header
                // of 2 or 5 bytes. For the long code with coderate 4 and outer_code_type 0, 3240 -
                // 24 - 2 = 3214.
                const int payload = kldpc / 8 - kAtsc3OuterBytes[plp->inner_code_length][plp->outer_code_type] -
                                    (plp->counter_mode ? 5 : 2);
                frac64 b{};
                frac64_mul_int(&b, &f, payload);
                frac64_reduce(&b);
                pa[k].bytes_per_sec = b;
            }
    }
    e->subframe = e->plp = e->plp2 = -1;
}

}  // namespace

// Returns the table row, 0 to 31, or -1 without a match. atsc3_bootstrap_values transmits this
// number, so the order of the rows is part of the signalling.
int atsc3_preamble_structure_index(const atsc3_mod_params* p)
{
    for (int r = 0; r < 32; ++r)
        if (atsc3_preamble_structures[r].fft == p->preamble_fft_size &&
            atsc3_preamble_structures[r].gi == p->preamble_guard_interval &&
            atsc3_preamble_structures[r].dx_index == p->preamble_dx)
            return r;
    return -1;
}

// Coded bits divided by 2 * mod + 2 bits per cell: the long code with mod 3 gives 64800 / 8 = 8100
// cells, and 4050 with MIMO, where two streams share the load.
int atsc3_fec_block_cells(const atsc3_subframe_params* sf, const atsc3_plp_params* plp)
{
    const int v = (16200 << (2 * plp->inner_code_length)) / (2 * plp->mod + 2);
    return atsc3_plp_is_mimo(sf, plp) ? v / 2 : v;
}

// Information bytes left after the outer code. Unlike the payload in atsc3_layout, this still
// includes the header: 3216 bytes for the long code with coderate 4 and outer_code_type 0.
int atsc3_bbp_bytes(const atsc3_plp_params* plp)
{
    const int n = plp->inner_code_length ? 64800 : 16200;
    const int kldpc = n * (plp->coderate + 2) / 15;
    static const int kAtsc3OuterBits[2][3] = {{168, 32, 0}, {192, 32, 0}};
    return (kldpc - kAtsc3OuterBits[plp->inner_code_length][plp->outer_code_type]) / 8;
}

// Adds up the signalled fields under the same conditions that make them present, so a change to
// the L1 detail syntax has to be mirrored here. Returns the size in bits, or -1 if it is too
// large.
int atsc3_l1_detail_size(const atsc3_mod_params* p)
{
    int64_t bits = 7;
    static const int kAtsc3TimeBits[4] = {0, 42, 52, 62};
    bits += kAtsc3TimeBits[p->time_info_flag & 3];
    bits += 19 * p->num_rf;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        bits += (s > 0 ? 33 : 0) + (p->num_subframes > 1 ? 1 : 0) + 1 + ((sf->sbs_first || sf->sbs_last) ? 13 : 0) + 6;
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            // A layer-1 PLP is counted with its core's interleaver mode. If no core is found, mode
            // 0 is assumed instead of dereferencing null.
            const atsc3_plp_params* core = plp->plp_layer ? atsc3_core_of(sf, plp, nullptr) : plp;
            const int ti = core ? core->ti_mode : 0;
            bits += 73 + (ti == 0 ? 15 : ti == 1 ? 22 : 0);
            if (p->num_rf > 0)
                bits += plp->num_channel_bonded ? 3 * plp->num_channel_bonded + 8 : 3;
            if (sf->mimo)
                bits += 3;
            if (plp->plp_layer) {
                bits += 5;
            } else {
                bits += 1 + (plp->plp_type == 1 ? 38 : 0) + ((plp->ti_mode != 0 && plp->mod == 0) ? 1 : 0);
                if (plp->ti_mode == 1)
                    bits += 14;
                else if (plp->ti_mode == 2)
                    bits += plp->hti_inter_subframe ? 18 + 12 * plp->hti_num_ti_blocks : 30;
            }
        }
    }
    if (p->l1d_version >= 1)
        bits += 16;
    if (p->l1d_version == 2)
        for (int s = 0; s < p->num_subframes; ++s) {
            const atsc3_subframe_params* sf = &p->subframes[s];
            bits += s > 0 ? 1 : 0;
            if (sf->mimo_mixed)
                for (int k = 0; k < sf->num_plps; ++k)
                    bits += sf->plps[k].plp_mimo ? 4 : 1;
        }
    // The reserved part grows if needed to bring the total to 168 bits: 120 bits with 10 reserved
    // become 168, whereas 200 become 210.
    bits += std::max<int64_t>(p->l1_detail_reserved_size, 168 - bits);
    // Rounds up to whole bytes and adds 32 bits: 210 becomes 216 + 32 = 248. The largest accepted
    // total is 65496 bits, or 8187 bytes.
    bits = (bits + 7) / 8 * 8 + 32;
    return bits >= 65497 ? -1 : static_cast<int>(bits);
}

// Runs the field checks and then the layout, turning their exceptions into 0, -1 or -2. Both info
// and err may be null; local objects then stand in for them.
int check_plp_allocation(atsc3_alloc_info* info, atsc3_param_error* err, const atsc3_mod_params* p)
{
    atsc3_param_error local_err;
    if (!err)
        err = &local_err;
    err->subframe = err->plp = err->plp2 = -1;
    err->name[0] = 0;
    Atsc3Checker c{err};
    atsc3_alloc_info tmp{};
    atsc3_alloc_info* out = info ? info : &tmp;
    // Remembered because a scratch array may be put in its place for the layout.
    atsc3_subframe_alloc* caller_sub = out->subframes;
    std::vector<atsc3_subframe_alloc> local_sub;
    int result = 0;
    try {
        if (!p) c.fail("params");
        atsc3_check_fields(c, p);
        // Sized only after the field checks have confined num_subframes to 1 to 256.
        if (!caller_sub) {
            local_sub.assign(static_cast<size_t>(p->num_subframes), atsc3_subframe_alloc{});
            out->subframes = local_sub.data();
        }
        atsc3_layout(c, out, p);
    } catch (const Atsc3Fail& f) {
        result = f.code;
    } catch (const std::bad_alloc&) {
        std::snprintf(err->name, sizeof(err->name), "%s", "memory");
        result = -1;
    }
    // Restored on success and failure alike, since the scratch array dies with this function and
    // info must not keep pointing at it.
    out->subframes = caller_sub;
    sigmd_clear_error();
    if (result != 0) {
        // the record's names are of the PLP or subframe entry: say which entry
        char field[96];
        // The PLP index is tested first because a record with a PLP also has a subframe. The
        // result reads like "subframes[0].plps[2].mod".
        if (err->plp >= 0)
            std::snprintf(field, sizeof field, "subframes[%d].plps[%d].%s", err->subframe, err->plp, err->name);
        else if (err->subframe >= 0)
            std::snprintf(field, sizeof field, "subframes[%d].%s", err->subframe, err->name);
        else
            std::snprintf(field, sizeof field, "%s", err->name);
        if (result == -2)
            sigmd_fail(SIGMD_E_PARAM, field, "core-layer PLPs %d and %d of subframe %d overlap", err->plp, err->plp2,
                       err->subframe);
        else
            sigmd_fail(SIGMD_E_PARAM, field, "invalid value or combination");
    }
    return result;
}
