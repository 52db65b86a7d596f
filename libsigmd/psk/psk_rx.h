// PSK receiver core (receive side, no class of its own: the DVB-S receiver's, and
// DVB-S2 shares its front end): its configuration, measurements and calls. Complex
// baseband samples at any rate become equalised, carrier-corrected symbols.
// Resampling to two samples per symbol under a band-edge timing loop, one gain
// measurement, a fractionally spaced equaliser adapted blindly (constant modulus) and
// then on decisions, and a carrier loop that starts decision-free. Consecutive blocks are pipelined over the job queue: the front end
// of block k, the back end of block k - 1 and the delivery of block k - 2 overlap.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "dsp/fft.h"

struct plot_channel;
struct plot_request;
struct psk_rx;

/// Receives count symbols; a nonzero result restarts acquisition.
typedef int (*psk_rx_sink)(void* opaque, const sigmd_cf32* symbols, int count);

/// Grid of the symbols the core equalises on.
enum psk_rx_kind : int32_t {
    PSK_RX_QPSK = 0,
    PSK_RX_QAM16 = 1,
    PSK_RX_QAM32 = 2,
    PSK_RX_QAM64 = 3,
    PSK_RX_QAM128 = 4,
    PSK_RX_QAM256 = 5,
};

/// What a receiver builds the core with, from its parameter block.
struct psk_rx_config {
    int32_t input_s16;    ///< 1 complex int16 (full scale 32767), 0 complex float
    float sample_rate;    ///< Hz of the input, symbol_rate .. 250 x symbol_rate
    int32_t symbol_rate;  ///< symbols per second, 1..
    float roll_off;       ///< of the transmitter's shaping, 0..1
    int32_t kind;         ///< psk_rx_kind, 0..5
    psk_rx_sink sink;     ///< required
    void* sink_opaque;
    sigmd_plot_cb plot_callback;  ///< may be null
    void* plot_opaque;
    int32_t threads;      ///< the receiver's h.threads: below 2 no workers
    int32_t ffe_length;   ///< requested equaliser taps; psk_rx_ffe_taps makes 16..64, a multiple of 16
    float ffe_step;       ///< LMS step of the tracking equaliser, 0 or more; 0: the kind's default
    float ffe_leak;       ///< leakage of the tracking equaliser, 0 or more (taps scaled by 1 - step x leak)
};

/// Measurements of the core.
struct psk_rx_stats {
    float mer_db;          ///< dB, MER of the equalised symbols
    int32_t mer_valid;     ///< 1 when mer_db holds a measurement, else 0
    float freq_offset_hz;  ///< Hz, carrier offset the loop tracks
    float rate_offset;     ///< relative symbol-rate offset, within +-PSK_MAX_RATE_OFFSET
};

/// Null for an unknown kind, a missing sink, a sample rate below the symbol rate or
/// above 250 times it, an equaliser step or leak below 0 or not finite, or when a part
/// cannot be made; the last error then names the receiver's field ("symbol_rate",
/// "h.sample_rate", "ffe_step", "ffe_leak").
psk_rx* psk_rx_init(const psk_rx_config* config);
void psk_rx_end(psk_rx* rx);
/// Consumes nbytes / 4 (int16) or nbytes / 8 (float) whole samples; the bytes of a
/// trailing partial sample are not read.
void psk_rx_write(psk_rx* rx, const void* data, int nbytes);
void psk_rx_get_stats(const psk_rx* rx, psk_rx_stats* stats);
/// The loop states as text, cut to size bytes (terminator included).
void psk_rx_get_debug_log(const psk_rx* rx, char* text, int size);
/// Index of the strongest equaliser tap (the first of equal ones), 0 when all are 0.
int psk_rx_ffe_max_tap(const psk_rx* rx);
/// Spectrum channels; constellation channels when the request selects the second
/// list or has id 0. Null otherwise.
plot_channel* psk_rx_plot_open(psk_rx* rx, const plot_request* request);
void psk_rx_plot_close(psk_rx* rx, plot_channel* channel);
/// Equaliser taps for a length request: a multiple of 16 within 16..64.
int psk_rx_ffe_taps(int requested);

// Parts shared with the DVB-S2 demodulator.

constexpr int PSK_NCO_SIZE = 2048;
/// (cos, sin) of 2 pi i / 2048.
void psk_nco_table(sigmd_cf32* nco);
/// The entry nearest to phase theta (2^32 a turn).
inline sigmd_cf32 psk_nco_at(const sigmd_cf32* nco, uint32_t theta)
{
    return nco[((theta + (1u << 20)) >> 21) & (PSK_NCO_SIZE - 1)];
}
/// Nearest integer of a loop correction, saturated (NaN gives 0).
inline int32_t psk_nearest(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483520.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
#if defined(__SSE2_MATH__)
    // one conversion in the current rounding mode, as the library call (which it spares)
    return _mm_cvtss_si32(_mm_set_ss(v));
#else
    return static_cast<int32_t>(std::nearbyint(v));
#endif
}

/// A buffer of complex values that only grows.
struct psk_buffer {
    sigmd::COwned<sigmd_cf32[], &sigmd_free> data;
    int32_t count;
    int32_t capacity;
};
/// Room for needed values (growing by half at least), then empty; false without memory.
bool psk_buffer_reserve(psk_buffer* b, int needed);

struct interp_filter;
/// The front end's limit of its rate offset.
constexpr float PSK_MAX_RATE_OFFSET = 2e-4f;
/// Resampling to two samples per symbol under the band-edge timing loop.
struct psk_front {
    interp_filter* interp;
    float ratio;
    float rate_offset;  ///< within +-PSK_MAX_RATE_OFFSET
    sigmd_cf32 us, vs;  ///< smoothed band-edge components
    uint32_t theta_t;
    int32_t freq_t;
    sigmd_cf32 carry[8];
    int32_t carry_count;
    const sigmd_cf32* nco;
    /// Held timing (psk_front_hold): the rate no longer follows the band-edge phase's
    /// drift alone but holds the phase at theta_ref, rate_base being the loop's integrator.
    int32_t hold;
    uint32_t theta_ref;
    float rate_base;
};
/// False when the filter cannot be made.
bool psk_front_init(psk_front* f, float sample_rate, int symbol_rate, float roll_off, const sigmd_cf32* nco);
void psk_front_reset(psk_front* f);
/// From now on the sampling phase stays where it is: for a receiver locked to a frame
/// grid, whose grid a drifting phase would move (psk_front_reset releases it).
void psk_front_hold(psk_front* f);
void psk_front_end(psk_front* f);
/// Resamples size samples of block into out (emptied first).
void psk_front_run(psk_front* f, psk_buffer* out, const sigmd_cf32* block, int size);
namespace sigmd_detail {
/// One timing-loop update from 8 resampled samples; the SSE2 variant (what the front
/// end runs where the processor has it) gives the same state.
void psk_timing_group_plain(psk_front* f, const sigmd_cf32* x);
void psk_timing_group_sse2(psk_front* f, const sigmd_cf32* x);
} // namespace sigmd_detail

/// Floats per equaliser plane: a window of 64 taps and 128 symbols, in pairs.
constexpr int PSK_PLANE = 168;
/// The window's first samples, times gain, as even real, even imaginary, odd real and
/// odd imaginary planes; the pairs are rounded up to eight, zeros beyond fill. The
/// window is held in two pieces: head_count samples (even) at head, then the rest at
/// tail.
void psk_split_planes_pair(float (*plane)[PSK_PLANE], const sigmd_cf32* head, int head_count, const sigmd_cf32* tail,
                           int fill, int samples, float gain);

struct plot_context;
/// The plot channels of a single-carrier receiver: spectrum always, constellation when
/// the request selects the second list or has id 0.
plot_channel* psk_plot_open(plot_context* plot, const plot_request* request);
/// States 0 and 1 of a receiver, one sample: drops settle samples, then sets the gain
/// from the power of 128; true when the gain has just been set (state 2, counter 0).
bool psk_agc_step(int32_t* state, int32_t* counter, float* power, float* gain, sigmd_cf32 x, int settle);

/// Appends formatted text at *cursor, never beyond end (which holds the terminator),
/// and moves the cursor over what was stored; nothing when the cursor is at end.
void log_append(char** cursor, char* end, const char* format, ...) __attribute__((format(printf, 3, 4)));
