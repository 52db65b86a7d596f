// ISDB-T demodulator: 13-segment signals and the narrow 1- and 3-segment ones placed by
// their sub-channel, to one transport stream that re-multiplexes the hierarchical
// layers A, B and C, as 188-byte packets or 204-byte packets with the information
// trailer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"

struct isdbt_demod_params {
    sigmd_demod_params h;
    int32_t bandwidth;   ///< MHz, above 0
    int32_t subchannel;  ///< 0..41, of the centre segment of a 1- or 3-segment signal
    int32_t segments;    ///< 1, 3 or 13
    int32_t ts_204;      ///< 0: 188-byte packets, 1: 204 bytes with the trailer
};
static_assert(sizeof(void*) != 4 || sizeof(isdbt_demod_params) == 52);

struct isdbt_demod_layer_info {
    int32_t segments;  ///< 0: layer absent
    int32_t modulation;  ///< 0 DQPSK, 1 QPSK, 2 16-QAM, 3 64-QAM
    int32_t code_rate;   ///< 0..4 = 1/2 .. 7/8
    int32_t interleave;  ///< time-interleaving code 0..4
};

/// Growing counters are two 32-bit words, low word first.
struct isdbt_demod_layer_stats {
    int32_t active;
    uint32_t viterbi_bits[2];
    uint32_t viterbi_errors[2];
    int32_t ts_locked;
    uint32_t zero[2];
    uint32_t packets[2];
    uint32_t rs_uncorrectable[2];
    uint32_t rs_corrected_bytes[2];
    uint32_t rs_corrected_bits[2];
};
static_assert(sizeof(isdbt_demod_layer_stats) == 64);

/// Little-endian, fixed byte offsets in both builds.
struct isdbt_demod_info {
    int32_t zero0;
    int32_t zero1;
    int32_t tmcc_locked;  ///< nothing below is filled without it
    int32_t zero2;
    int32_t mode;            ///< 1..3
    int32_t guard_interval;  ///< 0..3 = 1/32 .. 1/4
    int32_t partial_reception;
    isdbt_demod_layer_info layers[3];
    float mer_pilots;  ///< dB, on the AC and TMCC carriers
    int32_t mer_pilots_valid;
    float mer_data;  ///< dB
    int32_t mer_data_valid;
    float freq_offset;  ///< Hz
    float rate_offset;  ///< relative
    isdbt_demod_layer_stats layer_stats[3];
};
static_assert(sizeof(isdbt_demod_info) == 292);
static_assert(offsetof(isdbt_demod_info, layers) == 28 && offsetof(isdbt_demod_info, mer_pilots) == 76);
static_assert(offsetof(isdbt_demod_info, freq_offset) == 92 && offsetof(isdbt_demod_info, layer_stats) == 100);
static_assert(offsetof(isdbt_demod_layer_stats, ts_locked) == 20 && offsetof(isdbt_demod_layer_stats, packets) == 32);

extern const sigmd_demod_class* const isdbt_demodulator;

/// Zeroes the record and fills what the demodulator knows.
void isdbt_demod_get_info(sigmd_demod_instance* s1, isdbt_demod_info* info);

/// TMCC fields of a word B0..B203 (one bit per byte) as a receiver of `segments`
/// segments takes them; 0, or -1 when the parity fails or the layers do not fit.
struct isdbt_tmcc_config {
    int32_t partial_reception;
    int32_t emergency;
    int32_t phase_step;  ///< 0..7, in pi/4 per symbol of the band-edge pilot
    isdbt_demod_layer_info layers[3];
};
int isdbt_tmcc_decode(isdbt_tmcc_config* out, const uint8_t* bits, int segments);
