// DVB-S2/S2X demodulator (receive side; the class is dvbs2_demodulator, the block
// dvbs2_demod_params): the parameter block, the information record, its query and the
// PL-header helpers.
//
// The PSK receiver core's front end, start-of-frame search and PL-header decoding, a
// segment-wise tracking equaliser with carrier recovery, and LDPC/BCH decoding of the
// payload on the job queue. Output 0 carries transport packets through the
// baseband-frame-to-TS decoder (output mode 0) or one raw record per frame (output
// mode 2):
//   byte 0      0xB8
//   byte 1      DVB-S2 MODCODs (0..57): MODCOD x 4 + pilots x 2; DVB-S2X (58..116):
//               (((MODCOD x 2 + 16) | pilots) x 2 + 1) modulo 256
//   byte 2      PL quality: 0 without a PL MER, 255 for no error, else
//               clamp(nearest(9 + 8 x MER in dB), 1, 255)
//   byte 3      frame counter, + 1 a record (modulo 256)
//   bytes 4..   the baseband frame: its 10-byte header and ceil(DFL / 8) data bytes
// with data_flag 1 for a frame that failed its decoding and ts = {the input sample of
// the frame's start, the input sample rate}.
//
// Defaults: 27.5 Msymbol/s, PL scrambling code 0, DVB-S2X PLS codes tried, 10 LDPC
// iterations, TS output, 32 equaliser taps, complex float samples at 36666668 Hz, one
// thread. The codes are dvbs2_codes.h's.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "dsp/fft.h"
#include "dvbs2/dvbs2_codes.h"
#include "stream/bbframe_ts.h"

/// The class's parameter block. Flags count as set when non-zero.
struct dvbs2_demod_params {
    sigmd_demod_params h;  ///< complex formats only (CS16, CF32); sample_rate symbol_rate .. 250 x symbol_rate
    int32_t spectral_inversion;  ///< flag: the signal is inverted (the input is conjugated)
    int32_t symbol_rate;         ///< symbols per second, 1..
    int32_t pl_scrambling_code;  ///< Gold-code number of the PL scrambling, 0..262141
    int32_t ffe_length;          ///< equaliser taps asked for; 16..64 in steps of 16 are used
    int32_t s2x_pls;             ///< flag: also try the DVB-S2X PLS codes
    int32_t ldpc_max_iterations; ///< LDPC iteration limit, 0.. (below 0 counts as 0)
    int32_t output_mode;         ///< dvbs2_output_mode, 0 transport packets, 2 raw records
};

/// FEC statistics since open (they survive reacquisitions).
struct dvbs2_fec_statistics {
    int64_t frames;          ///< frames decoded
    int64_t frames_failed;   ///< of those, frames the LDPC/BCH decoding could not correct
    int64_t iter_frames;     ///< frames counted in iter_sum
    int64_t iter_sum;        ///< LDPC iterations of those frames
    int32_t iter_min;        ///< fewest iterations a frame took; -1 before the first frame
    int32_t iter_max;        ///< most iterations; -1 before the first frame
    int64_t data_bits;       ///< information bits (K_bch) of the frames decoded
    int64_t raw_bit_errors;  ///< 0 here
    int64_t frames_corrected;  ///< frames in which the BCH decoder corrected bits
    int64_t corrected_bits;    ///< bits the BCH decoder corrected
    int32_t corrected_max;     ///< most bits corrected in one frame
    int32_t reserved[2];       ///< 0
};

/// Zeroed, then filled by dvbs2_demod_get_info.
struct dvbs2_demod_info {
    int32_t locked;        ///< 1 while frames are tracked, else 0
    float pl_mer_db;       ///< dB, MER of the known (header and pilot) symbols; 200 for no error
    int32_t pl_mer_valid;  ///< 1 when pl_mer_db holds a measurement
    float mer_db;          ///< dB, MER of the equalised payload
    int32_t mer_valid;     ///< 1 when mer_db holds a measurement
    float freq_offset_hz;  ///< Hz, carrier offset the loop tracks
    float rate_offset;     ///< relative symbol-rate offset
    dvbs2_fec_statistics fec;
    bbframe_ts_stats ts_stats;  ///< output mode 0 only, else 0
    int32_t modcod;    ///< MODCOD number of the last valid PLS code, -1 when it had none
    int32_t pilots;    ///< 1 when that frame had pilots, else 0
    int32_t roll_off;  ///< dvbs2_rolloff, 0..5 = 0.35 .. 0.05, from the baseband headers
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
