// DVB-S modulator (transmit side; the class is dvbs_modulator, the block
// dvbs_mod_params): the parameter block and the class.
//
// Transport packets through energy dispersal, RS(204,188), convolutional interleaving
// and the punctured convolutional code to QPSK symbols: format 3 symbol bytes
// (0x88, 0x78, 0x87, 0x77 for the symbol values 0..3), format 5 the coded bits
// themselves (four symbols a byte, the first in the top bits) or format 7 one value
// 0..3 a byte. Pulse shaping (roll-off 0.35) and complex samples come from the generic
// chain.
//
// Defaults: rate 1/2 at 27.5 Msymbol/s; 188-byte packets in, complex int16 out at RMS
// level 5000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvbs/dvbs_codes.h"
#include "mod/sigmd_mod.h"

/// The class's parameter block (80 bytes in the 32-bit build).
struct dvbs_mod_params {
    sigmd_mod_header h;   ///< input 8 or 9; output 3, 5, 7 (symbols) or 1, 2 (shaped by the chain)
    int32_t code_rate;    ///< dvbs_code_rate, 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8
    int32_t symbol_rate;  ///< symbols per second, 1..
};
static_assert(sizeof(void*) != 4 || sizeof(dvbs_mod_params) == 80);

extern const sigmd_mod_class dvbs_modulator;
