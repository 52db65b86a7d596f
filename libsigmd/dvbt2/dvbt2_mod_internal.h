// State of the DVB-T2 physical-layer back end and the steps its source files share.
#pragma once

#include "mod/t2_bit_interleave.h"
#include "mod/t2_l1_fec.h"

#include <cstdint>

#include "core/owned.h"
#include "dsp/fft.h"
#include "mod/papr.h"
#include "dvbt2/dvbt2_mod.h"
#include "fec/dvbs2fec_enc.h"

/// Bytes of the baseband-scrambler sequence every user needs (K_bch of the longest
/// frame); the bits of its first 32767 positions serve the dummy cells, the FEF filler
/// and the auxiliary streams.
constexpr int DVBT2_SCRAMBLER_BYTES = 7274;
constexpr int DVBT2_SCRAMBLER_PERIOD = 32767;
/// The process-wide scrambler table, valid once dvbt2_scrambler_once has run.
extern uint8_t dvbt2_scrambler_table[DVBT2_SCRAMBLER_BYTES];
void dvbt2_scrambler_once();
inline int dvbt2_scrambler_bit(int u)
{
    return (dvbt2_scrambler_table[u >> 3] >> (7 - (u & 7))) & 1;
}

constexpr int DVBT2_L1_CELLS_MAX = 22500;
constexpr int DVBT2_P1_LEN = 2048;
constexpr int DVBT2_TXSIG_LEN = 160164;
constexpr int DVBT2_FEF_SEQ_START = 2187;

/// A range of data-cell addresses [start, end) of a frame owned by a PLP (0..254),
/// the auxiliary stream or the bias-balancing cells; offset is the owner's cell index
/// of start.
struct t2_alloc_entry {
    int32_t owner;
    int32_t offset;
    int32_t start;
    int32_t end;
};
enum { T2_OWNER_AUX = 256, T2_OWNER_BIAS = 512 };

/// ACE freedom of one cell: all ones where the real / imaginary part may grow.
struct t2_cell_flags {
    uint32_t re;
    uint32_t im;
};

/// Indices of one cell into its PLP's point table: real part of point[i], imaginary
/// part of point[q].
struct t2_cell_pair {
    uint8_t i;
    uint8_t q;
};

struct dvbt2_plp_state {
    dvbt2_mod_plp_config cfg;
    const ldpc_code* code;
    int32_t k_bch;  ///< bits
    int32_t n_ldpc_bytes;
    int32_t bits_per_cell;
    int32_t n_cells;
    int32_t p_i;
    int32_t n_ti;       ///< TI blocks of the current interleaving frame
    int32_t ti_config;  ///< configured N_TI, 0: one per FEC block
    const int* twist;
    const int* demux;
    const sigmd_cf32* points;
    sigmd::COwned<uint16_t[], &sigmd_free> l0;      ///< cell-interleaver permutation
    sigmd::COwned<uint16_t[], &sigmd_free> shifts;  ///< P(r) per FEC block of a TI block
    int32_t max_blocks_per_ti;
    sigmd::COwned<t2_cell_pair[], &sigmd_free> memory;  ///< plp_num_blocks_max x n_cells
    // per frame
    int32_t num_blocks;
    int32_t plp_start;
    // counters of the interleaving frame being written
    int32_t fec_idx;
    int32_t ti_idx;
    int32_t ti_fec_count;
    int32_t written;
};

/// A carrier that carries no data: a pilot (sign of w_k and of the MISO inversion
/// included, before the frame PN chip) or a reserved carrier (value 0).
struct t2_fixed_carrier {
    int32_t k;
    float value;
};

/// Carrier template of one symbol kind: per carrier a mark, and the same as two lists
/// so that a symbol is built without a branch per carrier.
enum : uint8_t { T2_CARRIER_DATA = 0, T2_CARRIER_PILOT = 1, T2_CARRIER_RESERVED = 2 };
struct t2_symbol_template {
    sigmd::COwned<uint8_t[], &sigmd_free> mark;
    sigmd::COwned<int32_t[], &sigmd_free> data_k;  ///< the free carriers, ascending
    sigmd::COwned<t2_fixed_carrier[], &sigmd_free> fixed;
    int32_t free_count;
    int32_t fixed_count;
};

struct dvbt2_rf_state {
    sigmd::COwned<t2_alloc_entry[], &sigmd_free> alloc;
    int32_t alloc_cap;
    int32_t alloc_count;
    int32_t alloc_idx;
    int32_t address;
    int32_t dummy_pos;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> l1_cells;
    sigmd::COwned<t2_cell_flags[], &sigmd_free> l1_flags;
    uint8_t l1_pre[25];
};

struct dvbt2_mod_state {
    dvbt2_mod_config cfg;
    sigmd::MadeArray<dvbt2_plp_state> plps;
    dvbt2_rf_state rf[7];
    int32_t cur_rf;
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> enc;

    // geometry
    int32_t n;
    int32_t n_gi;
    int32_t n_p2;
    int32_t k_ext;  ///< carriers added per side (0 in normal mode)
    int32_t k_span;
    int32_t first;  ///< array index of carrier 0
    int32_t c_p2, c_data, n_fc, c_fc;
    int32_t dx, dy;
    int32_t tr_symbols;  ///< tone reservation leaves N_RT carriers of data symbols
    int32_t num_outputs;
    int32_t num_tx;  ///< transmitters built per RF: 1, or 2 in MISO
    float a;
    float level;
    int32_t nb_l1_cells;
    dvbt2_l1_post_fec l1_fec;
    int32_t aux_len;

    // points: BPSK, then per modulation code - 1 plain and rotated
    sigmd_cf32 bpsk[2];
    sigmd_cf32 qam[4][256];
    sigmd_cf32 qam_rot[4][256];

    // L1 input of the frame
    uint8_t l1_pre_in[21];
    sigmd::COwned<uint8_t[], &sigmd_free> l1_post;  ///< blocks x K_sig bits, zero padded
    int32_t l1_post_bytes;
    sigmd::COwned<uint8_t[], &sigmd_free> fec_work;  ///< 16200 bits and slack

    // frame parameters
    int32_t frame_idx;
    int32_t subslice_interval;
    int32_t type2_start;
    int32_t rf_shift;
    int32_t bias_cells;
    int32_t aux_start;
    int32_t aux_frame;
    int32_t frame_count;
    int32_t mute_frames;

    // coding work
    sigmd::COwned<uint8_t[], &sigmd_free> codeword;     ///< 64800 bits and slack
    sigmd::COwned<uint32_t[], &sigmd_free> planes;      ///< 16 planes
    int32_t plane_words;
    sigmd::COwned<t2_cell_pair[], &sigmd_free> cells;   ///< one FEC block
    sigmd::COwned<uint8_t[], &sigmd_free> cell_words;   ///< one FEC block
    sigmd::COwned<sigmd_cf32[], &sigmd_free> ev_cells;  ///< events of up to ev_cap cells, or null
    int32_t ev_cap;

    // OFDM; the receiver reads the interleavers and templates of its geometry
    sigmd::COwned<uint8_t[], &sigmd_free> pilot_prbs;  ///< extended span + 1
    sigmd::COwned<uint16_t[], &sigmd_free> fi_p2[2];
    sigmd::COwned<uint16_t[], &sigmd_free> fi_data[2];
    sigmd::COwned<uint16_t[], &sigmd_free> fi_fc[2];
    t2_symbol_template tpl_p2[2];
    t2_symbol_template tpl_fc[2];
    sigmd::MadeArray<t2_symbol_template> tpl_data[2];  ///< dy per transmitter
    sigmd::COwned<sigmd_cf32[], &sigmd_free> sym_cells;     ///< data cells of the symbol being built
    sigmd::COwned<t2_cell_flags[], &sigmd_free> sym_flags;  ///< their ACE flags, or null
    sigmd::COwned<sigmd_cf32[], &sigmd_free> carriers[2];   ///< N per transmitter
    sigmd::COwned<uint32_t[], &sigmd_free> carrier_mask;    ///< 2 N words, with ACE
    sigmd::COwned<fft_context, &fft_end> fft;  ///< out of place: reads the carrier array in natural order
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fft_buf;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fft_tmp;  ///< event 10
    sigmd::COwned<papr_ace, &papr_ace_end> ace;
    sigmd::COwned<papr_tr, &papr_tr_end> tr_p2;
    sigmd::MadeArray<sigmd::COwned<papr_tr, &papr_tr_end>> tr_data;  ///< dy objects, or null
    sigmd::COwned<uint8_t[], &sigmd_free> out[14];
    const void* out_ptrs[14];
    int32_t cur_symbol;  ///< symbol index l being built

    // P1 and FEF
    sigmd::COwned<fft_context, &fft_end> fft1k;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> p1;
    int32_t p1_s1, p1_s2;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fef_sym;
    int32_t fef_read;
    int32_t fef_seq;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fef_collect;  ///< event 11 of one fef_generate call, or null
    int32_t fef_collect_len;
    int32_t fef_collect_cap;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> txsig;
};

// Output (backend)
void dvbt2_mod_emit(dvbt2_mod_state* s, const void* const* buffers, int samples);
void dvbt2_mod_output_block(dvbt2_mod_state* s, const sigmd_cf32* samples, int count);
void dvbt2_event(const dvbt2_mod_state* s, int code, int index, const void* data, int count, int kind, float scale,
                 int first);

// Cells
void qam_build_constellation(sigmd_cf32* table, int b, float a);
void constellation_rotate(sigmd_cf32* out, const sigmd_cf32* in, int count, double degrees);
void cells_q_delay(t2_cell_pair* cells, int count);
void time_interleave_write(dvbt2_plp_state* p, const t2_cell_pair* cells);
void cells_event(const dvbt2_mod_state* s, int code, int index, const t2_cell_pair* cells, int count,
                 const sigmd_cf32* points, int first);

// L1
void L1_generate_cells(dvbt2_mod_state* s, sigmd_cf32* cells, t2_cell_flags* flags);
void l1_bits_to_bpsk(sigmd_cf32* cells, const uint8_t* bytes, int count, const sigmd_cf32* bpsk);
void cells_mark_peaks(const dvbt2_mod_state* s, t2_cell_flags* flags, const sigmd_cf32* cells, int count,
                      int modulation);
void generate_L1_bias_balancing_cells(const dvbt2_mod_state* s, sigmd_cf32* out, int nb_active_cells, int nb_cells);

// OFDM
int dvbt2_ofdm_init(dvbt2_mod_state* s);
/// Frees the interleavers and templates (the other OFDM parts end with the state).
/// Symbol type of symbol l: 0 P2, 1 data, 2 frame closing.
int dvbt2_symbol_type(const dvbt2_mod_state* s, int l);
void ofdm_build_symbol_cells(dvbt2_mod_state* s, sigmd_cf32* carriers, const sigmd_cf32* cells,
                             const t2_cell_flags* flags, int tx);
/// carriers: N entries, zero outside the band; read, not changed.
void ofdm_symbol_to_time(dvbt2_mod_state* s, sigmd_cf32* carriers, int output);

// P1, FEF and signature
void p1_build_symbol(dvbt2_mod_state* s, int s1, int s2);
void p1_output(dvbt2_mod_state* s, int s1, int s2);
void fef_build_symbol(dvbt2_mod_state* s, sigmd_cf32* buffer, int content);
/// The 160164 signature samples; 0, or -1 when memory runs out.
int txsig_build_sequences(sigmd_cf32* buffer, int a, int b, float level);
void txsig_phase_expand(uint8_t* out, const uint8_t* in, int n);
