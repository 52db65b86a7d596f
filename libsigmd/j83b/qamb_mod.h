// J.83 annex B (64- and 256-QAM) modulator: MPEG framing with the parity checksum,
// RS(128,122) over GF(128), convolutional interleaving, randomisation, FEC frame
// trailers and trellis-coded modulation, one symbol byte (format 3) per symbol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct qamb_mod_params {
    sigmd_mod_header h;
    int32_t qam_mode;        ///< 0 64-QAM, 1 256-QAM
    int32_t interleave_mode; ///< control word 0..15 (11, 13, 15 reserved)
    int32_t spectral_inversion;
    int32_t symbol_rate;     ///< 0: 5056941 (64-QAM) or 5360537 (256-QAM)
};
static_assert(sizeof(void*) != 4 || offsetof(qamb_mod_params, qam_mode) == 72);

extern const sigmd_mod_class qamb_modulator;
