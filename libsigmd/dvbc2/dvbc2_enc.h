// DVB-C2 modulator (transmit side; "_enc" names this header only, the class is
// dvbc2_modulator; the block is dvbc2_params): parameters, defaults and the public
// check.
//
// Defaults: 8 MHz, guard interval 1/64, one type-1 data slice over the whole 3408
// carriers (tune_pos 142, offsets -142 .. 142) with one PLP 0 of transport packets in
// 64-QAM 4/5 64800; the slice and PLP are the library's, read-only: point dslices at
// your own array to change them (a new guard interval needs new slices).
//
// Carrier numbers are absolute C2 carrier indices; a grid unit is dx carriers (24 for
// the 1/128 guard interval, 12 for 1/64); W, the C2 bandwidth in carriers, is dx x
// c2_bandwidth, or 3408 when c2_bandwidth is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvbc2/dvbc2_common.h"
#include "mod/sigmd_mod.h"

/// Codes: modulation 1..7 = 16-, 64-, 256-, 1024-, 4096-, 16384-, 65536-QAM; code rate
/// 1..5 = 2/3, 3/4, 4/5, 5/6, 9/10 (8/9 with 16200-bit frames); fec_type 0 16200 bits,
/// 1 64800 bits.
struct dvbc2_modcod_entry {
    int32_t fec_type;      ///< 0 16200 bits, 1 64800 bits
    int32_t modulation;    ///< 1..7, see above
    int32_t code_rate;     ///< 1..5, see above
    int32_t extra_frames;  ///< XFECFrames sent with the entry
    int32_t repeat;        ///< 1..256 times the entry before the next
};

/// One PLP of a data slice. Flags are 0 or 1.
struct dvbc2_plp_params {
    int32_t ccm;        ///< constant coding and modulation (else the modcods schedule)
    int32_t hem;        ///< high-efficiency mode of the baseband header (TS)
    int32_t npd;        ///< null-packet deletion; type-2 slices only
    int32_t issyi;      ///< input stream synchroniser
    int32_t bufs;       ///< receiver buffer in bits (with issyi)
    int32_t issy_long;  ///< 3-byte ISSY instead of 2
    int32_t ts_delay;   ///< receiver output delay in samples (with issyi)
    frac64 ts_rate;  ///< bytes per second of 188-byte packets; numerator 0: derived
    int32_t gse_stream_tag;  ///< second argument of gse_read_cb (GSE PLPs)
    int32_t label_type;      ///< GSE label: 0 6-byte, 1 3-byte, 2 none
    int32_t plp_id;          ///< 0..255, unique over the signal
    int32_t plp_bundled;     ///< carried in several slices (needs issyi)
    int32_t plp_type;      ///< 0 common, 1 grouped, 2 normal
    int32_t payload_type;  ///< 2 GSE, 3 TS
    int32_t group_id;      ///< PLP group, 0..255
    int32_t fec_type;      ///< codes of dvbc2_modcod_entry
    int32_t modulation;
    int32_t code_rate;
    int32_t extra_frames;
    int32_t nb_modcods;  ///< MODCOD schedule of a type-2 slice
    const dvbc2_modcod_entry* modcods;
    int32_t psisi_reprocessing;     ///< signalled: 1 the receiver may rely on PSI/SI
    uint16_t transport_stream_id;   ///< signalled without psisi_reprocessing
    uint16_t original_network_id;
    int32_t plp_no_data;            ///< send the PLP's frames without input (padding)
};

/// One data slice.
struct dvbc2_dslice_params {
    int32_t dslice_id;        ///< 0..255
    int32_t tune_pos;         ///< grid units from start_frequency, the slice's centre
    int32_t offset_left;      ///< grid units from tune_pos to the slice's first carrier (<= 0)
    int32_t offset_right;     ///< grid units from tune_pos to its end (> offset_left)
    int32_t ti_depth;         ///< 0 none, 1 4, 2 8, 3 16 symbols of time interleaving
    int32_t dslice_type;      ///< 0 type 1 (one PLP, no FECFrame headers), 1 type 2
    int32_t fec_header_type;  ///< 0 robust, else high efficiency
    int32_t const_conf;       ///< 1: the slice's configuration never changes
    int32_t left_notch;       ///< 1: a notch borders the slice on the left
    int32_t nb_plps;          ///< 1 in a type-1 slice, 1..255 in type 2
    const dvbc2_plp_params* plps;
};

struct dvbc2_l1_update_dslice {
    int32_t on;
    int32_t offset_left;
    int32_t offset_right;
    const int32_t* plp_on;  ///< one flag per PLP of the slice
};

struct dvbc2_l1_update {
    int32_t frames;
    const dvbc2_l1_update_dslice* dslices;  ///< nb_dslices entries
    int32_t flag;
};

/// The DVB-C2 class's parameter block (192 bytes in the 32-bit build).
struct dvbc2_params {
    sigmd_mod_header h;  ///< input 8 or 9, output 1 or 2, level 5000
    void* trace_opaque;
    sigmd_trace_cb trace_cb;
    int32_t spectral_inversion;
    int32_t window_offset;  ///< first generated carrier relative to start_frequency
    int32_t window_width;   ///< generated carriers, 0 = W
    int32_t bandwidth_mhz;  ///< 5..8
    uint16_t network_id;
    uint16_t c2_system_id;
    int32_t start_frequency;
    int32_t c2_bandwidth;
    int32_t guard_interval;  ///< 0 = 1/128, 1 = 1/64
    int32_t nb_dslices;
    int32_t nb_notches;
    int32_t reserved_tones;
    int32_t l1_tail_flag;
    int32_t l1_tail_value;
    int32_t l1_ti_mode;
    int32_t change_counter_init;
    int32_t centre_mode;  ///< 0 none, 1 phase rotation, 2 centre rounded
    int32_t tr_enable;
    float tr_clip;
    int32_t tr_iterations;
    float tr_tone_max;
    int32_t notch_edge_mode;
    int32_t guard_window;
    const dvbc2_dslice_params* dslices;
    const dvbc2_notch_params* notches;
    int32_t nb_l1_updates;
    const dvbc2_l1_update* l1_updates;
    void* gse_read_opaque;
    sigmd_gse_read_cb gse_read_cb;
};
static_assert(sizeof(void*) != 4 || sizeof(dvbc2_params) == 192);

struct dvbc2_check_info {
    int32_t l1_part2_bits;
    int32_t nb_preamble_symbols;
    int32_t symbols_per_frame;
    int32_t dx;
    int32_t fft_size;
    int32_t first_carrier;  ///< index of the first generated carrier within the FFT
    int32_t centre_carrier;
};

/// The class's default_params slot.
void dvbc2_default_params(void* params);
/// Results of dvbc2_check_params (the numbers are fixed). sigmd_last_error names the
/// field at fault with its slice and PLP ("dslices[0].plps[1].code_rate",
/// "l1_ti_mode") and says what it allows.
enum dvbc2_check_result {
    DVBC2_CHECK_OK = 0,
    DVBC2_CHECK_INVALID = -2,          ///< a field outside its range, or a missing array
    DVBC2_CHECK_START_FREQUENCY = -3,  ///< start_frequency outside 0..2^24-1 or off the dx grid
    DVBC2_CHECK_TUNE_POS = -4,         ///< a slice's tune_pos outside the band or too near its edges
    DVBC2_CHECK_OFFSETS = -5,          ///< a slice's offset_left/offset_right invalid for the guard interval
    DVBC2_CHECK_OVERLAP = -6,          ///< two data slices overlap
    DVBC2_CHECK_NOTCH = -7,            ///< a notch outside the band
    DVBC2_CHECK_PLP_ID = -8,           ///< two PLPs with one plp_id
    DVBC2_CHECK_BUNDLED = -9,          ///< a bundled PLP without ISSY, or bundled with an unbundled one
    DVBC2_CHECK_NOTCH_SLICE = -10,     ///< a broadband notch over a data slice
    DVBC2_CHECK_L1_SIZE = -11,         ///< the L1 part 2 does not fit the preamble
    DVBC2_CHECK_NPD = -12,             ///< null-packet deletion outside a type-2 slice
    DVBC2_CHECK_TS_RATE = -13,         ///< ts_rate or ISSY outside a type-2 slice
    DVBC2_CHECK_CAPACITY = -14,        ///< the PLPs' ts_rate exceeds what the slice carries
};

/// A dvbc2_check_result; info (may be null) is written only on success.
int dvbc2_check_params(dvbc2_check_info* info, const dvbc2_params* p);
/// Preamble symbols L_P and the L1 part 2 length; -1 when it does not fit.
int dvbc2_l1_part2_size(int* bits, const dvbc2_params* p);
/// Samples per C2 frame, or -1.
int64_t dvbc2_frame_samples(const dvbc2_params* p);
/// Cells and payload bytes of a FECFrame of that code (with its header in a type-2
/// slice); 0, or -1 for a code out of range.
int dvbc2_fecframe_sizes(int* cells, int* bytes, const dvbc2_modcod_entry* code, int dslice_type, int fec_header_type);
/// Data cells per time-interleaving period of a data slice and the period's symbols;
/// -1 when the slice's cell map cannot be built.
int dvbc2_dslice_capacity(const dvbc2_params* p, int index, int* symbols);

// ---------------------------------------------------------------------------
// The modulator class: TS packets (formats 8, 9) or GSE records in, complex int16 or
// float samples of the C2 signal out.

/// Receiver-buffer counters of the paced PLPs with ISSY.
struct dvbc2_mod_info {
    int64_t overflows;
    int64_t underflows;
};
static_assert(sizeof(dvbc2_mod_info) == 16);

extern const sigmd_mod_class dvbc2_modulator;

struct dvbc2_mod;
/// New instance, or null when the parameters fail the check, use something this
/// modulator does not build (reserved tones) or memory is short.
dvbc2_mod* dvbc2_modulate_init(const dvbc2_params* p);
/// Bytes of stream taken (fewer when the modulator is full: offer the rest later), or
/// -1 for a stream index out of range. Without TS inputs runs the scheduler once and
/// returns 0.
int dvbc2_modulate_write(dvbc2_mod* s, int stream, const uint8_t* data, int length);
void dvbc2_modulate_end(dvbc2_mod* s);
int dvbc2_get_sample_rate(frac64* out, const dvbc2_params* p);
/// Output samples per input byte of stream n; 0 or -1.
int dvbc2_get_stream_ratio(frac64* out, int n, const dvbc2_params* p);
uint64_t dvbc2_get_skipped_count(dvbc2_mod* s, int n);
/// TS input streams, -1 when a PLP identifier is above 255.
int dvbc2_get_stream_count(const dvbc2_params* p);
/// 0, or -1 when the handle is not of this class.
int dvbc2_mod_get_info(const sigmd_mod_handle* handle, dvbc2_mod_info* out);
/// The 16-bit header's 32 robust (QPSK) or 16 high-efficiency (16-QAM) cells of
/// amplitude a.
void dvbc2_encode_header(sigmd_cf32* cells, int header, int high_efficiency, float a);
/// Reed-Muller (32,16) codeword of a 16-bit header, first header bit selecting the
/// first generator row.
uint32_t dvbc2_rm_encode(int header);
