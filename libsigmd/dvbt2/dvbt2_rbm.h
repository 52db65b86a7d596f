// DVB-T2 receiver buffer model: for every data PLP a discrete-event simulation of
// a receiver that decodes the PLP and the common PLP of its group. Cells arrive
// symbol by symbol into the time de-interleaver, L1 is decoded after each P1, FEC
// blocks are decoded one at a time on a chain the PLPs share, user packets enter a
// de-jitter buffer and leave it as their TTO and ISCR fields say, deleted null
// packets re-inserted. Every violation, and on request a periodic status, goes to
// the report callback. Times are in elementary periods T (1 / sample rate).
#pragma once

#include <cstdint>

#include "core/utils.h"
#include "dvbt2/dvbt2_enc.h"

/// One PLP: 17 words in the 32-bit build.
struct rbm_plp_config {
    frac64 rate;  ///< input bytes per second; numerator 0: estimated from ISCR
    int32_t plp_id;
    int32_t group_id;
    int32_t plp_type;  ///< 0 common, 1 data type 1, 2 data type 2
    int32_t cod;
    int32_t mod;       ///< 1..4: QPSK, 16-, 64-, 256-QAM
    int32_t fec_type;  ///< 0 16200 bits, 1 64800 bits
    int32_t time_il_length;
    int32_t time_il_type;
    int32_t first_frame_idx;
    int32_t frame_interval;
    int32_t ff_flag;       ///< not read
    int32_t first_rf_idx;  ///< not read
    int32_t num_blocks_max;  ///< FEC blocks per interleaving frame at most
};
static_assert(sizeof(void*) != 4 || sizeof(rbm_plp_config) == 68, "17 words in the 32-bit build");

/// The modulator's configuration, 23 words in the 32-bit build.
struct rbm_config {
    int32_t bandwidth;  ///< 0..5
    int32_t num_rf;     ///< must be 1
    int32_t fft_mode;
    int32_t miso;
    int32_t guard_interval;
    int32_t papr;
    int32_t extended;  ///< extended carriers
    int32_t pilot_pattern;
    int32_t num_t2_frames;  ///< not read
    int32_t num_data_symbols;
    int32_t num_sub_slices;
    int32_t l1_mod;
    int32_t l1_post_size;  ///< K_post_ex_pad in bits
    int32_t fef_length;    ///< T; 0 no FEF
    int32_t fef_interval;
    int32_t t2_lite;  ///< T2-Lite timing: L1 in 0.45 ms, cell rate by modulation
    int32_t num_plps;
    const rbm_plp_config* plps;
    void* opaque;
    dvbt2_rbm_report_cb report_cb;
    int32_t status_reports;  ///< periodic status (code 0)
    int32_t status_period;   ///< T
    int32_t issy_check;      ///< report 19
};
static_assert(sizeof(void*) != 4 || sizeof(rbm_config) == 92, "23 words in the 32-bit build");

/// A PLP in one T2 frame.
struct rbm_plp_frame {
    int32_t num_blocks;  ///< N_BLOCKS of the current interleaving frame
    int32_t first_cell;
    int32_t tto;  ///< T, or -1
    /// The interleaving frame's BBFRAMEs (K_bch / 8 bytes each), in the frame where
    /// it starts only; read during that call only.
    const uint8_t* bbframes;
};

struct rbm_frame_info {
    int32_t frame_idx;
    int32_t sub_slice_interval;
    int32_t type2_start;   ///< not read
    int32_t start_rf_idx;  ///< not read
    const rbm_plp_frame* plps;  ///< one per configured PLP
};

enum {
    RBM_STATUS = 0,
    RBM_DJB_UNDERFLOW = 1,
    RBM_BUFS_UNUSABLE = 2,
    RBM_TTO_PAST = 3,
    RBM_DJB_OVERFLOW = 4,
    RBM_HEADER_CRC = 5,
    RBM_DFL = 6,
    RBM_SYNCD = 7,
    RBM_UPL = 8,
    RBM_BOUNDARY = 9,
    RBM_TDI_OVERRUN = 10,
    RBM_TI_BLOCKS_HELD = 11,
    RBM_CELL_OVERLAP = 12,
    RBM_CELLS_LATE = 13,
    RBM_NO_RATE = 14,
    RBM_ISCR_DEVIATION = 15,
    RBM_BUFS_CHANGED = 16,
    RBM_ISSYI_CHANGED = 17,
    RBM_MODE_CHANGED = 18,
    RBM_ISSY_SIGNALLING = 19,
};

struct rbm_report {
    int32_t plp_id;  ///< of the model's data PLP
    int32_t plp_index;
    double time;
    int32_t which;  ///< 1 common PLP, 0 data PLP, -1 the frame
    int32_t code;
    int32_t values[4];
};

struct dvbt2_rbm_set;

/// One model per PLP of type 1 or 2, with the common PLP of its group. Null when
/// memory is short or the configuration is one the model cannot run (num_rf other
/// than 1, codes outside their tables, L1 decoding longer than a frame).
dvbt2_rbm_set* dvbt2_rbm_init(const rbm_config* config);
/// Runs every model over one T2 frame (and the FEF after it, if any).
void dvbt2_rbm_frame(dvbt2_rbm_set* set, const rbm_frame_info* frame);
void dvbt2_rbm_end(dvbt2_rbm_set* set);
