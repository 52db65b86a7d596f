// QAM receiver core (receive side, no class of its own: the DVB-C and J.83 annex B
// receivers' common part): its configuration, measurements and calls, and the entry
// points of a receiver built on it. Resampling to two samples per symbol with a
// band-edge timing loop, one gain measurement, a fractionally spaced equaliser
// adapted blindly and then decision-directed with a decision-feedback part, and a
// carrier loop; the equalised symbols go to a sink in blocks of 256.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"

struct plot_channel;
struct plot_context;
struct plot_request;
struct qam_rx;

/// Receives a block of equalised, derotated symbols at unit mean energy; a nonzero
/// result restarts acquisition.
typedef int (*qam_rx_sink)(void* opaque, const sigmd_cf32* symbols, int count);

/// Constellations the core knows.
enum qam_rx_kind : int32_t {
    QAM_RX_QPSK = 0,
    QAM_RX_16 = 1,
    QAM_RX_32 = 2,
    QAM_RX_64 = 3,
    QAM_RX_128 = 4,
    QAM_RX_256 = 5,
};

/// What a receiver builds the core with, from its parameter block.
struct qam_rx_config {
    int32_t input_s16;    ///< 1 complex int16 (full scale 32767), 0 complex float
    float sample_rate;    ///< Hz of the input, symbol_rate .. 200 x symbol_rate
    int32_t symbol_rate;  ///< symbols per second, 1..
    float roll_off;       ///< of the transmitter's shaping, 0..1
    int32_t kind;         ///< qam_rx_kind, QAM_RX_QPSK .. QAM_RX_256
    qam_rx_sink sink;     ///< required
    void* sink_opaque;
    sigmd_plot_cb plot_callback;  ///< may be null
    void* plot_opaque;
};

/// Measurements of the core.
struct qam_rx_stats {
    float mer_db;          ///< dB, MER of the equalised symbols
    int32_t mer_valid;     ///< 1 when mer_db holds a measurement, else 0
    float freq_offset_hz;  ///< Hz, carrier offset the loop tracks
    float rate_offset;     ///< relative symbol-rate offset the timing loop tracks
};

/// Null for an unknown kind, a missing sink, rates the resampler cannot serve (the
/// sample rate must lie between the symbol rate and 200 times it), a roll-off outside
/// 0..1 or no memory; the last error then names the receiver's field ("symbol_rate",
/// "h.sample_rate", "roll_off").
qam_rx* qam_rx_init(const qam_rx_config* config);
void qam_rx_end(qam_rx* rx);
/// Consumes n_bytes / 4 (int16) or n_bytes / 8 (float) whole complex samples; the
/// bytes of a trailing partial sample are not read.
void qam_rx_write(qam_rx* rx, const void* input, int n_bytes);
void qam_rx_get_stats(const qam_rx* rx, qam_rx_stats* stats);
/// Spectrum (type 6) and constellation (type 5) channels of sub-channel 0; null otherwise.
plot_channel* qam_rx_plot_open(qam_rx* rx, const plot_request* request);
void qam_rx_plot_close(qam_rx* rx, plot_channel* channel);
/// Acquisition state 0..4 (discard, gain, blind, carrier acquisition, tracking).
int qam_rx_state(const qam_rx* rx);
/// The carrier loop's frequency after a step of its integrator, both in NCO units, held
/// within the pull-in range: an eighth of a turn per symbol, beyond which the quarter-turn
/// phase detector cannot tell the sign of the offset.
int32_t qam_rx_loop_frequency(int32_t freq, int64_t step);
int qam_rx_nop(sigmd_demod_instance* s);

/// The first fields of a demodulator built on the core, so that the generic entry
/// points below can serve it.
struct qam_demod_head {
    sigmd_demod_instance base;
    qam_rx* core;
    void* opaque;  ///< the caller's callbacks from the parameter header
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t sample_format;  ///< the header's, for the bytes a write takes
};
/// A zeroed instance of `size` bytes starting with a head filled from the class and
/// the parameter header (core still null); null when memory is short.
void* qam_demod_alloc(size_t size, const sigmd_demod_class* dc, const sigmd_demod_params* h);
/// Generic-interface entry points of such a demodulator: input to the core (the bytes
/// of the whole samples taken), its plots.
int qam_demod_write(sigmd_demod_instance* s, const void* samples, int length);
plot_channel* qam_demod_plot_open(sigmd_demod_instance* s, const plot_request* request);
void qam_demod_plot_close(sigmd_demod_instance* s, plot_channel* channel);

/// Polynomial arctangent of y / x in (-pi, pi], within about 0.005 rad; 0 at the
/// origin and for NaN. Inline: the loops call it once per symbol or two.
inline float qam_fast_atan2(float y, float x)
{
    const float a = std::fabs(x), b = std::fabs(y);
    const float hi = a > b ? a : b, lo = a > b ? b : a;
    if (!(hi > 0) || !(lo >= 0))
        return 0;
    const float rho = lo * (1.0f / hi);
    float t = 0.97239f * rho - 0.19195f * rho * rho * rho;
    if (a <= b)
        t = static_cast<float>(M_PI / 2) - t;
    if (x < 0)
        t = static_cast<float>(M_PI) - t;
    return y < 0 ? -t : t;
}

#if defined(__SSE2__)
/// qam_fast_atan2 in four lanes, the same operations and bits; selections for its branches.
inline __m128 qam_fast_atan2_x4(__m128 y, __m128 x)
{
    const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
    const auto select = [](__m128 mask, __m128 yes, __m128 no) {
        return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
    };
    const __m128 a = _mm_andnot_ps(sign, x), b = _mm_andnot_ps(sign, y);
    const __m128 wider = _mm_cmpgt_ps(a, b);
    const __m128 hi = select(wider, a, b), lo = select(wider, b, a);
    const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(hi, zero), _mm_cmpge_ps(lo, zero));
    const __m128 rho = _mm_mul_ps(lo, _mm_div_ps(_mm_set1_ps(1.0f), hi));
    const __m128 cube = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.19195f), rho), rho), rho);
    __m128 t = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.97239f), rho), cube);
    t = select(_mm_cmple_ps(a, b), _mm_sub_ps(_mm_set1_ps(static_cast<float>(M_PI / 2)), t), t);
    t = select(_mm_cmplt_ps(x, zero), _mm_sub_ps(_mm_set1_ps(static_cast<float>(M_PI)), t), t);
    t = _mm_xor_ps(t, _mm_and_ps(_mm_cmplt_ps(y, zero), sign));
    return _mm_and_ps(t, valid);
}
#endif
