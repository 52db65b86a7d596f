// L1 signalling of the DVB-T2 modulator: L1-pre bytes, the configurable and dynamic
// L1-post parts, reserved-bit bias balancing and the reserved-value search.
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc_state.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/dvbs2fec_enc.h"
#include "fec/ldpc_code.h"

namespace {

// Builds the L1 signalling of a frame and hands it to the modulator back end. L1_prepare_data
// copies the next planned frames out of the ring, has dvbt2_l1_build write the L1-pre bytes and
// L1-post bits from them, lets dvbt2_l1_reserved_bits fill reserved fields, and passes pointers to
// the result on if there is a back end. The bit offsets in the bias and search code repeat the
// layout written by dvbt2_l1_post_config and dvbt2_l1_post_dynamic, so a change in one must be
// made in the other.
constexpr int kGiCode[7] = {4, 0, 1, 6, 2, 5, 3};

// Bit positions of the configurable part's loops, for the reserved fields.
int plp_loop_start(const t2_enc_component* c)
{
    // 35 fixed bits (15 + 8 + 4 + 8), 35 per RF (3 + 32) and 34 for the FEF fields: one RF without
    // FEF puts the loop at bit 70.
    return 35 + 35 * c->c.num_rf + (c->c.fef_length ? 34 : 0);
}

int config_bits(const t2_enc_component* c)
{
    // 89 bits per PLP, 2 + 30 bits after the loop and 4 + 28 per auxiliary stream; one RF and one
    // PLP with nothing else make 70 + 89 + 32 = 191.
    return plp_loop_start(c) + 89 * c->num_plps + 32 + 32 * c->n_aux;
}

int dynamic_bits(const t2_enc_component* c)
{
    // 71 bits up to the PLP loop plus 8 after it make 79; a PLP and an auxiliary stream take 48
    // each.
    return 79 + 48 * (c->num_plps + c->n_aux);
}

// Sets the leading bits of a reserved field while ones are still needed.
void fill_ones(uint8_t* buf, int pos, int width, int* need)
{
    // With a width of 11 and 4 ones needed, the first 4 bits are set and need drops to 0, after
    // which later calls do nothing.
    const int n = width < *need ? width : *need;
    for (int i = 0; i < n; ++i)
        buf[(pos + i) >> 3] |= static_cast<uint8_t>(0x80 >> ((pos + i) & 7));
    *need -= n;
}

void write_field(uint8_t* buf, int pos, int width, uint32_t v)
{
    bit_zero(buf, pos, width);
    put_bits(buf, &pos, width, v);
}

int count_ones(const uint8_t* buf, int bits)
{
    return bit_count(buf, bits);
}

// Tries every value of the field and keeps the one whose coded block has the most ones.
void pick_value(t2_enc_component* c, uint8_t* bits, int k, int n_punc, int count_bits, int code, int modulation,
                int pos, int width, int crc_pos)
{
    uint8_t work[16200 / 8 + 64];
    int best = -1, best_v = 0;
    for (int v = 0; v < (1 << width); ++v) {
        write_field(bits, pos, width, static_cast<uint32_t>(v));
        // The CRC covers the tried field, so it is worked out anew for each value.
        if (crc_pos != -1) {
            int at = crc_pos;
            bit_zero(bits, at, 32);
            put_bits(bits, &at, 32, crc32_bits(bits, crc_pos));
        }
        std::memset(work, 0, sizeof work);
        bit_copy(work, bits, 0, 0, k);
        l1_fec_encode(c->l1_enc.get(), work, k, n_punc, code, modulation);
        const int ones = count_ones(work, count_bits);
        // Strictly greater: the smallest value wins a tie.
        if (ones > best) {
            best = ones;
            best_v = v;
        }
    }
    // Only the field is put back to the best value; the CRC bits still belong to the last one
    // tried.
    write_field(bits, pos, width, static_cast<uint32_t>(best_v));
}

}  // namespace

// Writes 21 bytes, 168 bits. post_size counts cells, while post_info_size counts L1-post bits
// without the CRC-32.
void dvbt2_l1_pre_bytes(t2_enc_component* c, uint8_t* out, int post_size, int post_info_size)
{
    const dvbt2_component_params& p = c->c;
    std::memset(out, 0, 21);
    out[1] = static_cast<uint8_t>(p.bwt_ext << 7 | c->s1 << 4 | c->s2);
    out[2] = static_cast<uint8_t>(p.l1_repetition << 7 | kGiCode[p.guard_interval] << 4 | p.papr);
    out[3] = static_cast<uint8_t>(p.l1_mod << 4);
    int pos = 32;
    put_bits(out, &pos, 18, static_cast<uint32_t>(post_size));
    put_bits(out, &pos, 18, static_cast<uint32_t>(post_info_size));
    put_bits(out, &pos, 4, static_cast<uint32_t>(p.pilot_pattern - 1));
    out[10] = static_cast<uint8_t>(p.cell_id >> 8);
    out[11] = static_cast<uint8_t>(p.cell_id);
    out[12] = static_cast<uint8_t>(p.network_id >> 8);
    out[13] = static_cast<uint8_t>(p.network_id);
    out[14] = static_cast<uint8_t>(p.t2_system_id >> 8);
    out[15] = static_cast<uint8_t>(p.t2_system_id);
    out[16] = static_cast<uint8_t>(p.num_t2_frames);
    pos = 136;
    put_bits(out, &pos, 12, static_cast<uint32_t>(p.num_data_symbols));
    put_bits(out, &pos, 3, 0);
    put_bits(out, &pos, 1, p.l1_ext_bits != 0);
    // The 4-bit version straddles two bytes: version 2 leaves 0 here and puts 0x80 in byte 20.
    out[19] = static_cast<uint8_t>(p.num_rf << 5 | p.t2_version >> 2);
    out[20] = static_cast<uint8_t>((p.t2_version & 3) << 6);
    if (p.t2_version == 2)
        out[20] |= static_cast<uint8_t>(p.l1_post_scrambled << 5 | (p.t2_lite ? 0 : p.t2_base_lite) << 4);
    // A value found once by dvbt2_l1_reserved_search is repeated in later frames; -1 means none
    // was chosen.
    if (c->pre_reserved >= 0)
        write_field(out, 162, 6, static_cast<uint32_t>(c->pre_reserved));
}

int dvbt2_l1_post_config(const t2_enc_component* c, uint8_t* buf)
{
    const dvbt2_component_params& p = c->c;
    int pos = 0;
    put_bits(buf, &pos, 15, static_cast<uint32_t>(p.num_sub_slices));
    put_bits(buf, &pos, 8, static_cast<uint32_t>(c->num_plps));
    put_bits(buf, &pos, 4, static_cast<uint32_t>(c->n_aux));
    put_bits(buf, &pos, 8, c->extra.aux_config_rfu);
    for (int i = 0; i < p.num_rf; ++i) {
        put_bits(buf, &pos, 3, static_cast<uint32_t>(i));
        put_bits(buf, &pos, 32, p.rf_frequency[i]);
    }
    if (p.fef_length) {
        put_bits(buf, &pos, 4, static_cast<uint32_t>(p.fef_type));
        // Only the low 22 bits fit here; for T2-Lite the rest follows after the PLP loop. A length
        // of 5000000 gives 805696 here and 1 there.
        put_bits(buf, &pos, 22, static_cast<uint32_t>(p.fef_length) & 0x3FFFFF);
        put_bits(buf, &pos, 8, static_cast<uint32_t>(p.fef_interval));
    }
    for (int k = 0; k < c->num_plps; ++k) {
        const dvbt2_plp_params& q = c->plps[k].p;
        const bool rf_fields = q.plp_type == 1 && p.num_rf > 1;
        put_bits(buf, &pos, 8, static_cast<uint32_t>(q.plp_id));
        put_bits(buf, &pos, 3, static_cast<uint32_t>(q.plp_type));
        put_bits(buf, &pos, 5, static_cast<uint32_t>(q.payload_type));
        put_bits(buf, &pos, 1, rf_fields ? static_cast<uint32_t>(q.ff_flag) : 0);
        put_bits(buf, &pos, 3, rf_fields ? static_cast<uint32_t>(q.first_rf_idx) : 0);
        put_bits(buf, &pos, 8, static_cast<uint32_t>(q.first_frame_idx));
        put_bits(buf, &pos, 8, static_cast<uint32_t>(q.group_id));
        put_bits(buf, &pos, 3, static_cast<uint32_t>(q.cod));
        put_bits(buf, &pos, 3, static_cast<uint32_t>(q.mod - 1));
        put_bits(buf, &pos, 1, static_cast<uint32_t>(q.rotation));
        put_bits(buf, &pos, 2, static_cast<uint32_t>(q.fec_type));
        put_bits(buf, &pos, 10, static_cast<uint32_t>(q.num_blocks));
        put_bits(buf, &pos, 8, static_cast<uint32_t>(q.frame_interval));
        put_bits(buf, &pos, 8, static_cast<uint32_t>(q.time_il_length));
        put_bits(buf, &pos, 1, static_cast<uint32_t>(q.time_il_type));
        put_bits(buf, &pos, 1, q.in_band_a != 0);
        // Both branches take 16 bits, which keeps the PLP entry at 89. Skipped bits rely on the
        // buffer having been cleared.
        if (p.t2_version == 0) {
            pos += 16;
        } else {
            put_bits(buf, &pos, 1, q.in_band_b != 0);
            pos += 11;
            put_bits(buf, &pos, 2, c->extra.plp[k].plp_mode);
            put_bits(buf, &pos, 1, c->extra.plp[k].static_flag);
            put_bits(buf, &pos, 1, c->extra.plp[k].static_padding_flag);
        }
    }
    put_bits(buf, &pos, 2, p.t2_lite && p.fef_length ? static_cast<uint32_t>(p.fef_length) >> 22 : 0);
    pos += 30;
    for (int a = 0; a < c->n_aux; ++a) {
        put_bits(buf, &pos, 4, c->extra.aux[a].type);
        put_bits(buf, &pos, 28, static_cast<uint32_t>(c->extra.aux[a].private_conf));
    }
    return pos;
}

int dvbt2_l1_post_dynamic(const t2_enc_component* c, uint8_t* buf, int pos, int copy)
{
    const t2_enc_frame& f = c->copy[copy];
    put_bits(buf, &pos, 8, static_cast<uint32_t>(f.frame_idx));
    put_bits(buf, &pos, 22, static_cast<uint32_t>(f.subslice_interval));
    put_bits(buf, &pos, 22, static_cast<uint32_t>(f.type2_start));
    put_bits(buf, &pos, 8, static_cast<uint32_t>(f.l1_change));
    put_bits(buf, &pos, 3, static_cast<uint32_t>(f.rf_idx));
    pos += 8;
    for (int k = 0; k < c->num_plps; ++k) {
        put_bits(buf, &pos, 8, static_cast<uint32_t>(c->plps[k].p.plp_id));
        put_bits(buf, &pos, 22, static_cast<uint32_t>(f.plp[k].plp_start));
        put_bits(buf, &pos, 10, static_cast<uint32_t>(f.plp[k].num_blocks));
        pos += 8;
    }
    pos += 8;
    for (int a = 0; a < c->n_aux; ++a) {
        put_bits(buf, &pos, 16, static_cast<uint32_t>(f.aux_dyn[a] >> 32));
        put_bits(buf, &pos, 32, static_cast<uint32_t>(f.aux_dyn[a]));
    }
    return pos;
}

void dvbt2_l1_bias_bits(t2_enc_component* c, uint8_t* pre, uint8_t* post, int bits, int dynamic_parts)
{
    // Half of the L1-pre and L1-post bits should be ones: with 350 post bits and 100 ones in both
    // together, (350 + 168) / 2 - 100 = 159 are still needed.
    int need = (bits + 168) / 2 - count_ones(pre, 168) - count_ones(post, bits);
    if (need <= 0)
        return;
    const int v2 = c->c.t2_version >= 2;
    // Version 2 uses bits 162 and 163 for flags, which leaves 4 reserved bits instead of 6.
    fill_ones(pre, v2 ? 164 : 162, v2 ? 4 : 6, &need);
    const int loop = plp_loop_start(c);
    for (int k = 0; k < c->num_plps; ++k)
        fill_ones(post, loop + 89 * k + 74, 11, &need);
    const int after = loop + 89 * c->num_plps;
    // Version 2 must keep the 2 bits that may hold the top of the FEF length.
    if (v2)
        fill_ones(post, after + 2, 30, &need);
    else
        fill_ones(post, after, 32, &need);
    int pos = config_bits(c);
    for (int d = 0; d < dynamic_parts; ++d) {
        fill_ones(post, pos + 63, 8, &need);
        for (int k = 0; k < c->num_plps; ++k)
            fill_ones(post, pos + 71 + 48 * k + 40, 8, &need);
        fill_ones(post, pos + 71 + 48 * c->num_plps, 8, &need);
        pos += dynamic_bits(c);
    }
    const int end = bits - 32;
    // Walks the extension blocks, each an 8-bit type and a 16-bit length before its data, up to
    // the CRC. Only the data of type 0xFF is filled with ones, and a length that overruns the end
    // stops the walk.
    while (end - pos >= 24) {
        int at = pos;
        const uint32_t type = get_bits(post, &at, 8);
        const int len = static_cast<int>(get_bits(post, &at, 16));
        if (at + len > end)
            break;
        if (type == 0xFF)
            fill_ones(post, at, len, &need);
        pos = at + len;
    }
}

void dvbt2_l1_reserved_search(t2_enc_component* c, uint8_t* pre, uint8_t* post, int bits)
{
    if (!c->l1_enc)
        c->l1_enc.reset(dvbs2_fec_encode_init_default());
    if (!c->l1_enc)
        return;
    // The L1-pre field is searched once and kept, while the L1-post field is searched in each call
    // because its bits change from frame to frame.
    if (c->pre_reserved < 0) {
        uint8_t work[32] = {};
        std::memcpy(work, pre, 21);
        pick_value(c, work, 200, 11488, 1840, DVBS2_RATE_1_4_SHORT, 0, 162, 6, 168);
        int at = 162;
        c->pre_reserved = static_cast<int>(get_bits(work, &at, 6));
    }
    write_field(pre, 162, 6, static_cast<uint32_t>(c->pre_reserved));
    if (!post)
        return;
    dvbt2_l1_post_fec f;
    dvbt2_l1_post_fec_params(&f, bits, c->c.l1_mod, c->n_p2);
    if (f.k_sig <= 0)
        return;
    // Bit 74 of the first PLP's entry, counted from the start: 35 bits plus 35 per RF, and 34 more
    // if the FEF fields are present.
    const int pos = 35 + 35 * c->c.num_rf + (c->c.fef_length ? 108 : 74);
    pick_value(c, post, f.k_sig, f.n_punc, f.n_post, DVBS2_RATE_1_2_SHORT, c->c.l1_mod, pos, 5, bits - 32);
    // Clears the CRC that the last try left, so the tail is again as dvbt2_l1_build leaves it.
    bit_zero(post, bits - 32, 32);
}

void dvbt2_l1_frame_copy(const t2_enc_component* c, t2_enc_frame* dst, const t2_enc_frame* src)
{
    // A plain struct copy would make both frames share one PLP array, so dst's pointer is saved
    // and the entries are copied into its own array.
    dvbt2_mod_plp_frame* keep = dst->plp;
    *dst = *src;
    dst->plp = keep;
    std::memcpy(keep, src->plp, sizeof(dvbt2_mod_plp_frame) * static_cast<size_t>(c->num_plps));
}

void dvbt2_l1_fill_copies(t2_enc_component* c)
{
    for (int i = 0; i < c->l1_lookahead && i < c->ahead; ++i)
        dvbt2_l1_frame_copy(c, &c->copy[i], &c->ring[(c->rpos + i) % c->ring_size]);
}

int dvbt2_l1_build(t2_enc_component* c, int first_copy)
{
    const dvbt2_component_params& p = c->c;
    dvbt2_l1_post_fec f;
    dvbt2_l1_post_fec_params(&f, c->l1_post_bits, p.l1_mod, c->n_p2);
    dvbt2_l1_pre_bytes(c, c->l1_pre, f.cells, c->l1_post_bits - 32);
    std::memset(c->l1_post.get(), 0, 16384);
    int idx = dvbt2_l1_post_config(c, c->l1_post.get());
    // A repeated dynamic part describes the frame after the first one; a negative first_copy uses
    // copy 0 for each part.
    for (int i = 0; i <= p.l1_repetition; ++i)
        idx = dvbt2_l1_post_dynamic(c, c->l1_post.get(), idx, first_copy >= 0 ? first_copy + i : 0);
    if (p.l1_ext_bits) {
        bit_copy(c->l1_post.get(), c->l1_ext.get(), idx, 0, p.l1_ext_bits);
        idx += p.l1_ext_bits;
    }
    // The size was fixed at setup and the 32 CRC bits stay empty here, so this check ties the
    // written layout to the computed size.
    sigmd_assert(c->l1_post_bits == (idx + 32));
    return c->l1_post_bits;
}

void dvbt2_l1_reserved_bits(t2_enc_component* c, int bits, bool search_post)
{
    const dvbt2_component_params& p = c->c;
    if (p.t2_version > 0 && p.bias_mode != 0)
        dvbt2_l1_bias_bits(c, c->l1_pre, c->l1_post.get(), bits, 1 + p.l1_repetition);
    // The bias runs first and the search then overwrites its own two fields; in the other order
    // the added ones would spoil the values found.
    if (p.t2_version == 1 && p.bias_mode == 2)
        dvbt2_l1_reserved_search(c, c->l1_pre, search_post ? c->l1_post.get() : nullptr, bits);
}

void L1_prepare_data(t2_enc_component* c)
{
    const dvbt2_component_params& p = c->c;
    dvbt2_l1_fill_copies(c);
    // With several RFs the dynamic part is one frame ahead and starts at copy 1, while the back
    // end below still gets copy 0; l1_lookahead counts one more frame for this.
    const int bits = dvbt2_l1_build(c, p.num_rf > 1 ? 1 : 0);
    dvbt2_l1_reserved_bits(c, bits, true);
    if (!c->backend)
        return;
    const t2_enc_frame& f = c->copy[0];
    dvbt2_mod_frame_params fp{};
    fp.frame_idx = f.frame_idx;
    fp.subslice_interval = f.subslice_interval;
    fp.type2_start = f.type2_start;
    fp.rf_shift = p.current_rf_idx;
    fp.bias_cells = p.bias_cells;
    fp.plp_frames = f.plp;
    if (p.txsig_aux) {
        fp.aux_start = static_cast<int32_t>((f.aux_dyn[0] >> 18) & 0x3FFFFF);
        fp.aux_frame = static_cast<int32_t>((f.aux_dyn[0] >> 40) & 0xFF);
    }
    fp.l1_pre = c->l1_pre;
    fp.l1_post = c->l1_post.get();
    dvbt2_mod_set_frame_params(c->backend.get(), &fp);
}
