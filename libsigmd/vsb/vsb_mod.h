// ATSC VSB modulator: 8-VSB with trellis coding and the uncoded 2-, 4-, 8- and
// 16-level variants; randomiser, RS(207,187), byte interleaver, field and segment
// syncs, as symbol indexes (format 4) or complex samples centred on the carrier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod/sigmd_mod.h"

struct atsc_mod_params {
    sigmd_mod_header h;
    int32_t vsb_mode;  ///< 0 8-VSB trellis, 1 2-VSB, 2 4-VSB, 3 8-VSB uncoded, 4 16-VSB (5 M/H: refused)
    int64_t symbol_rate_num;
    int64_t symbol_rate_den;
    int32_t filter_taps;
};

extern const sigmd_mod_class atsc_modulator;

/// 0 with the M/H lock flag and signature type (both 0 outside M/H); -1 for a handle
/// of another class.
int atsc_mod_get_info(const sigmd_mod_handle* handle, int32_t out[2]);
