// The codes the J.83 annex B modulator and receiver take: the constellation and the
// interleaver control word.
#pragma once

#include <cstdint>

/// Constellation (qamb_mod_params::qam_mode, qamb_demod_params::qam_type).
enum qamb_qam : int32_t {
    QAMB_QAM64 = 0,
    QAMB_QAM256 = 1,
};

/// Interleaver control word: I branches with a delay increment of J symbols,
/// QAMB_IL_<I>_<J>; 11, 13 and 15 are reserved.
enum qamb_interleave_mode : int32_t {
    QAMB_IL_128_1 = 0,
    QAMB_IL_128_1_B = 1,  ///< the same I and J as word 0
    QAMB_IL_128_2 = 2,
    QAMB_IL_64_2 = 3,
    QAMB_IL_128_3 = 4,
    QAMB_IL_32_4 = 5,
    QAMB_IL_128_4 = 6,
    QAMB_IL_16_8 = 7,
    QAMB_IL_128_5 = 8,
    QAMB_IL_8_16 = 9,
    QAMB_IL_128_6 = 10,
    QAMB_IL_128_7 = 12,
    QAMB_IL_128_8 = 14,
};
