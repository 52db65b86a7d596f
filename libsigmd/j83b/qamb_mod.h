// J.83 annex B modulator (64- and 256-QAM cable; transmit side; the class is
// qamb_modulator, the block qamb_mod_params): the parameter block and the class.
//
// MPEG framing with the parity checksum, RS(128,122) over GF(128), convolutional
// interleaving, randomisation, FEC frame trailers and trellis-coded modulation, one
// symbol byte (format 3: in-phase level index in the low nibble, quadrature in the
// high one) per symbol, which the generic chain shapes (roll-off 0.18 for 64-QAM,
// 0.12 for 256-QAM) into complex samples.
//
// Defaults: 64-QAM at 5056941 symbol/s, control word 0 (I 128, J 1); 188-byte
// packets in, complex int16 out at RMS level 5000. The codes are qamb_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j83b/qamb_codes.h"
#include "mod/sigmd_mod.h"

/// The class's parameter block.
struct qamb_mod_params {
    sigmd_mod_header h;      ///< input 8 or 9; output 3 (symbols), 1 or 2 (shaped by the chain)
    int32_t qam_mode;        ///< qamb_qam, 0 64-QAM, 1 256-QAM
    int32_t interleave_mode; ///< qamb_interleave_mode, control word 0..15 (11, 13, 15 reserved)
    int32_t spectral_inversion;  ///< flag (non-zero): in-phase and quadrature exchanged
    int32_t symbol_rate;     ///< symbols per second, 0..; 0: 5056941 (64-QAM) or 5360537 (256-QAM)
};
static_assert(sizeof(void*) != 4 || offsetof(qamb_mod_params, qam_mode) == 72);

extern const sigmd_mod_class qamb_modulator;
