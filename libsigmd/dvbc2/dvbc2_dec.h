// DVB-C2 receiver building blocks: the Reed-Muller decoders and header decoding of
// the preamble and FECFrame headers, and the soft demappers of the data cells.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "stream/bbframe_ts.h"

/// Soft-decision Reed-Muller RM(r, m) decoder (m <= 5, r <= 2) of 2^m soft values
/// (positive for bit 0); the coefficient mask: bit 0 the all-ones word, bits 1..m the
/// first-order words, then the second-order pairs in lexicographic order.
uint32_t rm_decode_soft(int m, int r, const int8_t* soft);
/// Hard-decision twin of rm_decode_soft on bits 0/1 (not modified).
uint32_t rm_decode_hard(int m, int r, const uint8_t* bits);

/// 16-bit header from 32 QPSK cells (high_efficiency 0) or 16 16-QAM cells and their
/// weights: 0 with *header set, or -1 when the two branches do not agree enough.
int c2_header_decode(int* header, const sigmd_cf32* cells, const float* weights, int high_efficiency);

/// Soft bits (positive for 0; y0 of the real axis, y1 of the imaginary, ...) of count
/// unit-power square-QAM cells with their weights.
void demap_qam16(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam64(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam256(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam1024(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam4096(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam16k(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);
void demap_qam64k(int8_t* soft, const sigmd_cf32* cells, const float* w, int count);

// ---------------------------------------------------------------------------
// L1 part 2: the record the receiver reports, its parsing and the decoding of the
// preamble's L1 cells.

struct dvbc2_l1part2_layout;
struct dvbs2_fec_dec;

struct dvbc2_l1_plp {
    int32_t plp_id;
    int32_t plp_bundled;
    int32_t plp_type;
    int32_t plp_payload_type;
    int32_t plp_group_id;  ///< 0 when absent
    int32_t plp_start;     ///< this and the next three 0 when absent
    int32_t plp_fec_type;
    int32_t plp_mod;
    int32_t plp_cod;
    int32_t psisi_reprocessing;
    uint16_t transport_stream_id;
    uint16_t original_network_id;
};
static_assert(sizeof(dvbc2_l1_plp) == 44);

struct dvbc2_l1_dslice {
    int32_t dslice_id;
    int32_t tune_pos;
    int32_t offset_left;  ///< sign-extended
    int32_t offset_right;
    int32_t ti_depth;
    int32_t type;
    int32_t fec_header_type;
    int32_t const_conf;
    int32_t left_notch;
    int32_t num_plp;
    dvbc2_l1_plp* plps;
};
static_assert(sizeof(void*) != 4 || sizeof(dvbc2_l1_dslice) == 44);

struct dvbc2_l1_notch {
    int32_t start;  ///< -1 when the field is all ones
    int32_t width;
};

struct dvbc2_l1_part2 {
    uint16_t network_id;
    uint16_t c2_system_id;
    int32_t start_frequency;
    int32_t c2_bandwidth;
    int32_t guard_interval;
    int32_t c2_frame_length;
    int32_t change_counter;
    int32_t num_dslice;
    int32_t num_notch;
    dvbc2_l1_dslice* dslices;
    dvbc2_l1_notch* notches;
    int32_t reserved_tone;
    int32_t tail_flag;
    int32_t tail_value;
};
static_assert(sizeof(void*) != 4 || sizeof(dvbc2_l1_part2) == 52);

/// Parses k_l1 bits (CRC included, MSB first) into out, whose arrays it allocates
/// (sigmd_mallocz); 0, or -1 with nothing left allocated when the counts need more
/// bits than k_l1 or memory is short.
int c2_l1_parse(dvbc2_l1_part2* out, const uint8_t* bits, int k_l1);
/// Frees the arrays of a record (pointers set to null); the record itself stays.
void c2_l1_free_arrays(dvbc2_l1_part2* r);
/// A separately allocated deep copy, or null (nothing left allocated) when any
/// allocation fails.
dvbc2_l1_part2* c2_l1_copy(const dvbc2_l1_part2* r);
/// Frees a copy of c2_l1_copy; null is ignored.
void dvbc2_demod_free_L1(dvbc2_l1_part2* r);

/// Decodes the L1 part 2 cells of a preamble (total_cells of them as collected, before
/// time de-interleaving) into bits (room for nb_blocks x k_sig bits): 0 when the
/// first k_l1 bits pass the CRC, -1 otherwise.
int c2_l1_decode_cells(uint8_t* bits, const sigmd_cf32* cells, const float* weights, const dvbc2_l1part2_layout& lay,
                       int ti_mode, int k_l1, dvbs2_fec_dec* dec, int max_its);

// ---------------------------------------------------------------------------
// FECFrames of data PLPs

/// The LDPC code of (fec_type 0 16200 / 1 64800, PLP_COD 1..5), or null.
const struct ldpc_code* c2_plp_code(int fec_type, int plp_cod);
/// Cells of one FECFrame of PLP_MOD 1..7, or 0 for values out of range.
int c2_fecframe_cells(int fec_type, int plp_mod);
/// Soft demapping, bit de-interleaving, LDPC and BCH decoding and descrambling of
/// one FECFrame's cells (c2_fecframe_cells of them) into its baseband frame
/// (K_bch / 8 bytes) with the decoder of its code. Returns the decoder's result (>= 0
/// decoded, -1 uncorrectable), or -2 for a PLP_MOD or PLP_COD without a code, which
/// decodes nothing. iterations may be null.
/// bit_errors (may be null): hard decisions of the soft bits against the decoded bits.
int c2_fecframe_decode(uint8_t* frame, int* iterations, const sigmd_cf32* cells, const float* weights, int fec_type,
                       int plp_mod, int plp_cod, dvbs2_fec_dec* dec, int max_its, const uint8_t* bb_prbs,
                       int* bit_errors = nullptr);

// ---------------------------------------------------------------------------
// Data-slice decoder: equalised carriers of a slice in, FECFrames out.

/// One FECFrame of a slice: its code and count cells with their weights.
typedef void (*c2_fecframe_cb)(void* user, int plp_id, int fec_type, int plp_mod, int plp_cod,
                               const sigmd_cf32* cells, const float* weights, int count);

struct c2_dslice {
    dvbc2_l1_dslice entry;  ///< plps not owned
    int32_t n = 0, period_symbols = 0, period_cells = 0;
    uint16_t* map = nullptr;
    sigmd_cf32* period = nullptr;
    float* period_w = nullptr;
    sigmd_cf32* frame = nullptr;  ///< a header and two FECFrames of 16200 cells
    float* frame_w = nullptr;
    int32_t synced = 0;
    uint64_t header_errors = 0;
    int32_t skip = 0, collected = 0, total = 0, frame_cells = 0;
    int32_t plp_id = 0, fec_type = 0, plp_mod = 0, plp_cod = 0, last = 0;
    /// With mer_mode 2 the FECFrame cells' grid errors add up per period position.
    int32_t mer_mode = 0;
    float* err_sum = nullptr;
    uint16_t* err_count = nullptr;
    c2_dslice() = default;
    c2_dslice(const c2_dslice&) = delete;
    c2_dslice& operator=(const c2_dslice&) = delete;
    ~c2_dslice();
};

/// Error energy of count equalised cells against the nearest points of the grid of
/// PLP_MOD plp_mod (0..7), in units of the constellation's mean power.
double qam_grid_error(const sigmd_cf32* cells, int count, int plp_mod);

/// Sets the decoder up for data slice index of the record: 0, or -1 when the slice
/// cannot be decoded from a window of 3408 carriers from window_start (outside it,
/// no carriers, reserved tones, no memory). fi: the 3408-cell frequency interleavers.
int c2_dslice_setup(c2_dslice* ds, const dvbc2_l1_part2* rec, int index, int window_start, const uint16_t* const fi[2]);
/// First data symbol of a frame in a type-1 slice (DSLICE_TYPE 0): realigns on
/// PLP_START when the running FECFrame boundary disagrees (counted after the first).
void c2_dslice_frame_start(c2_dslice* ds);
/// One data symbol m (0 .. 447): the slice's n equalised carriers from its first
/// carrier; a completed period is cut into FECFrames for cb.
void c2_dslice_symbol(c2_dslice* ds, const sigmd_cf32* cells, const float* weights, int m, c2_fecframe_cb cb,
                      void* user);

// ---------------------------------------------------------------------------
// The demodulator class: complex baseband of one C2 signal in, the selected PLPs out
// as transport streams, GSE packets or raw baseband frames.

/// Parameter block (88 bytes in the 32-bit build).
struct dvbc2_demod_params {
    sigmd_demod_params h;
    int32_t bandwidth_mhz;
    float centre_frequency;  ///< Hz, of the tuning window, absolute scale
    int32_t centre_phase;    ///< compensate the rotation of the window centre
    int32_t ldpc_max_its;
    int32_t ldpc_its_allowance;  ///< 0: always ldpc_max_its
    int32_t fft_size;
    int32_t first_bin;  ///< FFT bin of the window's first carrier
    int32_t freq_track_disable;
    int32_t rate_track_disable;  ///< input already at the OFDM rate
    int32_t guard_fixed;
    int32_t guard_code;  ///< 0 1/128, 1 1/64, when guard_fixed
    int32_t noise_fixed;
    float noise_sigma;
};
static_assert(sizeof(void*) != 4 || sizeof(dvbc2_demod_params) == 88);

struct dvbc2_plp_info {
    int32_t plp_id;
    int32_t fec_type;
    int32_t plp_mod;
    int32_t plp_cod;
    int32_t last_bit;
    int32_t mer_valid;
    float mer;
    uint64_t decoded;
    uint64_t failed;
    uint64_t its_frames;
    uint64_t its_sum;
    int32_t its_min;
    int32_t its_max;
    uint64_t bits_checked;
    uint64_t bit_errors;
    uint64_t corrected_frames;
    uint64_t corrected_sum;
    int32_t corrected_max;
    int32_t reserved[2];
    bbframe_ts_stats ts;
} __attribute__((packed));
static_assert(sizeof(dvbc2_plp_info) == 172);

struct dvbc2_demod_info {
    int32_t state;
    uint64_t restarts;
    uint64_t l1_header_failures;
    uint64_t l1_crc_failures;
    int32_t symbol_index;
    int32_t frame_symbols;
    float rate_offset;
    float freq_offset_hz;
    int32_t guard_code;
    float mer;
    int32_t mer_valid;
    uint64_t header_errors;
    int32_t nb_plps;
    dvbc2_plp_info* plps;
} __attribute__((packed));
static_assert(sizeof(void*) != 4 || sizeof(dvbc2_demod_info) == 72);

extern const sigmd_demod_class* const dvbc2_demodulator;

struct dvbc2_demod;
void dvbc2_demod_default_params(void* params);
/// Fills info (zeroed first); PLP records in info->plps are the caller's (sigmd_free).
void dvbc2_demod_get_info(sigmd_demod_instance* s, dvbc2_demod_info* info);
/// A copy of the last accepted L1 part 2 record (free with dvbc2_demod_free_L1), or
/// null before one was accepted since the last acquisition start.
dvbc2_l1_part2* dvbc2_demod_get_L1(sigmd_demod_instance* s);
/// Bit 0 acquisition counters and header errors; for plp_id (-1 all): bit 1 frame
/// counters, bit 2 iteration statistics, bit 3 the TS decoders' statistics.
void dvbc2_demod_reset_info(sigmd_demod_instance* s, int flags, int plp_id);
