// Generic demodulator interface: a standard is a read-only class descriptor; an
// instance keeps its class pointer in its first word.
#pragma once

#include <cstdint>

#include "core/sigmd_error.h"

struct plot_request;
struct plot_channel;
struct plot_record;

/// A time and the number of its units per second.
struct time_stamp {
    int64_t time;
    int64_t units;
};

typedef void (*sigmd_write_cb)(void* opaque, int output_id, const uint8_t* data, int length, int data_flag,
                               const time_stamp* ts);
typedef void (*sigmd_rate_cb)(void* opaque, int output_id, double bytes_per_second);
typedef void (*sigmd_plot_cb)(void* opaque, int channel_id, const plot_record* record);

/// Sample formats the demodulators accept.
enum {
    SIGMD_SAMPLE_CS16 = 1,   // complex int16, I then Q
    SIGMD_SAMPLE_CF32 = 2,   // complex float
    SIGMD_SAMPLE_RS16 = 10,  // real int16 at if_freq
    SIGMD_SAMPLE_RF32 = 11,  // real float at if_freq
};

/// The header every class's parameter block starts with; the standard's own fields
/// follow. The device library fills it in place, so the field order is fixed.
struct sigmd_demod_params {
    int32_t threads;        // below 2: all work on the caller's thread
    float sample_rate;      // Hz
    int32_t sample_format;  // SIGMD_SAMPLE_*
    float if_freq;          // Hz, for the real formats
    int32_t mer_enable;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    sigmd_plot_cb plot_cb;
};

struct sigmd_demod_class;

/// Every instance starts with this.
struct sigmd_demod_instance {
    const sigmd_demod_class* dc;
};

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

int sigmd_demod_get_params_size(const sigmd_demod_class* dc);
/// Zero-fills params_size bytes, then lets the class write its defaults.
void sigmd_demod_default_params(const sigmd_demod_class* dc, void* params);
/// Sets this thread's floating-point mode to flush denormals (0x9FC0), then opens;
/// null when the class refuses the parameters (a sample rate that is not positive
/// is refused here for every class) or memory runs out.
sigmd_demod_instance* sigmd_demod_open(const sigmd_demod_class* dc, void* params);
int sigmd_demod_write(sigmd_demod_instance* s, const void* samples, int length);
int sigmd_demod_write_bytes(sigmd_demod_instance* s, const void* data, int length);
void sigmd_demod_close(sigmd_demod_instance* s);
int sigmd_demod_reserved(sigmd_demod_instance* s);
void* sigmd_demod_plp_open(sigmd_demod_instance* s, int output_id, int stream_id, int mode);
void sigmd_demod_plp_close(sigmd_demod_instance* s, void* output);
/// The output opened by default, or null once it was closed or replaced.
void* sigmd_demod_default_output(sigmd_demod_instance* s);
/// For the classes' own output calls: records, or closes through plp_close, the
/// default output.
void sigmd_demod_set_default_output(sigmd_demod_instance* s, void* output);
void sigmd_demod_drop_default_output(sigmd_demod_instance* s);
plot_channel* sigmd_demod_plot_chan_open(sigmd_demod_instance* s, const plot_request* request);
void sigmd_demod_plot_chan_close(sigmd_demod_instance* s, plot_channel* channel);
