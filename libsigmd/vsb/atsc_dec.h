// ATSC VSB demodulator (receive side; the class is atsc_demodulator, the block
// atsc_demod_params): the parameter block, the information record and the queries.
//
// Carrier and timing recovery on the pilot and the band edge, an adaptive equaliser
// (complex feed-forward, real decision feedback, bias), segment and field
// synchronisation, then the trellis decoders and FEC of atsc_fec: complex samples to
// 188-byte transport packets on output 0.
//
// Defaults: 8-VSB with trellis, 96 feed-forward and 24 feedback taps, 50 ms start
// delay, complex float samples at 7174825 Hz (2/3 of the symbol rate), one thread.
// The codes are vsb_codes.h's.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"
#include "vsb/vsb_codes.h"

/// The class's parameter block.
struct atsc_demod_params {
    sigmd_demod_params h;    ///< complex formats only (CS16, CF32); sample_rate 0.4 .. 100 x 10762238 Hz
    int32_t vsb_mode;        ///< atsc_vsb_mode, 0..4 (0 decodes the trellis; 1..4 the uncoded modes)
    int32_t ffe_length;      ///< feed-forward taps asked for: up to the next multiple of 8, 16..248 or 256
    int32_t dfe_length;      ///< decision-feedback taps asked for, rounded alike
    int32_t start_delay_ms;  ///< ms of signal let pass before acquisition starts, 0..100000
};

/// Zeroed, then filled; the counters grow from open on.
struct atsc_demod_info {
    int32_t locked;              ///< 1 from the first RS block decoded until a reacquisition, else 0
    int32_t reserved[2];         ///< left as they are
    int64_t rs_blocks;           ///< RS blocks decoded
    int64_t rs_uncorrectable;    ///< blocks the RS decoder could not correct
    int64_t rs_corrected_bytes;  ///< bytes the RS decoder corrected
    int64_t rs_corrected_bits;   ///< bits the RS decoder corrected
    float snr_db;                ///< dB, SNR of the equalised symbols
    int32_t snr_valid;           ///< 1 when snr_db holds a measurement
    float freq_offset_hz;        ///< Hz, carrier offset the loop tracks
    float rate_offset;           ///< relative symbol-rate offset
};

extern const sigmd_demod_class* const atsc_demodulator;

void atsc_demod_get_info(sigmd_demod_instance* s, atsc_demod_info* info);
/// Equaliser geometry chosen at open: FFE taps, its reference tap, DFE taps.
void atsc_demod_get_taps(sigmd_demod_instance* s, int32_t out[3]);
/// Acquisition state (0 delay, 1 gain, 2 blind, 3 tracking) and sync state (0 segment
/// search, 1 field search, 2 settling, 3 output).
void atsc_demod_get_state(sigmd_demod_instance* s, int32_t out[2]);
