// ISDB-T transmission configuration: its check and the figures derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft.h"
#include "mod/sigmd_mod.h"

/// One hierarchical layer; segments 0 means the layer is absent.
struct isdbt_layer_params {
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
    isdbt_layer_params layer[3];  ///< A, B, C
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

/// FFT size of mode 1 for an index 0..5, 0 otherwise.
int isdbt_fft_size_mode1(int fft_index);

/// 0, or -1 for an invalid configuration (info then partly written or untouched).
/// fft_index 0..5 picks the mode-1 FFT size 2048, 1024, 512, 256, 1728 or 4320.
int isdbt_compute_frame_info(isdbt_frame_info* info, const isdbt_layer_config* config, int fft_index);

enum { ISDBT_PRBS_PERIOD = 32767 };

/// g(x) of the TMCC parity, the difference-set code (273,191), coefficients from
/// degree 0.
extern const uint8_t isdbt_tmcc_generator[83];

/// Pilot reference bits of a signal of 1..13 segments: segments x (108 << (mode - 1))
/// bits, one per carrier from the lowest up, then the bit of the band-edge pilot above
/// them. Sub-channel 0..41 places 1- and 3-segment signals. 0, or -1 for arguments out
/// of range (nothing written).
int isdbt_pilot_prbs(uint8_t* out, int mode, int segments, int subchannel);
/// The 82 parity bits of TMCC bits 20..121; called as isdbt_tmcc_parity_encode(parity,
/// bits, 102, 273, 191, isdbt_tmcc_generator).
void isdbt_tmcc_parity_encode(uint8_t* parity, const uint8_t* bits, int info_bits, int n, int k,
                              const uint8_t* generator);
/// n bytes of the cyclic dispersal sequence (period ISDBT_PRBS_PERIOD) from its start.
void isdbt_copy_prbs(uint8_t* out, const uint8_t* sequence, int n);

/// Parameters of isdbt_modulator.
struct isdbt_mod_params {
    sigmd_mod_header h;          ///< defaults: input 9, output 1, level 5000
    int32_t fft_size_index;      ///< mode-1 FFT size 2048, 1024, 512, 256, 1728, 4320
    int32_t bandwidth;           ///< MHz, 5..8
    int32_t spectral_inversion;
    int32_t subchannel;          ///< 0..41, of the segment at the centre of the output
    int32_t center_offset;       ///< of the transmitted segments, in segments
    int32_t zero_prefill;        ///< interleaver memories start zeroed
    int32_t signal_count;        ///< side-by-side signals, 1..14 (1 with 188-byte input)
    int32_t signal_segments[14]; ///< 204-byte input: 1, 3 or 13 each
    isdbt_layer_config layer_config;  ///< 188-byte input
};

extern const sigmd_mod_class isdbt_modulator;

/// Complex constellation of QPSK, 16QAM or 64QAM (bits code 0..2): 2^(2 code + 2)
/// points of mean power scale^2, value bits y0 y1 .. most significant first.
void isdbt_build_constellation(sigmd_cf32* out, int bits_code, float scale);
