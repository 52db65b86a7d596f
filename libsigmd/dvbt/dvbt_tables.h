// Tables and small routines of the DVB-T signal that the modulator and the
// demodulator share: pilot and TPS carrier positions, the pilot reference sequence,
// the symbol-interleaver permutation, the bit-interleaver rotations and the TPS
// parity. Bits are held one per byte.
#pragma once

#include <cstdint>

#include "fec/bch.h"

enum {
    DVBT_MAX_CARRIERS = 6817,  // 8K: Kmax + 1
    DVBT_TPS_BITS = 68,
    DVBT_TPS_SYNC_EVEN = 0x35EE,  // s1..s16 of frames 0 and 2, s1 first
    DVBT_TPS_SYNC_ODD = 0xCA11,
};

/// Carrier classes written by dvbt_carrier_types.
enum { DVBT_DATA = 0, DVBT_CONTINUAL = 1, DVBT_SCATTERED = 2, DVBT_TPS = 3 };

/// The sub-streams' rotations of the bit interleavers I0..I5 over a block of 126 bits.
extern const uint8_t dvbt_bit_interleaver_shift[6];
/// Order of the non-hierarchical demultiplexer per constellation: sub-stream e takes
/// bit v w' + dvbt_demux_order[c][e] of each group of v bits.
extern const uint8_t dvbt_demux_order[3][6];
/// g(x) = x^14 + x^9 + x^8 + x^6 + x^5 + x^4 + x^2 + x + 1, coefficients from degree 0.
extern const uint8_t dvbt_tps_generator[15];

/// Continual-pilot carriers of mode 0..2 (2K, 4K, 8K), ascending; returns their count,
/// (44 << mode) + 1.
int dvbt_continual_pilots(uint16_t* out, int mode);
/// TPS carriers of the mode, ascending; returns their count, 17 << mode.
int dvbt_tps_carriers(uint16_t* out, int mode);
/// One class per carrier 0 .. 1704 << mode of a symbol whose index is phase mod 4.
void dvbt_carrier_types(uint8_t* types, int mode, int phase);

/// forward[q] = H(q) for q < 1512 << mode and inverse[H(q)] = q: the symbol interleaver
/// of mode 0..2 (2K, 4K, 8K).
void dvbt_build_symbol_interleaver(int16_t* forward, int16_t* inverse, int mode);
/// Writes w_k for k = 0 .. 6816 (x^11 + x^2 + 1 from all ones); returns the final
/// register.
int dvbt_pilot_prbs(uint8_t* out);
