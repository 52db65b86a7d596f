// The constellation codes the DVB-C modulator (qam_mode) and receiver (constellation)
// take.
#pragma once

#include <cstdint>

/// Cable QAM constellation; bits per symbol are code + 4.
enum dvbc_constellation : int32_t {
    DVBC_QAM16 = 0,
    DVBC_QAM32 = 1,
    DVBC_QAM64 = 2,
    DVBC_QAM128 = 3,
    DVBC_QAM256 = 4,
};
