// DVB-T2 physical-layer helpers: code values to LDPC codes, bit-interleaver tables,
// cell counts and rates; the standard's pseudo-random sequences and permutations;
// the MPEG-2 CRC-32 over bit strings; a stable sort of 16-byte records.
//
// Codes: FFT size 0..5 = 1K..32K; guard interval 0..6 = 1/128, 1/32, 1/16, 19/256,
// 1/8, 19/128, 1/4; pilot pattern 1..8; modulation 0..4 = BPSK (L1 only), QPSK, 16-,
// 64-, 256-QAM; code rate 0..7 = 1/2, 3/5, 2/3, 3/4, 4/5, 5/6, 1/3, 2/5; frame size
// 0 = 16200 bits, 1 = 64800 bits; bandwidth 0..5 = 1.7, 5, 6, 7, 8, 10 MHz; PAPR 0..3
// = none, ACE, tone reservation, both. Everything here is pure and thread-safe.
#pragma once

#include <cstdint>

#include "core/utils.h"
#include "fec/ldpc_code.h"

/// The code of the S2-family list for a frame size and code rate; null for a pair
/// that has none.
const ldpc_code* dvbt2_get_ldpc_code(int frame_size, int rate);

/// Column-twist values and demultiplexer permutation (entry c: the output bit of
/// input c) of the bit interleaver; both null where no bit interleaving applies.
void dvbt2_get_table_pair(const int** twist, const int** demux, int modulation, int frame_size, int rate);

/// C_P2 and the data cells of a normal symbol and of the frame-closing symbol
/// (available and active); with tone reservation N_RT is taken off the last three;
/// 0 for the frame-closing counts where there is no such symbol. Codes outside the
/// tables give zeros.
void dvbt2_get_cell_counts(int* c_p2, int* c_data, int* n_fc, int* c_fc, int fft, int miso, int guard, int papr,
                           int extended, int pattern);

/// Cell-interleaver permutation L0 for n cells (1025 <= n <= 32768).
void build_cell_interleaver_perm(uint16_t* out, int n);
/// count values of the bit-reversed counter over ceil(log2 n) bits, skipping values
/// of n or more, from 0; returns the last flip mask.
int build_bitrev_sequence(uint16_t* out, int n, int count);
/// n pilot reference bits (x^11 + x^2 + 1, all ones) one per byte; the final register.
int t2_pilot_prbs(uint8_t* out, int n);
/// Frequency-interleaver gather tables for n_data cells (at most 27404): 1K..16K
/// first = H0 (even symbols), second = H1 (odd); 32K second = H, first its inverse.
void dvbt2_build_freq_interleaver(uint16_t* first, uint16_t* second, int fft, int n_data);

/// MPEG-2 CRC-32 (initial all ones, no final inversion) over the first bits of data,
/// most significant first; 0 over a block followed by its CRC.
uint32_t crc32_bits(const uint8_t* data, int bits);

/// L1-post FEC figures.
struct dvbt2_l1_post_fec {
    int32_t blocks;  ///< N_post_FEC_Block
    int32_t k_sig;   ///< information bits per block
    int32_t n_post;  ///< coded bits per block after shortening and puncturing
    int32_t n_punc;  ///< punctured parity bits, never negative
    int32_t cells;   ///< total L1-post cells
};
/// Zeros for a size, modulation or N_P2 the layout cannot have.
void dvbt2_l1_post_fec_params(dvbt2_l1_post_fec* out, int k_post_ex_pad, int l1_mod, int n_p2);

/// The P1 carrier scrambling sequence, one bit per byte, filled by t2_l1_scramble_prbs
/// once per process (later calls leave it as it is).
extern uint8_t t2_l1_scramble_table[384];
void t2_l1_scramble_prbs(void);

/// Elementary sample rate of a bandwidth code.
void dvbt2_sample_rate(frac64* out, int bandwidth);

/// Sorts n records of four int32 by their third word, ascending and stable; 0, or -1
/// (records untouched) when the work buffer cannot be allocated.
int merge_sort16(void* records, int n);
