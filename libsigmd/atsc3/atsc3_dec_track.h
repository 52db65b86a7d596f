// Tracking of the ATSC 3.0 receiver after the bootstrap: the FFT window moved by the
// channel's impulse response on the first symbol of each subframe, the carrier phase
// and the sampling rate followed from the continual pilots of consecutive symbols.
#pragma once

#include <cstdint>

#include "atsc3/atsc3_owned.h"
#include "dsp/fft.h"

struct atsc3_track {
    int32_t correction;  ///< samples, for the next symbol's window
    int32_t applied;     ///< samples, in the current symbol's window
    int32_t gap;         ///< samples skipped before the current symbol
    int32_t prev_valid;
    int32_t prev_n;
    atsc3_buf<sigmd_cf32> prev;  ///< continual-pilot values of the previous symbol
    sigmd::COwned<fft_context, &fft_end> ifft[3];
    atsc3_buf<sigmd_cf32> buf;
    atsc3_buf<sigmd_cf32> out;
    atsc3_buf<float> window;  ///< Hamming window over the widest band
};

struct atsc3_demod_ctx;
struct atsc3_rx_geom;

/// 0, or -1 when memory runs out (the record keeps what was made).
int atsc3_track_init(atsc3_track* t);
/// Samples the next symbol takes beyond FFT and guard; the correction becomes the
/// applied one. gap: samples skipped before that symbol.
int atsc3_track_take(atsc3_track* t, int gap);
/// One symbol's occupied-band values y and channel estimate h (geometry r): timing on
/// the first symbol of a subframe, then phase and sampling-rate tracking.
void atsc3_track_symbol(atsc3_demod_ctx* s, const atsc3_rx_geom& r, const sigmd_cf32* y, const sigmd_cf32* h);
