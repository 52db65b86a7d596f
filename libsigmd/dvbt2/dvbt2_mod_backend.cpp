/*
 * Sets up a DVB-T2 modulator, loads the parameters of each frame and hands finished samples to the
 * output callback. Initialisation checks the configuration, then derives cell counts, amplitude,
 * point tables and buffer sizes, and returns null if the configuration is rejected. All later
 * calls share that one state. Frame parameters must be set before baseband frames are turned into
 * cells, because that step reads the block counts stored here, and the cells must be in memory
 * before the frame is generated.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/owned.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvb_outer.h"

uint8_t dvbt2_scrambler_table[DVBT2_SCRAMBLER_BYTES];

void dvbt2_scrambler_once()
{
    static std::once_flag once;
    std::call_once(once, [] { bb_prbs_generate(dvbt2_scrambler_table, DVBT2_SCRAMBLER_BYTES); });
}

namespace {

template <class T>
T* alloc_array(size_t count, bool zero = false)
{
    const size_t bytes = sizeof(T) * (count ? count : 1);
    return static_cast<T*>(zero ? sigmd_mallocz(bytes) : sigmd_malloc(bytes));
}

int plp_init(dvbt2_mod_state* s, dvbt2_plp_state* p, const dvbt2_mod_plp_config& c)
{
    p->cfg = c;
    // PLP_NUM_BLOCKS_MAX has 10 bits, TIME_IL_LENGTH 8.
    if (c.modulation < 1 || c.modulation > 4 || c.plp_num_blocks_max < 1 || c.plp_num_blocks_max > 1023 ||
        c.time_il_length < 0 || c.time_il_length > 255)
        return -1;
    p->code = dvbt2_get_ldpc_code(c.fec_type, c.code_rate);
    if (!p->code)
        return -1;
    p->k_bch = dvbs2_fec_get_sizes(&p->n_ldpc_bytes, nullptr, p->code);
    if (p->k_bch <= 0)
        return -1;
    // Modulation 1 to 4 gives 2, 4, 6 or 8 bits per cell, so an 8100-byte codeword at modulation 3
    // makes 64800 / 6 = 10800 cells.
    p->bits_per_cell = 2 * c.modulation;
    p->n_cells = p->n_ldpc_bytes * 8 / p->bits_per_cell;
    dvbt2_get_table_pair(&p->twist, &p->demux, c.modulation, c.fec_type, c.code_rate);
    p->points = c.rotation ? s->qam_rot[c.modulation - 1] : s->qam[c.modulation - 1];
    // Type 1 spreads one interleaving frame over p_i T2 frames as a single TI-block. Otherwise it
    // stays in one T2 frame and is cut into time_il_length TI-blocks, where 0 selects cell
    // interleaving without the time interleaver's column layout.
    if (c.time_il_type == 1) {
        p->p_i = std::max(1, c.time_il_length);
        p->ti_config = 1;
    } else {
        p->p_i = 1;
        p->ti_config = c.time_il_length;
    }
    // With ti_config 0 each FEC block is its own TI-block, so n_ti starts at the block maximum and
    // dvbt2_mod_set_frame_params replaces it with the real count.
    p->n_ti = p->ti_config > 0 ? p->ti_config : c.plp_num_blocks_max;
    // Rounds up to the largest TI-block: 10 FEC blocks over 3 TI-blocks need room for 4. One cell
    // shift is kept per block of a TI-block.
    p->max_blocks_per_ti = (c.plp_num_blocks_max + p->n_ti - 1) / p->n_ti;
    p->l0.reset(alloc_array<uint16_t>(static_cast<size_t>(p->n_cells)));
    p->shifts.reset(alloc_array<uint16_t>(static_cast<size_t>(p->max_blocks_per_ti)));
    p->memory.reset(alloc_array<t2_cell_pair>(static_cast<size_t>(c.plp_num_blocks_max) * p->n_cells, true));
    if (!p->l0 || !p->shifts || !p->memory)
        return -1;
    build_cell_interleaver_perm(p->l0.get(), p->n_cells);
    build_bitrev_sequence(p->shifts.get(), p->n_cells, p->max_blocks_per_ti);
    return 0;
}

}  // namespace

void dvbt2_event(const dvbt2_mod_state* s, int code, int index, const void* data, int count, int kind, float scale,
                 int first)
{
    if (s->cfg.event_cb)
        s->cfg.event_cb(s->cfg.event_opaque, code, index, data, count, kind, scale, first);
}

// The byte count is that of one output. With a single output the callback receives the sample
// buffer itself, with several an array of buffer pointers, so it has to know which case applies.
void dvbt2_mod_emit(dvbt2_mod_state* s, const void* const* buffers, int samples)
{
    if (!s->cfg.output_cb)
        return;
    const int bytes = samples * (s->cfg.output_format == 1 ? 4 : 8);
    if (s->num_outputs == 1)
        s->cfg.output_cb(s->cfg.output_opaque, buffers[0], bytes, nullptr);
    else
        s->cfg.output_cb(s->cfg.output_opaque, buffers, bytes, nullptr);
}

// Sends the same samples to every output. Format 1 converts into out[0] and overwrites what it
// held; otherwise the caller's samples are passed on without a copy.
void dvbt2_mod_output_block(dvbt2_mod_state* s, const sigmd_cf32* samples, int count)
{
    const void* data = samples;
    if (s->cfg.output_format == 1) {
        float_to_s16(reinterpret_cast<int16_t*>(s->out[0].get()), reinterpret_cast<const float*>(samples), 2 * count);
        data = s->out[0].get();
    }
    const void* ptrs[14];
    for (int o = 0; o < s->num_outputs; ++o)
        ptrs[o] = data;
    dvbt2_mod_emit(s, ptrs, count);
}

// Builds the state in dependency order. The owner runs dvbt2_mod_end on an early return, so a
// partly built state is released; on success the caller takes ownership and must end it.
dvbt2_mod_state* dvbt2_mod_init(const dvbt2_mod_config* config)
{
    const dvbt2_mod_config& c = *config;
    // l1_post_size must reach 32 because dvbt2_generate_frame uses the last 32 bits for the CRC
    // and would otherwise work with a negative length.
    if (c.fft_mode < 0 || c.fft_mode > 5 || c.guard_interval < 0 || c.guard_interval > 6 || c.num_rf < 1 ||
        c.num_rf > 7 || c.num_plps < 0 || c.num_plps > 255 || (c.num_plps > 0 && !c.plps) || c.l1_mod < 0 ||
        c.l1_mod > 3 || c.pilot_pattern < 1 || c.pilot_pattern > 8 || c.num_data_symbols < 1 ||
        (c.output_format != 1 && c.output_format != 2) || c.l1_post_size < 32 || c.p1_s1 < 0 ||
        c.p1_s1 > 7 || c.p1_s2 < 0 || c.p1_s2 > 15)
        return nullptr;
    // the signalled widths of M (10 bits) and P (4 bits) bound the auxiliary stream's length
    if (c.txsig_aux && (c.txsig_m < 0 || c.txsig_m > 1023 || c.txsig_p < 0 || c.txsig_p > 15))
        return nullptr;

    // 1, 2
    dvbs2_crc8_once();
    dvbt2_scrambler_once();
    sigmd::COwned<dvbt2_mod_state, &dvbt2_mod_end> owner(sigmd::Make<dvbt2_mod_state>());
    dvbt2_mod_state* s = owner.get();
    if (!s)
        return nullptr;
    s->cfg = c;
    s->cfg.plps = nullptr;
    s->fef_seq = DVBT2_FEF_SEQ_START;
    s->mute_frames = c.mute_frames;
    s->level = c.level;

    // 3
    s->enc.reset(dvbs2_fec_encode_init_default());
    t2_l1_scramble_prbs();
    s->fft1k.reset(fft_init(1024, FFT_FLAG_INVERSE));
    s->p1_s1 = s->p1_s2 = 255;
    if (!s->enc || !s->fft1k)
        return nullptr;

    // 4
    const int fft = c.fft_mode;
    s->n_p2 = dvbt2_p2_symbols[fft];
    s->k_ext = c.bwt_ext ? dvbt2_k_ext[fft] : 0;
    s->k_span = (852 << fft) + 2 * s->k_ext;
    dvbt2_get_cell_counts(&s->c_p2, &s->c_data, &s->n_fc, &s->c_fc, fft, c.miso ? 1 : 0, c.guard_interval, c.papr,
                          c.bwt_ext, c.pilot_pattern);
    if (s->c_data <= 0)
        return nullptr;
    static constexpr int kDx[8] = {3, 6, 6, 12, 12, 24, 24, 6};
    static constexpr int kDy[8] = {4, 2, 4, 2, 4, 2, 4, 16};
    s->dx = kDx[c.pilot_pattern - 1];
    s->dy = kDy[c.pilot_pattern - 1];
    s->num_tx = c.miso ? 2 : 1;
    s->num_outputs = c.miso && c.miso_mode == 3 ? 2 * c.num_rf : c.num_rf;

    // 10, 11 (A first: the point tables need it)
    s->n = 1 << (10 + fft);
    s->n_gi = dvbt2_guard_samples(s->n, c.guard_interval);
    // Centres the k_span + 1 active carriers on bin n / 2: for n = 1024 and k_span = 852 they run
    // from 512 - 426 = 86 to 938.
    s->first = s->n / 2 - s->k_span / 2;
    // The square roots of n cancel, which leaves an amplitude proportional to level / sqrt(k_span
    // + 1): the more carriers are active, the less each one gets.
    s->a = static_cast<float>(c.level / std::sqrt(static_cast<double>(s->n)) *
                              std::sqrt(static_cast<double>(s->n) / (s->k_span + 1)) * 0.9622504486493763);
    // Mode 2 adds two transmitter signals into one output, so each is reduced by sqrt(2) to hold
    // the power of the sum.
    if (c.miso && c.miso_mode == 2)
        s->a = static_cast<float>(s->a / std::sqrt(2.0));
    s->bpsk[0] = {s->a, 0.0f};
    s->bpsk[1] = {-s->a, 0.0f};
    for (int m = 0; m < 4; ++m) {
        qam_build_constellation(s->qam[m], m + 1, s->a);
        constellation_rotate(s->qam_rot[m], s->qam[m], 1 << (2 * m + 2), dvbt2_rotation_degrees[m]);
    }

    // 5
    if (c.num_plps > 0) {
        s->plps = sigmd::MakeArray<dvbt2_plp_state>(static_cast<size_t>(c.num_plps));
        if (!s->plps)
            return nullptr;
        s->cfg.num_plps = c.num_plps;
        for (int i = 0; i < c.num_plps; ++i)
            if (plp_init(s, &s->plps[i], c.plps[i]) < 0)
                return nullptr;
    }

    // 6: type-2 PLPs take one entry per sub-slice, and one more for a wrapped piece
    int entries = s->n_p2 + (c.txsig_aux ? 1 : 0);
    // Covers the most that build_alloc_list can add, since add_entry asserts on overflow: 2 P2
    // symbols, an auxiliary stream and one type-2 PLP with 3 sub-slices need 2 + 1 + 4 = 7
    // entries.
    for (int i = 0; i < c.num_plps; ++i)
        entries += c.plps[i].plp_type == 2 ? std::max(1, c.num_sub_slices) + 1 : 1;
    for (int r = 0; r < c.num_rf; ++r) {
        dvbt2_rf_state& rf = s->rf[r];
        rf.alloc_cap = entries;
        rf.alloc.reset(alloc_array<t2_alloc_entry>(static_cast<size_t>(entries)));
        rf.l1_cells.reset(alloc_array<sigmd_cf32>(DVBT2_L1_CELLS_MAX, true));
        rf.l1_flags.reset(alloc_array<t2_cell_flags>(DVBT2_L1_CELLS_MAX, true));
        if (!rf.alloc || !rf.l1_cells || !rf.l1_flags)
            return nullptr;
    }

    // 7
    dvbt2_l1_post_fec_params(&s->l1_fec, c.l1_post_size, c.l1_mod, s->n_p2);
    if (s->l1_fec.blocks <= 0)
        return nullptr;
    s->nb_l1_cells = 1840 + s->l1_fec.cells;
    // L1 cells are dealt out evenly over the P2 symbols, so the total must divide by n_p2 and each
    // share must fit in one symbol.
    if (s->nb_l1_cells > DVBT2_L1_CELLS_MAX || s->nb_l1_cells % s->n_p2 != 0 ||
        s->nb_l1_cells / s->n_p2 > s->c_p2)
        return nullptr;
    // Leaves room for whole FEC payloads: 2 blocks of 3000 bits against a configured size of 5990
    // give 6000 bits, or 750 bytes.
    s->l1_post_bytes = (std::max(s->l1_fec.blocks * s->l1_fec.k_sig, c.l1_post_size) + 7) / 8;
    s->l1_post.reset(alloc_array<uint8_t>(static_cast<size_t>(s->l1_post_bytes) + 8, true));
    s->fec_work.reset(alloc_array<uint8_t>(16200 / 8 + 64, true));
    s->codeword.reset(alloc_array<uint8_t>(64800 / 8 + 64, true));
    s->plane_words = dvbt2_plane_words(8);
    s->planes.reset(alloc_array<uint32_t>(static_cast<size_t>(16) * s->plane_words, true));
    s->cells.reset(alloc_array<t2_cell_pair>(32400));
    s->cell_words.reset(alloc_array<uint8_t>(32400));
    if (c.event_cb) {
        s->ev_cap = std::max(32400, s->n);
        s->ev_cells.reset(alloc_array<sigmd_cf32>(static_cast<size_t>(s->ev_cap)));
    }
    if (!s->l1_post || !s->fec_work || !s->codeword || !s->planes || !s->cells || !s->cell_words)
        return nullptr;

    // 8, 9, 10, 12, 13
    if (dvbt2_ofdm_init(s) < 0)
        return nullptr;

    for (int o = 0; o < s->num_outputs; ++o) {
        s->out[o].reset(alloc_array<uint8_t>(static_cast<size_t>(std::max(s->n + s->n_gi, DVBT2_P1_LEN)) * 8));
        if (!s->out[o])
            return nullptr;
        s->out_ptrs[o] = s->out[o].get();
    }

    // 14
    s->aux_len = c.txsig_aux ? (((c.txsig_m + 1) * 4) << c.txsig_p) + 1 : 0;

    // P1 and FEF buffers
    s->p1.reset(alloc_array<sigmd_cf32>(DVBT2_P1_LEN));
    s->fef_sym.reset(alloc_array<sigmd_cf32>(1024, true));
    if (!s->p1 || !s->fef_sym)
        return nullptr;

    // 15
    if (c.txsig_fef) {
        s->txsig.reset(alloc_array<sigmd_cf32>(DVBT2_TXSIG_LEN));
        if (!s->txsig || txsig_build_sequences(s->txsig.get(), c.txsig_fef_a & 7, c.txsig_fef_b & 7, c.level) < 0)
            return nullptr;
    }
    return owner.release();
}

void dvbt2_mod_end(dvbt2_mod_state* s)
{
    sigmd::Destroy(s);
}

void dvbt2_mod_set_frame_params(dvbt2_mod_state* s, const dvbt2_mod_frame_params* fp)
{
    s->frame_idx = fp->frame_idx;
    s->subslice_interval = fp->subslice_interval;
    s->type2_start = fp->type2_start;
    s->rf_shift = fp->rf_shift;
    s->bias_cells = fp->bias_cells;
    for (int i = 0; i < s->cfg.num_plps; ++i) {
        dvbt2_plp_state& p = s->plps[i];
        // the memory holds plp_num_blocks_max FEC blocks: no count may write past it
        p.num_blocks = std::clamp(fp->plp_frames[i].num_blocks, 0, p.cfg.plp_num_blocks_max);
        p.plp_start = fp->plp_frames[i].plp_start;
        const int interval = std::max(1, p.cfg.frame_interval);
        const int d = fp->frame_idx - p.cfg.first_frame_idx;
        // A C++ remainder takes the sign of the dividend, so interval is added to make it
        // non-negative: d = -1 with interval 4 gives 3. A frame that does not carry the PLP leaves
        // n_ti as it was.
        if (((d % interval) + interval) % interval == 0 && p.num_blocks > 0)
            p.n_ti = p.ti_config > 0 ? p.ti_config : p.num_blocks;
    }
    std::memcpy(s->l1_pre_in, fp->l1_pre, sizeof s->l1_pre_in);
    std::memset(s->l1_post.get(), 0, static_cast<size_t>(s->l1_post_bytes));
    std::memcpy(s->l1_post.get(), fp->l1_post, static_cast<size_t>((s->cfg.l1_post_size + 7) / 8));
    // Clears the bits behind the last valid one: with 3 leftover bits, 0xFF00 >> 3 ends in 0xE0,
    // which keeps the top three.
    if (s->cfg.l1_post_size % 8)
        s->l1_post[s->cfg.l1_post_size / 8] &= static_cast<uint8_t>(0xFF00u >> (s->cfg.l1_post_size % 8));
    if (s->cfg.txsig_aux) {
        s->aux_start = fp->aux_start;
        s->aux_frame = fp->aux_frame;
    }
}
