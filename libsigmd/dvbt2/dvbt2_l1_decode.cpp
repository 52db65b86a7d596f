/*
 * Unpacks DVB-T2 L1 signalling into a component record and rejects PLP settings that break the
 * frame structure. The L1-pre step has to run first, because the L1-post step relies on its frame
 * count, version and T2-Lite flag, and the caller supplies num_rf in between. L1-post is read by a
 * single forward cursor, so each field must be consumed, even an unused one, to keep the later
 * ones aligned. The total length is checked before the loops, which then read without further
 * bounds checks.
 */
#include "dvbt2/dvbt2_l1_decode.h"

#include "core/utils.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// S2 bits 3..1 to FFT codes (1K = 0 .. 32K = 5); -1 where T2-Lite has none.
constexpr int kBaseFft[8] = {1, 3, 2, 0, 4, 5, 3, 5};
// Differs from the base table at indexes 3, 5 and 7, so S1 must be known before S2 can be
// interpreted.
constexpr int kLiteFft[8] = {1, 3, 2, 4, 4, -1, 3, -1};

// The PLP loop up to IN_BAND_A_FLAG, in transmission order; mod takes the raw
// PLP_MOD field.
struct PlpField {
    // A member pointer lets one loop fill the record, which requires each listed field to be an
    // int32_t.
    int32_t dvbt2_plp_params::*member;
    int bits;
};
// The widths add up to 73 bits. The 16 bits read after them complete the 89 bits per PLP that the
// length check counts.
constexpr PlpField kPlpFields[] = {
    {&dvbt2_plp_params::plp_id, 8},         {&dvbt2_plp_params::plp_type, 3},
    {&dvbt2_plp_params::payload_type, 5},   {&dvbt2_plp_params::ff_flag, 1},
    {&dvbt2_plp_params::first_rf_idx, 3},   {&dvbt2_plp_params::first_frame_idx, 8},
    {&dvbt2_plp_params::group_id, 8},       {&dvbt2_plp_params::cod, 3},
    {&dvbt2_plp_params::mod, 3},            {&dvbt2_plp_params::rotation, 1},
    {&dvbt2_plp_params::fec_type, 2},       {&dvbt2_plp_params::num_blocks, 10},
    {&dvbt2_plp_params::frame_interval, 8}, {&dvbt2_plp_params::time_il_length, 8},
    {&dvbt2_plp_params::time_il_type, 1},   {&dvbt2_plp_params::in_band_a, 1},
};

// A bit cursor without an end check; the caller must have verified the length.
struct Reader {
    const uint8_t* bits;
    int pos;
    uint32_t operator()(int n) { return get_bits(bits, &pos, n); }
    void skip(int n) { pos += n; }
};

// Takes the raw modulation field, 0 to 3, and not the stored code, which is one higher.
bool plp_valid(const dvbt2_component_params& c, const dvbt2_plp_params& p, int raw_mod)
{
    if (p.plp_type > 2 || raw_mod > 3 || p.fec_type > 1 || (p.fec_type == 1 && p.cod > 5))
        return false;
    // The zero test comes first because the interval is the divisor in the next test. The first
    // frame index must lie inside the interval.
    if (p.frame_interval == 0 || c.num_t2_frames % p.frame_interval != 0 || p.frame_interval <= p.first_frame_idx)
        return false;
    if (c.num_rf > 1 && p.first_rf_idx >= c.num_rf)
        return false;
    if (p.time_il_type == 1 &&
        (p.time_il_length == 0 || (c.num_t2_frames / p.frame_interval) % p.time_il_length != 0))
        return false;
    // The cells of a FEC block must divide evenly over the interleaver columns and sub-slices. A
    // 64800-bit block with raw_mod 3 has 64800 / 8 = 8100 cells, which 5 divides; a type 2 PLP
    // with 7 sub-slices on one RF needs a multiple of 35 and fails.
    const int cells = (p.fec_type == 1 ? 64800 : 16200) / (2 * (raw_mod + 1));
    const int m = p.time_il_type == 1 ? 5 * p.time_il_length : 5;
    const int n = p.plp_type == 2 ? c.num_rf * c.num_sub_slices : 1;
    // n is 0 when a type 2 PLP comes with zero sub-slices, so testing it first avoids a division
    // by zero.
    return n > 0 && cells % (m * n) == 0;
}

} // namespace

void dvbt2_l1_pre_decode(dvbt2_component_params* c, const uint8_t pre[21])
{
    const int s1 = (pre[1] >> 4) & 7;
    const int s2 = pre[1] & 15;
    if (s1 == 2 || s1 > 4)
        return;
    c->bwt_ext = pre[1] >> 7;
    int fft;
    if (s1 <= 1) {
        c->miso = s1 & 1;
        fft = kBaseFft[s2 >> 1];
    } else {
        c->t2_lite = 1;
        // S1 3 becomes 0 (SISO) and S1 4 becomes 1 (MISO).
        c->miso = s1 - 3;
        fft = kLiteFft[s2 >> 1];
        if (fft < 0)
            return;
    }
    c->fft_mode = fft;
    if (s2 & 1)
        c->fef_length = 1;  // a flag until the configurable part gives the length
    c->l1_repetition = pre[2] >> 7;
    const int guard = dvbt2_guard_from_signal[(pre[2] >> 4) & 7];
    if (guard < 0)
        return;
    c->guard_interval = guard;
    c->papr = pre[2] & 15;
    c->l1_mod = pre[3] >> 4;
    // The field counts from 0, the pattern codes from 1.
    c->pilot_pattern = (pre[8] & 15) + 1;
    c->cell_id = static_cast<uint16_t>(pre[10] << 8 | pre[11]);
    c->network_id = static_cast<uint16_t>(pre[12] << 8 | pre[13]);
    c->t2_system_id = static_cast<uint16_t>(pre[14] << 8 | pre[15]);
    c->num_t2_frames = pre[16];
    // A 12-bit value across two bytes: 0x03 and 0xB0 give 3 * 16 + 11 = 59.
    c->num_data_symbols = pre[17] << 4 | pre[18] >> 4;
    c->t2_version = (pre[19] & 3) << 2 | pre[20] >> 6;
    // These two bits are taken from the signalling for version 2 alone; other versions get zeros.
    if (c->t2_version == 2) {
        c->l1_post_scrambled = (pre[20] >> 5) & 1;
        c->t2_base_lite = (pre[20] >> 4) & 1;
    } else {
        c->l1_post_scrambled = 0;
        c->t2_base_lite = 0;
    }
}

int dvbt2_l1_post_config_decode(dvbt2_component_params* c, dvbt2_l1_extra* extra, const uint8_t* bits, int length,
                                int fef_present)
{
    // The four fixed fields below take 15 + 8 + 4 + 8 = 35 bits and are read before the full
    // length can be checked.
    if (length <= 34 || c->num_rf < 1 || c->num_rf > 7)
        return -1;
    Reader r{bits, 0};
    c->num_sub_slices = static_cast<int32_t>(r(15));
    const int num_plp = static_cast<int>(r(8));
    c->num_plps = num_plp;
    if (num_plp > 0) {
        c->plps = static_cast<dvbt2_plp_params*>(sigmd_mallocz(sizeof(dvbt2_plp_params) * static_cast<size_t>(num_plp)));
        if (!c->plps)
            return -1;
    }
    const int num_aux = static_cast<int>(r(4));
    extra->num_aux = num_aux;
    extra->aux_config_rfu = static_cast<uint8_t>(r(8));
    // 101 is the 35 bits already read, 34 for the FEF and 32 at the end. One RF and one PLP
    // without FEF need 101 - 34 + 35 + 89 = 191 bits. A match bounds all the reads that follow.
    if (length + (fef_present ? 0 : 34) != 101 + 35 * c->num_rf + 89 * num_plp + 32 * num_aux)
        return -1;

    for (int i = 0; i < c->num_rf; ++i) {
        r.skip(3);  // RF_IDX
        c->rf_frequency[i] = r(32);
    }
    if (fef_present) {
        c->fef_type = static_cast<int32_t>(r(4));
        c->fef_length = static_cast<int32_t>(r(22));
        c->fef_interval = static_cast<int32_t>(r(8));
        if (c->fef_interval == 0 || c->num_t2_frames % c->fef_interval != 0)
            return -1;
    } else {
        c->fef_length = 0;
    }

    for (int i = 0; i < num_plp; ++i) {
        dvbt2_plp_params& p = c->plps[i];
        for (const PlpField& f : kPlpFields)
            p.*f.member = static_cast<int32_t>(r(f.bits));
        const int raw_mod = p.mod;
        p.mod = raw_mod + 1;
        // Both branches consume 16 bits, so the next PLP starts at the same place for every
        // version.
        if (c->t2_version == 0) {
            r.skip(16);
        } else {
            p.in_band_b = static_cast<int32_t>(r(1));
            r.skip(11);
            extra->plp[i].plp_mode = static_cast<uint8_t>(r(2));
            extra->plp[i].static_flag = static_cast<uint8_t>(r(1));
            extra->plp[i].static_padding_flag = static_cast<uint8_t>(r(1));
        }
        if (!plp_valid(*c, p, raw_mod))
            return -1;
    }

    // Two more high bits of the FEF length, used for T2-Lite: a value of 1 adds 4194304 samples.
    // They are read in any case to keep the cursor in step.
    const int fef_msb = static_cast<int>(r(2));
    if (fef_present && c->t2_lite)
        c->fef_length |= fef_msb << 22;
    r.skip(30);
    for (int i = 0; i < num_aux; ++i) {
        extra->aux[i].type = static_cast<uint8_t>(r(4));
        extra->aux[i].private_conf = static_cast<int32_t>(r(28));
    }
    return 0;
}
