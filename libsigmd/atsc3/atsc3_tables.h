// ATSC 3.0 physical-layer tables and small generators shared by the modulator and the
// receiver: bootstrap sequences, frame geometry (guard intervals, pilot patterns,
// continual and reserved carriers, boosts), frequency-interleaver addresses, L1 FEC
// dimensions, the LDPC code set, the bit interleaver, the constellations and the
// transmitter-ID sequence. Nothing here keeps state between calls.
//
// Codes: FFT 0..2 = 8K, 16K, 32K; Cred 0..4; guard interval 1..12; pattern 0..15 =
// SP3_2, SP3_4, SP4_2, SP4_4, SP6_2, SP6_4, SP8_2, SP8_4, SP12_2, SP12_4, SP16_2,
// SP16_4, SP24_2, SP24_4, SP32_2, SP32_4; constellation 0..5 = QPSK, 16, 64, 256,
// 1024, 4096QAM; code rate 0..11 = 2/15 .. 13/15; code length 0 = 16200, 1 = 64800.
// Bit strings are packed most significant bit first.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_owned.h"
#include "dsp/fft.h"
#include "fec/ldpc_code.h"

// Frame geometry.
extern const uint8_t atsc3_bsr_coef[3];         ///< N by bandwidth; fs = (16 + N) x 384000
extern const int16_t atsc3_gi_samples[13];      ///< by guard code, entry 0 unused
extern const uint8_t atsc3_sp_dxdy[16][2];
extern const uint8_t atsc3_dx_list[8];
extern const float atsc3_sp_boost_db[16][5];    ///< [pattern][boost code]
extern const uint16_t atsc3_sp_allowed_masks[13][3];  ///< [guard code][FFT], bit = pattern

/// One preamble structure: row p / 5 of the bootstrap's preamble_structure value p.
struct atsc3_preamble_structure {
    uint8_t fft;
    uint8_t gi;
    uint8_t dx_index;
    float boost_db;
};
extern const atsc3_preamble_structure atsc3_preamble_structures[32];

extern const uint16_t atsc3_cp_base[96];       ///< 32K half-band continual pilots
extern const int16_t atsc3_cp_extra[16][3][3];  ///< [pattern][FFT][entry]; -v: even Cred only
extern const uint16_t atsc3_cti_rows[2][4];     ///< [extended][depth code]
extern const uint8_t atsc3_mimo_rotation_deg[5];
extern const uint8_t atsc3_mimo_rotation_map[2][12];
extern const uint8_t atsc3_fi_perm_8k[2][12];
extern const uint8_t atsc3_fi_perm_16k[2][13];
extern const uint8_t atsc3_fi_perm_32k[14];

/// Occupied carriers of a symbol.
inline int atsc3_noc(int fft, int cred) { return ((6912 - 96 * cred) << fft) + 1; }

// Tone reservation: [0] set A, [1] set B, ascending, unreduced carrier numbering.
extern const uint16_t atsc3_tr_carriers_8k[2][72];
extern const uint16_t atsc3_tr_carriers_16k[2][144];
extern const uint16_t atsc3_tr_carriers_32k[2][288];
/// The reserved-carrier set of an FFT size (72 << fft entries); set 1 = B.
const uint16_t* atsc3_tr_set(int fft, int set);

// MISO filters: 9 filters (columns 0-1 for 2 transmitters, 2-4 for 3, 5-8 for 4) of
// complex taps (re, im).
extern const float atsc3_miso_filters_64[9][64][2];
extern const float atsc3_miso_filters_256[9][256][2];

/// Active data cells of a boundary symbol [Cred][FFT][boost][pattern]; 0 where none.
extern const int16_t atsc3_sbs_data_cells[5][3][5][16];

// Bootstrap.
extern const uint16_t atsc3_bs_pn_seeds[8];
extern const uint16_t atsc3_bs_pn_offsets[8];
extern const uint16_t atsc3_min_time_to_next_ms[32];
constexpr int ATSC3_BS_PN_PERIOD = 63457;

// L1 signalling.
extern const uint8_t atsc3_l1_mod[8];        ///< by mode 1..7: constellation index
extern const uint16_t atsc3_l1_seg_bits[8];  ///< by mode 1..7
extern const uint16_t atsc3_l1d_punc[8][3];  ///< by mode: A numerator, A denominator, B
extern const uint16_t atsc3_l1b_punc[8];     ///< by mode: punctured parity bits
extern const uint8_t atsc3_l1_group_order[8][45];  ///< row 0 L1-Basic, 1..7 L1-Detail modes

// LDPC codes: 0..8 type A, 9..23 type B (records of fec/ldpc_code.h).
constexpr int ATSC3_LDPC_CODE_COUNT = 24;
extern const ldpc_code atsc3_ldpc_codes[ATSC3_LDPC_CODE_COUNT];
/// [long code][rate]: below 128 a type-A index, else 9 + (byte & 0x7F).
extern const uint8_t atsc3_ldpc_code_map[2][12];
/// The code of a length and rate.
const ldpc_code* atsc3_ldpc_code(int long_code, int rate);

// Bit interleaver.
extern const uint8_t atsc3_gw_order_16200[4][12][45];
extern const uint8_t atsc3_gw_order_64800[6][12][180];
extern const uint8_t atsc3_block_type_16200[4][12];  ///< 1 per-group, 0 two-part
extern const uint8_t atsc3_block_type_64800[6][12];

// Constellation sources: first-quadrant points (2-D) or positive levels (1-D) by rate.
extern const float atsc3_nuc_16qam[12][4][2];
extern const float atsc3_nuc_64qam[12][16][2];
extern const float atsc3_nuc_256qam[12][64][2];
extern const float atsc3_nuc_1024qam[12][16];
extern const float atsc3_nuc_4096qam[12][32];

/// Expanded constellations: qpsk[4]; m16/m64/m256 [rate x M + index]; the 1-D ones
/// [rate x 2L + index] (one level per I or Q index).
struct atsc3_const_tables {
    atsc3_buf<sigmd_cf32> qpsk;
    atsc3_buf<sigmd_cf32> m16;
    atsc3_buf<sigmd_cf32> m64;
    atsc3_buf<sigmd_cf32> m256;
    atsc3_buf<float> m1024;
    atsc3_buf<float> m4096;
};

/// n bytes of 0/1 of the pilot reference sequence.
void atsc3_pilot_prbs(uint8_t* out, int n);
/// Continual-pilot positions of a symbol (pattern -1: none) into a list the caller frees
/// with sigmd_free; the base count (positions of the common list) goes to base_count.
/// Returns the total, or -1 when memory fails.
int atsc3_cp_positions(uint16_t** out, int* base_count, int fft, int cred, int pattern);
/// Data cells of a symbol with pilot period P (Dx for the preamble, Dx x Dy else); the
/// pilot count (scattered, edge and extra continual pilots off the grid) to pilots.
int atsc3_data_cell_count(int* pilots, int period, int noc, int total_cp, const uint16_t* cp, int base_cp,
                          int reserved);
/// 2^nr frequency-interleaver addresses (nr 13..15) with a permutation of nr - 1 entries.
void atsc3_fi_addresses(uint16_t* table, int nr, const uint8_t* perm);
/// count symbol offsets of the frequency interleaver.
void atsc3_fi_symbol_offsets(uint16_t* table, int nr, int count);
/// Bootstrap Zadoff-Chu values of root q.
void atsc3_bs_zc_sequence(sigmd_cf32* out, int q, int count);
/// 65535 bits of the bootstrap PN register in a zeroed 8192-byte buffer (sigmd_free),
/// or null; the register after the last step goes to final_state.
uint8_t* atsc3_bs_pn_sequence(uint32_t mask, uint16_t state, uint16_t* final_state);
/// 1 when the pattern may be used.
int atsc3_sp_allowed(int fft, int gi, int pattern, int mimo, int mimo_pilot_encoding);
/// Cells of an L1 part of bits signalling bits in mode 1..7; blocks to n_blocks.
int atsc3_l1_cell_count(int* n_blocks, int bits, int basic, int mode);
/// 0, or -1 when memory fails (what was built stays with the record, which owns it).
int atsc3_const_init(atsc3_const_tables* t);
/// Empties the record.
void atsc3_const_end(atsc3_const_tables* t);
/// Bit interleaving of one FEC block: the result replaces word; scratch holds a code word.
void atsc3_bit_interleave(uint8_t* word, uint8_t* scratch, int constellation, int rate, int long_code);
/// A block of c columns by r rows: column j is the j-th run of r bits of in; out is
/// read row by row.
void atsc3_block_write(uint8_t* out, const uint8_t* in, int c, int r);
/// 4 QPSK cells per byte.
void atsc3_map_qpsk(sigmd_cf32* out, const uint8_t* bits, int n_bits, const atsc3_const_tables* t);
/// n cells of a constellation and rate from packed bits.
void atsc3_map_cells(const atsc3_const_tables* t, sigmd_cf32* out, const uint8_t* bits, int n_cells,
                     int constellation, int rate);
/// 8191 chips (0/1) of a 13-bit address; returns the first register's final value.
int atsc3_txid_sequence(uint8_t* out, int address);
/// MIMO precoding angle index 0..4.
int atsc3_mimo_rotation_index(int constellation, int rate);
