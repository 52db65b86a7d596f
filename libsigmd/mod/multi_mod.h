// Multi-channel modulator (transmit side; the class is multi_modulator, the block
// multi_mod_params): the parameter block, its channel records and the channel query.
//
// Several modulator handles side by side, each shifted to its own frequency offset,
// summed into one wide-band signal. The class's streams are the channels' streams one
// after the other (channel 0's first); a channel a whole second ahead of the others
// takes nothing (write returns 0), and a run (SIGMD_STREAM_RUN) runs every channel.
// The rate is the widest channel's times the channel count, or 2.3 times the highest
// edge when the offsets need more. A channel's refusal comes back with its field named
// after it ("channels[1].params.bandwidth").
//
// Defaults: one IQ pass-through channel of complex int16 samples at 64/7 MHz, centred;
// complex int16 out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

/// One channel (12 bytes in the 32-bit build).
struct multi_mod_channel {
    const sigmd_mod_class* cls;  ///< required; a class of one output signal
    const void* params;  ///< required: that class's parameter block (its rate fields, output and callback are the mix's)
    int32_t offset;      ///< Hz, centre of the channel in the mix
};

/// The class's parameter block (80 bytes in the 32-bit build).
struct multi_mod_params {
    sigmd_mod_header h;     ///< input: any format the channels take; output 1 or 2
    int32_t channel_count;  ///< 1..
    const multi_mod_channel* channels;  ///< channel_count entries, read during open only
};
static_assert(sizeof(void*) != 4 || (sizeof(multi_mod_channel) == 12 && sizeof(multi_mod_params) == 80));

extern const sigmd_mod_class multi_modulator;

/// Channel n's handle, or null for another class or n out of range.
sigmd_mod_handle* multi_mod_get_channel(sigmd_mod_handle* h, int n);
