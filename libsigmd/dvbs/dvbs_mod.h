// DVB-S modulator: transport packets through energy dispersal, RS(204,188),
// convolutional interleaving and the punctured convolutional code to QPSK symbols.
// Pulse shaping and complex samples come from the generic output stage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct dvbs_mod_params {
    sigmd_mod_header h;
    int32_t code_rate;    ///< 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8
    int32_t symbol_rate;  ///< symbols per second
};
static_assert(sizeof(void*) != 4 || sizeof(dvbs_mod_params) == 80);

extern const sigmd_mod_class dvbs_modulator;
