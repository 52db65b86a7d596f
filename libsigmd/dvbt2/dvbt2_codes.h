// The codes the DVB-T2 modulator and receiver take and report.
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

/// Code rate of a PLP.
enum dvbt2_code_rate : int32_t {
    DVBT2_RATE_1_2 = 0,
    DVBT2_RATE_3_5 = 1,
    DVBT2_RATE_2_3 = 2,
    DVBT2_RATE_3_4 = 3,
    DVBT2_RATE_4_5 = 4,  ///< not in T2-Lite
    DVBT2_RATE_5_6 = 5,  ///< not in T2-Lite
    DVBT2_RATE_1_3 = 6,  ///< T2-Lite only
    DVBT2_RATE_2_5 = 7,  ///< T2-Lite only
};

/// LDPC frame size of a PLP.
enum dvbt2_fec_type : int32_t {
    DVBT2_FEC_16K = 0,  ///< 16200 bits
    DVBT2_FEC_64K = 1,  ///< 64800 bits (not in T2-Lite)
};

/// Channel bandwidth, which sets the elementary sample rate.
enum dvbt2_bandwidth : int32_t {
    DVBT2_BW_1_7 = 0,  ///< 1.7 MHz: 131/71 MHz
    DVBT2_BW_5 = 1,    ///< 5 MHz: 40/7 MHz
    DVBT2_BW_6 = 2,    ///< 6 MHz: 48/7 MHz
    DVBT2_BW_7 = 3,    ///< 7 MHz: 8 MHz
    DVBT2_BW_8 = 4,    ///< 8 MHz: 64/7 MHz
    DVBT2_BW_10 = 5,   ///< 10 MHz: 80/7 MHz
};

/// Peak-to-average power reduction.
enum dvbt2_papr : int32_t {
    DVBT2_PAPR_NONE = 0,
    DVBT2_PAPR_ACE = 1,     ///< active constellation extension
    DVBT2_PAPR_TR = 2,      ///< tone reservation
    DVBT2_PAPR_ACE_TR = 3,  ///< both
};

/// Kind of a PLP.
enum dvbt2_plp_type : int32_t {
    DVBT2_PLP_COMMON = 0,
    DVBT2_PLP_TYPE1 = 1,  ///< one slice a frame
    DVBT2_PLP_TYPE2 = 2,  ///< sub-slices spread over the frame
};

/// What a PLP carries.
enum dvbt2_payload_type : int32_t {
    DVBT2_PAYLOAD_GSE = 2,  ///< generic stream encapsulation
    DVBT2_PAYLOAD_TS = 3,   ///< transport packets
};

/// GSE label of a GSE PLP.
enum dvbt2_label_type : int32_t {
    DVBT2_LABEL_6 = 0,  ///< 6-byte label
    DVBT2_LABEL_3 = 1,  ///< 3-byte label
    DVBT2_LABEL_NONE = 2,
};

/// Time interleaving of a PLP.
enum dvbt2_time_il_type : int32_t {
    DVBT2_TI_TYPE0 = 0,  ///< one interleaving frame in each frame, of time_il_length TI blocks
    DVBT2_TI_TYPE1 = 1,  ///< one TI block spread over time_il_length frames
};
