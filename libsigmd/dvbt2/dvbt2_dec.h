// DVB-T2 demodulator (T2-base and T2-Lite; receive side; the class is
// dvbt2_demodulator, the block dvbt2_demod_params): the parameter block, the
// information records, the L1 record, the T2-MI and transmitter-signature outputs
// and the class's own calls.
//
// Complex baseband or IF samples to the PLPs as transport streams, generic streams or
// raw baseband frames (sigmd_demod_plp_open with DVBT2_OUT_* bits), or the whole
// signal as one T2-MI stream (dvbt2_demod_t2mi_open), with the L1 signalling,
// statistics and log lines. From open on PLP 0 comes out as transport packets on
// output 0. The mode and the L1 are found in the signal.
//
// Defaults: 8 MHz (64/7 MHz complex float samples), T2-base, 50 LDPC iterations,
// channel estimation mode 4 with linear frequency interpolation, MER on about one FEC
// block in four, one thread. The codes are dvbt2_codes.h's.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dvbt2/dvbt2_codes.h"
#include "stream/bbframe_ts.h"

/// Log lines: (opaque, level 0..13, printf format, its arguments), on the writing thread.
typedef void (*dvbt2_log_cb)(void* opaque, int level, const char* format, va_list args);

/// The class's parameter block; the device library fills it in place (128 bytes in the
/// 32-bit build). Flags count as set when non-zero.
struct dvbt2_demod_params {
    sigmd_demod_params h;       ///< any SIGMD_SAMPLE_ format
    int32_t bandwidth;          ///< dvbt2_bandwidth, 0..5 = 1.7, 5, 6, 7, 8, 10 MHz
    int32_t profile;            ///< 0 T2-base, 1 T2-Lite (in FEF parts): the one followed in a mixed signal
    int32_t num_rf_inputs;      ///< 1 (several RF inputs have no way in)
    int32_t ldpc_max_its;       ///< LDPC iteration limit of L1 and PLPs, 1..
    int32_t ldpc_its_budget;    ///< 0, or a processing budget the PLP decoders adapt their iterations to
    int32_t mer_decimation;     ///< 0..31: 0 every FEC block, k about one block in 2^k enters the MER
    int32_t chan_est_mode;      ///< time interpolation: 3 latest estimate, 4 linear (0, 1 reference channel, with ref_inputs)
    int32_t freq_interp_type;   ///< 0 Wiener filters, 1 linear
    int32_t cn_disable;         ///< flag: no C/N estimation
    float cn_ref_noise;         ///< known noise deviation of a test signal, 0: none (log lines compare)
    int32_t p1_block_mode;      ///< flag: P1 decoding tried on blocks of 2048 samples, not every sample
    int32_t gi_forced;          ///< flag: take gi_index instead of searching the guard interval
    int32_t gi_index;           ///< dvbt2_guard_interval, 0..6, with gi_forced
    int32_t freq_track_disable; ///< flag: no frequency correction from the guard or the pilots
    int32_t rate_track_disable; ///< flag: no sample-rate tracking (also off with freq_track_disable)
    /// Reference-channel test mode (rate tracking off): write then takes an array of
    /// 2 x ref_paths + 3 stream pointers, each holding length bytes in the header's
    /// sample format: the received signal, then per transmitter path (ref_paths + 1
    /// of them) that path as received without noise, then per path the path as sent
    /// (the output stage's raw signals in its order).
    int32_t ref_inputs;
    int32_t ref_paths;  ///< 0 or 1
    /// With chan_est_mode 3 or 4: the pilot estimate is rated against the reference
    /// channel (log level 11).
    int32_t ref_chan_est;
    int32_t test_payload;       ///< flag: the PLPs carry the test payload; bit errors are counted against it
    int32_t genie_demap;        ///< flag, with test_payload: demapping knows the payload
    int32_t fast_rot_demap;     ///< flag: fast demapping of rotated 64- and 256-QAM (default 1)
    void* log_opaque;           ///< first argument of log_cb
    dvbt2_log_cb log_cb;        ///< may be null
};
static_assert(offsetof(dvbt2_demod_params, bandwidth) == sizeof(sigmd_demod_params));
static_assert(sizeof(void*) != 4 || sizeof(dvbt2_demod_params) == 128, "128 bytes in the 32-bit build");

/// Statistics of one PLP decoder (84 bytes); 64-bit counters are two words, low first.
struct t2_plp_stats {
    uint32_t blocks[2];          ///< FEC blocks decoded
    uint32_t uncorrectable[2];   ///< of them, the blocks the LDPC/BCH decoding could not correct
    uint32_t its_blocks[2];      ///< blocks counted in its_sum
    uint32_t its_sum[2];         ///< LDPC iterations of those blocks
    int32_t its_min;             ///< fewest iterations of a block; -1 after a reset
    int32_t its_max;             ///< most iterations; -1 after a reset
    uint32_t info_bits[2];       ///< information bits decoded
    uint32_t pre_fec_errors[2];  ///< bit errors before FEC
    uint32_t corrected_blocks[2];  ///< blocks with corrected errors
    uint32_t corrected_bits[2];    ///< bits corrected
    int32_t corrected_max;         ///< most bits corrected in one block
    uint32_t residual_errors[2];   ///< bit errors left in uncorrectable blocks (test_payload only)
};
static_assert(sizeof(t2_plp_stats) == 84, "84 bytes");

/// One PLP decoder in dvbt2_demod_info.
struct dvbt2_plp_info {
    int32_t plp_id;              ///< 0..255
    int32_t plp_num_blocks;      ///< PLP_NUM_BLOCKS of the last dynamic L1-post
    int32_t plp_num_blocks_min;  ///< smallest seen; -1 before the first or after a reset
    int32_t plp_num_blocks_max;  ///< largest seen; -1 alike
    int32_t plp_start;           ///< PLP_START of the last dynamic L1-post
    bbframe_ts_stats ts;         ///< of the PLP's TS output, else 0
    int32_t mer_valid;           ///< 1 when mer holds a measurement
    float mer;                   ///< dB
    t2_plp_stats stats;
};
static_assert(sizeof(dvbt2_plp_info) == 172, "172 bytes");

/// Counters that only grow are two words, low first.
struct dvbt2_demod_info {
    int32_t p1_lock;      ///< 1 while P1 symbols are found, else 0
    int32_t l1_pre_lock;  ///< 1 while the L1-pre decodes
    int32_t l1_post_lock; ///< 1 while the L1-post decodes
    uint32_t reacquisitions[2];
    uint32_t l1_pre_crc_errors[2];
    uint32_t l1_pre_invalid[2];   ///< L1-pre words that passed the CRC with contents out of range
    uint32_t l1_post_crc_errors[2];
    uint32_t l1_post_invalid[2];
    int32_t frame_idx;   ///< FRAME_IDX of the last L1-post
    int32_t symbol_idx;  ///< 0 first P2, -1 waiting for P1, -2 in a FEF part
    float freq_offset;   ///< Hz
    float rate_offset;   ///< relative sample-rate offset
    float cn;            ///< dB
    int32_t cn_valid;    ///< 1 when cn holds an estimate (estimation on, window full)
    uint32_t t2mi_overflows[2];  ///< T2-MI output: frames whose packets did not fit the output rate
    float t2mi_rate;     ///< T2-MI output: bytes per second of the last frame's packets
    int32_t num_plps;    ///< entries in plps
    dvbt2_plp_info* plps;  ///< caller frees with sigmd_free
};
static_assert(offsetof(dvbt2_demod_info, frame_idx) == 52 && offsetof(dvbt2_demod_info, t2mi_overflows) == 76);
static_assert(sizeof(void*) != 4 || sizeof(dvbt2_demod_info) == 96, "96 bytes in the 32-bit build");

/// The L1-pre fields as signalled (bytes hold the field's bits; the codes are those
/// of the modulator's block: dvbt2_codes.h).
struct dvbt2_l1_pre {
    uint8_t type, bwt_ext, s1, s2, l1_repetition_flag, guard_interval, papr, l1_mod, l1_cod, l1_fec_type;
    uint8_t zero0[2];
    uint32_t l1_post_size;
    uint32_t l1_info_post_size;
    uint8_t pilot_pattern;  ///< 1..8
    uint8_t tx_id_availability;
    uint16_t cell_id;
    uint16_t network_id;
    uint16_t t2_system_id;
    uint8_t num_t2_frames;
    uint8_t zero1;
    uint16_t num_data_symbols;
    uint8_t regen_flag, l1_post_extension, num_rf, current_rf_idx, t2_version, l1_post_scrambled, t2_base_lite,
        reserved;
};
static_assert(sizeof(dvbt2_l1_pre) == 40 && offsetof(dvbt2_l1_pre, pilot_pattern) == 20);
static_assert(offsetof(dvbt2_l1_pre, num_data_symbols) == 30 && offsetof(dvbt2_l1_pre, regen_flag) == 32);

/// One RF channel of the L1-post.
struct dvbt2_l1_rf {
    uint8_t rf_idx;
    uint8_t zero[3];
    uint32_t frequency;
};

/// One PLP of the L1-post as signalled (plp_mod 1 QPSK .. 4 256-QAM, the modulator's
/// mod; the other fields are the modulator's dvbt2_plp_params of the same name).
struct dvbt2_l1_plp {
    uint8_t plp_id, plp_type, plp_payload_type, ff_flag, first_rf_idx, first_frame_idx, plp_group_id, plp_cod;
    uint8_t plp_mod;  ///< 1 QPSK .. 4 256-QAM
    uint8_t plp_rotation, plp_fec_type, zero0;
    uint16_t plp_num_blocks;  ///< PLP_NUM_BLOCKS_MAX
    uint8_t frame_interval, time_il_length, time_il_type, in_band_a_flag, in_band_b_flag, zero1;
    uint16_t reserved_1;
    uint8_t plp_mode, static_flag, static_padding_flag, zero2;
};
static_assert(sizeof(dvbt2_l1_plp) == 26 && offsetof(dvbt2_l1_plp, plp_num_blocks) == 12);
static_assert(offsetof(dvbt2_l1_plp, reserved_1) == 20);

/// One auxiliary stream of the L1-post.
struct dvbt2_l1_aux_entry {
    uint8_t stream_type;
    uint8_t zero[3];
    uint32_t private_conf;
};

/// The signalling as decoded (dvbt2_demod_get_L1); flags are 0 or 1.
struct dvbt2_l1_record {
    int32_t fft_size;  ///< dvbt2_fft_size from the P1
    int32_t miso;      ///< flag from the P1
    int32_t fef;       ///< flag: the P1 announces FEF parts
    int32_t profile;   ///< 0 T2-base, 1 T2-Lite
    int32_t l1_pre_valid;    ///< flag: pre holds a decoded L1-pre
    int32_t guard_interval;  ///< dvbt2_guard_interval found
    dvbt2_l1_pre pre;
    int32_t l1_post_valid;  ///< flag: the fields below hold a decoded L1-post
    uint16_t sub_slices_per_frame;
    uint8_t zero0[2];
    dvbt2_l1_rf rf[7];
    uint8_t num_plp;
    dvbt2_l1_plp* plp;  ///< num_plp entries, freed with the record
    uint8_t num_aux;
    dvbt2_l1_aux_entry* aux;  ///< num_aux entries, freed with the record
    uint8_t aux_config_rfu;
    uint8_t fef_type;
    int32_t fef_length;     ///< samples
    uint8_t fef_interval;
    int32_t fef_p1_found;   ///< flag: a FEF part's P1 was found
    int32_t fef_p1_s1;      ///< its S1, 0..7
    int32_t fef_p1_s2;      ///< its S2, 0..15
    int32_t txsig_present;  ///< flag: a transmitter-signature auxiliary stream
    int32_t txsig_p;
    int32_t txsig_q;
    int32_t txsig_r;
    int32_t txsig_static;
};
static_assert(offsetof(dvbt2_l1_record, pre) == 24 && offsetof(dvbt2_l1_record, rf) == 72);
static_assert(sizeof(void*) != 4 || (offsetof(dvbt2_l1_record, num_plp) == 128 &&
                                      offsetof(dvbt2_l1_record, aux) == 140 &&
                                      offsetof(dvbt2_l1_record, fef_length) == 148 &&
                                      offsetof(dvbt2_l1_record, fef_p1_found) == 156 &&
                                      sizeof(dvbt2_l1_record) == 188),
              "L1 record layout of the 32-bit build");

/// What dvbt2_demod_t2mi_open reads.
struct dvbt2_t2mi_request {
    int32_t pid;       ///< PID of the T2-MI packets, 0..8190
    int32_t no_rate;   ///< flag (non-zero): no output rate, no null-packet filling
    int64_t rate_num;  ///< without no_rate: output bytes per second as rate_num / rate_den
    int64_t rate_den;
};
static_assert(offsetof(dvbt2_t2mi_request, rate_num) == 8 && sizeof(dvbt2_t2mi_request) == 24);

/// Output mode bits of plp_open (0: transport packets).
enum dvbt2_output_mode : int32_t {
    DVBT2_OUT_COMMON = 1,  ///< with the group's common PLP
    DVBT2_OUT_RAW = 2,     ///< baseband frames instead of packets
    DVBT2_OUT_GSE = 4,     ///< GSE packets
};

extern const sigmd_demod_class* const dvbt2_demodulator;

/// Fills the record (first 96 bytes zeroed); the caller frees info->plps with sigmd_free.
void dvbt2_demod_get_info(sigmd_demod_instance* s1, dvbt2_demod_info* info);
/// A copy of the signalling, or null before P1 lock or when memory runs out.
dvbt2_l1_record* dvbt2_demod_get_L1(sigmd_demod_instance* s1);
void dvbt2_demod_free_L1(dvbt2_l1_record* record);
/// Bit 0: re-acquisition and CRC counts; per PLP decoder of plp_id (-1 all): bit 1
/// block and error counts, bit 2 iteration statistics, bit 3 TS statistics, bit 4
/// the PLP_NUM_BLOCKS extremes.
void dvbt2_demod_reset_info(sigmd_demod_instance* s1, int flags, int plp_id);
/// Levels 0..13; others are ignored.
void dvbt2_demod_set_log(sigmd_demod_instance* s1, unsigned level, uint8_t enable);
/// manual 0: the interpolation window follows the guard interval (from the next
/// detection); else spread and offset in microseconds and an SNR in dB, at once.
void dvbt2_demod_set_chan_est_params(sigmd_demod_instance* s1, int manual, float delay_offset_us,
                                     float delay_spread_us, float snr_db);
/// The single T2-MI output (every PLP is decoded for it); null when one is open
/// or on failure. Closed with the class's plp_close.
void* dvbt2_demod_t2mi_open(sigmd_demod_instance* s1, int output_id, const dvbt2_t2mi_request* request);
/// Mute closes the output's data-PLP link at once; unmuting only clears the flag.
void dvbt2_demod_mute_data_plp(sigmd_demod_instance* s1, void* output, int mute);

/// A transmitter heard in the signature auxiliary stream.
struct dvbt2_txsig_entry {
    int32_t index;   ///< signature index
    float power_db;  ///< averaged power relative to a data cell; -200 when not positive
};
static_assert(sizeof(dvbt2_txsig_entry) == 8, "signature entry layout");

/// enable 0 stops the signature measurement and frees its buffers; else it averages
/// count cells a signature (2^Q a frame) and reports powers from threshold_db up.
void dvbt2_demod_txsig_aux_set(sigmd_demod_instance* s1, int enable, float threshold_db, int count);
/// The number of entries of a new sigmd_malloc array in *out (the caller frees it),
/// by index; -1 and null when no average is complete yet or memory runs out.
int dvbt2_demod_txsig_aux_get(sigmd_demod_instance* s1, dvbt2_txsig_entry** out);
