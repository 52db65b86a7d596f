// IQ pass-through modulator: ready-made complex or real IF samples, converted,
// shifted and scaled, so that the generic layer can resample them to any rate.
#pragma once

#include <cstddef>

#include "mod/sigmd_mod.h"

/// Parameter block (92 bytes in the 32-bit build).
struct iq_mod_params {
    sigmd_mod_header h;  ///< defaults: input 1, output 2, level 1.0
    frac64 input_rate;   ///< of the input samples, default 64000000/7
    int32_t input_if;    ///< Hz, centre of a real input
};
static_assert(sizeof(void*) != 4 || sizeof(iq_mod_params) == 92);

extern const sigmd_mod_class iq_modulator;
