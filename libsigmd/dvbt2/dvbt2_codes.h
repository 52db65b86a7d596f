// The mode codes the DVB-T2 modulator and receiver take and report.
#pragma once

#include <cstdint>

/// FFT size.
enum dvbt2_fft_size : int32_t {
    DVBT2_FFT_1K = 0,
    DVBT2_FFT_2K = 1,
    DVBT2_FFT_4K = 2,
    DVBT2_FFT_8K = 3,
    DVBT2_FFT_16K = 4,
    DVBT2_FFT_32K = 5,
};

/// Guard interval, as a fraction of the useful symbol.
enum dvbt2_guard_interval : int32_t {
    DVBT2_GI_1_128 = 0,
    DVBT2_GI_1_32 = 1,
    DVBT2_GI_1_16 = 2,
    DVBT2_GI_19_256 = 3,
    DVBT2_GI_1_8 = 4,
    DVBT2_GI_19_128 = 5,
    DVBT2_GI_1_4 = 6,
};

/// Scattered-pilot pattern PP1 .. PP8.
enum dvbt2_pilot_pattern : int32_t {
    DVBT2_PP1 = 1,
    DVBT2_PP2 = 2,
    DVBT2_PP3 = 3,
    DVBT2_PP4 = 4,
    DVBT2_PP5 = 5,
    DVBT2_PP6 = 6,
    DVBT2_PP7 = 7,
    DVBT2_PP8 = 8,
};

/// Cell modulation: the L1 signalling takes BPSK .. 64-QAM, the PLPs QPSK .. 256-QAM.
enum dvbt2_modulation : int32_t {
    DVBT2_BPSK = 0,
    DVBT2_QPSK = 1,
    DVBT2_QAM16 = 2,
    DVBT2_QAM64 = 3,
    DVBT2_QAM256 = 4,
};
