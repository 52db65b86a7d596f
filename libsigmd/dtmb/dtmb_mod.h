// DTMB modulator: a transport stream to the complex baseband signal of the Chinese
// terrestrial standard, single carrier or 3780 sub-carriers, PN420/PN595/PN945 frame
// headers, LDPC rates 0.4, 0.6 and 0.8, 4QAM-NR to 64QAM, convolutional time
// interleaving, and an optional root-raised-cosine output resampler of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct dtmb_params {
    sigmd_mod_header h;  ///< h.shaping switches on the class's own output resampler
    int32_t code_rate;         ///< 0 = 0.4, 1 = 0.6, 2 = 0.8
    int32_t constellation;     ///< 0 4QAM-NR, 1 4QAM, 2 16QAM, 3 32QAM, 4 64QAM
    int32_t interleaver_mode;  ///< 0 M 240, 1 M 720, 2 none
    int32_t header_mode;       ///< 0 PN420, 1 PN595, 2 PN945
    int32_t pn_phase_change;   ///< PN420/PN945 header phase changes from frame to frame
    int32_t carrier_mode;      ///< 0 single carrier, 1 3780 sub-carriers
    int32_t dual_pilot;        ///< single carrier only; the level drops in both modes
    int32_t bandwidth;         ///< MHz, 5..8
    int64_t resample_up;       ///< L of the output resampler
    int64_t resample_down;     ///< M of the output resampler
    int32_t resample_taps;     ///< taps per phase
};
static_assert(sizeof(void*) != 4 || sizeof(dtmb_params) == 124);
static_assert(sizeof(void*) != 4 || offsetof(dtmb_params, code_rate) == 72);

extern const sigmd_mod_class dtmb_modulator;
