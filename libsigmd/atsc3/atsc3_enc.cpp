// ATSC 3.0 modulator class: defaults and the class's small operations.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/owned.h"
#include "core/utils.h"
#include "fec/crc.h"

namespace {

// The default frame's subframe and PLP. They are the calling thread's, so that a block
// of defaults never shares writable arrays with another thread.
thread_local atsc3_subframe_params t_default_subframe;
thread_local atsc3_plp_params t_default_plp;

}  // namespace

// Only the fields named here are written; the rest of the block keeps what the caller had in it.
// The subframe and PLP arrays belong to the thread, so a second call on it resets what an earlier
// block points to. atsc3_enc_setup copies them, so an opened modulator no longer depends on them.
void atsc3_enc_default_params(void* params)
{
    auto* p = static_cast<atsc3_mod_params*>(params);
    // One 8K subframe of 20 symbols (GI1, SP16_2) with one 256-QAM 10/15 64800-bit PLP
    // 0, behind a preamble of the same FFT size.
    t_default_plp = atsc3_plp_params{};
    t_default_plp.plp_id = 0;
    t_default_plp.mod = 3;
    t_default_plp.coderate = 8;
    t_default_plp.inner_code_length = 1;
    t_default_plp.num_subslices = 1;
    t_default_plp.subslice_interval = 1;
    t_default_plp.hti_num_ti_blocks = 1;
    t_default_plp.hti_num_fec_blocks_max = 1;
    t_default_plp.hti_num_fec_blocks = 1;
    // -1 leaves size and start to atsc3_frame_positions: the PLP takes the cells left in the
    // subframe and starts where the automatic placement has got to.
    t_default_plp.plp_size = -1;
    t_default_plp.plp_start = -1;
    t_default_subframe = atsc3_subframe_params{};
    t_default_subframe.guard_interval = 1;
    t_default_subframe.pilot_pattern = 10;
    t_default_subframe.num_ofdm_symbols = 20;
    t_default_subframe.frequency_interleaver = 1;
    t_default_subframe.num_plps = 1;
    t_default_subframe.plps = &t_default_plp;
    p->preamble_guard_interval = 1;
    p->preamble_dx = 5;
    p->num_subframes = 1;
    p->subframes = &t_default_subframe;
    p->h.input_format = SIGMD_FMT_BYTES;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->nb_outputs = 1;
    p->bootstrap_q = 137;
    p->bootstrap_num_symb = 4;
    p->frame_length_mode = 1;
    p->l1_basic_mode = 1;
    p->preamble_frequency_interleaver = 1;
    p->preamble_block_interleaver = 1;
    p->l1_detail_fec_type = 1;
    std::memset(p->l1_basic_reserved, 0xFF, sizeof(p->l1_basic_reserved));
}

namespace {

// What one PLP carries from frame to frame. The states form one flat list over the subframes, so
// PLP k of a subframe sits at k plus the number of PLPs in the subframes before it; sf and k lead
// back to its parameters and frame values.
struct Atsc3EncPlp {
    sigmd::CRecord<atsc3_bbp_source, &atsc3_bbp_end> bbp;
    int32_t sf = 0, k = 0;
    int32_t v = 0;           // FEC-block cells
    int32_t fec_start = 0;   // cells of this frame that finish the previous frame's block
    // Interleaver row at which the next frame begins, in 0..rows-1; it stays 0 for PLPs that do
    // not use ti_mode 1.
    int32_t cti_row = 0;
    int32_t rows = 0;
    int32_t subslice = 0;  // subslice length of this frame (dispersed PLPs)
    int32_t core = -1;     // enhanced: index of the core PLP's state
    std::vector<uint16_t> hti_delay;  // FEC blocks of the last TI blocks, newest first
};

// One open modulator. The parameter block and the layout hold raw pointers into the vectors beside
// them, and the frame modulator is given pointers to these in turn, so after atsc3_enc_setup the
// object must not be copied or moved, nor those vectors resized. Members are destroyed in reverse
// order, so mod, declared last, goes before the states and buffers it was given.
struct Atsc3Enc {
    atsc3_mod_params p{};
    std::vector<atsc3_subframe_params> subframes;
    std::vector<std::vector<atsc3_plp_params>> plps;
    std::vector<uint8_t> reserved_data;
    atsc3_alloc_info info{};
    std::vector<atsc3_subframe_alloc> sub_alloc;
    std::vector<std::vector<atsc3_plp_alloc>> plp_alloc;
    sigmd::COwned<crc_engine, &crc_end> crc;
    // Each state has its own allocation, so the addresses in state_ptrs hold while this vector
    // grows.
    std::vector<std::unique_ptr<Atsc3EncPlp>> states;
    std::vector<void*> state_ptrs;
    std::vector<std::vector<atsc3_plp_frame>> frames;
    std::vector<const atsc3_plp_frame*> frame_ptrs;
    std::vector<int32_t> sbs_null;
    std::vector<uint8_t> l1b, l1d;
    atsc3_frame_timing timing{};
    atsc3_clock clock{};
    atsc3_input_time time{};
    int32_t l1d_bits = 0;
    sigmd::COwned<atsc3_mod, &atsc3_mod_end> mod;
};

// The frame modulator's way to fetch data: source is the Atsc3Enc put into the configuration,
// plp_state one of its state_ptrs. The packet is written to dst, which is also what comes back.
uint8_t* atsc3_get_bbframe_buf(void* source, void* plp_state, uint8_t* dst, int length)
{
    auto* e = static_cast<Atsc3Enc*>(source);
    auto* st = static_cast<Atsc3EncPlp*>(plp_state);
    st->bbp->time = &e->time;
    return atsc3_bbp_next(st->bbp.get(), dst, length);
}

// Boundary-symbol null cells: the ordinary rule at spacing Dx less the active cells.
int atsc3_sbs_null_cells(const atsc3_mod_params* p, const atsc3_subframe_params* sf, int sbs_cells)
{
    uint16_t* cp = nullptr;
    int base = 0;
    const int total = atsc3_cp_positions(&cp, &base, sf->fft_size, sf->reduced_carriers, sf->pilot_pattern);
    if (total < 0)
        return -1;
    // With bit 0 of papr set, 72 cells are held back at FFT code 0 and twice as many at each
    // further step: 144, then 288.
    const int reserved = (p->papr & 1) ? 72 << sf->fft_size : 0;
    const int cells = atsc3_data_cell_count(nullptr, atsc3_sp_dxdy[sf->pilot_pattern][0],
                                            atsc3_noc(sf->fft_size, sf->reduced_carriers), total, cp, base, reserved);
    sigmd_free(cp);
    return cells - sbs_cells;
}

bool atsc3_enc_setup(Atsc3Enc* e, const atsc3_mod_params* src)
{
    // This pass has no layout to fill and only validates, before the counts in src are used to
    // copy its arrays.
    if (check_plp_allocation(nullptr, nullptr, src) != 0)
        return false;
    e->p = *src;
    atsc3_mod_params* p = &e->p;
    // The caller's arrays are copied and the pointers of the own block turned to the copies, so
    // the caller may change or free its arrays after opening. The callbacks and their opaque
    // pointers remain the caller's.
    e->subframes.assign(src->subframes, src->subframes + src->num_subframes);
    p->subframes = e->subframes.data();
    e->plps.resize(static_cast<size_t>(p->num_subframes));
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &src->subframes[s];
        e->plps[static_cast<size_t>(s)].assign(sf->plps, sf->plps + sf->num_plps);
        e->subframes[static_cast<size_t>(s)].plps = e->plps[static_cast<size_t>(s)].data();
    }
    if (src->l1_detail_reserved_data) {
        // The size is in bits and rounds up to whole bytes: 13 bits copy 2 bytes.
        e->reserved_data.assign(src->l1_detail_reserved_data,
                                src->l1_detail_reserved_data + (src->l1_detail_reserved_size + 7) / 8);
        p->l1_detail_reserved_data = e->reserved_data.data();
    }

    e->sub_alloc.resize(static_cast<size_t>(p->num_subframes));
    e->plp_alloc.resize(static_cast<size_t>(p->num_subframes));
    for (int s = 0; s < p->num_subframes; ++s) {
        e->plp_alloc[static_cast<size_t>(s)].resize(static_cast<size_t>(p->subframes[s].num_plps));
        e->sub_alloc[static_cast<size_t>(s)].plps = e->plp_alloc[static_cast<size_t>(s)].data();
    }
    // The layout's arrays are sized and linked before the second check, which fills them in. The
    // timing and the null cells below read that result, so they have to follow it.
    e->info.subframes = e->sub_alloc.data();
    if (check_plp_allocation(&e->info, nullptr, p) != 0)
        return false;
    e->crc.reset(atsc3_crc32_init());
    if (!e->crc)
        return false;
    e->l1d_bits = p->l1_dummy ? p->l1_detail_reserved_size : atsc3_l1_detail_size(p);
    atsc3_compute_timing(&e->timing, p, e->info.preamble_symbols);
    atsc3_clock_init(&e->clock, p->time_sec, p->time_nsec);
    e->time.sample_rate = atsc3_sample_rate(p->bandwidth);

    e->frames.resize(static_cast<size_t>(p->num_subframes));
    e->sbs_null.assign(static_cast<size_t>(p->num_subframes), 0);
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        // Subframes without boundary symbols keep a null count of 0. A negative count means that
        // the pilot positions failed or that the active cells exceed what the symbol holds.
        if (sf->sbs_first || sf->sbs_last) {
            e->sbs_null[static_cast<size_t>(s)] = atsc3_sbs_null_cells(p, sf, e->info.subframes[s].sbs_data_cells);
            if (e->sbs_null[static_cast<size_t>(s)] < 0)
                return false;
        }
        e->frames[static_cast<size_t>(s)].assign(static_cast<size_t>(sf->num_plps), atsc3_plp_frame{});
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            auto st = std::make_unique<Atsc3EncPlp>();
            // The list's present length is the index this state is about to get.
            if (atsc3_bbp_init(st->bbp.get(), plp, static_cast<int>(e->states.size()), atsc3_bbp_bytes(plp)) != 0)
                return false;
            // These follow atsc3_bbp_init because it clears the whole record.
            st->bbp->read_input = p->read_input;
            st->bbp->read_opaque = p->read_input_opaque;
            st->bbp->tap = p->tap;
            st->bbp->tap_opaque = p->tap_opaque;
            st->bbp->time = &e->time;
            st->sf = s;
            st->k = k;
            st->v = atsc3_fec_block_cells(sf, plp);
            if (plp->plp_layer == 0 && plp->ti_mode == 1)
                st->rows = atsc3_cti_rows[plp->ti_extended_interleaving][plp->ci_depth];
            // The history starts with one FEC block per TI block, as if earlier frames had carried
            // them. Without inter-subframe interleaving a single entry is enough.
            if (plp->plp_layer == 0 && plp->ti_mode == 2)
                st->hti_delay.assign(plp->hti_inter_subframe ? plp->hti_num_ti_blocks : 1, 1);
            e->state_ptrs.push_back(st.get());
            e->states.push_back(std::move(st));
        }
        e->frame_ptrs.push_back(e->frames[static_cast<size_t>(s)].data());
    }
    // Enhanced PLPs: their core's state (the check made sure it exists).
    size_t first = 0;
    // This needs a pass of its own, since a core PLP may stand after its enhanced PLP in the list.
    // The stored index counts over the subframes: with two PLPs in subframe 0, the first PLP of
    // subframe 1 is state 2.
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        for (int k = 0; k < sf->num_plps; ++k) {
            if (sf->plps[k].plp_layer != 1)
                continue;
            for (int q = 0; q < sf->num_plps; ++q)
                if (sf->plps[q].plp_layer == 0 && sf->plps[q].plp_id == sf->plps[k].core_layer_plp_id)
                    e->states[first + static_cast<size_t>(k)]->core = static_cast<int32_t>(first) + q;
            if (e->states[first + static_cast<size_t>(k)]->core < 0)
                return false;
        }
        first += static_cast<size_t>(sf->num_plps);
    }
    e->l1b.assign(25, 0);
    e->l1d.assign(static_cast<size_t>(e->l1d_bits / 8), 0);

    atsc3_mod_config cfg{};
    cfg.output_format = p->h.output_format;
    cfg.level = p->h.level;
    cfg.out_opaque = p->h.opaque;
    cfg.out_cb = p->h.write_cb;
    cfg.tap_opaque = p->tap_opaque;
    cfg.tap = p->tap;
    cfg.source = e;
    cfg.get_bbframe_buf = atsc3_get_bbframe_buf;
    cfg.params = p;
    cfg.layout = &e->info;
    cfg.l1_detail_bits = e->l1d_bits;
    cfg.plp_states = e->state_ptrs.data();
    e->mod.reset(atsc3_mod_init(&cfg));
    return e->mod != nullptr;
}

// This frame's start and size of every PLP.
void atsc3_frame_positions(Atsc3Enc* e)
{
    // Run this once per frame, as each run moves the HTI block history on by one. Core PLPs are
    // placed first because enhanced ones are placed relative to their core.
    const atsc3_mod_params* p = &e->p;
    size_t first = 0;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        const int64_t capacity = e->info.subframes[s].capacity;
        // Automatic placement starts at cell 0, except in a first subframe with MIMO, where it
        // starts past the preamble's PLP cells.
        int64_t auto_start = (s == 0 && (sf->mimo || sf->mimo_mixed)) ? e->info.preamble_plp_cells : 0;
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            if (plp->plp_layer != 0)
                continue;
            Atsc3EncPlp* st = e->states[first + static_cast<size_t>(k)].get();
            atsc3_plp_frame& fr = e->frames[static_cast<size_t>(s)][static_cast<size_t>(k)];
            const int64_t start = plp->plp_start >= 0 ? plp->plp_start : auto_start;
            int64_t size;
            if (plp->ti_mode == 2) {
                std::vector<uint16_t>& d = st->hti_delay;
                // The oldest count drops out and the newest goes to the front. Going from the back
                // keeps an entry from being overwritten before it has moved.
                for (size_t j = d.size() - 1; j > 0; --j)
                    d[j] = d[j - 1];
                d[0] = plp->hti_num_fec_blocks;
                const int t = static_cast<int>(d.size()), v = st->v;
                size = 0;
                // The last t block counts each have a share of their cells in this frame, and the
                // v % t cells left over go to the newest. With v = 10 and t = 3 the shares are 4,
                // 3 and 3, so counts of 2, 1 and 1 take 8 + 3 + 3 = 14 cells.
                for (int j = 0; j < t; ++j) {
                    size += t == 1 ? static_cast<int64_t>(d[0]) * v
                                   : static_cast<int64_t>(d[static_cast<size_t>(j)]) * (v / t + (j < v % t ? 1 : 0));
                    fr.hti_blocks[j] = d[static_cast<size_t>(j)];
                }
            } else {
                size = plp->plp_size >= 0 ? plp->plp_size : capacity - auto_start;
            }
            fr.start = static_cast<int32_t>(start);
            fr.size = static_cast<int32_t>(size);
            if (plp->plp_type == 1) {
                // Rounded up, so the last subslice may be shorter: 1000 cells in 3 subslices give
                // 334. The next automatic PLP starts right after the first subslice, because the
                // further ones follow at subslice_interval and leave room between them.
                st->subslice = static_cast<int32_t>((size + plp->num_subslices - 1) / plp->num_subslices);
                auto_start = start + st->subslice;
            } else {
                st->subslice = fr.size;
                auto_start = start + size;
            }
        }
        for (int k = 0; k < sf->num_plps; ++k) {
            const atsc3_plp_params* plp = &sf->plps[k];
            if (plp->plp_layer != 1)
                continue;
            Atsc3EncPlp* st = e->states[first + static_cast<size_t>(k)].get();
            const Atsc3EncPlp* core = e->states[static_cast<size_t>(st->core)].get();
            const atsc3_plp_params* cp = &p->subframes[core->sf].plps[core->k];
            const atsc3_plp_frame& cf = e->frames[static_cast<size_t>(s)][static_cast<size_t>(core->k)];
            atsc3_plp_frame& fr = e->frames[static_cast<size_t>(s)][static_cast<size_t>(k)];
            // The start of an enhanced PLP counts cells inside its core, not cells of the
            // subframe.
            const int64_t h = plp->plp_start < 0 ? 0 : plp->plp_start;
            // In a dispersed core the offset has to jump the gaps between subslices. With a
            // subslice of 100, an interval of 400, h = 250 and a core start of 50, two whole
            // subslices are passed: 400 * 2 + 50 + 50 = 900.
            fr.start = static_cast<int32_t>(cp->plp_type == 1 && core->subslice > 0
                                                ? cp->subslice_interval * (h / core->subslice) + h % core->subslice + cf.start
                                                : h + cf.start);
            // A fixed size wins. Over an HTI core, the cells of the core's newest blocks are cut
            // down to whole FEC blocks of this PLP: 3 blocks of 8100 cells with v = 16200 give
            // 16200. Otherwise the PLP is as long as its core.
            if (plp->plp_size >= 0)
                fr.size = plp->plp_size;
            else if (cp->ti_mode == 2)
                fr.size = core->hti_delay[0] * core->v / st->v * st->v;
            else
                fr.size = cf.size;
        }
        first += static_cast<size_t>(sf->num_plps);
    }
}

void* atsc3_enc_open(const void* params)
{
    try {
        // The vectors filled during setup throw when memory runs out, and the handler below turns
        // that into a null return. On the failing paths the owner e destroys the half-built
        // instance; only success releases it, to be ended by atsc3_enc_close.
        sigmd::Made<Atsc3Enc> e(sigmd::Make<Atsc3Enc>());
        if (!e || !atsc3_enc_setup(e.get(), static_cast<const atsc3_mod_params*>(params))) {
            // the allocation check named a refused field; what fails after it is memory
            sigmd_fail_default(SIGMD_E_NO_MEMORY, "", "no memory for the ATSC 3.0 modulator");
            return nullptr;
        }
        return e.release();
    } catch (const std::bad_alloc&) {
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ATSC 3.0 modulator");
    }
}

// One frame per call; the class takes no data through the write slot.
int atsc3_modulate(void* instance, int, const void*, int length)
{
    if (length != 0)
        return -1;
    auto* e = static_cast<Atsc3Enc*>(instance);
    const atsc3_mod_params* p = &e->p;

    // Per-PLP signalling of this frame; an enhanced PLP signals through its core's
    // interleaver.
    atsc3_frame_positions(e);
    for (const auto& st : e->states) {
        const atsc3_plp_params* plp = &p->subframes[st->sf].plps[st->k];
        atsc3_plp_frame& fr = e->frames[static_cast<size_t>(st->sf)][static_cast<size_t>(st->k)];
        // 32767 is signalled when no FEC block begins in this frame, that is when the block under
        // way needs fr.size cells or more.
        fr.fec_block_start = st->fec_start < fr.size ? static_cast<uint16_t>(st->fec_start) : 32767;
        const Atsc3EncPlp* ti = plp->plp_layer == 1 ? e->states[static_cast<size_t>(st->core)].get() : st.get();
        const atsc3_plp_params* tp = &p->subframes[ti->sf].plps[ti->k];
        if (tp->ti_mode == 1) {
            const int d = st->fec_start, r = ti->rows;
            int row = ti->cti_row;
            // An enhanced PLP begins plp_start cells into its core, which puts its first cell that
            // many rows further on.
            if (plp->plp_layer == 1)
                row = (row + std::max<int32_t>(plp->plp_start, 0)) % r;
            fr.cti_start_row = static_cast<uint16_t>(row);
            // Cell d goes to row (d + row) % r, and each row up adds r cells of delay. With r = 4,
            // d = 10 and row = 3 that is row 1, so the block starts at 10 + 4 = 14.
            fr.cti_fec_block_start = d + r * ((d + row) % r);
        }
    }
    atsc3_frame_values f{};
    // This is still the count at the frame's first sample. The input callback is handed the same
    // record, which moves on only after the frame has been modulated.
    f.samples = e->time.samples;
    f.preamble_symbols = e->info.preamble_symbols;
    f.l1d_bits = e->l1d_bits;
    f.l1d_cells = e->info.l1_detail_cells;
    f.excess = e->timing.excess;
    atsc3_clock_frame(&e->clock, e->time.samples, e->time.sample_rate, &f.time_sec, &f.time_nsec);
    f.sbs_null_cells = e->sbs_null.data();
    f.plps = e->frame_ptrs.data();
    // Both signalling blocks take the FEC-block and row values set above, and the modulator gets
    // them through sig, so they must be complete before atsc3_mod_frame.
    atsc3_l1_basic_bits(e->l1b.data(), p, &f, e->crc.get());
    atsc3_l1_detail_bits(e->l1d.data(), p, &f, e->crc.get());

    atsc3_frame_signalling sig{};
    atsc3_bootstrap_values(sig.bs_values, sig.bs_bits, p, e->timing.min_time_code);
    sig.l1_basic = e->l1b.data();
    sig.l1_detail = e->l1d.data();
    sig.plps = e->frame_ptrs.data();
    atsc3_mod_frame(e->mod.get(), &sig);

    for (const auto& st : e->states) {
        const atsc3_plp_params* plp = &p->subframes[st->sf].plps[st->k];
        const atsc3_plp_frame& fr = e->frames[static_cast<size_t>(st->sf)][static_cast<size_t>(st->k)];
        const bool hti = plp->plp_layer == 0 && plp->ti_mode == 2;
        // HTI PLPs keep fec_start at 0. A v of 0 would divide by zero below.
        if (hti || st->v <= 0)
            continue;
        // Cells the next frame needs to finish the block left open by this one. With v = 8100, a
        // start of 100 and a size of 20000, the last block has got 3700 cells and 4400 remain. The
        // second addition of v is needed because % keeps the sign of a negative difference.
        st->fec_start = ((st->fec_start - fr.size) % st->v + st->v) % st->v;
        // Only a core PLP moves a row; an enhanced one reads the row of its core.
        if (plp->plp_layer == 0 && plp->ti_mode == 1)
            st->cti_row = (st->cti_row + fr.size) % st->rows;
    }
    e->time.samples += e->timing.samples;
    return 0;
}

void atsc3_enc_close(void* instance) { sigmd::Destroy(static_cast<Atsc3Enc*>(instance)); }

int atsc3_enc_get_sample_rate(frac64* out, const void* params)
{
    const auto* p = static_cast<const atsc3_mod_params*>(params);
    // The block may come here without having been through atsc3_enc_open, so the code is tested
    // before it is used.
    if (p->bandwidth > 2)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth", "bandwidth code %d: 0..2 (6, 7, 8 MHz)", p->bandwidth);
    *out = {atsc3_sample_rate(p->bandwidth), 1};
    return 0;
}

// Input is pulled through read_input, so there are no input streams to report a rate or a count
// for.
int atsc3_enc_get_stream_rate(frac64*, int, const void*) { return -1; }

uint64_t atsc3_enc_get_input_count(void*, int) { return 0; }

int atsc3_enc_get_stream_count(const void*) { return 0; }

int atsc3_enc_get_output_count(const void* params) { return static_cast<const atsc3_mod_params*>(params)->nb_outputs; }

// Describes the first subframe only, even when later ones use another size. The codes are
// range-checked before they index tables, and a block that fails a check leaves the result at -1,
// -1 and 0.
void atsc3_enc_get_ofdm_params(const void* params, ofdm_params* out)
{
    const auto* p = static_cast<const atsc3_mod_params*>(params);
    *out = {-1, -1, 0.0f};
    if (p->num_subframes < 1 || !p->subframes)
        return;
    const atsc3_subframe_params* sf = &p->subframes[0];
    if (sf->fft_size > 2 || sf->guard_interval < 1 || sf->guard_interval > 12 || sf->reduced_carriers > 4)
        return;
    // Codes 0, 1 and 2 give 8192, 16384 and 32768 points.
    const int n = 8192 << sf->fft_size;
    out->fft_size = n;
    out->guard_len = atsc3_gi_samples[sf->guard_interval];
    out->bw_ratio = static_cast<float>(atsc3_noc(sf->fft_size, sf->reduced_carriers)) / static_cast<float>(n);
}

}  // namespace

// The entries are positional, so their order must follow sigmd_mod_class. What open returns is the
// instance that modulate and close cast back, while the sample-rate, output-count and OFDM queries
// read a parameter block and need no open modulator.
const sigmd_mod_class atsc3_modulator = {
    sizeof(atsc3_mod_params),
    {SIGMD_FMT_BYTES},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    atsc3_enc_default_params,
    atsc3_enc_open,
    atsc3_modulate,
    atsc3_enc_close,
    atsc3_enc_get_sample_rate,
    atsc3_enc_get_stream_rate,
    atsc3_enc_get_input_count,
    atsc3_enc_get_stream_count,
    atsc3_enc_get_output_count,
    atsc3_enc_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};

// Only notes the new time; the clock is next passed to atsc3_clock_frame when a frame's signalling
// is made. The class is compared before the instance is cast, and a null handle or one of another
// class is ignored.
void atsc3_mod_set_time(sigmd_mod_handle* h, int32_t sec, int32_t nsec)
{
    if (!h || h->cls != &atsc3_modulator || !h->instance)
        return;
    auto* e = static_cast<Atsc3Enc*>(h->instance);
    e->clock.pending = 1;
    e->clock.pending_sec = sec;
    e->clock.pending_nsec = nsec;
}
