// ATSC 3.0 receiver: the class of the generic demodulator interface, its parameter
// record, the decoded L1 signalling records and the public queries.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_dec_bootstrap.h"
#include "demod/sigmd_dec.h"

/// L1-Basic; counts carry the signalled value + 1 where noted.
struct atsc3_l1_basic {
    uint8_t version;
    uint8_t mimo_sp_encoding;
    uint8_t lls_flag;
    uint8_t time_info_flag;
    uint8_t return_channel_flag;
    uint8_t papr_reduction;
    uint8_t frame_length_mode;
    uint16_t frame_length;
    uint16_t excess_samples_per_symbol;
    uint16_t time_offset;
    uint8_t additional_samples;
    uint16_t num_subframes;        ///< + 1
    uint8_t preamble_num_symbols;  ///< + 1
    uint8_t preamble_reduced_carriers;
    uint8_t l1d_content_tag;
    uint16_t l1d_size_bytes;
    uint8_t l1d_fec_mode;  ///< L1-Detail FEC type + 1
    uint8_t l1d_additional_parity_mode;
    int32_t l1d_total_cells;
    uint8_t first_sub_mimo;
    uint8_t first_sub_miso;
    uint8_t first_sub_fft_size;
    uint8_t first_sub_reduced_carriers;
    uint8_t first_sub_guard_interval;
    uint16_t first_sub_num_ofdm_symbols;  ///< + 1
    uint8_t first_sub_sp_pattern;
    uint8_t first_sub_sp_boost;
    uint8_t first_sub_sbs_first;
    uint8_t first_sub_sbs_last;
    uint8_t l1b_ext_flag;
};

struct atsc3_l1_plp {
    uint8_t plp_id;
    uint8_t lls_flag;
    uint8_t layer;  ///< 0 core, 1 enhanced
    uint32_t start;
    uint32_t size;
    uint8_t scrambler_type;
    uint8_t fec_type;  ///< bit 0: 64800-bit code; bits 1-2: outer code 0 BCH, 1 CRC, 2 none
    uint8_t mod;
    uint8_t cod;
    uint8_t ext_flag;
    uint8_t mimo_stream_combining;
    uint8_t mimo_iq_interleaving;
    uint8_t mimo_ph;
    uint8_t ti_mode;  ///< 0 none, 1 convolutional, 2 hybrid
    uint16_t fec_block_start;
    uint32_t cti_fec_block_start;
    uint8_t num_channel_bonded;
    uint8_t channel_bonding_format;
    uint8_t bonded_rf_id[8];
    uint8_t plp_type;
    uint16_t num_subslices;  ///< + 1
    uint32_t subslice_interval;
    uint8_t ti_extended_interleaving;
    uint8_t cti_depth;
    uint16_t cti_start_row;
    uint8_t hti_inter_subframe;
    uint8_t hti_num_ti_blocks;       ///< + 1
    uint16_t hti_num_fec_blocks_max; ///< + 1
    uint16_t hti_num_fec_blocks[16]; ///< each + 1
    uint8_t hti_cell_interleaver;
    uint8_t ldm_injection_level;
};

struct atsc3_l1_subframe {
    uint8_t mimo;
    uint8_t ext_flag;
    uint8_t miso;
    uint8_t fft_size;
    uint8_t reduced_carriers;
    uint8_t guard_interval;
    uint16_t num_ofdm_symbols;  ///< + 1
    uint8_t sp_pattern;
    uint8_t sp_boost;
    uint8_t sbs_first;
    uint8_t sbs_last;
    uint8_t subframe_multiplex;
    uint8_t frequency_interleaver;
    uint16_t sbs_null_cells;
    uint8_t num_plps;  ///< + 1
    atsc3_l1_plp* plps;
};

struct atsc3_l1_detail {
    uint8_t version;
    uint8_t num_rf;
    uint16_t bonded_bsid[7];
    uint32_t time_sec;
    uint16_t time_msec;
    uint16_t time_usec;
    uint16_t time_nsec;
    int64_t frame_start_sample;
    uint16_t num_subframes;
    atsc3_l1_subframe* subframes;
    uint8_t bsid_present;
    uint16_t bsid;
};

/// The L1 signalling of a frame: bootstrap values, L1-Basic, L1-Detail.
struct atsc3_l1_info {
    atsc3_bs_values bs;
    atsc3_l1_basic l1b;
    atsc3_l1_detail l1d;
};

/// The class's parameter record.
struct atsc3_demod_params {
    sigmd_demod_params h;  ///< threads 1, 6912000 Hz, complex float, measurement flag 1
    uint8_t bandwidth;     ///< 0, 1, 2: 6, 7, 8 MHz
    uint8_t nb_inputs;     ///< 1 or 2
    int32_t l1_max_iterations;
    int32_t plp_max_iterations;
    int32_t alp_no_signalling_header;
};

/// Statistics of one PLP output; the counters survive a rebuild of its decoding state.
struct atsc3_plp_info {
    int32_t plp_id;
    uint64_t fec_block_count;        ///< reset_info bit 1
    uint64_t fec_block_error_count;  ///< bit 1
    uint64_t ldpc_stat_count;        ///< bit 2
    uint64_t ldpc_iter_sum;          ///< bit 2
    int32_t ldpc_iter_min;           ///< bit 2 (-1 after it)
    int32_t ldpc_iter_max;           ///< bit 2 (-1 after it)
    uint64_t bit_count;              ///< bit 1
    uint64_t bit_error_count;        ///< bit 1: hard decisions differing from the decoded word
    uint64_t corrected_block_count;  ///< bit 1
    uint64_t corrected_bit_count;    ///< bit 1
    int32_t corrected_bits_max;      ///< bit 1
    uint64_t alp_error_count;        ///< bit 3
    uint64_t bbp_empty_count;        ///< bit 3
    int32_t plp_mer_valid;
    float plp_mer;  ///< dB
};

/// Receiver state for the caller.
struct atsc3_demod_info {
    int32_t lock_state;  ///< 0 searching, 1 bootstrap acquired, 2 L1 decoded
    uint64_t sync_loss_count;
    uint64_t l1b_crc_error_count;
    uint64_t l1d_crc_error_count;
    float freq_offset;         ///< Hz
    float sample_rate_offset;  ///< relative
    int32_t mer_valid;
    float mer;  ///< dB
    int32_t num_plps;
    atsc3_plp_info* plps;  ///< num_plps records (sigmd_free), null when none
};

/// One address of a transmitter-ID scan.
struct atsc3_txid_result {
    uint16_t address;
    float level;  ///< dB relative to the signal
};

/// The scan's results: every address of the range, strongest first; count is the
/// number of leading entries at or above the threshold. Valid during the call.
typedef void (*atsc3_txid_cb)(void* opaque, const atsc3_txid_result* results, int count);

extern const sigmd_demod_class* const atsc3_demodulator;

/// Keys of the constellation plot channels (type 5, sub-channel 0) besides the PLP ids
/// 0..63, whose channels show the PLP's FEC-block cells.
constexpr int ATSC3_PLOT_KEY_L1_BASIC = 64;
constexpr int ATSC3_PLOT_KEY_L1_DETAIL = 65;

void atsc3_demod_get_info(sigmd_demod_instance* s, atsc3_demod_info* info);
/// A copy of the current L1 (atsc3_demod_free_L1), or null while L1 is not decoded.
atsc3_l1_info* atsc3_demod_get_L1(sigmd_demod_instance* s);
void atsc3_demod_free_L1(atsc3_l1_info* l1);
/// flags bit 0: the instance's counters; for plp (-1 all) bit 1 the block and bit counters,
/// bit 2 the iteration statistics, bit 3 the ALP counters.
void atsc3_demod_reset_info(sigmd_demod_instance* s, int flags, int plp);
/// Scans addresses first..last of the transmitter ID on the first preamble symbol of
/// each frame, averaging windows correlation windows per address, and reports every
/// pass through cb. A null cb stops the scan; a range outside 0..8191, first above last
/// or windows below 1 changes nothing.
void atsc3_demod_set_txid(sigmd_demod_instance* s, float threshold_db, int first, int last, int windows,
                          void* opaque, atsc3_txid_cb cb);
