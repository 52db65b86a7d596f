// ISDB-T transmission configuration: its check and the figures derived from it.
#pragma once

#include <cstdint>

/// One hierarchical layer; segments 0 means the layer is absent.
struct isdbt_layer {
    int32_t segments;
    int32_t modulation;  ///< 0 DQPSK, 1 QPSK, 2 16QAM, 3 64QAM
    int32_t code_rate;   ///< 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8
    int32_t interleave;  ///< time-interleaving length code, 0 none
};

/// Sixteen int32.
struct isdbt_layer_config {
    int32_t system_type;  ///< 0 television (13 segments), 1 sound (1), 2 sound (3)
    int32_t mode;         ///< 1..3
    int32_t guard_interval;  ///< 0..3 = 1/32, 1/16, 1/8, 1/4
    int32_t partial_reception;  ///< layer A is the one-segment layer (television)
    isdbt_layer layer[3];       ///< A, B, C
};

struct isdbt_frame_info {
    int32_t symbol_length;
    int32_t layer_tsps_total;
    int32_t mux_frame_tsps;
    int32_t ac_bytes;
    int32_t delay_symbols;
    int32_t layer_tsps[3];
};

static_assert(sizeof(isdbt_layer_config) == 64 && sizeof(isdbt_frame_info) == 32);

/// 0, or -1 for an invalid configuration (info then partly written or untouched).
/// fft_index 0..5 picks the mode-1 FFT size 2048, 1024, 512, 256, 1728 or 4320.
int isdbt_compute_frame_info(isdbt_frame_info* info, const isdbt_layer_config* config, int fft_index);
