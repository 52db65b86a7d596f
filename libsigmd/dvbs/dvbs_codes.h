// The code-rate codes the DVB-S modulator takes and the DVB-S receiver takes and
// reports.
#pragma once

#include <cstdint>

/// Inner (punctured convolutional) code rate.
enum dvbs_code_rate : int32_t {
    DVBS_RATE_SEARCH = -1,  ///< receiver only: try every rate until the stream syncs
    DVBS_RATE_1_2 = 0,
    DVBS_RATE_2_3 = 1,
    DVBS_RATE_3_4 = 2,
    DVBS_RATE_5_6 = 3,
    DVBS_RATE_7_8 = 4,
};
