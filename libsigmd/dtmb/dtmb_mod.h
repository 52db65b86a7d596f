// DTMB modulator (transmit side; the class is dtmb_modulator, the block dtmb_params):
// the codes, the parameter block and the class.
//
// A transport stream to the complex baseband signal of the Chinese terrestrial
// standard, single carrier or 3780 sub-carriers, PN420/PN595/PN945 frame headers, LDPC
// rates 0.4, 0.6 and 0.8, 4QAM-NR to 64QAM, convolutional time interleaving, and an
// optional root-raised-cosine output resampler of its own (roll-off 0.05, rate
// L/M). One write_cb call per signal frame (header and 3780-symbol body).
//
// Defaults: 8 MHz (7.56 Msymbol/s), 3780 sub-carriers, 64QAM, rate 0.4, M 240, PN420,
// no resampler (L/M 6/5 and 32 taps ready for it); 188-byte packets in, complex int16
// out at RMS level 5000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// LDPC code rate.
enum dtmb_code_rate : int32_t {
    DTMB_RATE_0_4 = 0,
    DTMB_RATE_0_6 = 1,
    DTMB_RATE_0_8 = 2,
};

/// Symbol mapping.
enum dtmb_constellation : int32_t {
    DTMB_4QAM_NR = 0,  ///< 4QAM with Nordstrom-Robinson coding
    DTMB_4QAM = 1,
    DTMB_16QAM = 2,
    DTMB_32QAM = 3,
    DTMB_64QAM = 4,
};

/// Convolutional time interleaver (52 branches).
enum dtmb_interleaver_mode : int32_t {
    DTMB_TI_M240 = 0,
    DTMB_TI_M720 = 1,
    DTMB_TI_NONE = 2,
};

/// Frame header: its PN sequence and length in symbols.
enum dtmb_header_mode : int32_t {
    DTMB_PN420 = 0,
    DTMB_PN595 = 1,
    DTMB_PN945 = 2,
};

/// Frame body.
enum dtmb_carrier_mode : int32_t {
    DTMB_SINGLE_CARRIER = 0,
    DTMB_MULTI_CARRIER = 1,  ///< 3780 sub-carriers
};

/// The class's parameter block (124 bytes in the 32-bit build). Flags count as set when
/// non-zero.
struct dtmb_params {
    sigmd_mod_header h;        ///< input 8 or 9, output 1 or 2; h.shaping switches on the class's own resampler
    int32_t code_rate;         ///< dtmb_code_rate, 0..2 = 0.4, 0.6, 0.8
    int32_t constellation;     ///< dtmb_constellation, 0..4 = 4QAM-NR, 4QAM, 16QAM, 32QAM, 64QAM
    int32_t interleaver_mode;  ///< dtmb_interleaver_mode, 0..2 = M 240, M 720, none
    int32_t header_mode;       ///< dtmb_header_mode, 0..2 = PN420, PN595, PN945
    int32_t pn_phase_change;   ///< flag: PN420/PN945 headers change phase from frame to frame
    int32_t carrier_mode;      ///< dtmb_carrier_mode, 0 single carrier, 1 3780 sub-carriers
    int32_t dual_pilot;        ///< flag: dual pilot (sent in single carrier only; the level drops in both modes)
    int32_t bandwidth;         ///< MHz, 5..8: 945000 x bandwidth symbols a second
    int64_t resample_up;       ///< with h.shaping: interpolation factor L, 1 .. 2^31 - 1
    int64_t resample_down;     ///< with h.shaping: decimation factor M, 1 .. 2^31 - 1
    int32_t resample_taps;     ///< with h.shaping: taps per phase, 1..
};
static_assert(sizeof(void*) != 4 || sizeof(dtmb_params) == 124);
static_assert(sizeof(void*) != 4 || offsetof(dtmb_params, code_rate) == 72);

extern const sigmd_mod_class dtmb_modulator;
