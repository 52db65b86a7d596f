// ATSC VSB demodulator: carrier and timing recovery on the pilot and the band edge,
// an adaptive equaliser (complex feed-forward, real decision feedback, bias), segment
// and field synchronisation, then the trellis decoders and FEC of atsc_fec.
#pragma once

#include <cstdint>

#include "demod/sigmd_dec.h"

struct atsc_demod_params {
    sigmd_demod_params h;
    int32_t vsb_mode;  ///< 0 8-VSB trellis; 1..4 the uncoded 2-, 4-, 8-, 16-level modes
    int32_t ffe_length;
    int32_t dfe_length;
    int32_t start_delay_ms;
};

struct atsc_demod_info {
    int32_t locked;
    int32_t reserved[2];  ///< left as they are
    int64_t rs_blocks;
    int64_t rs_uncorrectable;
    int64_t rs_corrected_bytes;
    int64_t rs_corrected_bits;
    float snr_db;
    int32_t snr_valid;
    float freq_offset_hz;
    float rate_offset;
};

extern const sigmd_demod_class* const atsc_demodulator;

void atsc_demod_get_info(sigmd_demod_instance* s, atsc_demod_info* info);
/// Equaliser geometry chosen at open: FFE taps, its reference tap, DFE taps.
void atsc_demod_get_taps(sigmd_demod_instance* s, int32_t out[3]);
/// Acquisition state (0 delay, 1 gain, 2 blind, 3 tracking) and sync state (0 segment
/// search, 1 field search, 2 settling, 3 output).
void atsc_demod_get_state(sigmd_demod_instance* s, int32_t out[2]);
