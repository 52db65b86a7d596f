// DVB-T2 modulator's physical layer (transmit side; the class is dvbt2_modulator in
// dvbt2_enc.h): code values to LDPC codes, bit-interleaver tables, cell counts and
// rates; the standard's pseudo-random sequences and permutations; the MPEG-2 CRC-32
// over bit strings; a stable sort of 16-byte records; and the back end that turns
// baseband frames and L1 bits into symbols, with its configuration (the fields of
// dvbt2_component_params of the same names, which the class's check has validated).
//
// Codes (named in dvbt2_codes.h): FFT size 0..5 = 1K..32K; guard interval 0..6 =
// 1/128, 1/32, 1/16, 19/256, 1/8, 19/128, 1/4; pilot pattern 1..8; modulation 0..4 =
// BPSK (L1 only), QPSK, 16-, 64-, 256-QAM; code rate 0..7 = 1/2, 3/5, 2/3, 3/4, 4/5,
// 5/6, 1/3, 2/5; frame size 0 = 16200 bits, 1 = 64800 bits; bandwidth 0..5 = 1.7, 5,
// 6, 7, 8, 10 MHz; PAPR 0..3 = none, ACE, tone reservation, both. Everything but the
// back end is pure and thread-safe.
#pragma once

#include <cstdint>

#include "core/utils.h"
#include "dvbt2/dvbt2_codes.h"
#include "fec/ldpc_code.h"
#include "mod/t2_sequences.h"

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

// ---------------------------------------------------------------------------
// Physical-layer back end: baseband frames, L1 bits and frame parameters in,
// P1, P2, data and frame-closing symbols and FEF parts out. One thread per state.

/// One PLP of the back end.
struct dvbt2_mod_plp_config {
    int32_t plp_id;  ///< low byte used
    int32_t plp_type;  ///< dvbt2_plp_type, 0 common, 1 type 1, 2 type 2
    int32_t code_rate;   ///< dvbt2_code_rate, 0..7
    int32_t modulation;  ///< dvbt2_modulation, 1..4
    int32_t rotation;    ///< 0 or 1
    int32_t fec_type;  ///< dvbt2_fec_type, 0 16200, 1 64800
    int32_t time_il_length;   ///< 0..255
    int32_t time_il_type;     ///< dvbt2_time_il_type, 0 or 1
    int32_t first_frame_idx;  ///< 0 .. frame_interval - 1
    int32_t frame_interval;   ///< 1..
    int32_t ff_flag;          ///< 0 or 1
    int32_t first_rf_idx;     ///< 0 .. num_rf - 1
    int32_t plp_num_blocks_max;  ///< FEC blocks of an interleaving frame, 1..1023
    int32_t muted;  ///< cells sent as zeros
};

/// Diagnostic event: (opaque, code, index, data, count, kind 0 bytes / 1 bits / 2
/// complex floats, scale, first flag).
typedef void (*dvbt2_mod_event_cb)(void* opaque, int code, int index, const void* data, int count, int kind,
                                   float scale, int first);
/// Output: samples is the buffer with one output, else an array of one buffer per
/// output; bytes per output; the last argument is null.
typedef void (*dvbt2_mod_output_cb)(void* opaque, const void* samples, int bytes, const void* timestamp);

/// The back end's configuration; unusedN words keep the layout.
struct dvbt2_mod_config {
    int32_t output_format;  ///< 1 int16 pairs, 2 float pairs
    float level;            ///< RMS amplitude of the output
    void* output_opaque;
    dvbt2_mod_output_cb output_cb;
    int32_t spectral_inversion;
    int32_t miso_mode;  ///< 2 sum of both transmitters, 3 two outputs per RF, 0/1 that transmitter
    void* event_opaque;
    dvbt2_mod_event_cb event_cb;
    int32_t unused8;
    int32_t num_rf;  ///< 1..7
    int32_t fft_mode;  ///< dvbt2_fft_size
    int32_t miso;
    int32_t guard_interval;  ///< dvbt2_guard_interval
    int32_t papr;
    int32_t bwt_ext;
    int32_t pilot_pattern;  ///< dvbt2_pilot_pattern
    int32_t num_t2_frames;
    int32_t num_data_symbols;  ///< L_data, frame-closing symbol included
    int32_t num_sub_slices;
    int32_t l1_mod;  ///< dvbt2_modulation, BPSK .. 64-QAM
    int32_t l1_post_size;  ///< bits, CRC-32 included
    int32_t fef_length;    ///< samples
    int32_t unused22;
    int32_t p1_s1;    ///< S1 of the P1, 0..7
    int32_t p1_s2;    ///< S2 of the P1, 0..15
    int32_t tr_mode;  ///< 0 off, 1 as papr says, 2 P2 symbols only
    float tr_level;
    int32_t tr_count;
    int32_t tr_option;
    int32_t ace_enable;
    float ace_clip;
    int32_t ace_gain;
    float ace_ext;
    int32_t ace_oversampling;
    int32_t unused34;
    int32_t txsig_fef;
    int32_t txsig_fef_a;
    int32_t txsig_fef_b;
    int32_t txsig_aux;
    int32_t txsig_q;
    int32_t txsig_m;
    int32_t txsig_p;
    int32_t unused42;
    int32_t l1_ace;
    float l1_ace_max;
    int32_t l1_post_scrambled;
    int32_t mute_frames;
    int32_t num_plps;
    const dvbt2_mod_plp_config* plps;
};

/// FEC blocks of a PLP in this interleaving frame and its first data-cell address.
struct dvbt2_mod_plp_frame {
    int32_t num_blocks;
    int32_t plp_start;
};

struct dvbt2_mod_frame_params {
    int32_t frame_idx;
    int32_t subslice_interval;
    int32_t type2_start;
    int32_t rf_shift;
    int32_t bias_cells;  ///< L1 bias-balancing cells per P2 symbol
    const dvbt2_mod_plp_frame* plp_frames;
    int32_t aux_start;
    int32_t aux_frame;
    const uint8_t* l1_pre;   ///< 21 bytes, CRC excluded
    const uint8_t* l1_post;  ///< l1_post_size bits
};

/// What a FEF part carries: the P1's S1 and S2 and the filler (0 silence, 1 853
/// random carriers, 2 384 random carriers on the P1 carriers).
struct dvbt2_fef_request {
    int32_t s1;
    int32_t s2;
    int32_t content;
};

/// Diagnostic event codes.
enum {
    DVBT2_EV_BBFRAME = 2,
    DVBT2_EV_BBFRAME_SCRAMBLED = 3,
    DVBT2_EV_FEC_CELLS = 5,
    DVBT2_EV_FEC_CELLS_DELAYED = 6,
    DVBT2_EV_TI_FRAME = 7,
    DVBT2_EV_SYMBOL_CELLS = 8,
    DVBT2_EV_CARRIERS = 9,
    DVBT2_EV_TIME_SYMBOL = 10,
    DVBT2_EV_OUTPUT = 11,
    DVBT2_EV_L1PRE_BITS = 12,
    DVBT2_EV_L1PRE_FEC = 13,
    DVBT2_EV_L1PRE_CELLS = 17,
    DVBT2_EV_L1POST_BITS = 18,
    DVBT2_EV_L1POST_FEC = 19,
    DVBT2_EV_L1POST_CELLS = 23,
    DVBT2_EV_CARRIERS_ACE = 29,
};

struct dvbt2_mod_state;

/// New back end, or null for a failed allocation or sub-object. The PLP array is
/// read only during the call.
dvbt2_mod_state* dvbt2_mod_init(const dvbt2_mod_config* config);
void dvbt2_mod_end(dvbt2_mod_state* s);
/// Parameters of the next frame; the L1 bits are copied.
void dvbt2_mod_set_frame_params(dvbt2_mod_state* s, const dvbt2_mod_frame_params* fp);
/// Codes one baseband frame (K_bch / 8 bytes) of PLP plp into its interleaver memory.
void dvbt2_mod_bbframe_to_cells(dvbt2_mod_state* s, int plp, const uint8_t* bbframe);
/// Emits one T2 frame (P1, P2, data and frame-closing symbols); returns the frames
/// still muted.
int dvbt2_generate_frame(dvbt2_mod_state* s);
/// Samples first .. first + count - 1 of the current FEF part.
void fef_generate(dvbt2_mod_state* s, const dvbt2_fef_request* req, int first, int count);
