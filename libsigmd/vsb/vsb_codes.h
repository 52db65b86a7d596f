// The VSB mode codes the ATSC modulator and receiver take.
#pragma once

#include <cstdint>

/// Levels and coding of the VSB symbols.
enum atsc_vsb_mode : int32_t {
    ATSC_VSB8_TRELLIS = 0,  ///< 8-VSB with trellis coding (terrestrial)
    ATSC_VSB2 = 1,          ///< 2 levels, uncoded
    ATSC_VSB4 = 2,          ///< 4 levels, uncoded
    ATSC_VSB8 = 3,          ///< 8 levels, uncoded
    ATSC_VSB16 = 4,         ///< 16 levels, uncoded
    ATSC_VSB_MH = 5,        ///< modulator only: M/H over 8-VSB (needs a group template, vsb_mh.h)
};
