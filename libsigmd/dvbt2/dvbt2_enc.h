// DVB-T2 modulator (transmit side; "_enc" names this header only, the class is
// dvbt2_modulator, the block dvbt2_params): the parameter block (T2-base and T2-Lite,
// two components sharing one RF channel), its public checks, the rate figure of a PLP,
// the counters and a T2-MI rate estimate. dvbt2_mod.h holds the physical-layer
// helpers, dvbt2mi_enc.h the T2-MI packets, dvbt2_codes.h the codes.
//
// Input: one stream per TS PLP (over both components, component 0's first), or one
// T2-MI stream (t2mi_input). Output: complex samples (formats 1, 2; one signal per RF
// channel, two per RF with MISO and miso_mode 3) or a T2-MI transport stream (format
// 8, t2mi_output). With buffered PLP input (plp_input_mode 2) and T2-MI output a
// write of 0 bytes to SIGMD_STREAM_RUN builds what is due; sigmd_mod_flush ends a
// T2-MI output's last packet.
//
// Defaults: 8 MHz, 32K, guard 1/128, PP7, extended carriers, 2 frames of 59 data
// symbols, L1 in 64-QAM, one type-1 TS PLP 0 of 256-QAM 2/3 rotated, 64800 bits, time
// interleaving 3, sized to fill the frame (the PLP is the calling thread's, valid
// while it runs: point plps at your own to change it); 188-byte packets in, complex
// int16 out at RMS level 5000. Flags are 0 or 1 unless said otherwise.
#pragma once

#include <cstdint>

#include "dvbt2/dvbt2_codes.h"
#include "mod/sigmd_mod.h"

/// One physical-layer pipe.
struct dvbt2_plp_params {
    int32_t hem;             ///< flag, TS: high-efficiency mode of the baseband header
    int32_t npd;             ///< flag, TS: null-packet deletion
    int32_t issy;            ///< flag, TS: input stream synchroniser
    int32_t bufs;            ///< receiver buffer in bits, 0 .. 2^21 (with issy)
    int32_t ts_delay;        ///< samples from a packet's input to its output (TTO); 0: filled by check mode 3
    int32_t ts_extra_delay;  ///< samples added to ts_delay; -1: filled by check mode 3
    int32_t issy_long;       ///< flag: 3-byte ISSY
    int32_t early_close;     ///< flag, buffered input: a frame closes early when its data ends
    frac64 plp_rate;         ///< input bytes per second; numerator 0: from the allocation
    int32_t label_type;      ///< dvbt2_label_type, GSE: 0..2
    int32_t gse_arg;         ///< GSE: second argument of gse_read_cb
    int32_t plp_id;          ///< PLP_ID, 0..255, unique in the component
    int32_t group_id;        ///< PLP_GROUP_ID, 0..255
    int32_t plp_type;        ///< dvbt2_plp_type, 0 common (one a group), 1 type 1, 2 type 2
    int32_t payload_type;    ///< dvbt2_payload_type, 2 GSE (buffered input only), 3 TS
    int32_t cod;             ///< dvbt2_code_rate, 0..5 (6, 7 T2-Lite only; not 4, 5 in T2-Lite)
    int32_t mod;             ///< dvbt2_modulation, 1..4 = QPSK .. 256-QAM
    int32_t rotation;        ///< flag: rotated constellation
    int32_t fec_type;        ///< dvbt2_fec_type, 0 16200 bits, 1 64800 bits
    int32_t time_il_length;  ///< TIME_IL_LENGTH, 0..255 (type 1: 1.., dividing the PLP's frames)
    int32_t time_il_type;    ///< dvbt2_time_il_type, 0 or 1
    int32_t in_band_a;       ///< flag: in-band signalling type A
    int32_t in_band_b;       ///< flag: in-band signalling type B (required for T2-Lite TS with issy)
    int32_t num_other_plps;  ///< with in_band_a: PLPs listed in other_plp_ids, 0 .. num_plps - 1
    int32_t other_plp_ids[254];  ///< their plp_id, each another PLP of the component
    int32_t first_frame_idx; ///< first frame carrying the PLP, 0 .. frame_interval - 1
    int32_t frame_interval;  ///< frames between the PLP's frames, 1.., dividing num_t2_frames
    int32_t ff_flag;         ///< flag, type 1 with several RF channels: first RF only
    int32_t first_rf_idx;    ///< RF channel of the first frame, 0 .. num_rf - 1
    int32_t num_blocks;      ///< FEC blocks per interleaving frame, 1..1023 (check modes 1, 2 size it)
    int32_t muted;           ///< flag: the PLP's cells are sent as zeros
};

/// Record given to the T2-MI input error callback.
struct dvbt2_t2mi_error {
    int64_t position;  ///< input byte of the TS packet being decoded
    int32_t code;      ///< what was wrong: 1..11, 14..20 (L1 parts, in-band data, FEF, decoder, lengths)
    int32_t value1;    ///< the code's first figure (bits received, a PLP_ID, ...) where it has one
    int32_t value2;    ///< its second figure (bits needed, ...)
};
/// Called on the writing thread for each T2-MI input error it reports.
typedef void (*dvbt2_t2mi_error_cb)(void* opaque, const dvbt2_t2mi_error* error);

struct rbm_report;
/// Called on the writing thread with each receiver-buffer model report (dvbt2_rbm.h).
typedef void (*dvbt2_rbm_report_cb)(void* opaque, const rbm_report* report);

/// Receiver buffer model settings (with rbm_check).
struct dvbt2_rbm_settings {
    int32_t reports;  ///< flag: periodic status reports
    int32_t period;   ///< status period in elementary periods T, 1.. (default 100)
    void* opaque;     ///< first argument of report_cb
    dvbt2_rbm_report_cb report_cb;  ///< may be null
    int32_t issy_check;  ///< flag: check the ISSY signalling against the model (default 1)
};

/// One T2 profile of the RF channel. Component 1 shares the bandwidth and num_rf of
/// component 0 and is T2-Lite where 0 is T2-base (or the other way round).
struct dvbt2_component_params {
    int32_t t2mi_in_pid;        ///< T2-MI input PID, 0..8190; -1: any PID but 8191 (one component only)
    int32_t t2mi_in_stream_id;  ///< T2-MI stream id taken on input, 0..255; -1: any
    int32_t t2mi_pid;           ///< T2-MI output PID (default 4096 + component)
    int32_t t2mi_stream_id;     ///< t2mi_stream_id of the output packets, 0..255
    int32_t t2mi_variable_rate;  ///< flag, T2-MI output: 0 pads to t2mi_rate with null packets
    frac64 t2mi_rate;            ///< T2-MI output bytes per second
    int32_t bandwidth;           ///< dvbt2_bandwidth, 0..5 = 1.7, 5, 6, 7, 8, 10 MHz
    int32_t num_rf;              ///< NUM_RF, 1..7: RF channels (TFS), one output each
    void* event_opaque;          ///< first argument of event_cb
    sigmd_trace_cb event_cb;     ///< may be null: stage events (DVBT2_EV_*, dvbt2_mod.h) and T2-MI packets (24, 25)
    int32_t fft_mode;        ///< dvbt2_fft_size, 0..5 = 1K .. 32K
    int32_t miso;            ///< flag: MISO
    int32_t guard_interval;  ///< dvbt2_guard_interval, 0..6, one the FFT size allows
    int32_t papr;            ///< dvbt2_papr, 0..3
    int32_t bwt_ext;         ///< flag: extended carriers (8K and up)
    int32_t pilot_pattern;   ///< dvbt2_pilot_pattern, 1..8, one the FFT size and guard allow
    int32_t num_t2_frames;   ///< NUM_T2_FRAMES a superframe, 1..255
    int32_t num_data_symbols;  ///< 7.. (32K: odd, 3..), at most what 250 ms hold (check mode 2 sizes it)
    int32_t num_sub_slices;  ///< SUB_SLICES_PER_FRAME, 1..32767
    int32_t l1_mod;          ///< dvbt2_modulation, 0..3 = BPSK .. 64-QAM
    int32_t l1_repetition;   ///< flag: L1_REPETITION_FLAG
    uint32_t rf_frequency[7];  ///< Hz of RF channel 0 .. num_rf - 1, signalled
    int32_t current_rf_idx;  ///< 0 .. num_rf - 1
    uint16_t cell_id;        ///< signalled identifiers
    uint16_t network_id;
    uint16_t t2_system_id;
    int32_t fef_s1;          ///< FEF P1 S1, 0..7 (with fef_length)
    int32_t fef_s2;          ///< FEF P1 S2, odd, 1..15
    int32_t fef_length;      ///< samples of a FEF part, 0 .. 2^22 - 1 (2^24 - 1 T2-Lite); 0: no FEF
    int32_t fef_type;        ///< FEF_TYPE, 0..15
    int32_t fef_interval;    ///< frames between FEF parts, 1.., dividing num_t2_frames
    int32_t fef_content;     ///< FEF filler, 0..2: silence, 853 random carriers, 384 random carriers on the P1 carriers
    int32_t tr_mode;         ///< tone reservation, 0..2: off, as papr says (P2 and data), P2 symbols only
    float tr_level;          ///< tone reservation clip level, times the RMS level
    int32_t tr_count;        ///< tone reservation iterations, 1.. with tr_mode
    int32_t tr_option;       ///< tone reservation variant (default 1)
    int32_t ace_enable;      ///< flag: active constellation extension
    float ace_clip;          ///< ACE clip level, times the RMS level
    int32_t ace_gain;        ///< ACE gain
    float ace_ext;           ///< ACE extension limit, times the constellation's
    int32_t ace_oversampling;  ///< ACE oversampling, 1..4 (default 4)
    int32_t ace_plp;         ///< 0 .. num_plps - 1 with ace_enable; checked only
    int32_t txsig_fef;       ///< flag: FEF parts carry the 160164-sample transmitter signature
    int32_t txsig_fef_a;     ///< index of its first sequence
    int32_t txsig_fef_b;     ///< index of its second sequence
    int32_t txsig_aux;       ///< flag: a transmitter-signature auxiliary stream
    int32_t txsig_q;         ///< its window offset
    int32_t txsig_m;         ///< its M, 0..1023
    int32_t txsig_p;         ///< its P, 0..15
    int32_t txsig_l1_q;      ///< its Q as signalled, 0..255
    int32_t l1_ext_bits;     ///< bits of the L1-post extension field, 0..65535
    int32_t l1_ext_given;    ///< flag: the extension bits are l1_ext_data's
    const uint8_t* l1_ext_data;  ///< (l1_ext_bits + 7) / 8 bytes, first bit the MSB; read during open only
    int32_t l1_ace;          ///< flag: L1-ACE
    float l1_ace_max;        ///< L1-ACE maximum extension, 0.. with l1_ace (default 0.1)
    int32_t l1_post_scrambled;  ///< flag: L1_POST_SCRAMBLED
    int32_t t2_base_lite;    ///< flag: T2_BASE_LITE (a T2-base signal within T2-Lite limits)
    int32_t t2_version;      ///< T2_VERSION, 0..2 (2 with T2-Lite)
    int32_t t2_lite;         ///< flag: T2-Lite profile
    int32_t bias_mode;       ///< L1 reserved-bit bias balancing, 0..2: off, ones up to half, a search (default 1)
    int32_t bias_cells;      ///< P2 bias-balancing cells, 0 .. the P2 cells left free
    int32_t l1_change_counter;  ///< start value of the L1 change counter
    int32_t num_dummy_aux;   ///< dummy auxiliary streams, 0..15 (with txsig_aux at most 15 in all)
    int32_t fixed_cells;     ///< flag: fixed cell budgets for the PLP kinds
    int32_t fixed_common_cells;  ///< cells of the common PLPs, 0..
    int32_t fixed_type1_cells;   ///< cells of the type-1 PLPs of each RF channel, 0..
    int32_t fixed_type2_cells;   ///< cells of the type-2 PLPs, 0.., a multiple of num_sub_slices
    int32_t component_offset;  ///< samples by which this component's frame pattern lags; 0 for component 0
    int32_t mute_frames;     ///< frames sent first without the output-sample event
    dvbt2_rbm_settings rbm_params;
    void* error_opaque;      ///< first argument of error_cb
    dvbt2_t2mi_error_cb error_cb;  ///< T2-MI input errors; may be null
    void* gse_opaque;        ///< first argument of gse_read_cb
    sigmd_gse_read_cb gse_read_cb;  ///< the GSE PLPs' input (buffered input)
    int32_t num_plps;        ///< 1..255 (0 with T2-MI input: the stream configures the PLPs)
    dvbt2_plp_params* plps;  ///< num_plps entries, the caller's: the check modes 1..3 write into them
};

/// Output arrangement of MISO.
enum dvbt2_miso_mode : int32_t {
    DVBT2_MISO_TX1 = 0,   ///< one output per RF channel: transmitter 1
    DVBT2_MISO_TX2 = 1,   ///< one output per RF channel: transmitter 2
    DVBT2_MISO_SUM = 2,   ///< one output per RF channel: the sum of both
    DVBT2_MISO_BOTH = 3,  ///< two outputs per RF channel (one component, no T2-MI input)
};

/// Time stamp of the T2-MI output.
enum dvbt2_t2mi_ts_type : int32_t {
    DVBT2_T2MI_TS_NULL = 0,
    DVBT2_T2MI_TS_RELATIVE = 1,
    DVBT2_T2MI_TS_ABSOLUTE = 2,  ///< required with two components
};

/// How the TS PLPs take their input.
enum dvbt2_plp_input_mode : int32_t {
    DVBT2_PLP_INPUT_CONSTANT = 0,  ///< each PLP's num_blocks every frame, paced by the writes
    DVBT2_PLP_INPUT_BUFFERED = 2,  ///< the blocks follow the buffered data; frames built by runs
};

/// The class's parameter block (852 bytes in the 32-bit build).
struct dvbt2_params {
    sigmd_mod_header h;          ///< input 8 or 9; output 1, 2 or 8 (with t2mi_output)
    int32_t spectral_inversion;  ///< flag: the output is conjugated
    int32_t miso_mode;           ///< dvbt2_miso_mode, 0..3
    int32_t t2mi_input;          ///< flag: the input is a T2-MI stream (the PLPs come from it)
    frac64 t2mi_input_rate;      ///< T2-MI input bytes per second, for the stream rate
    int32_t t2mi_output;         ///< flag: the output is a T2-MI stream (not with t2mi_input)
    int32_t t2mi_l1_first;       ///< flag, T2-MI output: an L1-current packet before the first baseband frame
    int32_t t2mi_ts_type;        ///< dvbt2_t2mi_ts_type, 0..2
    uint32_t t2mi_ts_seconds;    ///< T2-MI time stamp: seconds since 2000, bits 0..31
    uint32_t t2mi_ts_seconds_hi; ///< bits 32..39
    uint32_t t2mi_ts_subseconds; ///< subseconds, 27 bits
    uint32_t t2mi_ts_utco;       ///< UTC offset, 13 bits
    int32_t t2mi_fef_composite;  ///< flag, T2-MI output: FEFs as composite and sub-part packets (1, default), else null FEF packets
    int32_t t2mi_fef_late;       ///< flag, T2-MI output: a frame's FEF packets after its time stamp and L1
    int32_t plp_input_mode;      ///< dvbt2_plp_input_mode, 0 or 2
    int32_t rbm_check;           ///< flag: run the receiver buffer model on the frames made (one RF channel)
    dvbt2_component_params comp0;
    int32_t two_components;      ///< flag: comp1 is sent in comp0's FEF parts and the other way round
    dvbt2_component_params comp1;
};
// The record as its fields lay it out: callers size their blocks by params_size.
static_assert(sizeof(void*) != 4 || (sizeof(dvbt2_component_params) == 352 && sizeof(dvbt2_params) == 852),
              "852 bytes in the 32-bit build");
static_assert(sizeof(void*) != 8 || (sizeof(dvbt2_component_params) == 408 && sizeof(dvbt2_params) == 992),
              "992 bytes in the 64-bit build");

/// Figures of one component.
struct dvbt2_param_info {
    int32_t total_cells;    ///< P2 and data cells of a frame
    int32_t l1_cells;       ///< of them, the L1 signalling's
    int32_t txsig_cells;    ///< the transmitter-signature stream's
    int32_t bias_total;     ///< the bias-balancing cells'
    int32_t p2_free_cells;  ///< cells of a P2 symbol the L1 leaves free
    int32_t free_cells;     ///< data cells of frame 0 left free (constant-rate input)
    int32_t frame_samples;  ///< T_F, samples of a frame at the elementary rate
};

/// The class's default_params slot.
void dvbt2_default_params(void* params);

/// Results of the checks (the numbers are fixed). sigmd_last_error names the field at
/// fault ("comp0.plps[1].cod", "comp1.bandwidth", "plp_input_mode" for a field of the
/// block) and says what it allows.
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
    int64_t bbframes_dropped;  ///< baseband frames dropped: their PLP's slot was full
    int64_t frames_cut;        ///< frames whose PLPs lost blocks to fit
    int64_t tto_errors;        ///< TTO values outside 0 .. 2^30, clamped
    int64_t t2mi_overflows;    ///< T2-MI output: packets beyond t2mi_rate
    float t2mi_rate_now;       ///< T2-MI output: bytes per second measured
    int64_t t2mi_cc_errors;    ///< T2-MI input: TS continuity errors
    int64_t t2mi_count_errors; ///< T2-MI input: packet_count discontinuities
    int64_t t2mi_errors;       ///< T2-MI input: packets in error
    int64_t l1_changes;        ///< T2-MI input: configuration changes taken
    int64_t t2mi_bbframes_dropped;  ///< T2-MI input: baseband frames beyond PLP_NUM_BLOCKS_MAX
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
