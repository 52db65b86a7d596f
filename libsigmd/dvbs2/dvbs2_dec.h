// DVB-S2/S2X demodulator: the PSK receiver core's front end, start-of-frame search and
// PL-header decoding, a segment-wise tracking equaliser with carrier recovery, and
// LDPC/BCH decoding of the payload on the job queue; transport streams leave through
// the baseband-frame-to-TS decoder, or raw baseband-frame records.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "stream/bbframe_ts.h"

struct dvbs2_demod_params {
    sigmd_demod_params h;
    int32_t spectral_inversion;  ///< conjugate the input
    int32_t symbol_rate;
    int32_t pl_scrambling_code;
    int32_t ffe_length;
    int32_t s2x_pls;  ///< also try the DVB-S2X PLS codes
    int32_t ldpc_max_iterations;
    int32_t output_mode;  ///< 0 transport stream, 2 raw baseband-frame records
};

struct dvbs2_fec_statistics {
    int64_t frames;
    int64_t frames_failed;
    int64_t iter_frames;
    int64_t iter_sum;
    int32_t iter_min;  ///< -1 before the first frame
    int32_t iter_max;
    int64_t data_bits;
    int64_t raw_bit_errors;  ///< 0 here
    int64_t frames_corrected;
    int64_t corrected_bits;
    int32_t corrected_max;
    int32_t reserved[2];
};

struct dvbs2_demod_info {
    int32_t locked;
    float pl_mer_db;
    int32_t pl_mer_valid;
    float mer_db;
    int32_t mer_valid;
    float freq_offset_hz;
    float rate_offset;
    dvbs2_fec_statistics fec;
    bbframe_ts_stats ts_stats;  ///< output mode 0 only
    int32_t modcod;  ///< MODCOD row of the last valid PLS code, -1 when it had none
    int32_t pilots;
    int32_t roll_off;  ///< 0..5 = 0.35, 0.25, 0.20, 0.15, 0.10, 0.05
};
static_assert(sizeof(void*) != 4 || sizeof(dvbs2_demod_info) == 184);

extern const sigmd_demod_class* const dvbs2_demodulator;

void dvbs2_demod_get_info(sigmd_demod_instance* s1, dvbs2_demod_info* info);

/// PLS code (0..255) of 90 header symbols (26 SOF, 64 PLS).
int pls_decode(const sigmd_cf32* symbols, int s2x);
/// (index x 2) | sign of the best Walsh-Hadamard match of 32 soft values; its magnitude
/// goes to metric.
int fwht32_decode(int* metric, const int16_t soft[32]);
/// The 64 pi/2-BPSK PLS symbols of a code.
void pls_reference(sigmd_cf32* symbols64, int pls);
/// PL-frame length in symbols of a PLS code, or -1; row (MODCOD, -1 when the frame
/// cannot be decoded), pilots and payload symbols.
int plframe_geometry(int pls, int* row, int* pilots, int* payload);
