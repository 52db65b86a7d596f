// ATSC 3.0 modulator (transmit side) of the generic interface: its parameter block, frame
// layout and error report, and the public calls that validate them
// (check_plp_allocation, a global name kept for its callers) and set the signalled time.
// The class is atsc3_modulator; "_mod_params" names this header only.
//
// Defaults: 6 MHz, a preamble and one subframe of 8K GI1 (preamble Dx 16, subframe
// SP16_2, 20 symbols) with one 256-QAM 10/15 64800-bit PLP 0; the subframe and PLP
// arrays are the calling thread's (valid while it runs): point subframes at your own to
// change them. Without read_input the PLP carries padding.
//
// Input: the class has no input stream. Each write of 0 bytes (stream 0 or
// SIGMD_STREAM_RUN) builds one frame and asks read_input for the packets of each PLP.
//
// Codes: bandwidth 0..2 = 6, 7, 8 MHz; FFT size 0..2 = 8K, 16K, 32K; guard interval
// 1..12 = GI1..GI12; pilot pattern 0..15 = SP3_2 .. SP32_4; preamble_dx 0..7 = Dx 3, 4,
// 6, 8, 12, 16, 24, 32; mod 0..5 = QPSK, 16-, 64-, 256-, 1024-, 4096-QAM; code rate
// 0..11 = 2/15 .. 13/15; inner code length 0 = 16200, 1 = 64800 bits. "bool" fields are
// bytes holding 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/utils.h"
#include "mod/sigmd_mod.h"

/// Time of the frame being built, handed to read_input: samples / sample_rate seconds
/// since open.
struct atsc3_input_time {
    int64_t samples;
    int64_t sample_rate;
};

/// Supplies the next input packet of the PLP whose input_id is given; returns the bytes
/// written (at most capacity), or 0 or a negative value when there is no data now (the
/// PLP is then padded). A packet is one ALP packet, its header included (2 bytes for a
/// single packet: type in bits 7-5, then PC, HM and an 11-bit length; the receiver's
/// output gives the same packets back); the modulator packs packets unchanged into
/// baseband packets and splits them across packet boundaries. In raw mode
/// (raw_bbframe_input) each call gives one whole baseband packet, header included,
/// capacity bytes at most (shorter ones are zero-filled). Called on the writing thread.
typedef int (*atsc3_read_input_cb)(void* opaque, int input_id, uint8_t* buffer, int capacity,
                                   const atsc3_input_time* time);

/// One physical-layer pipe (72 bytes).
struct atsc3_plp_params {
    int32_t input_id;
    uint8_t plp_id;  ///< 0..63, unique over all subframes
    uint8_t plp_lls_flag;
    uint8_t plp_layer;  ///< 0 core, 1 enhanced (LDM)
    uint8_t mod;
    uint8_t coderate;
    uint8_t outer_code_type;  ///< 0 BCH, 1 CRC, 2 none
    uint8_t inner_code_length;
    uint8_t plp_mimo;
    uint8_t plp_mimo_stream_combining;
    uint8_t plp_mimo_IQ_interleaving;
    uint8_t plp_mimo_PH;
    uint8_t ldm_injection_level;  ///< 0..30
    uint8_t plp_type;             ///< 0 non-dispersed, 1 dispersed
    uint16_t num_subslices;
    uint32_t subslice_interval;
    uint8_t ti_mode;  ///< 0 none, 1 CTI, 2 HTI
    uint8_t ci_depth;
    uint8_t ti_extended_interleaving;
    uint8_t hti_inter_subframe;
    uint8_t hti_num_ti_blocks;
    uint16_t hti_num_fec_blocks_max;
    uint8_t hti_cell_interleaver;
    uint8_t num_channel_bonded;
    uint8_t channel_bonding_format;
    uint8_t bonded_rf_id[8];
    uint32_t bbframe_select_period;  ///< 0: every baseband packet
    uint32_t bbframe_select_num;
    uint32_t bbframe_select_start;
    uint8_t raw_bbframe_input;
    uint8_t counter_mode;
    uint8_t core_layer_plp_id;
    int32_t plp_size;  ///< cells per frame; negative: automatic
    uint16_t hti_num_fec_blocks;
    int32_t plp_start;  ///< negative: automatic
};

/// One subframe (28 bytes in the 32-bit build).
struct atsc3_subframe_params {
    uint8_t mimo;
    uint8_t mimo_mixed;
    uint8_t miso;  ///< 0 off, 1 64-tap, 2 256-tap filter
    uint8_t miso_m;
    uint8_t miso_index[2];
    uint8_t fft_size;
    uint8_t reduced_carriers;
    uint8_t guard_interval;
    uint8_t pilot_pattern;
    uint8_t pilot_boost;
    uint8_t sbs_first;
    uint8_t sbs_last;
    uint8_t frequency_interleaver;
    int32_t num_ofdm_symbols;  ///< boundary symbols included
    int32_t num_plps;
    atsc3_plp_params* plps;
};

/// The class's parameter block.
struct atsc3_mod_params {
    sigmd_mod_header h;  ///< input 7, output 1 or 2, level 5000
    void* tap_opaque;
    sigmd_trace_cb tap;  ///< optional stage recorder
    void* read_input_opaque;
    atsc3_read_input_cb read_input;
    uint8_t nb_outputs;
    uint8_t bootstrap_first_output_only;
    uint8_t spectral_inversion;
    uint8_t ea_wake_up;
    uint8_t bandwidth;
    uint8_t bootstrap_test_mode;
    uint16_t bootstrap_q;
    uint8_t bootstrap_minor_version;
    uint16_t bootstrap_pn_seed;  ///< minor version 8 only
    uint8_t bootstrap_num_symb;
    uint8_t bootstrap_custom_data_enable;
    uint16_t bootstrap_custom_data[15];
    uint8_t bootstrap_custom_data_len[15];
    uint8_t mimo_scattered_pilot_encoding;
    uint8_t lls_flag;
    uint8_t l1b_version;
    uint8_t l1d_version;
    uint8_t num_rf;
    uint16_t bsid;
    uint16_t rf_frequency[7];
    uint8_t time_info_flag;  ///< 0 none, 1 ms, 2 us, 3 ns
    uint32_t time_sec;
    uint32_t time_nsec;
    uint8_t papr;               ///< bit 0 tone reservation, bit 1 signalled only
    uint8_t frame_length_mode;  ///< 0 time-aligned, 1 symbol-aligned
    uint16_t frame_length;      ///< units of 5 ms, time-aligned only
    uint8_t l1_basic_mode;
    uint8_t preamble_fft_size;
    uint8_t preamble_guard_interval;
    uint8_t preamble_dx;  ///< 0..7 = Dx 3, 4, 6, 8, 12, 16, 24, 32
    uint8_t preamble_reduced_carriers;
    uint8_t preamble_frequency_interleaver;
    uint8_t preamble_block_interleaver;
    uint8_t l1_detail_fec_type;
    uint8_t l1_detail_additional_parity_mode;
    uint16_t l1_detail_reserved_size;
    const uint8_t* l1_detail_reserved_data;  ///< null: all bits one
    uint8_t l1_dummy;
    uint8_t l1_basic_reserved[6];
    uint8_t txid_injection_level_code[2];
    uint16_t txid_address[2];
    int32_t num_subframes;
    atsc3_subframe_params* subframes;
    uint32_t reserved;  ///< keeps the block at its published size; unused
};

static_assert(sizeof(atsc3_plp_params) == 72);
static_assert(sizeof(void*) != 4 || sizeof(atsc3_subframe_params) == 28);
static_assert(sizeof(void*) != 4 || sizeof(atsc3_mod_params) == 228);
static_assert(sizeof(void*) != 4 || offsetof(atsc3_mod_params, nb_outputs) == 88);

/// Layout of one PLP.
struct atsc3_plp_alloc {
    frac64 fec_blocks_per_sec;
    frac64 bytes_per_sec;  ///< payload bytes
    int32_t size;          ///< cells per frame
    int32_t start;         ///< first cell within the subframe's cells
    int32_t ti_memory;     ///< time-interleaver memory in cells
    int32_t fec_block_cells;
};

/// Layout of one subframe.
struct atsc3_subframe_alloc {
    int32_t capacity;  ///< cells available to PLPs (subframe 0: with the preamble left-over)
    int32_t data_cells;
    int32_t sbs_data_cells;  ///< 0 without boundary symbols
    int32_t unallocated;     ///< never negative
    atsc3_plp_alloc* plps;   ///< num_plps entries, the caller's; null: not returned
};

/// Layout of a frame, computed by check_plp_allocation.
struct atsc3_alloc_info {
    int32_t l1_basic_cells;
    int32_t l1_detail_cells;
    int32_t l1_detail_bytes;
    int32_t preamble_symbols;
    int32_t preamble_first_cells;  ///< data cells of the first preamble symbol
    int32_t preamble_cells;        ///< data cells of each further preamble symbol
    int32_t preamble_plp_cells;    ///< preamble cells left over for PLP data
    int32_t frame_samples;
    atsc3_subframe_alloc* subframes;  ///< num_subframes entries, the caller's
};

/// The rejected parameter; indices that do not apply are -1.
struct atsc3_param_error {
    int32_t subframe;
    int32_t plp;
    int32_t plp2;   ///< the later PLP of an overlap
    char name[40];  ///< field name, array entries as "name[i]"
};

/// Validates p and computes its layout into info (either record may be null).
/// 0 valid; -1 a parameter is invalid (err names it); -2 two core-layer PLPs of one
/// subframe overlap (err: subframe and both PLP indices).
int check_plp_allocation(atsc3_alloc_info* info, atsc3_param_error* err, const atsc3_mod_params* p);

/// Records (sec, nsec) as the time the next frame signals; later frames count on from
/// it. Does nothing on a handle of another class.
void atsc3_mod_set_time(sigmd_mod_handle* h, int32_t sec, int32_t nsec);

/// The class's default_params slot.
void atsc3_enc_default_params(void* params);

/// The class descriptor.
extern const sigmd_mod_class atsc3_modulator;
