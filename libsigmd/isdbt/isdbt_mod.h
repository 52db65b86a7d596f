// ISDB-T modulator (transmit side; the class is isdbt_modulator, the block
// isdbt_mod_params): the transmission configuration, its check and the figures
// derived from it, the parameter block, the class, and the tables the receiver
// shares.
//
// Two input forms: 188-byte packets (input format 8), one stream per hierarchical
// layer with segments (streams 0, 1, 2 = layers A, B, C) and the configuration of
// layer_config; or 204-byte broadcast-TS packets (format 9), one stream per signal,
// whose trailers and IIP packets carry the configuration, which the modulator follows
// (nothing is sent before the first valid IIP). Up to 14 signals of 1, 3 or 13
// segments side by side in one output.
//
// Defaults: one signal of 13 segments at 6 MHz (2048-point mode-1 FFT, 512/63 MHz),
// sub-channel 22; 188-byte input into one layer A of 13 segments, mode 3, guard 1/8,
// 64QAM 3/4, time interleaving code 2; complex int16 out at RMS level 5000. In
// 188-byte mode feed the layers in the ratio of their rates (a layer that is ahead
// takes nothing). The codes are isdbt_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft.h"
#include "isdbt/isdbt_codes.h"
#include "mod/sigmd_mod.h"

/// One hierarchical layer; segments 0 means the layer is absent (the other fields are
/// then not read).
struct isdbt_layer_params {
    int32_t segments;    ///< 0..13 (at most the system's); the layers' sum 1, 3 or 13
    int32_t modulation;  ///< isdbt_modulation, 0..3 = DQPSK, QPSK, 16QAM, 64QAM
    int32_t code_rate;   ///< isdbt_code_rate, 0..4 = 1/2, 2/3, 3/4, 5/6, 7/8
    int32_t interleave;  ///< isdbt_interleave, 0..4: time-interleaving length code, 0 none
};

/// A transmission configuration (sixteen int32).
struct isdbt_layer_config {
    int32_t system_type;     ///< isdbt_system_type, 0..2 = television (13 segments), sound (1), sound (3)
    int32_t mode;            ///< 1..3: 2048 << (mode - 1) points at the 2048 FFT size
    int32_t guard_interval;  ///< isdbt_guard_interval, 0..3 = 1/32, 1/16, 1/8, 1/4
    int32_t partial_reception;    ///< flag (non-zero), television: layer A is the one-segment layer
    isdbt_layer_params layer[3];  ///< A, B, C
};

/// Figures of a configuration.
struct isdbt_frame_info {
    int32_t symbol_length;     ///< samples of a symbol with its guard interval
    int32_t layer_tsps_total;  ///< TSPs of all layers in an OFDM frame
    int32_t mux_frame_tsps;    ///< TSPs of the broadcast TS in a multiplex frame, nulls included
    int32_t ac_bytes;          ///< AC capacity of a frame in bytes
    int32_t delay_symbols;     ///< interleaving delay in symbols (whole frames and 206)
    int32_t layer_tsps[3];     ///< TSPs per OFDM frame of layers A, B, C (0 when absent)
};

static_assert(sizeof(isdbt_layer_config) == 64 && sizeof(isdbt_frame_info) == 32);

/// FFT size of mode 1 for an index 0..5, 0 otherwise.
int isdbt_fft_size_mode1(int fft_index);

/// 0, or -1 for an invalid configuration (info then partly written or untouched), whose
/// reason the last error holds: the field named as in isdbt_layer_config
/// ("layer[1].code_rate", "layer" for a segment sum that does not fit, "fft_size_index").
/// fft_index (isdbt_fft_size) 0..5 picks the mode-1 FFT size 2048, 1024, 512, 256, 1728
/// or 4320.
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

/// The class's parameter block. The layout is fixed: the device library fills it in place.
struct isdbt_mod_params {
    sigmd_mod_header h;          ///< input 8 or 9, output 1 or 2
    int32_t fft_size_index;      ///< isdbt_fft_size, 0..5: mode-1 FFT size 2048, 1024, 512, 256, 1728, 4320
    int32_t bandwidth;           ///< channel bandwidth in MHz, 5..8
    int32_t spectral_inversion;  ///< flag (non-zero): the output is conjugated
    int32_t subchannel;          ///< 0..41 (steps of 1/7 MHz): sub-channel of the segment at the output's centre
    int32_t center_offset;       ///< segments from the output's centre to the centre of the signals sent; they must fit the FFT size
    int32_t zero_prefill;        ///< flag: interleaver memories and the delay line start zeroed
    int32_t signal_count;        ///< side-by-side signals, 1..14 (1 with 188-byte input)
    int32_t signal_segments[14]; ///< 204-byte input: segments of each signal, 1, 3 or 13
    isdbt_layer_config layer_config;  ///< 188-byte input: the configuration sent
};

extern const sigmd_mod_class isdbt_modulator;

/// Complex constellation of QPSK, 16QAM or 64QAM (bits code 0..2): 2^(2 code + 2)
/// points of mean power scale^2, value bits y0 y1 .. most significant first.
void isdbt_build_constellation(sigmd_cf32* out, int bits_code, float scale);
