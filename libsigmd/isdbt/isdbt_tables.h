// Tables of the ISDB-T signal that the modulator and the demodulator share. Carrier
// indices are within a segment (0 .. 108 << (mode - 1) - 1); tables of segments are
// indexed by mode - 1 and segment number.
#pragma once

#include <cstdint>

enum {
    ISDBT_TMCC_SYNC_W0 = 0x35EE,  // TMCC bits 1..16, bit 1 first; w1 is its inverse
    ISDBT_TMCC_SYNC_W1 = 0xCA11,
};

/// Segment numbers from the lowest to the highest frequency position.
extern const uint8_t isdbt_segment_order[13];
/// R(i) per mode: the i-th data carrier after rotation goes out as data carrier R(i);
/// 96 << (mode - 1) entries are used.
extern const uint16_t isdbt_carrier_randomization[3][384];
/// AC1 carriers of coherent segments, 2 << (mode - 1) used, ascending.
extern const uint16_t isdbt_coherent_ac[3][13][8];
/// TMCC carriers of coherent segments, 1 << (mode - 1) used.
extern const uint16_t isdbt_coherent_tmcc[3][13][4];
/// AC1 and AC2 carriers of differential segments as one ascending list (the order the
/// AC bits fill them): 6, 13, 27 used in modes 1, 2, 3.
extern const uint16_t isdbt_differential_ac[3][13][27];
/// TMCC carriers of differential segments: 5 << (mode - 1) used.
extern const uint16_t isdbt_differential_tmcc[3][13][20];

/// Bit interleaving: bit y_i of a cell comes from the cell isdbt_bit_delay[m][i]
/// positions later in the coded stream, m the modulation (DQPSK, QPSK, 16QAM, 64QAM).
inline constexpr int isdbt_bit_delay[4][6] = {{120, 0}, {120, 0}, {120, 80, 40, 0}, {120, 96, 72, 48, 24, 0}};

/// AC and TMCC carriers per segment and symbol of a mode 1..3.
inline int isdbt_ac_count(int mode, bool differential)
{
    static constexpr int kCoherent[3] = {2, 4, 8}, kDifferential[3] = {6, 13, 27};
    return differential ? kDifferential[mode - 1] : kCoherent[mode - 1];
}
inline int isdbt_tmcc_count(int mode, bool differential)
{
    return (differential ? 5 : 1) << (mode - 1);
}
