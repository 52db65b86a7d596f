// Transmitter-ID measurement of the ATSC 3.0 receiver: correlation windows of the first
// preamble symbol against the address sequences, for the address scan and for the
// type-7 plot channels (correlation profile of one address).
#pragma once

#include <cstdint>

#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_owned.h"
#include "demod/sigmd_plot.h"
#include "dsp/fft.h"

constexpr int ATSC3_TXID_FFT = 16384;
constexpr int ATSC3_TXID_LAGS = 4096;   ///< lags -1024 .. 3071
constexpr int ATSC3_TXID_WINDOW = 4095;
constexpr int PLOT_TXID = 7;

/// A type-7 plot channel: request word 3 is the address, word 4 the windows averaged.
struct atsc3_txid_plot {
    plot_channel pc;  ///< first, so that the channel pointer is the plot's
    atsc3_txid_plot* next;
    int32_t address;
    int32_t average;
    atsc3_buf<sigmd_cf32> ref;  ///< reference spectrum of the address
    atsc3_buf<float> acc;       ///< power per lag
    int32_t count;
};

struct atsc3_txid_ctx {
    sigmd::COwned<fft_context, &fft_end> fwd;
    sigmd::COwned<fft_context, &fft_end> inv;
    atsc3_buf<sigmd_cf32> buf;   ///< the window, then the correlation
    atsc3_buf<sigmd_cf32> spec;  ///< the window's spectrum
    atsc3_buf<sigmd_cf32> prod;
    atsc3_buf<uint8_t> chips;
    // Scan.
    int32_t enabled;
    float threshold;
    int32_t first, last, current;
    int32_t windows, count;
    void* opaque;
    atsc3_txid_cb cb;
    atsc3_buf<atsc3_txid_result> results;
    atsc3_buf<float> acc;
    atsc3_buf<sigmd_cf32> ref;  ///< reference of the current address
    int32_t ref_address;  ///< -1 when ref is not built
    atsc3_txid_plot* plots;  ///< the caller's channels, freed with the state
    atsc3_buf<float> points;  ///< a plot record's (x, y) pairs
    int32_t busy;   ///< inside the measurement, whose callbacks may re-enter
};

struct atsc3_demod_ctx;

/// The FFT of size 16384 of the address's chips as +-1, zeros after 8191; 0 or -1.
int atsc3_txid_reference(sigmd_cf32* out, atsc3_txid_ctx* t, int address);
/// Runs the scan and the plot channels on the first preamble symbol in s->sym, before
/// it is derotated; nothing without a scan or a plot channel.
void atsc3_txid_preamble(atsc3_demod_ctx* s);
plot_channel* atsc3_txid_plot_open(atsc3_demod_ctx* s, const plot_request* request);
void atsc3_txid_plot_close(atsc3_demod_ctx* s, plot_channel* pc);
