// DVB-C modulator (cable QAM of the J.83 A and C annexes; transmit side; the class is
// dvbc_modulator, the block dvbc_mod_params): the parameter block and the class.
//
// Energy dispersal, RS(204,188) and byte interleaving, then differential QAM mapping
// into symbol bytes (format 3: in-phase level index in the low nibble, quadrature in
// the high one) that the generic chain shapes with a root-raised-cosine filter into
// complex samples. Annexes A and C differ in the roll-off only.
//
// Defaults: 64-QAM at 6.89 Msymbol/s, roll-off 0.15; 188-byte packets in, complex
// float out (unit mean symbol power at level 1, the chain's rate rules).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvbc/dvbc_codes.h"
#include "mod/sigmd_mod.h"

/// The class's parameter block.
struct dvbc_mod_params {
    sigmd_mod_header h;  ///< input 8 or 9; output 3 (symbols), 1 or 2 (shaped by the chain); level 1
    int32_t qam_mode;    ///< dvbc_constellation, 0..4 = 16-, 32-, 64-, 128-, 256-QAM
    int32_t spectral_inversion;  ///< flag (non-zero): in-phase and quadrature exchanged
    int32_t symbol_rate;  ///< symbols per second, 1..
    float roll_off;       ///< root-raised-cosine roll-off of the shaping, 0..1 (0.15 annex A, 0.13 annex C)
};
static_assert(sizeof(void*) != 4 || offsetof(dvbc_mod_params, qam_mode) == 72);

extern const sigmd_mod_class dvbc_modulator;
