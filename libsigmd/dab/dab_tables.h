// Constant tables of DAB, generated from the standard's tables by
// tools/gen_dab_tables.py.
#pragma once

#include <cstdint>

/// One block of 32 phase-reference carriers starting at k'.
struct dab_prs_block {
    int16_t k_first;
    uint8_t i;
    uint8_t n;
};

/// Unequal error protection profile: L_j entries of index PI_j, L_j of 0 ends.
struct dab_uep_row {
    int16_t bit_rate;  ///< kbit/s
    int16_t level;     ///< 1..5
    uint8_t l[4];
    uint8_t pi[4];
};

/// Short-form sub-channel: size in CU, protection level and bit rate of a table index.
struct dab_uep_size {
    int16_t size;
    int16_t level;
    int16_t bit_rate;
};

/// h values in units of pi/2.
extern const uint8_t dab_prs_h[4][32];
/// Blocks of mode m are dab_prs_blocks[dab_prs_block_first[m - 1] .. dab_prs_block_first[m] - 1].
extern const dab_prs_block dab_prs_blocks[];
extern const int16_t dab_prs_block_first[5];
extern const dab_uep_row dab_uep_rows[64];
extern const dab_uep_size dab_uep_sizes[64];
/// Pattern masks of modes I, II and IV: position 0 in bit 7.
extern const uint8_t dab_tii_patterns[70];
/// Pattern masks of mode III: position 0 in bit 3.
extern const uint8_t dab_tii_patterns_mode3[6];
