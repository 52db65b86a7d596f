// ISDB-T demodulator (receive side; the class is isdbt_demodulator, the block
// isdbt_demod_params): the parameter block, the information record, its query and the
// TMCC decoder the modulator's tests share.
//
// 13-segment signals and the narrow 1- and 3-segment ones placed by their sub-channel,
// to one transport stream on output 0 that re-multiplexes the hierarchical layers A, B
// and C, as 188-byte packets or 204-byte packets with the information trailer (layer
// indicator and TSP counter). Mode, guard interval and layers are found in the signal.
//
// Defaults: 13 segments at 6 MHz, sub-channel 22, 188-byte packets, complex float
// samples at 8126984 Hz, MER measured, one thread. The codes are isdbt_codes.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demod/sigmd_dec.h"
#include "isdbt/isdbt_codes.h"

/// The class's parameter block (52 bytes in the 32-bit build).
struct isdbt_demod_params {
    sigmd_demod_params h;  ///< any SIGMD_SAMPLE_ format
    int32_t bandwidth;     ///< channel bandwidth in MHz, 1..; the working rate is bandwidth x N1 x 661.38 Hz (N1 256, 512, 2048 by segments)
    int32_t subchannel;    ///< 0..41, of the centre segment of a 1- or 3-segment signal
    int32_t segments;      ///< 1, 3 or 13
    int32_t ts_204;        ///< 0: 188-byte packets, 1: 204 bytes with the trailer
};
static_assert(sizeof(void*) != 4 || sizeof(isdbt_demod_params) == 52);

/// One layer as the TMCC announces it.
struct isdbt_demod_layer_info {
    int32_t segments;    ///< 0..13; 0: layer absent
    int32_t modulation;  ///< isdbt_modulation, 0..3 = DQPSK, QPSK, 16-QAM, 64-QAM
    int32_t code_rate;   ///< isdbt_code_rate, 0..4 = 1/2 .. 7/8
    int32_t interleave;  ///< isdbt_interleave, 0..3
};

/// Counters of one layer's decoding; all zero for an inactive layer. Growing counters
/// are two 32-bit words, low word first.
struct isdbt_demod_layer_stats {
    int32_t active;               ///< 1 while the layer is decoded
    uint32_t viterbi_bits[2];     ///< code bits compared after Viterbi decoding
    uint32_t viterbi_errors[2];   ///< of those, the bits in error
    int32_t ts_locked;            ///< 1 from the first packet the RS decoder accepted until a restart
    uint32_t zero[2];
    uint32_t packets[2];          ///< packets decoded
    uint32_t rs_uncorrectable[2]; ///< packets the RS decoder could not correct
    uint32_t rs_corrected_bytes[2];
    uint32_t rs_corrected_bits[2];
};
static_assert(sizeof(isdbt_demod_layer_stats) == 64);

/// Little-endian, fixed byte offsets in both builds. Zeroed, then filled.
struct isdbt_demod_info {
    int32_t zero0;
    int32_t zero1;
    int32_t tmcc_locked;  ///< 1 once a TMCC word was accepted since the last restart; nothing below is filled without it
    int32_t zero2;
    int32_t mode;            ///< 1..3
    int32_t guard_interval;  ///< isdbt_guard_interval, 0..3 = 1/32 .. 1/4
    int32_t partial_reception;  ///< the TMCC's partial-reception flag, 0 or 1
    isdbt_demod_layer_info layers[3];  ///< A, B, C
    float mer_pilots;  ///< dB, on the AC and TMCC carriers
    int32_t mer_pilots_valid;  ///< 1 when mer_pilots holds a measurement
    float mer_data;  ///< dB, of the equalised data carriers (200: no error)
    int32_t mer_data_valid;  ///< 1 after the first averaging period (only with h.mer_enable)
    float freq_offset;  ///< Hz, carrier frequency offset
    float rate_offset;  ///< relative sampling-rate offset, -1e-4 .. 1e-4
    isdbt_demod_layer_stats layer_stats[3];  ///< A, B, C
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
    int32_t partial_reception;  ///< 0 or 1
    int32_t emergency;          ///< the emergency-alarm flag, 0 or 1
    int32_t phase_step;  ///< 0..7, in pi/4 per symbol of the band-edge pilot
    isdbt_demod_layer_info layers[3];
};
int isdbt_tmcc_decode(isdbt_tmcc_config* out, const uint8_t* bits, int segments);
