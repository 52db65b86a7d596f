// DVB-C (cable QAM of the A and C annexes) modulator: energy dispersal, RS(204,188)
// and byte interleaving, then differential QAM mapping into symbol bytes (format 3)
// that the generic output stage shapes with a root-raised-cosine filter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct dvbc_mod_params {
    sigmd_mod_header h;
    int32_t qam_mode;  ///< 0 16-QAM, 1 32, 2 64, 3 128, 4 256-QAM
    int32_t spectral_inversion;
    int32_t symbol_rate;
    float roll_off;
};
static_assert(sizeof(void*) != 4 || offsetof(dvbc_mod_params, qam_mode) == 72);

extern const sigmd_mod_class dvbc_modulator;
