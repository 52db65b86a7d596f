// Diagnostic plot channels of a demodulator instance: impulse response, frequency
// response (amplitude, phase, group delay), MER per carrier, constellations and the
// input spectrum, delivered as arrays of (x, y) points through the plot callback.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "dsp/ofdm_est.h"

enum {
    PLOT_IMPULSE = 0,       // time in microseconds, power in dB
    PLOT_FREQ_AMPLITUDE = 1,  // MHz from the centre, dB
    PLOT_FREQ_PHASE = 2,    // MHz, degrees
    PLOT_GROUP_DELAY = 3,   // MHz, microseconds
    PLOT_MER = 4,           // MHz, dB
    PLOT_CONSTELLATION = 5, // raw cells
    PLOT_SPECTRUM = 6,      // MHz, dB
};

/// What the user asks for, six words.
struct plot_request {
    int32_t type;
    int32_t id;         // passed back as the callback's channel id
    int32_t period_ms;
    int32_t sub;        // types 0-3 and 5: sub-channel 0 or 1; type 6: FFT size
    int32_t key;        // type 5: key; type 6: blocks averaged per output
    int32_t capacity;   // type 5: cells held between deliveries
};

/// One delivery, valid during the callback only. In the 32-bit build int64 is
/// 4-byte aligned inside records, so the offsets are 0, 4, 12, 16 (20 bytes).
struct plot_record {
    int32_t kind;
    int64_t time;
    int32_t count;
    float* data;  // count (x, y) pairs; kind 5: raw cells
};
#if defined(__i386__)
static_assert(sizeof(plot_record) == 20, "plot_record layout of the 32-bit build");
#endif

struct plot_channel {
    plot_request request;
    int64_t period;     // in input samples
    int64_t next_time;  // types 0, 4 and 5
    // type 5
    plot_channel* next;  // list link
    int32_t fill;
    int32_t counter;     // cleared at every delivery; free for the class
    sigmd_cf32* cells;
    sigmd_cf32 state;    // free for the class
    // type 6
    fft_context* fft;
    sigmd_cf32* in;
    sigmd_cf32* out;
    float* power;
    float* window;
    int32_t blocks;
    int32_t in_fill;
    int64_t gap;
    int64_t gap_left;
};

/// The MER accumulator of dsp reports through the sink; its plot goes out when due.
struct plot_context : mer_plot_sink {
    void* opaque;
    sigmd_plot_cb callback;
    int32_t in_rate;    // Hz
    int32_t proc_rate;  // Hz
    plot_channel* slots[4][2];  // types 0 .. 3 by sub-channel
    int64_t freq_period[2];     // shared by types 1 .. 3 of a sub-channel
    int64_t freq_next[2];
    plot_channel* mer_plot;
    plot_channel* constellations[2];  // 0 in order of opening, 1 by ascending key
    plot_channel* spectrum_plot;
};

/// New context with no channels; null when memory runs out.
plot_context* sigmd_plot_init(sigmd_plot_cb callback, void* opaque, int in_rate, int proc_rate);
/// Frees every channel, then the context.
void sigmd_plot_end(plot_context* ctx);
/// New channel, or null when the request is refused or memory runs out.
plot_channel* sigmd_plot_chan_open(plot_context* ctx, const plot_request* request);
void sigmd_plot_chan_close(plot_context* ctx, plot_channel* pc);

/// Impulse response of n samples for sub-channel sub, delivered when due.
void sigmd_plot_write_impulse(plot_context* ctx, int sub, const sigmd_cf32* h, int64_t time, int n);
/// count channel estimates (FFT size n) for the open types 1 .. 3 of sub-channel sub.
void sigmd_plot_write_freq_response(plot_context* ctx, int sub, const sigmd_cf32* h, int64_t time, int n,
                                    int count);
/// MER per carrier from error sums and cell counts; not time-gated here.
void sigmd_plot_write_mer(plot_context* ctx, const float* sums, const uint16_t* counts, int64_t time, int n,
                          int count, float scale);
/// Appends cells to a constellation channel while it has room.
void sigmd_plot_write_constellation(plot_channel* pc, const sigmd_cf32* cells, int n);
/// Delivers the constellation channels that hold cells and are due.
void sigmd_plot_flush(plot_context* ctx, int64_t time);
/// Feeds n samples at the processing rate to the spectrum channel.
void sigmd_plot_write_spectrum(plot_context* ctx, const sigmd_cf32* x, int n, int64_t time);
