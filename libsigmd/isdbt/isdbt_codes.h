// The codes of an ISDB-T transmission configuration, as the ISDB-T modulator takes
// them and the ISDB-T receiver reports them.
#pragma once

#include <cstdint>

/// Broadcasting system and its largest segment count.
enum isdbt_system_type : int32_t {
    ISDBT_SYSTEM_TV = 0,         ///< television, 13 segments
    ISDBT_SYSTEM_SOUND_1 = 1,    ///< sound broadcasting, 1 segment
    ISDBT_SYSTEM_SOUND_3 = 2,    ///< sound broadcasting, 3 segments
};

/// Carrier modulation of a layer.
enum isdbt_modulation : int32_t {
    ISDBT_DQPSK = 0,
    ISDBT_QPSK = 1,
    ISDBT_QAM16 = 2,
    ISDBT_QAM64 = 3,
};

/// Inner code rate of a layer.
enum isdbt_code_rate : int32_t {
    ISDBT_RATE_1_2 = 0,
    ISDBT_RATE_2_3 = 1,
    ISDBT_RATE_3_4 = 2,
    ISDBT_RATE_5_6 = 3,
    ISDBT_RATE_7_8 = 4,
};

/// Time-interleaving length of a layer, named by its length I in mode 1 (mode 2
/// halves it, mode 3 quarters it).
enum isdbt_interleave : int32_t {
    ISDBT_TI_NONE = 0,
    ISDBT_TI_4 = 1,
    ISDBT_TI_8 = 2,
    ISDBT_TI_16 = 3,
    ISDBT_TI_32 = 4,
};

/// Guard interval as a fraction of the useful symbol.
enum isdbt_guard_interval : int32_t {
    ISDBT_GUARD_1_32 = 0,
    ISDBT_GUARD_1_16 = 1,
    ISDBT_GUARD_1_8 = 2,
    ISDBT_GUARD_1_4 = 3,
};

/// FFT size of mode 1 (modes 2 and 3 double and quadruple it); it sets the modulator's
/// sample rate, FFT size / 8 x bandwidth x 1000000 / 189 Hz.
enum isdbt_fft_size : int32_t {
    ISDBT_FFT_2048 = 0,
    ISDBT_FFT_1024 = 1,
    ISDBT_FFT_512 = 2,
    ISDBT_FFT_256 = 3,
    ISDBT_FFT_1728 = 4,
    ISDBT_FFT_4320 = 5,
};
