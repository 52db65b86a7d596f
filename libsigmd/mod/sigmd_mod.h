// Generic modulator interface: what every modulator class shares.
//
// A modulator class is a read-only descriptor (dvbt_modulator, dvbt2_modulator, ...,
// declared in <std>/<std>_mod.h or <std>/<std>_enc.h: the two suffixes name the same
// kind of header): the size of its parameter block, the formats it takes and produces,
// and its operation slots. A handle wraps the class's instance, when needed, in a
// resampling and pulse-shaping chain (native rate and format to the requested output)
// and in the output stage that simulates a transmission channel.
//
// Use:
//   1. sigmd_mod_default_params(cls, block) fills a block of sigmd_mod_get_params_size
//      bytes with a standard signal in the usual mode of the class (its header says
//      which), giving complex samples (output format 1 or 2) that the standard's
//      receiver, opened from its own defaults, receives.
//   2. Set write_cb (and opaque); sigmd_mod_open(cls, block). Null means refused:
//      sigmd_last_error() names the field and says why. The block is read during the
//      call only (arrays it points to included): change it or free it afterwards.
//   3. sigmd_mod_write(h, stream, data, bytes) with input of h.input_format; the output
//      comes back through write_cb before the call returns. sigmd_mod_flush at the end
//      where the class buffers (DVB-T2).
//   4. sigmd_mod_close(h).
//
// Streams. A class takes input on streams 0 .. sigmd_mod_get_stream_count() - 1 (one
// per hierarchical layer, PLP or multiplexed stream where it has several). Classes that
// take their input through callbacks (ATSC 3.0's read_input, GSE through data_cb or
// gse_read_cb) have no input stream: a write of 0 bytes to stream SIGMD_STREAM_RUN (or
// to stream 0 of such a class) runs them once and builds what is due. SIGMD_STREAM_RUN
// also runs the buffered modes of DVB-T2 and the channels of the multi-channel
// modulator; a class with nothing to run answers SIGMD_E_AGAIN.
//
// Rules every class keeps (the generic layer enforces them before the class runs):
//   - open refuses a null class or block (SIGMD_E_NULL) and, with SIGMD_E_PARAM and the
//     field's name: a null write_cb ("h.write_cb"), an input or output format the class
//     does not list ("h.input_format", "h.output_format"; the chain makes either
//     complex format of any class), rates that do not fit ("h.sample_rate") and
//     output-stage counts below 1 ("h.tx_count", "h.rx_count"). The class's own
//     refusals name their field the same way ("bandwidth", "comp0.plps[1].cod"),
//     whether its rate slots, its open or its check find them, with SIGMD_E_PARAM (or
//     the result of the DVB-T2 and DVB-C2 checks); what the library cannot build for
//     the block (CMMB's tables, DVB-C2's reserved tones, ATSC M/H) is
//     SIGMD_E_NOT_BUILT, and SIGMD_E_NO_MEMORY has no field.
//   - write: a null handle, or null data with a length above 0, gives SIGMD_E_NULL; a
//     negative length SIGMD_E_LENGTH, and so do bytes to stream 0 of a class without
//     input streams; a stream outside 0 .. count - 1 SIGMD_E_STREAM, and so do bytes to
//     SIGMD_STREAM_RUN (but for the multi-channel class, which gives them to every
//     channel). Otherwise it returns the bytes taken (fewer than
//     length when the class is full: offer the rest later) or the class's negative
//     status. Input may be cut anywhere: a partial packet or unit waits for the next
//     write (classes that take whole units only, ISDB-S3 and DRM, drop and count other
//     lengths, see sigmd_mod_get_input_count).
//   - close takes null; the output-stage controls answer -1 for a null handle or one
//     without the stage.
//
// Threads. One handle is used by one thread at a time; different handles may run on
// different threads at once, and a block of defaults may be opened on any thread.
// write_cb and every other callback of a class (trace, GSE, read_input, errors) are
// called on the thread that calls sigmd_mod_write or sigmd_mod_flush, before it
// returns. Modulators start no threads of their own.
//
// Output. write_cb gets whole samples of h.output_format (SIGMD_FMT_*, sigmd_format.h):
// 1 complex int16 (4 bytes a sample, RMS level h.level), 2 complex float (8 bytes),
// the symbol formats 3-7 of the classes that list them, 8 transport packets (DVB-T2's
// T2-MI output). The rate is sigmd_mod_get_sample_rate's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sigmd_error.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/iftobb.h"

struct sigmd_filter;
struct output_stage;

/// The stream of a write that only runs the class (0 bytes, data may be null).
enum { SIGMD_STREAM_RUN = -1 };

/// Output callback: data is the sample pointer for one output signal, or an array of
/// pointers (one per output, each holding length bytes) for several; timing is a
/// sigmd_output_timestamp or null.
typedef void (*sigmd_mod_write_cb)(void* opaque, const void* data, int length, const void* timing);

/// Diagnostic event or trace callback of a class: (opaque, code, identifier, data,
/// count, kind: 0 bytes, 1 bits, 2 complex floats; scale, first flag).
typedef void (*sigmd_trace_cb)(void* opaque, int code, int id, const void* data, int count, int kind, float scale,
                               int first);

/// Supplies one GSE input record into buffer (at most capacity bytes) and returns its
/// length; time holds the input time in seconds as {numerator, denominator}.
typedef int (*sigmd_gse_read_cb)(void* opaque, int arg, uint8_t* buffer, int capacity, const int64_t time[2]);

/// The first bytes of every class's parameter block; the device library fills blocks
/// in place, so the offsets are fixed (72 bytes in the 32-bit build).
struct sigmd_mod_header {
    int32_t input_format;   ///< SIGMD_FMT_* of the written data, one of the class's input_formats
    int32_t output_format;  ///< SIGMD_FMT_*; only 1 and 2 allow resampling and the output stage
    float level;            ///< RMS amplitude of the delivered signal, in output units (iq_modulator: a gain)
    int32_t min_rate;       ///< Hz, 0..; bounds the output rate when none is requested (default 0)
    int32_t max_rate;       ///< Hz; default INT32_MAX
    frac64 sample_rate;     ///< Hz, requested output rate, used when num != 0 (default 0/0: the rules)
    int32_t if_freq;        ///< Hz, shift of the output; applied by the resampling chain only
    int32_t shaping;        ///< 1 (default): the chain pulse-shapes a class that asks for it; 0 not
    int32_t multi_output;   ///< 1 inserts the output stage (noise, paths, offsets; sigmd_mod_set_*)
    int32_t raw_outputs;    ///< output stage: also every link signal and class output
    int32_t tx_count;       ///< output stage: transmitters per group, 1..; default 1
    int32_t rx_count;       ///< output stage: receivers per group, 1..; default 1
    int32_t noise_seed;     ///< output stage: seed of its noise; default 1234
    void* opaque;           ///< passed back to write_cb
    sigmd_mod_write_cb write_cb;  ///< required
};

/// OFDM geometry; unknown values are -1, -1 and 0.
struct ofdm_params {
    int32_t fft_size;
    int32_t guard_len;
    float bw_ratio;  ///< occupied bandwidth / sample rate
};

/// How a class's native output must be pulse-shaped.
struct shaping {
    int32_t type;  ///< 1 root raised cosine, 0 none
    float rolloff;
    float gain;    ///< amplitude of format-3 symbol levels
};

/// Read-only class descriptor (thirty 32-bit words in the 32-bit build). Slots from
/// default_params to sample_rate are present in every class.
struct sigmd_mod_class {
    int32_t params_size;
    int32_t input_formats[8];   ///< zero-terminated
    int32_t output_formats[8];  ///< zero-terminated, native format first
    void (*default_params)(void* params);
    void* (*open)(const void* params);  ///< copies what it keeps
    int (*write)(void* instance, int stream, const void* data, int length);
    void (*close)(void* instance);
    int (*sample_rate)(frac64* out, const void* params);
    int (*stream_rate)(frac64* out, int stream, const void* params);  ///< native samples per input unit
    uint64_t (*input_count)(void* instance, int stream);  ///< input bytes the stream discarded
    int (*stream_count)(const void* params);
    int (*output_count)(const void* params);
    void (*ofdm_params)(const void* params, struct ofdm_params* out);
    int (*flush)(void* instance);
    int (*symbol_rate)(frac64* out, const void* params);
    void (*shaping)(struct shaping* out, const void* params);
};

/// Handle of an open modulator (32 bytes in the 32-bit build).
struct sigmd_mod_handle {
    const sigmd_mod_class* cls;
    void* instance;
    output_stage* stage;
    ofdm_params ofdm;  ///< at the output rate, filled only with the output stage
    sigmd_filter* resampler;
    int32_t input_shift;  ///< bytes to units at the chain input: 3 complex float, 0 symbols
};

/// Timing record some classes pass to write_cb (22 bytes).
struct __attribute__((packed)) sigmd_output_timestamp {
    int32_t type;     ///< 1 relative (ticks modulo modulus), 2 absolute
    int64_t ticks;    ///< time of the block's first sample
    uint32_t modulus;
    int32_t zero;
    int16_t utc_offset;
};

static_assert(sizeof(sigmd_output_timestamp) == 22);
static_assert(sizeof(void*) != 4 || sizeof(sigmd_mod_header) == 72);
static_assert(sizeof(void*) != 4 || offsetof(sigmd_mod_header, sample_rate) == 20);
static_assert(sizeof(void*) != 4 || offsetof(sigmd_mod_header, if_freq) == 36);
static_assert(sizeof(void*) != 4 || offsetof(sigmd_mod_header, opaque) == 64);
static_assert(sizeof(void*) != 4 || sizeof(sigmd_mod_class) == 120);
static_assert(sizeof(void*) != 4 || offsetof(sigmd_mod_class, default_params) == 68);
static_assert(sizeof(void*) != 4 || offsetof(sigmd_mod_class, shaping) == 116);
static_assert(sizeof(void*) != 4 || sizeof(sigmd_mod_handle) == 32);
static_assert(sizeof(void*) != 4 || offsetof(sigmd_mod_handle, resampler) == 24);
static_assert(sizeof(ofdm_params) == 12 && sizeof(shaping) == 12);

int sigmd_mod_get_params_size(const sigmd_mod_class* cls);
/// Zero-fills the block, sets the header defaults, then the class's own.
void sigmd_mod_default_params(const sigmd_mod_class* cls, void* params);
/// 0 and the output sample rate, or a negative status.
int sigmd_mod_get_sample_rate(const sigmd_mod_class* cls, frac64* out, const void* params);
/// Output samples per input unit of the stream; -1 without the slot.
int sigmd_mod_get_stream_rate(const sigmd_mod_class* cls, frac64* out, int stream, const void* params);
/// Input units per second of the stream.
int sigmd_mod_get_input_rate(const sigmd_mod_class* cls, frac64* out, int stream, const void* params);
int sigmd_mod_get_symbol_rate(const sigmd_mod_class* cls, frac64* out, const void* params);
/// Symbols per input unit of the stream.
int sigmd_mod_get_symbols_per_unit(const sigmd_mod_class* cls, frac64* out, int stream, const void* params);
int sigmd_mod_get_stream_count(const sigmd_mod_class* cls, const void* params);
/// Signals delivered to write_cb; -1 when the output-stage counts do not fit.
int sigmd_mod_get_output_count(const sigmd_mod_class* cls, const void* params);
/// Geometry at the output rate; -1, -1, 0 where the class does not know it.
void sigmd_mod_get_ofdm_params(const sigmd_mod_class* cls, ofdm_params* out, const void* params);

/// New handle, or null for refused parameters or no memory (sigmd_last_error says
/// why).
sigmd_mod_handle* sigmd_mod_open(const sigmd_mod_class* cls, const void* params);
/// Bytes taken, or a negative sigmd_status (see the rules above).
int sigmd_mod_write(sigmd_mod_handle* h, int stream, const void* data, int length);
/// The class's flush result, 0 without the slot.
int sigmd_mod_flush(sigmd_mod_handle* h);
void sigmd_mod_close(sigmd_mod_handle* h);
/// Input bytes the stream dropped (bad packets, partial units); 0 for a stream that
/// does not exist.
uint64_t sigmd_mod_get_input_count(sigmd_mod_handle* h, int stream);

// Output-stage controls; without a stage they return -1 (set_noise does nothing).
// With bw_correct the SNR refers to the occupied bandwidth.
void sigmd_mod_set_noise(sigmd_mod_handle* h, int output, int enable, float snr_db, int bw_correct);
int sigmd_mod_set_noise_bursts(sigmd_mod_handle* h, int output, float snr_burst_db, float snr_base_db,
                               int bw_correct, int bursts, int burst_len, int gap_len, int idle_len);
int sigmd_mod_set_paths(sigmd_mod_handle* h, int link, const sigmd_path* paths, int count);
int sigmd_mod_get_paths(sigmd_mod_handle* h, int link, sigmd_path* out, int capacity);
int sigmd_mod_set_freq_offset(sigmd_mod_handle* h, int output, float freq);
int sigmd_mod_set_rate_offset(sigmd_mod_handle* h, int output, int enable, float offset);
int sigmd_mod_set_cw(sigmd_mod_handle* h, int output, int enable, float freq, float level_db);

// ---------------------------------------------------------------------------
// Timed output adapters for classes that stamp their output.

/// Timing state a class advances through timed_output_adapter.
struct sigmd_output_timing {
    int32_t mode;               ///< 0: no record; 1 relative; 2 absolute
    int32_t units_per_sample;
    uint32_t modulus;
    uint64_t time;
    uint16_t extra;
};

struct sigmd_timed_output {
    sigmd_mod_write_cb write_cb;
    void* opaque;
    int32_t output_format;  ///< 1: 4 bytes per sample, otherwise 8
    sigmd_output_timing timing;
};

/// Calls write_cb with a record of the time before this block (null in mode 0) and
/// advances the time by the block's samples.
void timed_output_adapter(sigmd_timed_output* context, const void* data, int length);

/// Packet callback of a timed stream: (opaque, stream id, data, length, 16-byte record).
typedef void (*sigmd_packet_cb)(void* opaque, int stream_id, const void* data, int length, const void* time);

/// Instance-wide time base of timed packet streams.
struct sigmd_time_base {
    int64_t base;
    int32_t scale;
    int32_t extra;
};

struct sigmd_timed_stream {
    sigmd_packet_cb packet_cb;
    void* opaque;
    int32_t stream_id;
    int32_t offset;
    const sigmd_time_base* time;
};

/// Record of a timed packet: {(base + offset) x scale, extra, 0}.
struct sigmd_packet_time {
    int64_t ticks;
    int32_t extra;
    int32_t zero;
};
static_assert(sizeof(sigmd_packet_time) == 16);

/// 0, or -1 when the stream has no callback.
int timed_packet_adapter(const sigmd_timed_stream* stream, const void* data, int length);
