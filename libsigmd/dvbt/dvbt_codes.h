// The mode codes the DVB-T modulator takes and the DVB-T receiver reports (the values
// of the TPS fields).
#pragma once

#include <cstdint>

/// FFT mode: N = 2048 << code samples a useful symbol.
enum dvbt_tx_mode : int32_t {
    DVBT_MODE_2K = 0,
    DVBT_MODE_4K = 1,
    DVBT_MODE_8K = 2,
};

/// Constellation of the cells (the bits per cell of a non-hierarchical signal: 2 code + 2).
enum dvbt_constellation : int32_t {
    DVBT_QPSK = 0,
    DVBT_QAM16 = 1,
    DVBT_QAM64 = 2,
};

/// Hierarchy: none, or the two streams with the constellation factor alpha.
enum dvbt_hierarchy : int32_t {
    DVBT_HIERARCHY_NONE = 0,
    DVBT_HIERARCHY_ALPHA1 = 1,
    DVBT_HIERARCHY_ALPHA2 = 2,
    DVBT_HIERARCHY_ALPHA4 = 3,
};

/// Inner (convolutional) code rate.
enum dvbt_code_rate : int32_t {
    DVBT_RATE_1_2 = 0,
    DVBT_RATE_2_3 = 1,
    DVBT_RATE_3_4 = 2,
    DVBT_RATE_5_6 = 3,
    DVBT_RATE_7_8 = 4,
};

/// Guard interval as a fraction of the useful symbol: N >> (5 - code) samples.
enum dvbt_guard_interval : int32_t {
    DVBT_GUARD_1_32 = 0,
    DVBT_GUARD_1_16 = 1,
    DVBT_GUARD_1_8 = 2,
    DVBT_GUARD_1_4 = 3,
};

/// DVB-H indicator bits of a stream, sent in the TPS.
enum dvbt_dvbh_bits : int32_t {
    DVBT_DVBH_MPE_FEC = 1,       ///< s49: MPE-FEC used
    DVBT_DVBH_TIME_SLICING = 2,  ///< s48: time slicing used
};
