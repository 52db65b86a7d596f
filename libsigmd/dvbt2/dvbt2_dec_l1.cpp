// DVB-T2 L1 signalling: L1-pre and L1-post decoding from the P2 cells, their checks
// and the signalling the instance keeps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/owned.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// Indexed by the L1 modulation code. pre_valid refuses codes above 3, which keeps l1_mod from the
// instance's L1-pre inside the table.
constexpr int kBitsPerCell[4] = {1, 2, 4, 6};

/// The L1 cells (L1 order) of the frame's P2 symbols: cell i of L1 sits in P2 symbol
/// i mod N_P2 at position i / N_P2.
void gather_l1(const dvbt2_demod* s, eq_cell* out, int first, int count)
{
    for (int i = 0; i < count; ++i) {
        const int c = first + i;
        // c_p2 is the stride from one P2 symbol to the next. With n_p2 = 16, L1 cell 1841 is cell
        // 115 of symbol 1, since 1841 % 16 = 1 and 1841 / 16 = 115.
        out[i] = s->p2_cells[static_cast<size_t>(c % s->n_p2) * s->c_p2 + c / s->n_p2];
    }
}

/// Soft bits of L1 cells of a modulation code 0..3 (BPSK .. 64-QAM), in cell order.
void demap_l1(int8_t* soft, const eq_cell* cells, int count, int l1_mod)
{
    if (l1_mod == 0) {
        demap_bpsk(soft, cells, count);
        return;
    }
    sigmd::COwned<float, &sigmd_free> f(static_cast<float*>(sigmd_malloc(sizeof(float) * 3 * (count + 1))));
    if (!f) {
        // Without memory the soft bits become zero, which favours neither bit value, so the caller
        // does not go on with uninitialised data.
        std::memset(soft, 0, static_cast<size_t>(count) * kBitsPerCell[l1_mod]);
        return;
    }
    float* xy = f.get();
    float* w = xy + 2 * count;
    for (int i = 0; i < count; ++i) {
        xy[2 * i] = cells[i].i;
        xy[2 * i + 1] = cells[i].q;
        w[i] = cells[i].w;
    }
    demap_qam(soft, xy, w, count, l1_mod);
}

// Range checks come before the table lookup because the guard code and the pattern number are used
// as index and shift count. A zero num_t2_frames must be refused here: parse_config tests
// divisibility with it, and zero would pass for every interval.
bool pre_valid(const dvbt2_demod* s, const dvbt2_l1_pre& p)
{
    if ((p.bwt_ext && s->fft_idx < 3) || p.papr > 3 || p.l1_mod > 3 || p.l1_cod != 0 || p.l1_fec_type != 0 ||
        p.pilot_pattern > 8 || p.num_t2_frames == 0 || p.num_data_symbols < 3 || p.num_rf == 0 ||
        p.current_rf_idx >= p.num_rf || p.guard_interval > 6)
        return false;
    const int gi = dvbt2_guard_from_signal[p.guard_interval];
    // The table entry is a bit mask with pattern 1 in bit 0, so pattern 7 tests bit 6. parse_pre
    // stores patterns from 1 up, so the shift cannot be negative.
    return (dvbt2_allowed_patterns[s->miso][s->fft_idx][gi] >> (p.pilot_pattern - 1)) & 1;
}

// Each read moves pos on, so the statements must stay in transmission order. The widths add up to
// 168 bits, which with the 32-bit CRC make the 200 bits that t2_l1_pre_decode checks.
void parse_pre(dvbt2_l1_pre* p, const uint8_t* bits)
{
    int pos = 0;
    auto f = [&](int n) { return get_bits(bits, &pos, n); };
    std::memset(p, 0, sizeof *p);
    p->type = static_cast<uint8_t>(f(8));
    p->bwt_ext = static_cast<uint8_t>(f(1));
    p->s1 = static_cast<uint8_t>(f(3));
    p->s2 = static_cast<uint8_t>(f(4));
    p->l1_repetition_flag = static_cast<uint8_t>(f(1));
    p->guard_interval = static_cast<uint8_t>(f(3));
    p->papr = static_cast<uint8_t>(f(4));
    p->l1_mod = static_cast<uint8_t>(f(4));
    p->l1_cod = static_cast<uint8_t>(f(2));
    p->l1_fec_type = static_cast<uint8_t>(f(2));
    p->l1_post_size = f(18);
    p->l1_info_post_size = f(18);
    // Sent from zero but kept from one: a received 6 becomes pattern 7. pre_valid and dump_pre
    // both work with the stored number.
    p->pilot_pattern = static_cast<uint8_t>(f(4) + 1);
    p->tx_id_availability = static_cast<uint8_t>(f(8));
    p->cell_id = static_cast<uint16_t>(f(16));
    p->network_id = static_cast<uint16_t>(f(16));
    p->t2_system_id = static_cast<uint16_t>(f(16));
    p->num_t2_frames = static_cast<uint8_t>(f(8));
    p->num_data_symbols = static_cast<uint16_t>(f(12));
    p->regen_flag = static_cast<uint8_t>(f(3));
    p->l1_post_extension = static_cast<uint8_t>(f(1));
    p->num_rf = static_cast<uint8_t>(f(3));
    p->current_rf_idx = static_cast<uint8_t>(f(3));
    p->t2_version = static_cast<uint8_t>(f(4));
    p->l1_post_scrambled = static_cast<uint8_t>(f(1));
    p->t2_base_lite = static_cast<uint8_t>(f(1));
    p->reserved = static_cast<uint8_t>(f(4));
}

void dump_pre(const dvbt2_demod* s, const dvbt2_l1_pre& p)
{
    // Leaves before any formatting when level 2 is off or nobody receives the log.
    if (!s->log_on[2] || !s->p.log_cb)
        return;
    t2_log(s, 2, "RF%d: L1 pre:\n", 0);
    t2_log(s, 2, "  type=%d\n", p.type);
    t2_log(s, 2, "  bwt_ext=%d\n", p.bwt_ext);
    t2_log(s, 2, "  s1=%d\n", p.s1);
    t2_log(s, 2, "  s2=%d\n", p.s2);
    t2_log(s, 2, "  l1_repetition_flag=%d\n", p.l1_repetition_flag);
    t2_log(s, 2, "  guard_interval=%d\n", p.guard_interval);
    t2_log(s, 2, "  papr=%d\n", p.papr);
    t2_log(s, 2, "  l1_mod=%d\n", p.l1_mod);
    t2_log(s, 2, "  l1_cod=%d\n", p.l1_cod);
    t2_log(s, 2, "  l1_fec_type=%d\n", p.l1_fec_type);
    t2_log(s, 2, "  l1_post_size=%d\n", static_cast<int>(p.l1_post_size));
    t2_log(s, 2, "  l1_info_post_size=%d\n", static_cast<int>(p.l1_info_post_size));
    t2_log(s, 2, "  pilot_pattern=%d\n", p.pilot_pattern);
    t2_log(s, 2, "  tx_id_availability=%d\n", p.tx_id_availability);
    t2_log(s, 2, "  cell_id=0x%04x\n", p.cell_id);
    t2_log(s, 2, "  network_id=0x%04x\n", p.network_id);
    t2_log(s, 2, "  t2_system_id=0x%04x\n", p.t2_system_id);
    t2_log(s, 2, "  num_t2_frames=%d\n", p.num_t2_frames);
    t2_log(s, 2, "  num_data_symbols=%d\n", p.num_data_symbols);
    t2_log(s, 2, "  regen_flag=%d\n", p.regen_flag);
    t2_log(s, 2, "  l1_post_extension=%d\n", p.l1_post_extension);
    t2_log(s, 2, "  num_rf=%d\n", p.num_rf);
    t2_log(s, 2, "  current_rf_idx=%d\n", p.current_rf_idx);
    t2_log(s, 2, "  t2_version=%d\n", p.t2_version);
    if (p.t2_version == 2) {
        t2_log(s, 2, "  l1_scramling=%d\n", p.l1_post_scrambled);
        t2_log(s, 2, "  t2_base_lite=%d\n", p.t2_base_lite);
        t2_log(s, 2, "  reserved=0x%x\n", p.reserved);
    } else {
        // For other versions the last three fields are printed as one 6-bit reserved value, put
        // back in the order they were read. Values 1, 0 and 3 give 0x23.
        t2_log(s, 2, "  reserved=0x%x\n", (p.l1_post_scrambled << 5) | (p.t2_base_lite << 4) | p.reserved);
    }
}

// A difference in one of these fields makes t2_l1_pre_decode compute the geometry again. Fields
// left out, such as cell_id or current_rf_idx, may change from frame to frame and are just stored.
bool frame_defining_changed(const dvbt2_l1_pre& a, const dvbt2_l1_pre& b)
{
    return a.bwt_ext != b.bwt_ext || a.l1_repetition_flag != b.l1_repetition_flag || a.papr != b.papr ||
           a.l1_post_size != b.l1_post_size || a.l1_info_post_size != b.l1_info_post_size || a.l1_mod != b.l1_mod ||
           a.pilot_pattern != b.pilot_pattern || a.num_t2_frames != b.num_t2_frames ||
           a.num_data_symbols != b.num_data_symbols || a.num_rf != b.num_rf || a.guard_interval != b.guard_interval;
}

// Prints from the stored record, so parse_config calls it last, once the contents have been
// accepted.
void dump_config(const dvbt2_demod* s)
{
    if (!s->log_on[3] || !s->p.log_cb)
        return;
    const dvbt2_l1_record& r = s->post;
    t2_log(s, 3, "Config L1-post:\n");
    t2_log(s, 3, "  sub_slices_per_frame=%d\n", r.sub_slices_per_frame);
    t2_log(s, 3, "  num_plp=%d\n", r.num_plp);
    t2_log(s, 3, "  num_aux=%d\n", r.num_aux);
    t2_log(s, 3, "  aux_config_rfu=0x%02x\n", r.aux_config_rfu);
    for (int i = 0; i < s->pre.num_rf; ++i) {
        t2_log(s, 3, "    rf_idx=%d\n", r.rf[i].rf_idx);
        t2_log(s, 3, "    frequency=%u\n", r.rf[i].frequency);
    }
    if (s->s2 & 1) {
        t2_log(s, 3, "    fef_type=%d\n", r.fef_type);
        // The length is stored as one 24-bit value but sent in two pieces. The low 22 bits are
        // shown here and the top two further down as fef_length_msb, matching the order of the
        // signalling.
        t2_log(s, 3, "    fef_length=%d\n", r.fef_length & 0x3FFFFF);
        t2_log(s, 3, "    fef_interval=%d\n", r.fef_interval);
    }
    for (int i = 0; i < r.num_plp; ++i) {
        const dvbt2_l1_plp& p = r.plp[i];
        t2_log(s, 3, "  PLP #%d:\n", i);
        t2_log(s, 3, "    plp_id=%d\n", p.plp_id);
        t2_log(s, 3, "    plp_type=%d\n", p.plp_type);
        t2_log(s, 3, "    plp_payload_type=%d\n", p.plp_payload_type);
        t2_log(s, 3, "    ff_flag=%d\n", p.ff_flag);
        t2_log(s, 3, "    first_rf_idx=%d\n", p.first_rf_idx);
        t2_log(s, 3, "    first_frame_idx=%d\n", p.first_frame_idx);
        t2_log(s, 3, "    plp_group_id=%d\n", p.plp_group_id);
        t2_log(s, 3, "    plp_cod=%d\n", p.plp_cod);
        t2_log(s, 3, "    plp_mod=%d\n", p.plp_mod);
        t2_log(s, 3, "    plp_rotation=%d\n", p.plp_rotation);
        t2_log(s, 3, "    plp_fec_type=%d\n", p.plp_fec_type);
        t2_log(s, 3, "    plp_num_blocks=%d\n", p.plp_num_blocks);
        t2_log(s, 3, "    frame_interval=%d\n", p.frame_interval);
        t2_log(s, 3, "    time_il_length=%d\n", p.time_il_length);
        t2_log(s, 3, "    time_il_type=%d\n", p.time_il_type);
        t2_log(s, 3, "    in_band_a_flag=%d\n", p.in_band_a_flag);
        t2_log(s, 3, "    in_band_b_flag=%d\n", p.in_band_b_flag);
        t2_log(s, 3, "    reserved_1=0x%x\n", p.reserved_1);
        t2_log(s, 3, "    plp_mode=%d\n", p.plp_mode);
        t2_log(s, 3, "    static_flag=%d\n", p.static_flag);
        t2_log(s, 3, "    static_padding_flag=%d\n", p.static_padding_flag);
    }
    t2_log(s, 3, "  fef_length_msb=0x%x\n", (r.fef_length >> 22) & 3);
    t2_log(s, 3, "  reserved_2=0x%x\n", s->reserved_2);
    for (int i = 0; i < r.num_aux; ++i) {
        t2_log(s, 3, "  AUX #%d:\n", i);
        t2_log(s, 3, "    aux_stream_tag=%d\n", r.aux[i].stream_type);
        t2_log(s, 3, "    aux_private_conf=0x%07x\n", r.aux[i].private_conf);
        if (r.aux[i].stream_type == 0) {
            // For stream type 0 the 28 private bits hold P in bits 27..18, Q in 17..14, R in 13..6
            // and the flag in bit 5, the same split parse_config uses for the txsig fields.
            const uint32_t c = r.aux[i].private_conf;
            t2_log(s, 3, "      P=%d\n", static_cast<int>((c >> 18) & 0x3FF));
            t2_log(s, 3, "      Q=%d\n", static_cast<int>((c >> 14) & 0xF));
            t2_log(s, 3, "      R=%d\n", static_cast<int>((c >> 6) & 0xFF));
            t2_log(s, 3, "      statix_aux_private_flag=%d\n", static_cast<int>((c >> 5) & 1));
        }
    }
}

/// The configurable part into the instance's record; false for invalid contents.
bool parse_config(dvbt2_demod* s, const uint8_t* bits, int info_bits, int* consumed)
{
    const dvbt2_l1_pre& pre = s->pre;
    int pos = 0;
    auto f = [&](int n) { return get_bits(bits, &pos, n); };
    const int fef = s->s2 & 1;
    // The four fields read next take 15 + 8 + 4 + 8 = 35 bits, and the full length can be computed
    // only once they are known.
    if (info_bits <= 34)
        return false;
    const int sub_slices = static_cast<int>(f(15));
    const int num_plp = static_cast<int>(f(8));
    const int num_aux = static_cast<int>(f(4));
    const int aux_rfu = static_cast<int>(f(8));
    // Length of the configurable part: 35 fixed bits, 3 + 32 per RF, 4 + 22 + 8 for the FEF, 89
    // per PLP, 2 + 30 after the PLPs and 4 + 28 per auxiliary stream. One RF and one PLP without
    // FEF or auxiliary streams give 35 + 35 + 89 + 32 = 191.
    const int conf_len = 35 + 35 * pre.num_rf + (fef ? 34 : 0) + 89 * num_plp + 32 + 32 * num_aux;
    // Length of the dynamic part: 71 leading bits and 8 trailing reserved ones, plus 48 for each
    // PLP and auxiliary stream, doubled when it is repeated. Checking both lengths now lets the
    // later reads go without bounds tests, including those of dynamic_valid and parse_dynamic.
    const int dyn_len = (79 + 48 * (num_plp + num_aux)) * (pre.l1_repetition_flag ? 2 : 1);
    if (conf_len + dyn_len > info_bits)
        return false;
    dvbt2_l1_record& r = s->post;
    // The table is kept while the PLP count stays the same. Otherwise the count is zero until the
    // new table exists, so a failed allocation cannot leave a count without entries behind it. The
    // spare entry keeps the size above zero for no PLPs.
    if (num_plp != r.num_plp || !r.plp) {
        sigmd_free(r.plp);
        r.plp = static_cast<dvbt2_l1_plp*>(sigmd_mallocz(sizeof(dvbt2_l1_plp) * static_cast<size_t>(num_plp + 1)));
        r.num_plp = 0;
        if (!r.plp)
            return false;
    }
    if (num_aux != r.num_aux || !r.aux) {
        sigmd_free(r.aux);
        r.aux = static_cast<dvbt2_l1_aux_entry*>(
            sigmd_mallocz(sizeof(dvbt2_l1_aux_entry) * static_cast<size_t>(num_aux + 1)));
        r.num_aux = 0;
        if (!r.aux)
            return false;
    }
    r.num_plp = static_cast<uint8_t>(num_plp);
    r.num_aux = static_cast<uint8_t>(num_aux);
    r.sub_slices_per_frame = static_cast<uint16_t>(sub_slices);
    r.aux_config_rfu = static_cast<uint8_t>(aux_rfu);
    // Clears entries left from an earlier configuration that had more RF channels.
    std::memset(r.rf, 0, sizeof r.rf);
    for (int i = 0; i < pre.num_rf; ++i) {
        r.rf[i].rf_idx = static_cast<uint8_t>(f(3));
        r.rf[i].frequency = f(32);
    }
    int fef_type = 0, fef_length = 0, fef_interval = 0;
    if (fef) {
        fef_type = static_cast<int>(f(4));
        fef_length = static_cast<int>(f(22));
        fef_interval = static_cast<int>(f(8));
        // The zero test must come first because it guards the remainder. With 8 T2 frames an
        // interval of 4 is accepted and 3 is refused.
        if (fef_interval == 0 || pre.num_t2_frames % fef_interval != 0)
            return false;
    }
    // Bad PLP contents are remembered here instead of returning at once, so the reading goes on
    // through the remaining fields.
    bool ok = true;
    for (int i = 0; i < num_plp; ++i) {
        dvbt2_l1_plp& p = r.plp[i];
        std::memset(&p, 0, sizeof p);
        p.plp_id = static_cast<uint8_t>(f(8));
        p.plp_type = static_cast<uint8_t>(f(3));
        p.plp_payload_type = static_cast<uint8_t>(f(5));
        p.ff_flag = static_cast<uint8_t>(f(1));
        p.first_rf_idx = static_cast<uint8_t>(f(3));
        p.first_frame_idx = static_cast<uint8_t>(f(8));
        p.plp_group_id = static_cast<uint8_t>(f(8));
        p.plp_cod = static_cast<uint8_t>(f(3));
        const int mod = static_cast<int>(f(3));
        // Stored from one, so a cell carries 2 x plp_mod bits: received 3 is stored as 4, with 8
        // bits per cell.
        p.plp_mod = static_cast<uint8_t>(mod + 1);
        p.plp_rotation = static_cast<uint8_t>(f(1));
        p.plp_fec_type = static_cast<uint8_t>(f(2));
        p.plp_num_blocks = static_cast<uint16_t>(f(10));
        p.frame_interval = static_cast<uint8_t>(f(8));
        p.time_il_length = static_cast<uint8_t>(f(8));
        p.time_il_type = static_cast<uint8_t>(f(1));
        p.in_band_a_flag = static_cast<uint8_t>(f(1));
        p.in_band_b_flag = static_cast<uint8_t>(f(1));
        p.reserved_1 = static_cast<uint16_t>(f(11));
        p.plp_mode = static_cast<uint8_t>(f(2));
        p.static_flag = static_cast<uint8_t>(f(1));
        p.static_padding_flag = static_cast<uint8_t>(f(1));
        // The code rate limit depends on the FEC type: up to 5 for the 64800-bit block and up to 7
        // for the 16200-bit one. The zero tests stand before the remainders that divide by the
        // same values.
        if (p.plp_type > 2 || mod > 3 || p.plp_fec_type > 1 || p.plp_cod > (p.plp_fec_type ? 5 : 7) ||
            p.frame_interval == 0 || pre.num_t2_frames % p.frame_interval != 0 ||
            p.frame_interval <= p.first_frame_idx || (pre.num_rf > 1 && p.first_rf_idx >= pre.num_rf) ||
            (p.time_il_type == 1 &&
             (p.time_il_length == 0 || (pre.num_t2_frames / p.frame_interval) % p.time_il_length != 0))) {
            ok = false;
            // Skipping the rest matters for interleaving type 1 with length 0, which would make
            // the divisor below zero.
            continue;
        }
        // Cells in one FEC block: 64800 bits at 8 bits per cell give 8100.
        const int cells = (p.plp_fec_type ? 64800 : 16200) / (2 * (mod + 1));
        // A FEC block must split evenly over five parts, the frames it is spread across and, for
        // type 2, all sub-slices on all RF channels. For 8100 cells with one RF and 540 sub-slices
        // the divisor is 2700 and fits three times. The maximum with 1 avoids a zero divisor; zero
        // sub-slices are refused separately below.
        const int div = 5 * (p.time_il_type == 1 ? p.time_il_length : 1) *
                        (p.plp_type == 2 ? pre.num_rf * std::max(1, sub_slices) : 1);
        if (cells % div != 0)
            ok = false;
        // a TI block larger than the standard's time-interleaving memory is refused
        // before any buffer is sized from it
        const int n_ti = p.time_il_type == 1 || p.time_il_length == 0 ? 1 : p.time_il_length;
        // Largest number of FEC blocks in one TI block, rounded up. With 202 blocks over 3 TI
        // blocks this is 68, and 68 x 8100 = 550800 cells stay within the limit of 557056; 69
        // blocks would need 558900 and be refused.
        const int per_ti = p.time_il_length == 0 && p.time_il_type == 0 ? 1 : (p.plp_num_blocks + n_ti - 1) / n_ti;
        if (static_cast<int64_t>(per_ti) * cells > (1 << 19) + (1 << 15))
            ok = false;
        if (p.plp_type == 2 && sub_slices == 0)
            ok = false;
        // Identifiers must be unique because parse_dynamic finds the decoders of a PLP by plp_id
        // alone.
        for (int j = 0; j < i; ++j)
            if (r.plp[j].plp_id == p.plp_id)
                ok = false;
    }
    const int fef_msb = static_cast<int>(f(2));
    s->reserved_2 = f(30);
    for (int i = 0; i < num_aux; ++i) {
        r.aux[i].stream_type = static_cast<uint8_t>(f(4));
        r.aux[i].private_conf = f(28);
    }
    r.fef_type = static_cast<uint8_t>(fef_type);
    // Joins the two pieces of the length: a low part of 5 and upper bits of 1 give 4194304 + 5 =
    // 4194309.
    r.fef_length = fef_length | (fef_msb << 22);
    r.fef_interval = static_cast<uint8_t>(fef_interval);
    r.txsig_present = 0;
    // The first stream of type 0 supplies the txsig settings and later ones are ignored.
    // parse_dynamic picks the first one too, so both parts describe the same stream.
    for (int i = 0; i < num_aux; ++i)
        if (r.aux[i].stream_type == 0) {
            const uint32_t c = r.aux[i].private_conf;
            r.txsig_present = 1;
            r.txsig_p = static_cast<int32_t>((c >> 18) & 0x3FF);
            r.txsig_q = static_cast<int32_t>((c >> 14) & 0xF);
            r.txsig_r = static_cast<int32_t>((c >> 6) & 0xFF);
            r.txsig_static = static_cast<int32_t>((c >> 5) & 1);
            break;
        }
    *consumed = pos;
    // Ties the field widths read above to conf_len. Whoever changes one must change the other, or
    // every configuration is refused.
    if (pos != conf_len || !ok)
        return false;
    dump_config(s);
    return true;
}

/// A dynamic part whose PLP_NUM_BLOCKS exceed their PLP's maximum is refused
/// before anything is taken from it.
bool dynamic_valid(const dvbt2_demod* s, const uint8_t* bits, int pos)
{
    // Skips the fixed head of the dynamic part. In each PLP entry 30 bits of identifier and start
    // come before the block count and 8 reserved bits after it. The position is a local copy, so
    // parse_dynamic begins again from the same place.
    pos += 71;
    for (int i = 0; i < s->post.num_plp; ++i) {
        pos += 30;
        const int blocks = static_cast<int>(get_bits(bits, &pos, 10));
        pos += 8;
        if (blocks > s->post.plp[i].plp_num_blocks)
            return false;
    }
    return true;
}

// Runs after dynamic_valid and t2_plp_match have succeeded, and therefore writes to the instance
// without further checks. When the dynamic part is repeated, only the first copy is read.
void parse_dynamic(dvbt2_demod* s, const uint8_t* bits, int pos)
{
    auto f = [&](int n) { return get_bits(bits, &pos, n); };
    t2_log(s, 4, "Dynamic L1-post:\n");
    s->frame_idx = static_cast<int>(f(8));
    s->sub_slice_interval = static_cast<int>(f(22));
    s->type_2_start = static_cast<int>(f(22));
    const int change = static_cast<int>(f(8));
    s->start_rf_idx = static_cast<int>(f(3));
    const int res1 = static_cast<int>(f(8));
    t2_log(s, 4, "  frame_idx=%d\n", s->frame_idx);
    t2_log(s, 4, "  sub_slice_interval=%d\n", s->sub_slice_interval);
    t2_log(s, 4, "  type_2_start=%d\n", s->type_2_start);
    t2_log(s, 4, "  l1_change_counter=%d\n", change);
    t2_log(s, 4, "  start_rf_idx=%d\n", s->start_rf_idx);
    t2_log(s, 4, "  reserved_1=0x%x\n", res1);
    for (int i = 0; i < s->post.num_plp; ++i) {
        const int id = static_cast<int>(f(8));
        const int start = static_cast<int>(f(22));
        const int blocks = static_cast<int>(f(10));
        const int res2 = static_cast<int>(f(8));
        t2_log(s, 4, "  PLP #%d:\n", i);
        t2_log(s, 4, "    plp_id=%d\n", id);
        t2_log(s, 4, "    plp_start=%d\n", start);
        t2_log(s, 4, "    plp_num_blocks=%d\n", blocks);
        t2_log(s, 4, "    reserved_2=0x%x\n", res2);
        // The search does not stop at the first match, so several decoders may follow the same
        // PLP. Entries without a decoder are still read to keep the bit position right.
        for (int d = 0; d < s->num_decs; ++d)
            if (s->decs[d]->cfg.plp_id == id)
                t2_plp_dynamic(s->decs[d].get(), start, blocks);
    }
    // The read inside the argument is needed for the position, not just for the log: the auxiliary
    // entries start after these 8 bits.
    t2_log(s, 4, "  reserved_3=0x%x\n", static_cast<int>(f(8)));
    bool txsig_seen = false;
    for (int i = 0; i < s->post.num_aux; ++i) {
        // The 48-bit value is read in two statements because the order of two reads within one
        // expression is not fixed. The upper half is widened first so that the shift by 32 is
        // defined.
        const uint64_t hi = f(16);
        const uint64_t v = (hi << 32) | f(32);
        t2_log(s, 4, "  AUX #%d:\n", i);
        t2_log(s, 4, "    aux_private_dyn=0x%012llx\n", static_cast<unsigned long long>(v));
        if (s->post.aux[i].stream_type == 0 && !txsig_seen) {
            txsig_seen = true;
            // The start takes bits 39..18 of the value and the index bits 47..40.
            s->txsig_start = static_cast<int32_t>((v >> 18) & 0x3FFFFF);
            s->txsig_index = static_cast<int32_t>((v >> 40) & 0xFF);
        }
    }
}

/// The bits after the dynamic part (and its repetition), at level 4.
void dump_extension(const dvbt2_demod* s, const uint8_t* bits, int from, int info_bits)
{
    const int len = info_bits - from;
    if (len <= 0 || !s->log_on[4] || !s->p.log_cb)
        return;
    t2_log(s, 4, "L1 post ext: len=%d\n", len);
    for (int at = 0; at < len; at += 128) {
        // Room for 16 bytes of three characters each and the terminator; the outer loop moves on
        // by the same 128 bits per line.
        char line[16 * 3 + 2];
        int o = 0;
        for (int b = at; b < len && b < at + 128; b += 8) {
            int pos = from + b;
            const int n = std::min(8, len - b);
            // A last piece shorter than 8 bits is moved to the top of its byte: the five bits
            // 10110 print as b0.
            const unsigned v = get_bits(bits, &pos, n) << (8 - n);
            o += std::snprintf(line + o, sizeof line - static_cast<size_t>(o), " %02x", v);
        }
        t2_log(s, 4, "%s\n", line);
    }
}

}  // namespace


// The path is soft bits, FEC, CRC, field checks and then geometry, and each failure returns -1
// with the stored L1-pre unchanged. CRC errors and refused contents are counted separately.
int t2_l1_pre_decode(dvbt2_demod* s)
{
    eq_cell cells[1840];
    int8_t soft[1840];
    gather_l1(s, cells, 0, 1840);
    demap_bpsk(soft, cells, 1840);
    // The 1840 BPSK cells give 1840 soft bits: 200 of information, 168 of BCH parity and 1472 of
    // LDPC parity. The short rate 1/4 code has 12960 parity bits, so 12960 - 1472 = 11488 are
    // punctured.
    uint8_t bits[32] = {};
    const int its = dvbs2_fec_decode_punc(s->l1_pre_dec.get(), bits, soft, 200, 11488, DVBS2_RATE_1_4_SHORT, 0,
                                          s->p.ldpc_max_its);
    t2_log(s, 12, "L1 pre: fec_its=%d\n", its);
    // The 200 bits include the CRC field itself, so an intact block leaves a remainder of zero.
    const uint32_t crc = crc32_bits(bits, 200);
    if (crc != 0) {
        ++s->pre_crc;
        t2_log(s, 8, "RF%d: L1_pre: invalid crc: 0x%08x\n", 0, crc);
        return -1;
    }
    dvbt2_l1_pre p;
    if (t2_l1_pre_parse(s, bits, &p) < 0) {
        ++s->pre_invalid;
        t2_log(s, 8, "RF%d: L1_pre: invalid data\n", 0);
        return -1;
    }
    dump_pre(s, p);
    std::memcpy(s->pre_bytes, bits, 25);
    // The geometry is computed again for the first L1-pre, after a change that affects the frame,
    // or when geo_pre is not set.
    if (!s->have_pre || frame_defining_changed(s->pre, p) || !s->geo_pre) {
        const dvbt2_l1_pre old = s->pre;
        // t2_geometry gets just the instance, so the new values must be in place before the call.
        // The old copy is put back if it fails.
        s->pre = p;
        if (t2_geometry(s, 1) < 0) {
            // a layout the P2 symbols cannot hold: the frame stays as it was
            s->pre = old;
            ++s->pre_invalid;
            t2_log(s, 8, "RF%d: L1_pre: invalid data\n", 0);
            return -1;
        }
        s->have_pre = 1;
    }
    // Also reached when the geometry was kept, so that the fields which do not define the frame
    // are brought up to date.
    s->pre = p;
    return 0;
}

namespace {

// One try of the L1-post blocks with the cells' weights times w_scale: true when they
// decode, pass the CRC (its remainder into *crc) and parse.
bool l1_post_try(dvbt2_demod* s, uint8_t* bits, int block_cells, float w_scale, uint32_t* crc)
{
    const dvbt2_l1_post_fec& f = s->geo->l1_fec;
    const int l1_mod = s->pre.l1_mod;
    const int info = static_cast<int>(s->pre.l1_info_post_size);
    eq_cell cells[16200];
    int8_t soft[16200], soft2[16200];
    for (int b = 0; b < f.blocks; ++b) {
        // The L1-post cells follow the 1840 cells of L1-pre, block after block. With 2700 cells
        // per block, block 1 starts at L1 cell 4540.
        gather_l1(s, cells, 1840 + b * block_cells, block_cells);
        if (w_scale != 1.0f)
            for (int i = 0; i < block_cells; ++i)
                cells[i].w *= w_scale;
        demap_l1(soft, cells, block_cells, l1_mod);
        const int8_t* in = soft;
        if (l1_mod >= 2) {
            // BPSK and QPSK go to the decoder in cell order; the bits of 16- and 64-QAM must be
            // put back in order first.
            l1_bit_deinterleave(soft2, soft, f.n_post, l1_mod);
            in = soft2;
        }
        uint8_t block[7032 / 8 + 8];
        const int its = dvbs2_fec_decode_punc(s->l1_post_dec.get(), block, in, f.k_sig, f.n_punc, DVBS2_RATE_1_2_SHORT,
                                              l1_mod, s->p.ldpc_max_its);
        t2_log(s, 12, "L1 post: fec_its=%d\n", its);
        // The sequence starts afresh for each block. Rounding up to whole bytes may alter bits
        // past k_sig, but those are not copied below.
        if (s->pre.t2_version == 2 && s->pre.l1_post_scrambled)
            bytes_xor(block, block, s->scramble, (f.k_sig + 7) / 8);
        // Blocks are joined at bit positions because k_sig need not be a multiple of 8.
        bit_copy(bits, block, b * f.k_sig, 0, f.k_sig);
    }
    *crc = crc32_bits(bits, info + 32);
    // Parsing writes to the instance, so the CRC must hold first. A false result with a zero CRC
    // tells the caller that the contents were refused.
    return *crc == 0 && t2_l1_post_parse(s, bits, info) == 0;
}

}  // namespace

// Needs the geometry that t2_l1_pre_decode set up, since block count, puncturing and cell count
// come from it.
int t2_l1_post_decode(dvbt2_demod* s)
{
    const dvbt2_mod_state* g = s->geo.get();
    const dvbt2_l1_post_fec& f = g->l1_fec;
    const int info = static_cast<int>(s->pre.l1_info_post_size);
    bool failed = false;
    // The signalled size must match the computed one, otherwise cells would be taken from the
    // wrong places. No decoding is tried in that case and neither error counter moves.
    if (f.cells != static_cast<int>(s->pre.l1_post_size) || f.blocks <= 0) {
        t2_log(s, 8, "L1_post: invalid number of cells (received=%d expected=%d)\n",
               static_cast<int>(s->pre.l1_post_size), f.cells);
        failed = true;
    }
    // A block of 16200 coded bits in 64-QAM takes 16200 / 6 = 2700 cells.
    const int block_cells = failed ? 0 : f.n_post / kBitsPerCell[s->pre.l1_mod];
    sigmd::COwned<uint8_t, &sigmd_free> bits(
        static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(f.blocks * f.k_sig + 7) / 8 + 16)));
    if (!bits)
        failed = true;
    uint32_t crc = 0;
    if (!failed && !l1_post_try(s, bits.get(), block_cells, 1.0f, &crc)) {
        failed = true;
        // Before any data symbol has measured the noise the weights hold the starting
        // deviation: once more with the deviation the P2 pilots show.
        if (s->cn_count == 0 && s->p2_sigma > 0) {
            // The weights go with one over the noise variance, hence the square: a starting
            // deviation of 0.2 against a measured 0.1 multiplies them by 4.
            const float r = s->sigma / s->p2_sigma;
            t2_log(s, 8, "L1_post: again with the P2 pilots' noise\n");
            failed = !l1_post_try(s, bits.get(), block_cells, r * r, &crc);
        }
        if (failed && crc != 0) {
            ++s->post_crc;
            t2_log(s, 8, "RF%d: L1_post: invalid crc: 0x%08x\n", 0, crc);
        } else if (failed) {
            ++s->post_invalid;
            t2_log(s, 8, "RF%d: L1_post: invalid data\n", 0);
        }
    }
    if (failed) {
        s->l1_post_lock = 0;
        // The lock drops at once, but a single failure still returns 0. The second in a row
        // returns -1, and a success resets the count.
        return ++s->l1_post_fails > 1 ? -1 : 0;
    }
    s->l1_post_fails = 0;
    s->l1_post_lock = 1;
    t2_txsig_configure(s);
    if (s->t2mi_out && s->t2mi)
        t2mi_write_frame_start(s, bits.get(), info);
    return 0;
}

// The output is filled in even when the result is -1, so callers must check the result before
// using it. The instance is only read.
int t2_l1_pre_parse(const dvbt2_demod* s, const uint8_t* bits, dvbt2_l1_pre* out)
{
    parse_pre(out, bits);
    return pre_valid(s, *out) ? 0 : -1;
}

int t2_l1_post_parse(dvbt2_demod* s, const uint8_t* bits, int info_bits)
{
    int consumed = 0;
    // The order matters: dynamic_valid needs the PLP table and the end position from parse_config,
    // and the PLPs are matched before any dynamic value is stored.
    if (!parse_config(s, bits, info_bits, &consumed) || !dynamic_valid(s, bits, consumed) || t2_plp_match(s) < 0)
        return -1;
    s->conf_bits = consumed;
    parse_dynamic(s, bits, consumed);
    // Same length as in parse_config, covering the repetition as well. One PLP without auxiliary
    // streams takes 127 bits, or 254 when repeated, and the extension starts after them.
    const int dyn = (79 + 48 * (s->post.num_plp + s->post.num_aux)) * (s->pre.l1_repetition_flag ? 2 : 1);
    dump_extension(s, bits, consumed + dyn, info_bits);
    return 0;
}

// Clearing pointers and counts together makes a second call harmless and lets a later parse_config
// allocate new tables.
void t2_l1_tables_free(dvbt2_demod* s)
{
    sigmd_free(s->post.plp);
    sigmd_free(s->post.aux);
    s->post.plp = nullptr;
    s->post.aux = nullptr;
    s->post.num_plp = 0;
    s->post.num_aux = 0;
}
