// ATSC VSB modulator (8-VSB and its variants; transmit side; the class is
// atsc_modulator, the block atsc_mod_params; "vsb" names the files): the parameter
// block, the class and its M/H query.
//
// 8-VSB with trellis coding and the uncoded 2-, 4-, 8- and 16-level variants:
// randomiser, RS(207,187), byte interleaver, field and segment syncs, as symbol
// indexes (format 4: two 4-bit indexes i a byte, the first in the high nibble, level
// 2i - 15) or complex samples centred on the carrier (formats 1, 2; with h.shaping the
// class's own root-raised-cosine filter at 3/2 samples a symbol). One write_cb call
// per segment of 832 symbols.
//
// Defaults: 8-VSB with trellis at 1539000000/143 symbol/s (10.76 MHz), 32 filter taps;
// 188-byte packets in, complex int16 out at RMS level 5000. The codes are vsb_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"
#include "vsb/vsb_codes.h"

/// The class's parameter block.
struct atsc_mod_params {
    sigmd_mod_header h;       ///< input 8 or 9; output 4, 1 or 2
    int32_t vsb_mode;         ///< atsc_vsb_mode, 0..4 (5, M/H, refused: atsc_mod_open_mh opens it)
    int64_t symbol_rate_num;  ///< symbol rate in Hz as a fraction: numerator, 1..
    int64_t symbol_rate_den;  ///< denominator, 1..
    int32_t filter_taps;      ///< taps per phase of the shaping filter, ..1024; 0 or below: 32
};

extern const sigmd_mod_class atsc_modulator;

/// 0 with the M/H lock flag (1 once the stream's M/H structure was found) and the
/// signature type (0 or 1), both 0 outside M/H; -1 for a handle of another class.
int atsc_mod_get_info(const sigmd_mod_handle* handle, int32_t out[2]);
