// DVB-T2 modulator parameters (T2-base and T2-Lite, two components sharing one RF
// channel) and their public checks.
#pragma once

#include <cstdint>

#include "dvbt2/dvbt2_codes.h"
#include "mod/sigmd_mod.h"

/// One physical-layer pipe.
struct dvbt2_plp_params {
    int32_t hem;             ///< high-efficiency mode (TS)
    int32_t npd;             ///< null-packet deletion
    int32_t issy;            ///< 0 or 1
    int32_t bufs;            ///< receiver buffer in bits, at most 2^21
    int32_t ts_delay;        ///< output delay in samples; 0: filled by mode 3
    int32_t ts_extra_delay;  ///< -1: filled by mode 3
    int32_t issy_long;       ///< 3-byte ISSY
    int32_t early_close;     ///< buffered input: early frame closing
    frac64 plp_rate;         ///< input bytes per second; numerator 0: from the allocation
    int32_t label_type;      ///< GSE 0..2
    int32_t gse_arg;         ///< second argument of gse_read_cb
    int32_t plp_id;
    int32_t group_id;
    int32_t plp_type;        ///< 0 common, 1 type 1, 2 type 2
    int32_t payload_type;    ///< 2 GSE, 3 TS
    int32_t cod;             ///< code rate code (6, 7 only for T2-Lite)
    int32_t mod;             ///< dvbt2_modulation
    int32_t rotation;
    int32_t fec_type;        ///< 0 16200 bits, 1 64800 bits
    int32_t time_il_length;
    int32_t time_il_type;
    int32_t in_band_a;
    int32_t in_band_b;
    int32_t num_other_plps;
    int32_t other_plp_ids[254];
    int32_t first_frame_idx;
    int32_t frame_interval;
    int32_t ff_flag;
    int32_t first_rf_idx;
    int32_t num_blocks;  ///< FEC blocks per interleaving frame
    int32_t muted;
};

/// Record given to the T2-MI input error callback.
struct dvbt2_t2mi_error {
    int64_t position;
    int32_t code;
    int32_t value1;
    int32_t value2;
};
typedef void (*dvbt2_t2mi_error_cb)(void* opaque, const dvbt2_t2mi_error* error);

struct rbm_report;
typedef void (*dvbt2_rbm_report_cb)(void* opaque, const rbm_report* report);

/// Receiver buffer model settings.
struct dvbt2_rbm_settings {
    int32_t reports;  ///< periodic status reports
    int32_t period;   ///< status period in T
    void* opaque;
    dvbt2_rbm_report_cb report_cb;
    int32_t issy_check;
};

/// One T2 profile of the RF channel.
struct dvbt2_component_params {
    int32_t t2mi_in_pid;        ///< -1: any PID but 8191
    int32_t t2mi_in_stream_id;  ///< -1: any
    int32_t t2mi_pid;
    int32_t t2mi_stream_id;
    int32_t t2mi_variable_rate;  ///< 0: padded to t2mi_rate
    frac64 t2mi_rate;            ///< bytes per second
    int32_t bandwidth;           ///< 0..5
    int32_t num_rf;
    void* event_opaque;
    sigmd_trace_cb event_cb;
    int32_t fft_mode;        ///< dvbt2_fft_size
    int32_t miso;
    int32_t guard_interval;  ///< dvbt2_guard_interval
    int32_t papr;
    int32_t bwt_ext;
    int32_t pilot_pattern;  ///< dvbt2_pilot_pattern
    int32_t num_t2_frames;
    int32_t num_data_symbols;
    int32_t num_sub_slices;
    int32_t l1_mod;  ///< dvbt2_modulation, BPSK .. 64-QAM
    int32_t l1_repetition;
    uint32_t rf_frequency[7];
    int32_t current_rf_idx;
    uint16_t cell_id;
    uint16_t network_id;
    uint16_t t2_system_id;
    int32_t fef_s1;
    int32_t fef_s2;
    int32_t fef_length;  ///< samples; 0: no FEF
    int32_t fef_type;
    int32_t fef_interval;
    int32_t fef_content;
    int32_t tr_mode;
    float tr_level;
    int32_t tr_count;
    int32_t tr_option;
    int32_t ace_enable;
    float ace_clip;
    int32_t ace_gain;
    float ace_ext;
    int32_t ace_oversampling;
    int32_t ace_plp;
    int32_t txsig_fef;
    int32_t txsig_fef_a;
    int32_t txsig_fef_b;
    int32_t txsig_aux;
    int32_t txsig_q;
    int32_t txsig_m;
    int32_t txsig_p;
    int32_t txsig_l1_q;
    int32_t l1_ext_bits;
    int32_t l1_ext_given;
    const uint8_t* l1_ext_data;
    int32_t l1_ace;
    float l1_ace_max;
    int32_t l1_post_scrambled;
    int32_t t2_base_lite;
    int32_t t2_version;
    int32_t t2_lite;
    int32_t bias_mode;
    int32_t bias_cells;
    int32_t l1_change_counter;
    int32_t num_dummy_aux;
    int32_t fixed_cells;
    int32_t fixed_common_cells;
    int32_t fixed_type1_cells;
    int32_t fixed_type2_cells;
    int32_t component_offset;  ///< samples; 0 for the first component
    int32_t mute_frames;
    dvbt2_rbm_settings rbm_params;
    void* error_opaque;
    dvbt2_t2mi_error_cb error_cb;
    void* gse_opaque;
    sigmd_gse_read_cb gse_read_cb;
    int32_t num_plps;
    dvbt2_plp_params* plps;  ///< num_plps entries, the caller's
};

/// The DVB-T2 class's parameter block.
struct dvbt2_params {
    sigmd_mod_header h;  ///< input 8 or 9, output 1, 2 or 8 (T2-MI), level 5000
    int32_t spectral_inversion;
    int32_t miso_mode;  ///< 0..3
    int32_t t2mi_input;
    frac64 t2mi_input_rate;
    int32_t t2mi_output;
    int32_t t2mi_l1_first;
    int32_t t2mi_ts_type;  ///< 0 null, 1 relative, 2 absolute
    uint32_t t2mi_ts_seconds;
    uint32_t t2mi_ts_seconds_hi;
    uint32_t t2mi_ts_subseconds;
    uint32_t t2mi_ts_utco;
    int32_t t2mi_fef_composite;
    int32_t t2mi_fef_late;
    int32_t plp_input_mode;  ///< 0 constant rate, 2 buffered
    int32_t rbm_check;
    dvbt2_component_params comp0;
    int32_t two_components;
    dvbt2_component_params comp1;
};
// The record as its fields lay it out: callers size their blocks by params_size.
static_assert(sizeof(void*) != 4 || (sizeof(dvbt2_component_params) == 352 && sizeof(dvbt2_params) == 852),
              "852 bytes in the 32-bit build");
static_assert(sizeof(void*) != 8 || (sizeof(dvbt2_component_params) == 408 && sizeof(dvbt2_params) == 992),
              "992 bytes in the 64-bit build");

/// Figures of one component.
struct dvbt2_param_info {
    int32_t total_cells;  ///< P2 and data cells of a frame
    int32_t l1_cells;
    int32_t txsig_cells;
    int32_t bias_total;
    int32_t p2_free_cells;
    int32_t free_cells;     ///< data cells of frame 0 left free (constant-rate input)
    int32_t frame_samples;  ///< T_F
};

/// The class's default_params slot.
void dvbt2_default_params(void* params);

/// Results of the checks (the numbers are fixed; sigmd_last_error gives the component,
/// the field where one is at fault, and the text of the result).
enum dvbt2_check_result {
    DVBT2_CHECK_OK = 0,
    DVBT2_CHECK_INVALID = -2,          ///< a field outside its range, or fields that exclude each other
    DVBT2_CHECK_GUARD_INTERVAL = -3,   ///< guard interval not allowed with this FFT size (and MISO)
    DVBT2_CHECK_DATA_SYMBOLS = -4,     ///< num_data_symbols outside what the frame allows (32K: odd)
    DVBT2_CHECK_FRAME_INTERVAL = -5,   ///< a PLP's frame_interval does not divide num_t2_frames
    DVBT2_CHECK_TIME_IL = -6,          ///< a PLP's time_il_length outside 0..255 or not fitting its frames
    DVBT2_CHECK_L1_CELLS = -7,         ///< the L1 signalling does not fit the P2 symbols
    DVBT2_CHECK_PLP_CELLS = -8,        ///< a PLP's num_blocks outside 1..1023, or the PLPs overfill the frame
    DVBT2_CHECK_BWT_EXT = -9,          ///< extended carriers (bwt_ext) below 8K
    DVBT2_CHECK_SUB_SLICES = -10,      ///< num_sub_slices outside 1..32767 or not dividing a PLP's cells
    DVBT2_CHECK_PILOT_PATTERN = -11,   ///< pilot pattern not allowed with this FFT size and guard interval
    DVBT2_CHECK_TI_MEMORY = -12,       ///< a PLP's time interleaving needs more memory than a receiver has
    DVBT2_CHECK_FEF = -13,             ///< an FEF field (fef_s1, fef_s2, fef_length, fef_type, ...) out of range
    DVBT2_CHECK_OTHER_PLPS = -14,      ///< other_plp_ids names no PLP, or itself
    DVBT2_CHECK_BIAS_CELLS = -15,      ///< bias_cells beyond the P2 cells left free
    DVBT2_CHECK_COMMON_PLP = -16,      ///< two common PLPs in one group
    DVBT2_CHECK_PLP_ID = -17,          ///< two PLPs with one plp_id
    DVBT2_CHECK_BUFS = -18,            ///< a receiver buffer (bufs) beyond 2^21 bits
    DVBT2_CHECK_FIXED_CELLS = -19,     ///< fixed_*_cells negative, too many, or type 2 not per sub-slice
    DVBT2_CHECK_T2_LITE = -20,         ///< a value T2-Lite does not allow
    DVBT2_CHECK_FEF_PATTERN = -21,     ///< two components whose FEF parts do not interleave
    DVBT2_CHECK_COMPONENTS = -22,      ///< two components that do not fit together (bandwidth, num_rf, ...)
};

/// A dvbt2_check_result. Mode 0 validates; mode 1 sets num_blocks of the single PLP,
/// mode 2 also num_data_symbols; mode 3 fills the TTO delays (the modes write into the
/// caller's PLP array). Either info pointer may be null.
int dvbt2_check_params_info(dvbt2_param_info* info0, dvbt2_param_info* info1, dvbt2_params* p, int mode);
int dvbt2_check_params(dvbt2_param_info* info0, dvbt2_params* p, int mode);

/// Output samples per input byte of TS PLP k (reduced); 0, or -1 for a PLP whose code
/// or payload has no room.
int dvbt2_plp_samples_per_byte(frac64* out, const dvbt2_component_params* c, int k, int plp_input_mode);

/// The class descriptor.
extern const sigmd_mod_class dvbt2_modulator;

/// Counters of one component (packed: the 64-bit fields after the float are not
/// aligned).
struct __attribute__((packed)) dvbt2_mod_info {
    int64_t bbframes_dropped;
    int64_t frames_cut;
    int64_t tto_errors;
    int64_t t2mi_overflows;
    float t2mi_rate_now;
    int64_t t2mi_cc_errors;
    int64_t t2mi_count_errors;
    int64_t t2mi_errors;
    int64_t l1_changes;
    int64_t t2mi_bbframes_dropped;
};
static_assert(sizeof(dvbt2_mod_info) == 76);

/// Counters of component index (0 or 1); -1 for another class or index.
int dvbt2_mod_get_plp_info(sigmd_mod_handle* h, dvbt2_mod_info* out, int index);
/// Component 0.
int dvbt2_mod_get_info(sigmd_mod_handle* h, dvbt2_mod_info* out);

/// Byte rate {R, 1} of a recorded T2-MI stream (input format 8 or 9) for a bandwidth
/// code: bytes between L1-current packets of stream 0 over the frame duration of
/// their L1; 0, or -1 (rate 0/0) without two usable L1-current packets.
int t2mi_estimate_rate(frac64* out, int format, const uint8_t* data, int length, int bandwidth);
