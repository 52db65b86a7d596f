// Multi-channel modulator: several modulator handles side by side, each shifted to
// its own frequency offset, summed into one wide-band signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// One channel (12 bytes in the 32-bit build).
struct multi_mod_channel {
    const sigmd_mod_class* cls;
    const void* params;  ///< that class's parameter block
    int32_t offset;      ///< Hz
};

/// Parameter block (80 bytes in the 32-bit build).
struct multi_mod_params {
    sigmd_mod_header h;  ///< defaults: input 8, output 1, level 1.0
    int32_t channel_count;
    const multi_mod_channel* channels;
};
static_assert(sizeof(void*) != 4 || (sizeof(multi_mod_channel) == 12 && sizeof(multi_mod_params) == 80));

extern const sigmd_mod_class multi_modulator;

/// Channel n's handle, or null for another class or n out of range.
sigmd_mod_handle* multi_mod_get_channel(sigmd_mod_handle* h, int n);
