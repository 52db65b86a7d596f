// IQ pass-through modulator (transmit side; the class is iq_modulator, the block
// iq_mod_params): the parameter block and the class.
//
// Ready-made complex or real IF samples, converted, shifted and scaled, so that the
// generic layer can resample them to any rate and add the output stage. A real input
// (formats 10, 11) is shifted by input_if to 0 Hz and halved in rate. A sample cut by
// the end of a write waits for the next one.
//
// Defaults: complex int16 input at 64/7 MHz; complex float out, gain 1.
#pragma once

#include <cstddef>

#include "mod/sigmd_mod.h"

/// The class's parameter block (92 bytes in the 32-bit build).
struct iq_mod_params {
    sigmd_mod_header h;  ///< input 1, 2, 10 or 11 (the samples); output 1 or 2; level: the gain
    frac64 input_rate;   ///< Hz of the input samples, a positive fraction below 10 GHz
    int32_t input_if;    ///< Hz, centre of a real input; not read for complex input
};
static_assert(sizeof(void*) != 4 || sizeof(iq_mod_params) == 92);

extern const sigmd_mod_class iq_modulator;
