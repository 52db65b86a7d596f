/*
 * Holds the numeric tables of the ATSC 3.0 physical layer and derives from them pilot positions,
 * cell counts, interleaver addresses, pseudo-random sequences and mapped cells. Carrier geometry
 * runs from atsc3_cp_positions, whose list and two counts are what atsc3_data_cell_count takes as
 * input. For payload bits, atsc3_bit_interleave reorders a packed code word in place, and
 * atsc3_map_cells then cuts such packed bits into cells for the same constellation and rate.
 * atsc3_const_init must have succeeded before either mapping function is used, because both read
 * the expanded tables without checking them. The other generators depend on their arguments and
 * the constant tables alone.
 */
#include "atsc3/atsc3_tables.h"

#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "mod/pack_cells.h"

const uint8_t atsc3_bsr_coef[3] = {2, 5, 8};
const int16_t atsc3_gi_samples[13] = {0, 192, 384, 512, 768, 1024, 1536, 2048, 2432, 3072, 3648, 4096, 4864};
const uint8_t atsc3_sp_dxdy[16][2] = {{3, 2},  {3, 4},  {4, 2},  {4, 4},  {6, 2},  {6, 4},  {8, 2},  {8, 4},
                                      {12, 2}, {12, 4}, {16, 2}, {16, 4}, {24, 2}, {24, 4}, {32, 2}, {32, 4}};
const uint8_t atsc3_dx_list[8] = {3, 4, 6, 8, 12, 16, 24, 32};
const float atsc3_sp_boost_db[16][5] = {
    {0.0f, 0.0f, 1.4f, 2.2f, 2.9f}, {0.0f, 1.4f, 2.9f, 3.8f, 4.4f}, {0.0f, 0.6f, 2.1f, 3.0f, 3.6f},
    {0.0f, 2.1f, 3.6f, 4.4f, 5.1f}, {0.0f, 1.6f, 3.1f, 4.0f, 4.6f}, {0.0f, 3.0f, 4.5f, 5.4f, 6.0f},
    {0.0f, 2.2f, 3.8f, 4.6f, 5.3f}, {0.0f, 3.6f, 5.1f, 6.0f, 6.6f}, {0.0f, 3.2f, 4.7f, 5.6f, 6.2f},
    {0.0f, 4.5f, 6.0f, 6.9f, 7.5f}, {0.0f, 3.8f, 5.3f, 6.2f, 6.8f}, {0.0f, 5.2f, 6.7f, 7.6f, 8.2f},
    {0.0f, 4.7f, 6.2f, 7.1f, 7.7f}, {0.0f, 6.1f, 7.6f, 8.5f, 9.1f}, {0.0f, 5.4f, 6.9f, 7.7f, 8.4f},
    {0.0f, 6.7f, 8.2f, 9.1f, 9.7f},
};
// A set bit permits the pattern of that number. For guard code 5 at 8K the mask 0x0033 has bits 0,
// 1, 4 and 5 set, so SP3_2, SP3_4, SP6_2 and SP6_4 pass. Row 0 is empty because guard codes start
// at 1.
const uint16_t atsc3_sp_allowed_masks[13][3] = {
    {0, 0, 0},
    {0xCC00, 0xC000, 0x4000}, {0x0CC0, 0xCC00, 0x4000}, {0x0330, 0x3300, 0x1000}, {0x00CC, 0x0CC0, 0x4400},
    {0x0033, 0x0330, 0x1100}, {0x000C, 0x00CC, 0x0440}, {0x0003, 0x0033, 0x0110}, {0x0000, 0x0033, 0x0110},
    {0x0000, 0x000C, 0x0041}, {0x0000, 0x000C, 0x0041}, {0x0000, 0x0003, 0x0011}, {0x0000, 0x0000, 0x0011},
};
const atsc3_preamble_structure atsc3_preamble_structures[32] = {
    {0, 1, 5, 5.3f},  {0, 2, 3, 3.6f},  {0, 3, 2, 2.9f},  {0, 4, 1, 1.8f},  {0, 5, 0, 0.9f},  {0, 6, 1, 1.8f},
    {0, 7, 0, 0.9f},  {1, 1, 7, 6.8f},  {1, 2, 5, 5.3f},  {1, 3, 4, 4.6f},  {1, 4, 3, 3.6f},  {1, 5, 2, 2.9f},
    {1, 6, 1, 2.1f},  {1, 7, 0, 1.3f},  {1, 8, 0, 1.3f},  {1, 9, 1, 2.1f},  {1, 10, 1, 2.1f}, {1, 11, 0, 1.3f},
    {2, 1, 7, 6.8f},  {2, 2, 7, 6.8f},  {2, 3, 6, 6.2f},  {2, 4, 5, 5.3f},  {2, 5, 4, 4.6f},  {2, 6, 3, 4.0f},
    {2, 7, 2, 3.2f},  {2, 8, 2, 3.2f},  {2, 9, 3, 4.0f},  {2, 9, 0, 1.3f},  {2, 10, 3, 4.0f}, {2, 10, 0, 1.3f},
    {2, 11, 0, 1.3f}, {2, 12, 0, 1.3f},
};
// Ascending positions below the band centre 13824; atsc3_cp_positions derives the upper half as
// 27648 - v, so 236 also yields 27412. Keep the order, since smaller FFT sizes pick every second
// or fourth entry by index.
const uint16_t atsc3_cp_base[96] = {
    236,   316,   356,   412,   668,   716,   868,   1100,  1228,  1268,  1340,  1396,  1876,  1916,  2140,  2236,
    2548,  2644,  2716,  2860,  3004,  3164,  3236,  3436,  3460,  3700,  3836,  4028,  4124,  4132,  4156,  4316,
    4636,  5012,  5132,  5140,  5332,  5372,  5500,  5524,  5788,  6004,  6020,  6092,  6428,  6452,  6500,  6740,
    7244,  7316,  7372,  7444,  7772,  7844,  7924,  8020,  8164,  8308,  8332,  8348,  8788,  8804,  9116,  9140,
    9292,  9412,  9436,  9604,  10076, 10204, 10340, 10348, 10420, 10660, 10684, 10708, 11068, 11132, 11228, 11356,
    11852, 11860, 11884, 12044, 12116, 12164, 12268, 12316, 12700, 12772, 12820, 12988, 13300, 13340, 13564, 13780,
};
// Zero marks an unused slot, not carrier 0. Unlike the common list, these values are already in
// the symbol's own carrier numbering and get no Cred offset.
const int16_t atsc3_cp_extra[16][3][3] = {
    {{1731, 0, 0}, {3471, 0, 0}, {6939, 0, 0}},
    {{1731, 2886, 5733}, {3471, 5778, 11469}, {6939, 11562, 22929}},
    {{1732, 0, 0}, {3460, 0, 0}, {6932, 0, 0}},
    {{1732, 2888, 5724}, {3460, 5768, 11452}, {6932, 11560, 22924}},
    {{1734, 0, 0}, {3462, 0, 0}, {6942, 0, 0}},
    {{1734, 2892, 5730}, {3462, 5772, 11466}, {6942, 11556, 22938}},
    {{1736, 0, 0}, {3464, 0, 0}, {6920, 0, 0}},
    {{1736, 2896, 5720}, {3464, 5776, 11448}, {6920, 11536, 22904}},
    {{1740, 0, 0}, {3468, 0, 0}, {6924, 0, 0}},
    {{1740, 2904, 5748}, {3468, 5784, 11460}, {6924, 11544, 22932}},
    {{1744, 0, 0}, {3472, 0, 0}, {6928, 0, 0}},
    {{1744, -2912, -5744}, {3472, 5792, 11440}, {6928, 11552, 22896}},
    {{1752, 0, 0}, {3480, 0, 0}, {6936, 0, 0}},
    {{1752, 2832, 5736}, {3480, 5808, 11496}, {6936, 11568, 22920}},
    {{-1696, 0, 0}, {3488, 0, 0}, {6944, 0, 0}},
    {{1696, 2880, 5728}, {3488, -5824, -11488}, {6944, 11584, 22880}},
};
const uint16_t atsc3_cti_rows[2][4] = {{512, 724, 887, 1024}, {512, 724, 1254, 1448}};
const uint8_t atsc3_mimo_rotation_deg[5] = {0, 5, 20, 35, 45};
const uint8_t atsc3_mimo_rotation_map[2][12] = {{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3, 4}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}};
const uint8_t atsc3_fi_perm_8k[2][12] = {{5, 11, 3, 0, 10, 8, 6, 9, 2, 4, 1, 7}, {8, 10, 7, 6, 0, 5, 2, 1, 3, 9, 4, 11}};
const uint8_t atsc3_fi_perm_16k[2][13] = {{8, 4, 3, 2, 0, 11, 1, 5, 12, 10, 6, 7, 9},
                                          {7, 9, 5, 3, 11, 1, 4, 0, 2, 12, 10, 8, 6}};
const uint8_t atsc3_fi_perm_32k[14] = {6, 5, 0, 10, 8, 1, 11, 12, 2, 9, 4, 3, 13, 7};

const uint16_t atsc3_bs_pn_seeds[8] = {0x019D, 0x00ED, 0x01E8, 0x00E8, 0x00FB, 0x0021, 0x0054, 0x00EC};
const uint16_t atsc3_bs_pn_offsets[8] = {0, 14693, 12999, 15869, 17711, 47984, 55642, 37628};
const uint16_t atsc3_min_time_to_next_ms[32] = {50,   100,  150,  200,  250,  300,  350,  400,  500,  600,  700,
                                                800,  900,  1000, 1100, 1200, 1300, 1500, 1700, 1900, 2100, 2300,
                                                2500, 2700, 2900, 3300, 3700, 4100, 4500, 4900, 5300, 5700};

// Bits per cell follow as 2 x entry + 2, so mode 5 with entry 2 carries 6 bits. Entry 0 only pads
// the table, as modes start at 1.
const uint8_t atsc3_l1_mod[8] = {0, 0, 0, 0, 1, 2, 3, 3};
const uint16_t atsc3_l1_seg_bits[8] = {0, 2352, 3072, 6312, 6312, 6312, 6312, 6312};
const uint16_t atsc3_l1d_punc[8][3] = {{0, 1, 0},     {7, 2, 0},     {2, 1, 6036},  {11, 16, 4653},
                                       {29, 32, 3200}, {3, 4, 4284}, {11, 16, 4900}, {49, 256, 8246}};
const uint16_t atsc3_l1b_punc[8] = {0, 9360, 11460, 12360, 12292, 12350, 12432, 12776};
const uint8_t atsc3_l1_group_order[8][45] = {
    {4,  1,  5,  2,  8,  6,  0,  7,  3,  20, 23, 25, 32, 38, 41, 18, 9,  10, 11, 31, 24, 14, 15,
     26, 40, 33, 19, 28, 34, 16, 39, 27, 30, 21, 44, 43, 35, 42, 36, 12, 13, 29, 22, 37, 17},
    {7,  8,  5,  4,  1,  2,  6,  3,  0,  16, 22, 27, 30, 37, 44, 20, 23, 25, 32, 38, 41, 9,  10,
     17, 18, 21, 33, 35, 14, 28, 12, 15, 19, 11, 24, 29, 34, 36, 13, 40, 43, 31, 26, 39, 42},
    {6,  1,  7,  8,  0,  2,  4,  3,  5,  9,  31, 23, 10, 11, 25, 43, 29, 36, 16, 27, 34, 26, 18,
     37, 15, 13, 17, 35, 21, 20, 24, 44, 12, 22, 40, 19, 32, 38, 41, 30, 33, 14, 28, 39, 42},
    {0,  12, 15, 13, 2,  5,  7,  9,  8,  6,  16, 10, 14, 1,  17, 11, 4,  3,  19, 37, 30, 42, 23,
     44, 27, 40, 21, 34, 25, 32, 29, 24, 26, 35, 39, 20, 18, 43, 31, 36, 38, 22, 33, 28, 41},
    {0,  15, 5,  16, 17, 1,  6,  13, 11, 4,  7,  12, 8,  14, 2,  3,  9,  10, 20, 35, 42, 39, 26,
     23, 30, 18, 28, 37, 32, 27, 44, 43, 41, 40, 38, 36, 34, 33, 31, 29, 25, 24, 22, 21, 19},
    {2,  4,  5,  17, 9,  7,  1,  6,  15, 8,  10, 14, 16, 0,  11, 13, 12, 3,  19, 37, 33, 26, 40,
     43, 22, 29, 24, 35, 44, 31, 27, 20, 21, 39, 25, 42, 34, 18, 32, 38, 23, 30, 28, 36, 41},
    {0,  15, 5,  16, 17, 1,  6,  13, 11, 4,  7,  12, 8,  14, 2,  3,  9,  10, 20, 35, 42, 39, 26,
     23, 30, 18, 28, 37, 32, 27, 44, 43, 41, 40, 38, 36, 34, 33, 31, 29, 25, 24, 22, 21, 19},
    {15, 7,  8,  11, 5,  10, 16, 4,  12, 3,  0,  6,  9,  1,  14, 17, 2,  13, 44, 23, 29, 33, 24,
     28, 21, 27, 42, 18, 22, 31, 32, 37, 43, 30, 25, 35, 20, 34, 39, 36, 19, 41, 40, 26, 38},
};
const uint8_t atsc3_ldpc_code_map[2][12] = {{5, 6, 7, 8, 135, 136, 137, 138, 139, 140, 141, 142},
                                            {0, 1, 2, 3, 128, 4, 129, 130, 131, 132, 133, 134}};

// The map byte packs two index ranges into one. Short code, rate index 4 holds 135, which gives 9
// + 7 = 16, a type B record; long code, rate index 5 holds 4 and is used directly as type A. The
// rate is not range-checked and must be 0..11.
const ldpc_code* atsc3_ldpc_code(int long_code, int rate)
{
    const int b = atsc3_ldpc_code_map[long_code ? 1 : 0][rate];
    return &atsc3_ldpc_codes[b < 128 ? b : 9 + (b & 0x7F)];
}

const uint16_t* atsc3_tr_set(int fft, int set)
{
    // Any nonzero set selects B, and any FFT code other than 0 or 1 falls through to the 32K list.
    set = set ? 1 : 0;
    return fft == 0 ? atsc3_tr_carriers_8k[set] : fft == 1 ? atsc3_tr_carriers_16k[set] : atsc3_tr_carriers_32k[set];
}

void atsc3_pilot_prbs(uint8_t* out, int n)
{
    // A 13-bit register shifts left and gives out its top bit before each step. The seed 0x1B00
    // therefore makes the first five outputs 1, 1, 0, 1, 1. Each call restarts from the seed, so
    // the output always begins at carrier 0 of the sequence.
    unsigned r = 0x1B00;
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>((r >> 12) & 1);
        const unsigned fb = ((r >> 12) ^ (r >> 11) ^ (r >> 9) ^ (r >> 8)) & 1;
        r = ((r << 1) | fb) & 0x1FFF;
    }
}

int atsc3_cp_positions(uint16_t** out, int* base_count, int fft, int cred, int pattern)
{
    // The common list has at most 192 / (4 >> fft) = 48 << fft entries, and a pattern adds no more
    // than three, which is exactly what this buffer holds. On failure neither output argument is
    // written.
    uint16_t* list = static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * ((48u << fft) + 3)));
    if (!list)
        return -1;
    // The 32K positions are thinned by step and divided by it to suit the FFT size, then moved
    // down by the carriers that Cred removes at the lower edge. At 8K the first entry 236 becomes
    // 59; Cred 1 subtracts 48 and leaves 11, while Cred 2 subtracts 96 and the pilot drops out.
    // The common count thus depends on Cred too.
    const int step = 4 >> fft, noc = atsc3_noc(fft, cred), offset = (48 * cred) << fft;
    int n = 0;
    for (int i = 0; i < 192; i += step) {
        const int v = i < 96 ? atsc3_cp_base[i] : 27648 - atsc3_cp_base[191 - i];
        const int k = v / step - offset;
        if (k >= 0 && k < noc)
            list[n++] = static_cast<uint16_t>(k);
    }
    // Must be taken before the pattern's extras are appended. atsc3_data_cell_count treats entries
    // below this count as common pilots and those from it onwards as extras, so the list is not
    // sorted across that boundary.
    if (base_count)
        *base_count = n;
    if (pattern >= 0) {
        int count = 3;
        // SP32_4 at 8K is the one case where Cred limits how many extras apply: Cred 1 uses none,
        // Cred 2 only 1696, Cred 3 also 2880, and Cred 0 and 4 all three.
        if (pattern == 15 && fft == 0) {
            static const int kAtsc3Sp32x4Extra8k[5] = {3, 0, 1, 2, 3};
            count = kAtsc3Sp32x4Extra8k[cred];
        }
        for (int j = 0; j < count; ++j) {
            int v = atsc3_cp_extra[pattern][fft][j];
            if (v == 0)
                continue;
            // The sign is a condition, not a position: -1696 adds carrier 1696 for Cred 0, 2 and 4
            // and nothing for 1 and 3.
            if (v < 0) {
                if (cred & 1)
                    continue;
                v = -v;
            }
            if (v < noc)
                list[n++] = static_cast<uint16_t>(v);
        }
    }
    *out = list;
    return n;
}

int atsc3_data_cell_count(int* pilots, int period, int noc, int total_cp, const uint16_t* cp, int base_cp,
                          int reserved)
{
    // The quotient plus one counts the grid pilots from carrier 0 to noc - 2, and one more stands
    // for the last carrier, which is a pilot whether or not it lies on the grid. Using noc - 2
    // keeps it from being counted twice. With noc 6913 and period 6 this gives 1151 + 2 = 1153;
    // the extra pilot 1731 is off the grid and makes 1154. Less 48 common pilots and no reserved
    // carriers, 5711 data cells remain.
    int p = (noc - 2) / period + 2;
    for (int i = base_cp; i < total_cp; ++i)
        if (cp[i] % period != 0)
            ++p;
    if (pilots)
        *pilots = p;
    return noc - p - base_cp - reserved;
}

// Each address joins a scrambled register value of nr - 1 bits with a top bit that toggles every
// step, so entries alternate between the lower and upper half. With nr 13 and the first 8K
// permutation the table begins 0, 4096, 128, 4128. It covers the full 2^nr range, which is more
// than the carriers of a symbol (8192 against 6913), so a user has to skip addresses that are too
// large.
void atsc3_fi_addresses(uint16_t* table, int nr, const uint8_t* perm)
{
    unsigned taps;
    switch (nr) {
    case 13: taps = (1u << 0) | (1u << 1) | (1u << 4) | (1u << 6); break;
    case 14: taps = (1u << 0) | (1u << 1) | (1u << 4) | (1u << 5) | (1u << 9) | (1u << 11); break;
    case 15: taps = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 12); break;
    default: sigmd_assert(nr >= 13 && nr <= 15); return;
    }
    unsigned r = 0;
    for (int i = 0; i < (1 << nr); ++i) {
        // The first three states are set by hand. A register at zero would feed back zero for
        // ever, so the step rule can only take over once the 1 is loaded.
        if (i < 2)
            r = 0;
        else if (i == 2)
            r = 1;
        else {
            const unsigned fb = static_cast<unsigned>(__builtin_parity(r & taps));
            r = (r >> 1) | (fb << (nr - 2));
        }
        unsigned h = static_cast<unsigned>(i & 1) << (nr - 1);
        // Register bit j lands on address bit perm[nr - 2 - j], so the permutation is listed from
        // the register's top bit downwards. At i = 2 only bit 0 is set; it takes perm[11] = 7 and
        // yields 128.
        for (int j = 0; j < nr - 1; ++j)
            h |= ((r >> j) & 1u) << perm[nr - 2 - j];
        table[i] = static_cast<uint16_t>(h);
    }
}

// The register is nr bits wide here, one more than in atsc3_fi_addresses, which is why the tap
// sets sit one size lower than there. It starts at all ones, and each tap set has an even number
// of taps, so the first feedback is 0: for nr 13 the offsets begin 8191, 4095.
void atsc3_fi_symbol_offsets(uint16_t* table, int nr, int count)
{
    unsigned taps;
    switch (nr) {
    case 13: taps = (1u << 0) | (1u << 1) | (1u << 4) | (1u << 5) | (1u << 9) | (1u << 11); break;
    case 14: taps = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 12); break;
    case 15: taps = (1u << 0) | (1u << 1); break;
    default: sigmd_assert(nr >= 13 && nr <= 15); return;
    }
    unsigned r = (1u << nr) - 1;
    for (int i = 0; i < count; ++i) {
        table[i] = static_cast<uint16_t>(r);
        const unsigned fb = static_cast<unsigned>(__builtin_parity(r & taps));
        r = (r >> 1) | (fb << (nr - 1));
    }
}

void atsc3_bs_zc_sequence(sigmd_cf32* out, int q, int count)
{
    for (int k = 0; k < count; ++k) {
        // The phase index is reduced modulo 1499 in integers, so the float angle stays within one
        // turn and keeps its precision for large k. The 64-bit type matters: q and k near 1498
        // make the product about 3.4e9, beyond a 32-bit int. The division by 2 is exact because
        // k(k + 1) is even.
        const int64_t e = (static_cast<int64_t>(q) * k * (k + 1) / 2) % 1499;
        const float t = static_cast<float>(-(2.0 * M_PI / 1499.0) * static_cast<double>(e));
        out[k].re = std::cos(t);
        out[k].im = std::sin(t);
    }
}

uint8_t* atsc3_bs_pn_sequence(uint32_t mask, uint16_t state, uint16_t* final_state)
{
    // The zero fill is needed because the loop only sets bits. 65535 bits leave the last bit of
    // the 8192 bytes at 0.
    uint8_t* buf = static_cast<uint8_t*>(sigmd_mallocz(8192));
    if (!buf)
        return nullptr;
    unsigned r = state;
    // The low bit goes out before each step and the parity of the masked bits enters at bit 15. A
    // zero state stays zero and gives an empty sequence. When the mask makes the register visit
    // every nonzero state, the final state equals the starting one.
    for (int i = 0; i < 65535; ++i) {
        if (r & 1)
            buf[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
        r = (static_cast<unsigned>(__builtin_parity(r & mask)) << 15) | (r >> 1);
    }
    if (final_state)
        *final_state = static_cast<uint16_t>(r);
    return buf;
}

int atsc3_sp_allowed(int fft, int gi, int pattern, int mimo, int mimo_pilot_encoding)
{
    if (fft < 0 || fft > 2 || gi < 1 || gi > 12 || pattern < 0 || pattern > 15)
        return 0;
    const unsigned mask = atsc3_sp_allowed_masks[gi][fft];
    // MIMO without pilot encoding looks up the pattern four places higher, which has twice the Dx
    // and the same Dy. For guard code 5 at 8K, SP3_2 passes because bit 4 (SP6_2) is set, while
    // SP6_2 fails because bit 8 is clear. Patterns above 11 have no such partner and are refused.
    if (mimo && !mimo_pilot_encoding) {
        if (pattern > 11)
            return 0;
        return (mask >> (pattern + 4)) & 1;
    }
    return (mask >> pattern) & 1;
}

// Computes the size of the shortened and punctured 16200-bit LDPC block, turns it into cells and
// multiplies by the block count. The mode must be 1..7 and, for L1-Detail, bits must be positive,
// since the segment size and the block count are used as divisors.
int atsc3_l1_cell_count(int* n_blocks, int bits, int basic, int mode)
{
    int n = 1, kbch, parity, np;
    // L1-Basic is a single block; the 168 added bits are the BCH parity. With 200 bits in mode 1,
    // 368 + 12960 - 9360 = 3968 bits remain, the repetition adds 3672, and two bits per cell give
    // 3820 cells.
    if (basic) {
        kbch = bits + 168;
        parity = 12960;
        np = atsc3_l1b_punc[mode];
    } else {
        const int s = atsc3_l1_seg_bits[mode];
        // The payload is split into equal blocks, each rounded up to whole bytes. In mode 3, 7000
        // bits need 2 blocks of 3504 bits, so kbch is 3672. Puncturing removes 2808 x 11 / 16 +
        // 4653 = 6583 bits, leaving 6809, rounded up to 6810 bits or 3405 cells per block and 6810
        // cells in all.
        n = (bits + s - 1) / s;
        const int kpad = (bits + 8 * n - 1) / (8 * n) * 8;
        kbch = kpad + 168;
        const int kldpc = mode <= 2 ? 3240 : 6480;
        parity = mode <= 2 ? 12960 : 9720;
        np = static_cast<int>(static_cast<int64_t>(kldpc - kbch) * atsc3_l1d_punc[mode][0] /
                              atsc3_l1d_punc[mode][1]) + atsc3_l1d_punc[mode][2];
    }
    const int e = 2 * atsc3_l1_mod[mode] + 2;
    const int nfec = (kbch + parity - np + e - 1) / e * e;
    int rep = 0;
    // Only mode 1 repeats parity bits. The truncating division by 16 happens before the doubling,
    // so the order of operations must be kept.
    if (mode == 1)
        rep = basic ? 3672 : 2 * (61 * kbch / 16) - 508;
    if (n_blocks)
        *n_blocks = n;
    return n * ((nfec + rep) / e);
}

int atsc3_const_init(atsc3_const_tables* t)
{
    *t = {};
    t->qpsk = atsc3_alloc<sigmd_cf32>(4);
    if (!t->qpsk)
        return -1;
    const float a = 0.70710677f;
    t->qpsk[0] = {a, a};
    t->qpsk[1] = {-a, a};
    t->qpsk[2] = {a, -a};
    t->qpsk[3] = {-a, -a};
    // The sources hold only the first quadrant; the other three are sign flips. The top index bit
    // negates Q and the next one negates I, as in the QPSK table above, so for 16QAM indices 4..7
    // mirror 0..3 in I, 8..11 in Q and 12..15 in both.
    const float* src2d[3] = {&atsc3_nuc_16qam[0][0][0], &atsc3_nuc_64qam[0][0][0], &atsc3_nuc_256qam[0][0][0]};
    atsc3_buf<sigmd_cf32>* dst2d[3] = {&t->m16, &t->m64, &t->m256};
    for (int c = 0; c < 3; ++c) {
        const int m = 16 << (2 * c);
        *dst2d[c] = atsc3_alloc<sigmd_cf32>(12 * static_cast<size_t>(m));
        sigmd_cf32* tab = dst2d[c]->get();
        if (!tab)
            return -1;
        for (int r = 0; r < 12; ++r) {
            for (int k = 0; k < m / 4; ++k) {
                const float x = src2d[c][(r * (m / 4) + k) * 2], y = src2d[c][(r * (m / 4) + k) * 2 + 1];
                sigmd_cf32* row = tab + r * m;
                row[k] = {x, y};
                row[k + m / 4] = {-x, y};
                row[k + m / 2] = {x, -y};
                row[k + 3 * m / 4] = {-x, -y};
            }
        }
    }
    const float* src1d[2] = {&atsc3_nuc_1024qam[0][0], &atsc3_nuc_4096qam[0][0]};
    atsc3_buf<float>* dst1d[2] = {&t->m1024, &t->m4096};
    for (int c = 0; c < 2; ++c) {
        const int l = 16 << c;
        *dst1d[c] = atsc3_alloc<float>(12 * 2 * static_cast<size_t>(l));
        float* tab = dst1d[c]->get();
        if (!tab)
            return -1;
        for (int r = 0; r < 12; ++r)
            for (int k = 0; k < l; ++k) {
                // Levels are placed at Gray-coded indices, so neighbouring levels differ in one
                // bit. For 1024QAM k = 0 puts the last source level at index 0, k = 2 puts the
                // third from last at index 3, and k = 15 puts the first at index 8. Adding l sets
                // the top bit, which acts as the sign.
                const int g = k ^ (k >> 1);
                tab[r * 2 * l + g] = src1d[c][r * l + l - 1 - k];
                tab[r * 2 * l + g + l] = -src1d[c][r * l + l - 1 - k];
            }
    }
    return 0;
}

void atsc3_const_end(atsc3_const_tables* t) { *t = {}; }

// Extracts n bits from any bit position to the start of dst, which needs (n + 7) / 8 bytes. The
// byte-aligned path copies whole bytes, so bits after the n-th may be leftovers of the source,
// whereas the other path leaves them 0; users must ignore them.
static void atsc3_copy_bits(uint8_t* dst, const uint8_t* src, long src_bit, long n)
{
    if ((src_bit & 7) == 0) {
        std::memcpy(dst, src + (src_bit >> 3), static_cast<size_t>((n + 7) >> 3));
        return;
    }
    std::memset(dst, 0, static_cast<size_t>((n + 7) >> 3));
    for (long i = 0; i < n; ++i) {
        const long b = src_bit + i;
        if ((src[b >> 3] >> (7 - (b & 7))) & 1)
            dst[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
    }
}

// Sets or clears each target bit singly, so bits of dst outside the n written keep their values.
static void atsc3_put_bits(uint8_t* dst, long dst_bit, const uint8_t* src, long n)
{
    for (long i = 0; i < n; ++i) {
        const long b = dst_bit + i;
        const uint8_t m = static_cast<uint8_t>(0x80 >> (b & 7));
        if ((src[i >> 3] >> (7 - (i & 7))) & 1)
            dst[b >> 3] |= m;
        else
            dst[b >> 3] &= static_cast<uint8_t>(~m);
    }
}

// With c = 2 and r = 3 the input a0 a1 a2 b0 b1 b2 comes out as a0 b0 a1 b1 a2 b2. Whole-byte
// columns go straight to the packer; other heights take a slower route through two temporary
// buffers, whose allocation failure is asserted and not returned.
void atsc3_block_write(uint8_t* out, const uint8_t* in, int c, int r)
{
    if ((r & 7) == 0) {
        pack_cells_bits(out, in, c, r >> 3);
        return;
    }
    // Columns to byte-aligned planes, packed, then the c x r bits copied back.
    const int rb = (r + 7) >> 3;
    uint8_t* planes = static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(c) * rb));
    uint8_t* packed = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(c) * rb));
    sigmd_assert(planes && packed);
    // Padding each column to rb bytes only adds rows at the bottom. After packing they lie behind
    // the first c x r bits, so copying back just that many bits drops them.
    for (int j = 0; j < c; ++j)
        atsc3_copy_bits(planes + j * rb, in, static_cast<long>(j) * r, r);
    pack_cells_bits(packed, planes, c, rb);
    atsc3_put_bits(out, 0, packed, static_cast<long>(c) * r);
    sigmd_free(planes);
    sigmd_free(packed);
}

// First moves whole groups of 360 bits (45 bytes) into scratch in the order of the table, then
// writes them back to word through a column-row block with one column per bit of a cell. Short
// codes have table rows only for constellations 0..3.
void atsc3_bit_interleave(uint8_t* word, uint8_t* scratch, int constellation, int rate, int long_code)
{
    const int groups = long_code ? 180 : 45;
    const uint8_t* order =
        long_code ? atsc3_gw_order_64800[constellation][rate] : atsc3_gw_order_16200[constellation][rate];
    for (int g = 0; g < groups; ++g)
        std::memcpy(scratch + g * 45, word + order[g] * 45, 45);
    const int e = 2 * constellation + 2;
    const int per_group =
        long_code ? atsc3_block_type_64800[constellation][rate] : atsc3_block_type_16200[constellation][rate];
    if (per_group) {
        // Every e groups form their own block. With 256QAM and the long code 180 / 8 gives 22
        // blocks, and the 4 groups left over are copied without this second step.
        const int full = groups / e;
        for (int b = 0; b < full; ++b)
            atsc3_block_write(word + b * e * 45, scratch + b * e * 45, e, 360);
        std::memcpy(word + full * e * 45, scratch + full * e * 45, static_cast<size_t>(groups - full * e) * 45);
    } else {
        // One tall block takes r1 rows and the rest of the word fills a second one of r2 rows.
        // With 256QAM and the short code r1 = 5 x 360 = 1800 and r2 = 2025 - 1800 = 225, so part
        // two starts at bit 14400 and its height is not a multiple of 8. When e divides the group
        // count, r2 is 0 and part two is skipped.
        const int r1 = groups / e * 360;
        const int r2 = groups * 360 / e - r1;
        uint8_t* part2 = nullptr;
        if (r1 > 0)
            atsc3_block_write(word, scratch, e, r1);
        if (r2 > 0) {
            const long start = static_cast<long>(e) * r1;
            const int bytes = (e * r2 + 7) >> 3;
            // One allocation serves both directions: the first half receives the result and the
            // second half holds the input, so the two do not overlap.
            part2 = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(bytes) * 2));
            sigmd_assert(part2);
            uint8_t* in2 = part2 + bytes;
            atsc3_copy_bits(in2, scratch, start, static_cast<long>(e) * r2);
            atsc3_block_write(part2, in2, e, r2);
            atsc3_put_bits(word, start, part2, static_cast<long>(e) * r2);
            sigmd_free(part2);
        }
    }
}

void atsc3_map_qpsk(sigmd_cf32* out, const uint8_t* bits, int n_bits, const atsc3_const_tables* t)
{
    // Only whole bytes are mapped; up to 7 trailing bits are left for the caller.
    for (int i = 0; i < n_bits / 8; ++i) {
        const unsigned b = bits[i];
        out[4 * i] = t->qpsk[(b >> 6) & 3];
        out[4 * i + 1] = t->qpsk[(b >> 4) & 3];
        out[4 * i + 2] = t->qpsk[(b >> 2) & 3];
        out[4 * i + 3] = t->qpsk[b & 3];
    }
}

// Reads n bits as a number, the first bit becoming the highest, which matches the index order of
// the constellation tables.
static unsigned atsc3_read_bits(const uint8_t* bits, long pos, int n)
{
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++pos)
        v = (v << 1) | ((bits[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
}

void atsc3_map_cells(const atsc3_const_tables* t, sigmd_cf32* out, const uint8_t* bits, int n_cells,
                     int constellation, int rate)
{
    switch (constellation) {
    case 0:
        atsc3_map_qpsk(out, bits, n_cells * 2, t);
        // Maps the cells that atsc3_map_qpsk left out. For 10 cells it handles 20 / 8 = 2 bytes or
        // 8 cells, and this loop adds cells 8 and 9 from bits 16..19.
        for (int i = (n_cells * 2 / 8) * 4; i < n_cells; ++i)
            out[i] = t->qpsk[atsc3_read_bits(bits, 2L * i, 2)];
        return;
    case 1:
        for (int i = 0; i < n_cells; ++i)
            out[i] = t->m16[rate * 16 + atsc3_read_bits(bits, 4L * i, 4)];
        return;
    case 2:
        for (int i = 0; i < n_cells; ++i)
            out[i] = t->m64[rate * 64 + atsc3_read_bits(bits, 6L * i, 6)];
        return;
    case 3:
        for (int i = 0; i < n_cells; ++i)
            out[i] = t->m256[rate * 256 + bits[i]];
        return;
    case 4:
    case 5: {
        const int e = constellation == 4 ? 10 : 12, half = e / 2, l = 1 << (half - 1);  // 2l entries per rate
        const float* tab = (constellation == 4 ? t->m1024.get() : t->m4096.get()) + rate * 2 * l;
        for (int i = 0; i < n_cells; ++i) {
            const unsigned v = atsc3_read_bits(bits, static_cast<long>(e) * i, e);
            unsigned re = 0, im = 0;
            for (int k = 0; k < half; ++k) {
                im = (im << 1) | ((v >> (e - 1 - 2 * k)) & 1u);
                re = (re << 1) | ((v >> (e - 2 - 2 * k)) & 1u);
            }
            out[i].re = tab[re];
            out[i].im = tab[im];
        }
        return;
    }
    default:
        sigmd_assert(constellation >= 0 && constellation <= 5);
    }
}

// Adds the low bits of two 13-bit registers modulo 2. One always starts at 1, the other at the low
// 13 bits of the address, so address 0 leaves the second at zero and yields the first sequence
// alone. The returned value does not depend on the address.
int atsc3_txid_sequence(uint8_t* out, int address)
{
    unsigned a = 1, b = static_cast<unsigned>(address) & 0x1FFF;
    for (int i = 0; i < 8191; ++i) {
        out[i] = static_cast<uint8_t>((a ^ b) & 1);
        b = (b >> 1) ^ ((b & 1) ? 7025u : 0u);
        a = (a >> 1) ^ ((a & 1) ? 4109u : 0u);
    }
    return static_cast<int>(a);
}

int atsc3_mimo_rotation_index(int constellation, int rate)
{
    // Index 0 means 0 degrees, so larger constellations and out-of-range rates get no rotation
    // instead of an error. QPSK at rate index 11 gives index 4, which is 45 degrees.
    if (constellation < 0 || constellation > 1 || rate < 0 || rate > 11)
        return 0;
    return atsc3_mimo_rotation_map[constellation][rate];
}
