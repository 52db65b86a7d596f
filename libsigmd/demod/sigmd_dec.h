// Generic demodulator interface: what every receiver class shares.
//
// A standard is a read-only class descriptor (dvbt_demodulator, dvbt2_demodulator, ...,
// each a `const sigmd_demod_class*` declared in <std>/<std>_dec.h); an instance keeps
// its class pointer in its first word.
//
// Use:
//   1. sigmd_demod_default_params(cls, block) fills a block of
//      sigmd_demod_get_params_size(cls) bytes (the class's <std>_demod_params) with a
//      reception of the class's modulator's default signal: complex float samples
//      (SIGMD_SAMPLE_CF32) at the rate that modulator's defaults give. Set
//      sample_format to what you feed: a modulator's output_format code names the
//      same samples (1 complex int16, 2 complex float).
//   2. Set write_cb (and opaque); sigmd_demod_open(cls, block). Null means refused:
//      sigmd_last_error() names the field and says why. The block is read during the
//      call only.
//   3. sigmd_demod_write(s, samples, bytes) as samples arrive; decoded data comes back
//      through write_cb before the call returns.
//   4. sigmd_demod_close(s).
//
// Outputs. From open on, every receiver delivers its default stream as output_id 0:
// the transport stream of a single-stream standard (DVB-T, DVB-C, DVB-S, DVB-S2,
// J.83 annex B, ATSC, ISDB-T), stream 0 of a standard with several (PLP 0 of DVB-T2,
// DVB-C2 and ATSC 3.0, as transport packets or ALP packets), or DAB's whole ensemble
// as ETI frames. To choose instead, open outputs with sigmd_demod_plp_open
// (dab_demod_plp_open or dab_demod_ensemble_open for DAB): the first one you open
// closes the default output, and you then get exactly the outputs you opened. To get
// nothing until you choose, close the default one right after open:
//   sigmd_demod_plp_close(s, sigmd_demod_default_output(s));
//
// Rules every class keeps (the generic layer enforces them before the class runs):
//   - open refuses a null class or block (SIGMD_E_NULL), a sample rate outside
//     1 kHz .. 10 GHz, more than 256 threads, a sample_format that is not a
//     SIGMD_SAMPLE_ code and an if_freq that is not finite (SIGMD_E_PARAM, field
//     "h.sample_rate", "h.threads", "h.sample_format", "h.if_freq"). A null write_cb
//     is allowed: the receiver then decodes and counts (get_info, plots) but delivers
//     nothing. The class's own refusals name its field the same way ("bandwidth",
//     "h.sample_format" for a format the class does not take).
//   - write: a null handle or null samples with a length above 0 give SIGMD_E_NULL, a
//     negative length SIGMD_E_LENGTH; 0 bytes do nothing and return 0. Otherwise the
//     result is the bytes taken: every whole sample of the write, so length less the
//     bytes of a trailing partial sample (length itself when the write ends on a
//     sample boundary). A partial sample is not kept: write its bytes again at the
//     start of the next write. Every class gives this count, or a negative
//     sigmd_status.
//   - write_bytes exists only where the class says so (ATSC 3.0 with two inputs); other
//     classes answer SIGMD_E_UNSUPPORTED.
//   - plp_open: a class without selectable outputs answers null with
//     SIGMD_E_UNSUPPORTED; a negative stream id, an id beyond the class's range (DVB-T
//     and ISDB-T: only 0; ATSC 3.0: 0..63; DVB-T2, DVB-C2: 0..255) or one already open
//     gives null with SIGMD_E_STREAM.
//   - close, plp_close and plot_chan_close take null and do nothing.
//
// Threads. One instance is used by one thread at a time; different instances may run on
// different threads at once. write_cb, rate_cb and plot_cb are called on the thread
// that calls sigmd_demod_write, before it returns, never from a worker. threads
// (sigmd_demod_params) is the number of worker threads the instance may start for its
// decoding (below 2: none, everything on the caller's thread); the outputs are the
// same, byte for byte and in the same order, whatever the count.
#pragma once

#include <cstdint>

#include "core/sigmd_error.h"

struct plot_request;
struct plot_channel;
struct plot_record;

/// A time and the number of its units per second: time / units seconds.
struct time_stamp {
    int64_t time;
    int64_t units;
};

/// Decoded data. output_id: the id given to the output's open (0 for the default
/// output). data, length: one unit of the output, valid during the call only:
///   - a 188-byte transport packet (DVB-T, DVB-C, DVB-S, DVB-S2 output mode 0, J.83
///     annex B, ATSC, ISDB-T with ts_204 0, the TS outputs of DVB-T2 and DVB-C2, DAB's
///     DMB sub-channels); 204 bytes for ISDB-T with ts_204 (the packet and its
///     16-byte information trailer);
///   - one ALP packet, header included (ATSC 3.0);
///   - one baseband frame, K_bch / 8 bytes (the raw outputs of DVB-T2 and DVB-C2, ATSC
///     3.0 with the raw flag); DVB-S2 output mode 2: a record of the frame behind a
///     4-byte header (see dvbs2_dec.h);
///   - one GSE packet (the GSE outputs of DVB-T2 and DVB-C2);
///   - one 6144-byte ETI frame (DAB's ensemble output) or a sub-channel's bytes of one
///     CIF (DAB's byte sub-channels);
///   - one T2-MI packet of 188 bytes (dvbt2_demod_t2mi_open).
/// data_flag: 1 when the unit is known to be damaged (an uncorrectable RS block in it,
/// a baseband frame that failed its LDPC or BCH decoding), else 0. ts: the time of the
/// unit where the class knows one (ATSC 3.0 from its signalled time, DVB-S2 raw
/// records), else null.
typedef void (*sigmd_write_cb)(void* opaque, int output_id, const uint8_t* data, int length, int data_flag,
                               const time_stamp* ts);
/// The byte rate of an output as the signalling gives it, when it changes.
typedef void (*sigmd_rate_cb)(void* opaque, int output_id, double bytes_per_second);
/// One delivery of a plot channel (sigmd_plot.h).
typedef void (*sigmd_plot_cb)(void* opaque, int channel_id, const plot_record* record);

/// Sample formats the demodulators accept (the same codes as the modulators' complex
/// and real formats, sigmd_format.h). Samples are native-endian and interleaved; a
/// write may end inside a sample.
enum {
    SIGMD_SAMPLE_CS16 = 1,   ///< complex int16, I then Q: 4 bytes a sample; full scale 32767
    SIGMD_SAMPLE_CF32 = 2,   ///< complex float, I then Q: 8 bytes a sample; any scale
    SIGMD_SAMPLE_RS16 = 10,  ///< real int16: 2 bytes a sample, the signal centred at if_freq
    SIGMD_SAMPLE_RF32 = 11,  ///< real float: 4 bytes a sample, the signal centred at if_freq
};

/// The header every class's parameter block starts with; the standard's own fields
/// follow. The device library fills it in place, so the field order is fixed.
struct sigmd_demod_params {
    int32_t threads;        ///< worker threads, 0..256; below 2: all work on the caller's thread
    float sample_rate;      ///< Hz of the samples written, 1e3 .. 1e10; the class resamples to its own
    int32_t sample_format;  ///< SIGMD_SAMPLE_*
    float if_freq;          ///< Hz, centre of the signal in the real formats; unused for complex ones
    int32_t mer_enable;     ///< 1: measure MER (get_info, MER plots), 0: do not
    void* opaque;           ///< passed back to the callbacks
    sigmd_write_cb write_cb;  ///< decoded data; null: nothing delivered
    sigmd_rate_cb rate_cb;    ///< may be null
    sigmd_plot_cb plot_cb;    ///< may be null; needed for plot channels
};

struct sigmd_demod_class;

/// Every instance starts with this.
struct sigmd_demod_instance {
    const sigmd_demod_class* dc;
};

/// Read-only class descriptor; call it through the functions below, which keep the
/// rules above.
struct sigmd_demod_class {
    int32_t params_size;
    void (*default_params)(void* params);
    sigmd_demod_instance* (*open)(const sigmd_demod_class* dc, void* params);
    int (*write)(sigmd_demod_instance* s, const void* samples, int length);
    int (*write_bytes)(sigmd_demod_instance* s, const void* data, int length);
    void (*close)(sigmd_demod_instance* s);
    int (*reserved)(sigmd_demod_instance* s);
    void* (*plp_open)(sigmd_demod_instance* s, int output_id, int stream_id, int mode);
    void (*plp_close)(sigmd_demod_instance* s, void* output);
    plot_channel* (*plot_chan_open)(sigmd_demod_instance* s, const plot_request* request);
    void (*plot_chan_close)(sigmd_demod_instance* s, plot_channel* channel);
};

/// Bytes of one sample of a SIGMD_SAMPLE_ code (of one input); 0 for any other code.
int sigmd_demod_sample_bytes(int sample_format);
/// For the classes' write slots: the bytes of the whole samples in length bytes of
/// sample_format (0 for a length below 1 or an unknown format).
int sigmd_demod_bytes_taken(int length, int sample_format);

/// Bytes of the class's parameter block (0 for a null class).
int sigmd_demod_get_params_size(const sigmd_demod_class* dc);
/// Zero-fills params_size bytes, then lets the class write its defaults.
void sigmd_demod_default_params(const sigmd_demod_class* dc, void* params);
/// Sets this thread's floating-point mode to flush denormals (0x9FC0), then opens and
/// opens the default output; null when the block is refused (sigmd_last_error says
/// why) or memory runs out.
sigmd_demod_instance* sigmd_demod_open(const sigmd_demod_class* dc, void* params);
/// Samples in the block's sample_format; the bytes of the whole samples taken, or a
/// negative sigmd_status (see the rules above).
int sigmd_demod_write(sigmd_demod_instance* s, const void* samples, int length);
/// ATSC 3.0 with two inputs: an array of two sample pointers, length bytes each; the
/// result counts the bytes taken of each, as sigmd_demod_write's.
int sigmd_demod_write_bytes(sigmd_demod_instance* s, const void* data, int length);
void sigmd_demod_close(sigmd_demod_instance* s);
int sigmd_demod_reserved(sigmd_demod_instance* s);
/// Opens output output_id (any int; it comes back in write_cb) for stream stream_id
/// (the PLP id of DVB-T2, DVB-C2 and ATSC 3.0, 0 for DVB-T and ISDB-T). mode, by class:
///   - DVB-T2: bits DVBT2_OUT_COMMON (1: with the group's common PLP), DVBT2_OUT_RAW
///     (2: baseband frames instead of packets), DVBT2_OUT_GSE (4: GSE packets); 0 is
///     transport packets;
///   - DVB-C2: the same bits, with the same meaning;
///   - ATSC 3.0: bit 1 (2) raw baseband frames instead of ALP packets;
///   - DVB-T, ISDB-T: not read.
/// The first output opened closes the default output. The handle, or null (see the
/// rules above).
void* sigmd_demod_plp_open(sigmd_demod_instance* s, int output_id, int stream_id, int mode);
/// Closes an output of plp_open, of the class's own opens or the default output.
void sigmd_demod_plp_close(sigmd_demod_instance* s, void* output);
/// The output opened by default, or null once it was closed or replaced (and for the
/// classes whose only output cannot be chosen, which deliver it always).
void* sigmd_demod_default_output(sigmd_demod_instance* s);
/// For the classes' own output calls (DAB, T2-MI): record, or close through plp_close,
/// the default output.
void sigmd_demod_set_default_output(sigmd_demod_instance* s, void* output);
void sigmd_demod_drop_default_output(sigmd_demod_instance* s);
/// A plot channel (sigmd_plot.h), or null with SIGMD_E_UNSUPPORTED or SIGMD_E_PARAM.
plot_channel* sigmd_demod_plot_chan_open(sigmd_demod_instance* s, const plot_request* request);
void sigmd_demod_plot_chan_close(sigmd_demod_instance* s, plot_channel* channel);
